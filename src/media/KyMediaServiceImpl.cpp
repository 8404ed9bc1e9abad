/*
 * Answers one push-stream request by stopping a sender or starting one. A stop, an unknown
 * operation and a refused start are answered before the method returns. An accepted start is
 * answered later, when the media manager reports a local port. The duty to run the reply's `done`
 * passes from the method's guard to a self-deleting closure, then to the callback given to the
 * media manager. A path that keeps that duty must run it once, because running it ends the life of
 * the request and response.
 */
#include "media/KyMediaServiceImpl.h"

#include <memory>

#include <glog/logging.h>

#include "common/http_reply.h"
#include "common/ky_response.h"
#include "common/utils.h"
#include "config/flags.h"
#include "log/KyLog_Utiles.h"
#include "media/MediaManager.h"
#include "media/SendRtpTarget.h"
#include "mediakit/Common/MediaSource.h"
#include "mediakit/Common/config.h"
#include "rpc/closure_guard.h"
#include "rpc/server.h"

// Used for both TCP modes, active as well as passive; UDP keeps the delay that the target's args()
// chose.
DEFINE_uint32(tcp_passive_close_delay_ms, 60000, "tcp_passive_close_delay_ms");
DEFINE_uint32(udp_rtcp_timeout, 60000, "tcp_passive_close_delay_ms");

namespace {

// "" when a start request names a stream and a target the node can send to.
std::string check_start(const ky::media::PushStreamInfo& info) {
    if (!is_stream_name(info.app()) || !is_stream_name(info.stream())) {
        return "invalid app or stream: " + info.app() + "/" + info.stream();
    }
    // The brace initialiser admits no narrowing, so both ports are checked as the request gave
    // them, before the handler casts them to uint16_t.
    return SendRtpTarget{info.host(), info.port(), info.src_port(), info.ssrc(), info.mode()}.check();
}

}  // namespace

SStatus KyMediaServiceImpl::add_to_service(rpc::Server* server, const std::string& prefix) {
    CHECK(server);
    auto* service = new KyMediaServiceImpl();
    // From a successful call on, the server owns the instance; after a non-zero result it is still
    // ours and is deleted below.
    if (int ret = server->AddService(service, rpc::SERVER_OWNS_SERVICE,
                                     prefix + "/push_stream => MediaPushStreamOperation", false);
        ret != 0) {
        delete service;
        LOG(ERROR) << "add media service fail, ret: " << ret;
        return SStatus(-1, "add media service fail");
    }
    return SStatus();
}

// The order of the guards matters: `trace` is destroyed before `guard`, so on an early return the
// response is logged complete before `done` sends it.
void KyMediaServiceImpl::MediaPushStreamOperation(google::protobuf::RpcController* controller,
                                                  const ky::media::PushStreamOpRequest* request,
                                                  ky::media::PushStreamOpResponse* response,
                                                  google::protobuf::Closure* done) {
    json_reply_for_http(controller);
    rpc::ClosureGuard guard(done);
    ApiLogGuard trace(__FILE__, __LINE__, __FUNCTION__, "MediaPushStreamOperation", request, response);
    const auto& info = request->info();
    // A stop skips the start checks, so neither the target nor the names are tested here. It
    // reports success even when no sender matched, since StopSendRtp returns an empty status in
    // each case.
    if (request->op() == ky::media::OP_STOP) {
        ky_set_ky_media_error(response->mutable_context(),
                              KyMedia::StopSendRtp(info.app(), info.stream(), info.ssrc()));
        return;
    }
    if (request->op() != ky::media::OP_START) {
        ky_set_ky_media_error(response->mutable_context(), SStatus(4, "不支持的操作"));
        return;
    }
    if (const std::string wrong = check_start(info); !wrong.empty()) {
        KYLOG_WARN << "push stream refused: " << wrong;
        ky_set_ky_media_error(response->mutable_context(), SStatus(4, wrong));
        return;
    }
    // The echo is filled in before the start, because the answer may come from another thread at
    // once. The source port is left out here: only the engine's callback knows the one really
    // bound.
    auto* out = response->mutable_info();
    out->set_app(info.app());
    out->set_stream(info.stream());
    out->set_mode(info.mode());
    out->set_ssrc(info.ssrc());
    // This is the node's own address, where the RTP comes from, not the receiver's host named in
    // the request.
    out->set_host(node_address());
    // The closure may have replied and the response be gone by the time `trace` is destroyed, so
    // it must let go of the response first. The closure's callback logs it instead.
    trace.clear_response();
    auto* closure =
        new MediaPushStreamClosure(controller, request, response, guard.release(), [](MediaPushStreamClosure* self) {
            KyLog_Utiles::ky_api_log_pretty(__FILE__, __LINE__, "operator()", "operator()[REQ]", *self->request);
            KyLog_Utiles::ky_api_log_pretty(__FILE__, __LINE__, "operator()", "operator()[RES]", *self->response);
        });
    // The returned status is ignored because the closure carries the outcome. Request and response
    // must not be touched after this call.
    KyMedia::StartSendRtp(info.app(), info.stream(), info.mode(), info.ssrc(), static_cast<uint16_t>(info.src_port()),
                          info.host(), static_cast<uint16_t>(info.port()), closure);
}

MediaPushStreamClosure::MediaPushStreamClosure(google::protobuf::RpcController* controller,
                                               const ky::media::PushStreamOpRequest* request,
                                               ky::media::PushStreamOpResponse* response,
                                               google::protobuf::Closure* done, Callback callback)
    : controller(controller), request(request), response(response), _done(done), _callback(std::move(callback)) {
    // Both are needed on each outcome: errors and the port are written to the response, and Run
    // hands `done` to a guard. A null stops the process here rather than later on an engine
    // thread.
    CHECK(response) << "response";
    CHECK(done) << "done";
}

void MediaPushStreamClosure::Run() {
    // Locals are destroyed in reverse order: the callback runs first, while request and response
    // still exist, then `reply` runs `done`, then `self` deletes the closure. It must therefore
    // live on the heap and run once.
    std::unique_ptr<MediaPushStreamClosure> self(this);
    rpc::ClosureGuard reply(_done);
    if (_callback) {
        _callback(this);
    }
}

namespace KyMedia {

SStatus StartSendRtp(const std::string& app, const std::string& stream, int mode, const std::string& ssrc,
                     uint16_t src_port, const std::string& dst_url, uint16_t dst_port,
                     MediaPushStreamClosure* closure) {
    // Until it is released, this guard completes the closure on return, which is how the
    // missing-stream branch sends its code 9. The closure must not be null.
    rpc::ClosureGuard guard(closure);
    if (!mediakit::MediaSource::find(mediakit::kDefaultVhost, app, stream)) {
        SStatus missing(9, "通道不存在");
        ky_set_ky_media_error(closure->response->mutable_context(), missing);
        return missing;
    }
    KY_CGLOG(KyLog_Utiles::INFO, "开始推流[app:%s,stream:%s,ssrc:%s,mode:%d,src_port:%u,dst_url:%s,dst_port:%u]",
             app.c_str(), stream.c_str(), ssrc.c_str(), mode, src_port, dst_url.c_str(), dst_port);
    auto args = SendRtpTarget{dst_url, dst_port, src_port, ssrc, mode}.args();
    if (mode == kSendTcpActive || mode == kSendTcpPassive) {
        args.close_delay_ms = FLAGS_tcp_passive_close_delay_ms;
    }
    // From here the callback alone owns the closure. Without the release it would run at this
    // return and again in the callback, the second time on a deleted object.
    guard.release();
    // The media host answers once: with the engine's result, or 0 when the start never ran.
    SingleT<MediaManager>::constructor()->start_send_rtp(app, stream, args, [closure](uint16_t local_port) {
        // Covers both outcomes: the error or the port is written first, and leaving the lambda
        // sends the reply.
        rpc::ClosureGuard reply(closure);
        if (local_port == 0) {
            ky_set_ky_media_error(closure->response->mutable_context(), SStatus(2, "startSendRtp failed"));
            return;
        }
        KY_CGLOG(KyLog_Utiles::INFO, "本地端口%u", local_port);
        closure->response->mutable_info()->set_src_port(local_port);
    });
    // Says only that the start was handed over; a later failure reaches the client through the
    // closure as code 2.
    return SStatus();
}

SStatus StopSendRtp(const std::string& app, const std::string& stream, const std::string& ssrc) {
    KY_CGLOG(KyLog_Utiles::INFO, "停止推流[app:%s,stream:%s,ssrc:%s]", app.c_str(), stream.c_str(), ssrc.c_str());
    SingleT<MediaManager>::constructor()->stop_send_rtp(app, stream, ssrc);
    return SStatus();
}

}  // namespace KyMedia
