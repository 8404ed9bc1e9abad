#pragma once
// The media push-stream service: sends an engine stream as PS over RTP to a receiver, or stops it.

#include <functional>
#include <string>

#include <gflags/gflags.h>
#include <google/protobuf/stubs/callback.h>

#include "common/SStatus.h"
#include "ky_media.pb.h"

namespace rpc {
class Server;
}

DECLARE_uint32(tcp_passive_close_delay_ms);
DECLARE_uint32(udp_rtcp_timeout);

class KyMediaServiceImpl : public ky::media::MediaService {
public:
    // Mounts a new instance, owned by the server, at prefix + "/push_stream".
    static SStatus add_to_service(rpc::Server* server, const std::string& prefix);

    void MediaPushStreamOperation(google::protobuf::RpcController* controller,
                                  const ky::media::PushStreamOpRequest* request,
                                  ky::media::PushStreamOpResponse* response, google::protobuf::Closure* done) override;
};

// Completes one start request once the engine has answered; deletes itself in Run.
class MediaPushStreamClosure : public google::protobuf::Closure {
public:
    using Callback = std::function<void(MediaPushStreamClosure*)>;

    MediaPushStreamClosure(google::protobuf::RpcController* controller, const ky::media::PushStreamOpRequest* request,
                           ky::media::PushStreamOpResponse* response, google::protobuf::Closure* done,
                           Callback callback);
    // Runs the callback, sends the reply, deletes the closure.
    void Run() override;

    google::protobuf::RpcController* const controller;
    const ky::media::PushStreamOpRequest* const request;
    ky::media::PushStreamOpResponse* const response;

private:
    google::protobuf::Closure* _done;
    Callback _callback;
};

namespace KyMedia {

// Starts sending (app, stream) to the target; the closure replies once the engine has answered:
// the local port, 2 when the sender failed or its start never ran, 9 when there is no such stream.
SStatus StartSendRtp(const std::string& app, const std::string& stream, int mode, const std::string& ssrc,
                     uint16_t src_port, const std::string& dst_url, uint16_t dst_port, MediaPushStreamClosure* closure);
// Stops the stream's sender of that SSRC, every sender of the stream for an empty SSRC.
SStatus StopSendRtp(const std::string& app, const std::string& stream, const std::string& ssrc);

}  // namespace KyMedia
