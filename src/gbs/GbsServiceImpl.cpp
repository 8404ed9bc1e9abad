/*
 * Serves the media RPCs and turns engine events into the end of SIP calls. The handlers answer
 * from the media manager or the SIP server; most complete the RPC on return through a closure
 * guard, while GetMediaList and GetSnap pass the closure on to the manager. The event callbacks
 * mostly go the other way: they derive a call tuple from the stream id or SSRC and have the SIP
 * server close the matching call. No call state is kept here, so the same ending may be asked for
 * by several events.
 */
#include "gbs/GbsServiceImpl.h"

#include <chrono>
#include <limits>

#include <gflags/gflags.h>
#include <glog/logging.h>

#include "common/http_reply.h"
#include "common/run_in_bthread.h"
#include "common/ky_response.h"
#include "common/utils.h"
#include "config/Config.h"
#include "gbs/GbsSipServer.h"
#include "gbs/MediaTupleRule.h"
#include "log/KyLog_Utiles.h"
#include "media/MediaManager.h"
#include "rpc/closure_guard.h"
#include "rpc/controller.h"

DEFINE_int32(heartbeat_interval_s, 5, "heartbeat platform interval(s)");
DEFINE_int32(snap_timeout_sec, 10, "media snap timeout sec");
DEFINE_string(record_download_dir, "downlaod", "media record download directory");

namespace {

// Set during static initialisation, so Version counts uptime from process start. A steady clock
// keeps the figure right when the wall clock is adjusted.
const auto g_started = std::chrono::steady_clock::now();

}  // namespace

// Has no failure path. The manager is given a bare pointer to this object, which is why release
// has to clear it again.
SStatus GbsServiceImpl::init() {
    SingleT<MediaManager>::constructor()->set_media_event(this);
    return SStatus();
}

void GbsServiceImpl::release() { SingleT<MediaManager>::constructor()->set_media_event(nullptr); }

void GbsServiceImpl::Version(google::protobuf::RpcController* controller, const qv::media::VersionRequest* request,
                             qv::media::VersionResponse* response, google::protobuf::Closure* done) {
    // Declared before the trace guard and therefore destroyed after it: the trace is finished
    // while the response still exists, and only then does done run.
    rpc::ClosureGuard guard(done);
    json_reply_for_http(controller);
    KY_API_LOG_GUARD(trace, "Version", request, response);
    auto* version = response->mutable_version();
    version->set_architecture(read_architecture());
    version->set_version("2.1.5");
    version->set_version_date("2.1.5 (Jun 27 2025)");
    version->set_git_version(GBS_SOURCE_REVISION);
    // The cast truncates to whole seconds: 90.9 s of uptime is reported as 90.
    version->set_runtime(static_cast<int32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - g_started).count()));
    ky_set_error(response->mutable_context(), SStatus());
}

// Takes no closure guard, because done goes to the manager together with the response. A guard
// here would complete the RPC on return, while the manager may still be filling the answer.
void GbsServiceImpl::GetMediaList(google::protobuf::RpcController* controller,
                                  const qv::media::GetMediaListRequest* request,
                                  qv::media::GetMediaListResponse* response, google::protobuf::Closure* done) {
    json_reply_for_http(controller);
    SingleT<MediaManager>::constructor()->get_media_list(request, response, done);
}

// Not a pure read: collecting the tuples also closes stale and ended calls, just as the heartbeat
// does.
void GbsServiceImpl::GetAccessMediaList(google::protobuf::RpcController* controller,
                                        const qv::media::GetAccessMediaListRequest*,
                                        qv::media::GetAccessMediaListResponse* response,
                                        google::protobuf::Closure* done) {
    rpc::ClosureGuard guard(done);
    json_reply_for_http(controller);
    qv::media::HeartbeatInfo info;
    SingleT<GbsSipServer>::constructor()->collect_media_tuples(&info);
    // Only the device calls are answered; the cascade tuples gathered in the same pass are dropped
    // with info.
    response->mutable_media()->Swap(info.mutable_media());
    ky_set_error(response->mutable_context(), SStatus());
}

void GbsServiceImpl::CloseStreams(google::protobuf::RpcController* controller,
                                  const qv::media::CloseStreamsRequest* request,
                                  qv::media::CloseStreamsResponse* response, google::protobuf::Closure* done) {
    rpc::ClosureGuard guard(done);
    json_reply_for_http(controller);
    KY_API_LOG_GUARD(trace, "CloseStreams", request, response);
    int hit = 0;
    int closed = 0;
    // A request that matches nothing still gets a success status. The two counts are what tells
    // the caller whether anything was found and closed.
    SingleT<MediaManager>::constructor()->close_streams(request->app(), request->stream(), request->schema(),
                                                        request->vhost(), request->force(), &hit, &closed);
    response->set_count_hit(hit);
    response->set_count_closed(closed);
    ky_set_error(response->mutable_context(), SStatus());
}

std::string GbsServiceImpl::snap_stream_id(const qv::media::SnapInfo& snap) {
    if (!is_stream_id_part(snap.device_id()) || !is_stream_id_part(snap.channel_id())) {
        return "";
    }
    std::string stream_id = snap.device_id() + "_" + snap.channel_id();
    // A live SSRC is neither checked nor made part of the id, so live snapshots of one channel
    // share the id device_channel.
    if (is_history_ssrc(snap.ssrc())) {
        // Parsed only as a check. The number is discarded and the original text goes into the id,
        // so leading zeros survive.
        uint32_t value = 0;
        if (!parse_ssrc_text(snap.ssrc(), &value)) {
            return "";
        }
        stream_id += "_" + snap.ssrc();
    }
    return stream_id;
}

void GbsServiceImpl::GetSnap(google::protobuf::RpcController* controller, const qv::media::SnapRequest* request,
                             qv::media::SnapResponse* response, google::protobuf::Closure* done) {
    rpc::ClosureGuard guard(done);
    json_reply_for_http(controller);
    KY_API_LOG_GUARD(trace, "GetSnap", request, response);
    const auto& snap = request->snap();
    // Tested apart from the id, since snap_stream_id returns the same empty result for a missing
    // part and a malformed one; this gives the missing part its own message.
    if (snap.device_id().empty() || snap.channel_id().empty()) {
        ky_set_error(response->mutable_context(), SStatus(4, "device_id or channel_id is empty"));
        return;
    }
    const std::string stream_id = snap_stream_id(snap);
    if (stream_id.empty()) {
        ky_set_error(response->mutable_context(), SStatus(4, "device_id, channel_id or ssrc is invalid"));
        return;
    }
    // The media host answers later; the response is no longer ours to trace.
    trace.clear_response();
    // Releasing the guard hands done to the manager, so returning from here does not complete the
    // RPC. The early returns above leave the guard armed and answer at once.
    SingleT<MediaManager>::constructor()->get_snap(stream_id, FLAGS_snap_timeout_sec, response, guard.release());
}

// In single-port mode only the SSRC is set, so the match has nothing else to go by. The hex text
// is turned into decimal because calls carry decimal SSRCs: 0BEBC201 is SSRC 200000001.
qv::media::MediaTuple GbsServiceImpl::stream_tuple(const std::string& stream_id) {
    if (!FLAGS_single_port_mode) {
        return tuple_from_stream_id(stream_id);
    }
    qv::media::MediaTuple tuple;
    tuple.set_ssrc(ssrc_hex_to_dec(stream_id));
    return tuple;
}

void GbsServiceImpl::on_media_changed(bool registered, mediakit::MediaSource& source) {
    if (registered) {
        // Parses the id directly instead of using stream_tuple, whose single-port result holds an
        // SSRC and no download mark.
        if (source.getApp() == "rtp" && tuple_from_stream_id(source.getId()).download()) {
            SingleT<MediaManager>::constructor()->pause_rtp_check(source.getId());
        }
        return;
    }
    // Act once per stream, when its last schema leaves: whichever protocols are switched on.
    if (source.getApp() != "rtp" ||
        mediakit::MediaSource::find(source.getVhost(), source.getApp(), source.getId()) != nullptr) {
        // If the RTSP schema leaves while RTMP of the same stream is still registered, the lookup
        // finds the latter and nothing is closed yet.
        return;
    }
    const auto tuple = stream_tuple(source.getId());
    CGLOG_INFO("#### 媒体注销停流, %s", tuple.ShortDebugString().c_str());
    // Ends the device call that brought the stream in, then the cascade calls that were sending it
    // out. Either step does nothing when no call matches.
    SingleT<GbsSipServer>::constructor()->close_media_call(tuple);
    SingleT<GbsSipServer>::constructor()->close_cascade_calls_of(source.getApp(), source.getId());
}

void GbsServiceImpl::on_send_rtp_stopped(mediakit::MultiMediaSourceMuxer& sender, const std::string& ssrc,
                                         const toolkit::SockException&) {
    // App, stream and SSRC are copied into the task because the references may no longer be valid
    // when it runs. The engine's thread is not held up by the closing of the call.
    run_in_bthread([app = sender.getApp(), stream = sender.getId(), ssrc] {
        SingleT<GbsSipServer>::constructor()->on_sender_stopped(app, stream, ssrc);
    });
}

void GbsServiceImpl::on_media_publish(const mediakit::MediaOriginType& type, const mediakit::MediaInfo& info,
                                      const mediakit::PublishAuthInvoker& invoker, toolkit::SockInfo&) {
    mediakit::ProtocolOption option;
    if (type == mediakit::MediaOriginType::rtp_push && tuple_from_stream_id(info.stream).download()) {
        // A download is recorded whole into one MP4 file, and the recorder counts as its reader.
        option.enable_mp4 = true;
        // Without this a download that nobody watches would count as having no reader, and
        // on_media_no_reader would end its call before the file is complete.
        option.mp4_as_player = true;
        // The limit is the length of one MP4 segment in seconds; the largest value keeps the
        // recorder from splitting the file.
        option.mp4_max_second = std::numeric_limits<size_t>::max();
    }
    // Runs on every path, since the publisher waits for this answer. Streams that are not
    // downloads get the default options.
    invoker("", option);
}

void GbsServiceImpl::on_media_not_found(const mediakit::MediaInfo& info, toolkit::SockInfo&,
                                        const std::function<void()>& close_player) {
    const auto parts = split_string(info.stream, "_");
    // Only a live id can be started on demand. A_B with two GB ids asks the platform to start the
    // camera and leaves the player waiting for the stream; A_B_S with a history SSRC has three
    // parts, so it is logged and the player is closed.
    if (parts.size() == 2 && is_gb_id(parts[0]) && is_gb_id(parts[1])) {
        SingleT<Config>::constructor()->api_async_CameraOperation_Start(parts[0], parts[1]);
        return;
    }
    CGLOG_WARN("on_media_not_found, invalid stream: %s", info.stream.c_str());
    close_player();
}

// Closing the stream can also raise on_media_changed, which asks for the same call to be closed.
// Closing takes a call out of its table, so the later request does not close it twice.
void GbsServiceImpl::on_media_no_reader(mediakit::MediaSource& source) {
    const auto tuple = stream_tuple(source.getId());
    CGLOG_INFO("#### RTP无观看者停流, %s", tuple.ShortDebugString().c_str());
    source.close(true);
    SingleT<MediaManager>::constructor()->close_streams(source.getApp(), source.getId(), "", "", true, nullptr,
                                                        nullptr);
    SingleT<GbsSipServer>::constructor()->close_media_call(tuple);
}

void GbsServiceImpl::on_rtp_server_timeout(uint16_t, const std::string& stream_id, int, bool, uint32_t ssrc) {
    qv::media::MediaTuple tuple;
    // The engine reports the SSRC as a number here, so no hex id has to be converted, but leading
    // zeros are lost: 200000001 must become 0200000001 to equal the text in the call.
    if (FLAGS_single_port_mode) {
        // Calls carry ten-digit SSRC texts.
        tuple.set_ssrc(zero_pad(10, std::to_string(ssrc)));
    } else {
        tuple = tuple_from_stream_id(stream_id);
    }
    CGLOG_INFO("#### RTP服务超时停流, %s", tuple.ShortDebugString().c_str());
    SingleT<GbsSipServer>::constructor()->close_media_call(tuple);
}

// The tuple comes ready-made, so unlike in the other callbacks no stream id is parsed and the port
// mode makes no difference at this point.
void GbsServiceImpl::on_record_download(const qv::media::MediaTuple& tuple) {
    SingleT<GbsSipServer>::constructor()->close_media_call(tuple);
}
