/*
 * Serves the calls that start, stop or query the recording of a live stream, and those that start,
 * stop or control a cascade push. Recording work runs on the poller that owns the media source:
 * the handler finds the source, posts a task and returns, and a shared RecordReply carries the
 * response and closure along. Push requests go to GbsSipServer and are answered as the handler
 * returns. The closure has one owner at a time, a guard or a RecordReply, so it is run once.
 */
#include "gbs/MediaGbsServiceImpl.h"

#include <cassert>
#include <exception>
#include <memory>

#include <gflags/gflags.h>
#include <glog/logging.h>

#include "common/http_reply.h"
#include "common/ky_response.h"
#include "gbs/GbsSipServer.h"
#include "log/KyLog_Utiles.h"
#include "mediakit/Common/MediaSource.h"
#include "mediakit/Common/Recorder.h"
#include "rpc/closure_guard.h"
#include "rpc/server.h"

// Used when a recording starts; it is converted to size_t, so it must not be negative.
DEFINE_int32(recorder_ts_max_duration_ms, 10000, "recorder max duration ms");
DECLARE_string(recorder_directory);

namespace {

using lumenfold::ky::GbsMediaRecordOpRequest;
using lumenfold::ky::GbsMediaRecordOpResponse;

// The live stream of a device channel.
mediakit::MediaSource::Ptr find_live_source(const GbsMediaRecordOpRequest* request) {
    // The id has the form MediaCallPlan builds from device and channel without an extra part: d1
    // and c1 give "d1_c1".
    return mediakit::MediaSource::find(mediakit::kDefaultVhost, "rtp",
                                       request->device_id() + "_" + request->channel_id(), false);
}

// The reply of a record task: sent with its status when the last holder lets go, so a task that
// never runs (its poller stopped) still answers, with status 2.
class RecordReply {
public:
    RecordReply(GbsMediaRecordOpResponse* response, google::protobuf::Closure* done)
        : _response(response), _done(done) {
        set_status(SStatus(2, "record task did not run"));
    }
    // Once the closure has run, the response may be freed, so a status has to be set while a
    // reference is still held.
    ~RecordReply() { _done->Run(); }
    // A copy would run the same closure a second time.
    RecordReply(const RecordReply&) = delete;
    RecordReply& operator=(const RecordReply&) = delete;

    void set_status(const SStatus& status) { ky_set_error(_response->mutable_context(), status); }
    GbsMediaRecordOpResponse* response() { return _response; }

private:
    GbsMediaRecordOpResponse* _response;
    google::protobuf::Closure* _done;
};

}  // namespace

SStatus MediaGbsServiceImpl::add_to_service(rpc::Server* server, const std::string&) {
    assert(server);
    auto* service = new MediaGbsServiceImpl();
    if (int ret = server->AddService(service, rpc::SERVER_OWNS_SERVICE); ret != 0) {
        // The server owns the service only after a successful add, so on failure it is still ours
        // to delete.
        delete service;
        LOG(ERROR) << "add MediaGbsServiceImpl fail, ret: " << ret;
        return SStatus(-1, "add MediaGbsServiceImpl fail");
    }
    return SStatus();
}

void MediaGbsServiceImpl::GbsMediaRecordOpration(google::protobuf::RpcController* controller,
                                                 const GbsMediaRecordOpRequest* request,
                                                 GbsMediaRecordOpResponse* response, google::protobuf::Closure* done) {
    // Runs the closure on return unless release() has handed it on. The cases below that pass it
    // to a helper must release it, or it would run twice.
    rpc::ClosureGuard guard(done);
    json_reply(controller);
    response->set_device_id(request->device_id());
    response->set_channel_id(request->channel_id());
    response->set_stream(request->stream());
    switch (request->op()) {
        case lumenfold::ky::OP_START:
            KY_API_LOG("开始录像", *request);
            _start_record(request, response, guard.release());
            return;
        case lumenfold::ky::OP_STOP:
            KY_API_LOG("停止录像", *request);
            _stop_record(request, response, guard.release());
            return;
        case lumenfold::ky::OP_STATUS:
            KY_API_LOG("录像状态", *request);
            _get_record_status(request, response, guard.release());
            return;
        default:
            // The guard still holds the closure here, so this reply goes out on return.
            ky_set_error(response->mutable_context(), SStatus(3, "不支持的操作类型!"));
            return;
    }
}

void MediaGbsServiceImpl::_start_record(const GbsMediaRecordOpRequest* request, GbsMediaRecordOpResponse* response,
                                        google::protobuf::Closure* done) {
    _setup_record(request, response, done, true);
}

void MediaGbsServiceImpl::_stop_record(const GbsMediaRecordOpRequest* request, GbsMediaRecordOpResponse* response,
                                       google::protobuf::Closure* done) {
    _setup_record(request, response, done, false);
}

void MediaGbsServiceImpl::_setup_record(const GbsMediaRecordOpRequest* request, GbsMediaRecordOpResponse* response,
                                        google::protobuf::Closure* done, bool start) {
    // Made before the lookup, so every return below answers: dropping the last reference sends the
    // reply.
    auto reply = std::make_shared<RecordReply>(response, done);
    auto source = find_live_source(request);
    if (!source) {
        // Start and stop need a live stream and fail with 9 without one, while the status query
        // answers such a request with success.
        reply->set_status(SStatus(9, "can not find the stream"));
        return;
    }
    const char* verb = start ? "start" : "stop";
    try {
        // The flags are read now and copied into the task, which may run later. A stop needs
        // neither value.
        std::string path = start ? FLAGS_recorder_directory : "";
        size_t max_ms = start ? size_t(FLAGS_recorder_ts_max_duration_ms) : 0;
        // The captured reply keeps the response unsent until the task is finished, and the
        // captured source keeps the stream object alive until then. The request is not captured,
        // as it need not outlive the reply.
        source->getOwnerPoller()->async([reply, source, start, path, max_ms, verb]() {
            // Success takes both an accepted request and a recorder that is then in the wanted
            // state, so a stop fails if recording still goes on. This bool hides the closure of
            // the same name.
            bool done = source->setupRecord(mediakit::Recorder::type_ky, start, path, max_ms) &&
                        source->isRecording(mediakit::Recorder::type_ky) == start;
            if (done) {
                CGLOG_INFO("%s record success", verb);
                reply->set_status(SStatus());
            } else {
                CGLOG_ERROR("%s record failed", verb);
                reply->set_status(SStatus(2, std::string(verb) + " record failed"));
            }
        });
    } catch (const std::exception& e) {
        // Covers what is thrown while the task is prepared and posted; an exception from a task
        // that runs later on the poller thread does not arrive here. The local reference still
        // holds the reply, so the status goes out on return.
        reply->set_status(SStatus(2, std::string(verb) + " record fail: [catach exception:" + e.what() + "]"));
    } catch (...) {
        reply->set_status(SStatus(2, std::string(verb) + " record fail [catch ...]"));
    }
}

void MediaGbsServiceImpl::_get_record_status(const GbsMediaRecordOpRequest* request, GbsMediaRecordOpResponse* response,
                                             google::protobuf::Closure* done) {
    // Takes over the closure the caller released, so the early return below still answers.
    rpc::ClosureGuard guard(done);
    auto source = find_live_source(request);
    if (!source) {
        // A stream that is not there is a valid answer, not an error: both flags are false and the
        // status is the default one.
        response->set_is_playing(false);
        response->set_is_recording(false);
        ky_set_error(response->mutable_context(), SStatus());
        KY_API_LOG("录像状态", *response);
        return;
    }
    // Set before the task is posted, so this thread no longer writes to the response once the
    // poller may be doing so.
    response->set_is_playing(true);
    // From here the closure belongs to the reply, and the guard does nothing on return.
    auto reply = std::make_shared<RecordReply>(response, guard.release());
    source->getOwnerPoller()->async([reply, source]() {
        // Asked on the owner's poller, where recording is also started and stopped. If the task
        // never runs, the preset status 2 stays.
        reply->response()->set_is_recording(source->isRecording(mediakit::Recorder::type_ky));
        reply->set_status(SStatus());
        KY_API_LOG("录像状态", *reply->response());
    });
}

void MediaGbsServiceImpl::GbsMediaPushStreamOptration(google::protobuf::RpcController* controller,
                                                      const lumenfold::ky::GbsMediaPushStreamOpRequest* request,
                                                      lumenfold::ky::GbsMediaPushStreamOpResponse* response,
                                                      google::protobuf::Closure* done) {
    rpc::ClosureGuard guard(done);
    json_reply(controller);
    // Has to stay below the closure guard: locals are destroyed in reverse order, so this one goes
    // while the response still exists.
    KY_API_LOG_GUARD(trace, "GbsMediaPushStreamOptration", request, response);
    SStatus status;
    switch (request->op()) {
    case lumenfold::ky::OP_START:
        // The closure stays with the guard, so the request and response pointers are good only for
        // the length of this call.
        status = SingleT<GbsSipServer>::constructor()->start_cascade_pusher(request, response);
        break;
    case lumenfold::ky::OP_STOP:
        status = SingleT<GbsSipServer>::constructor()->stop_cascade_pusher(request, response);
        break;
    default:
        status = SStatus(3, "不支持的操作类型!");
        break;
    }
    // The one exit of all branches, so an unknown operation is answered in the same way as a
    // failed push.
    ky_set_error(response->mutable_context(), status);
}

void MediaGbsServiceImpl::GbsMediaPushStreamControl(google::protobuf::RpcController* controller,
                                                    const lumenfold::ky::GbsMediaPushStreamControlRequest* request,
                                                    lumenfold::ky::GbsMediaPushStreamControlResponse* response,
                                                    google::protobuf::Closure* done) {
    rpc::ClosureGuard guard(done);
    json_reply(controller);
    KY_API_LOG_GUARD(trace, "GbsMediaPushStreamControl", request, response);
    // No switch on an operation here: the request goes on whole, and the returned status becomes
    // the reply's.
    ky_set_error(response->mutable_context(),
                 SingleT<GbsSipServer>::constructor()->control_cascade_pusher(request, response));
}
