#pragma once
// The platform's recording operations on a live device stream (start, stop and ask about its
// archive recorder, recorder kind 99 of the stream's muxer), and its cascade pushes: start, stop
// and play control, carried out by the SIP server's pusher list.

#include <string>

#include "common/SStatus.h"
#include "ky_gbs.pb.h"

namespace rpc {
class Server;
}

class MediaGbsServiceImpl : public lumenfold::ky::MediaGbsService {
public:
    // Mounts a new instance, owned by the server, under the framework's default URLs only.
    static SStatus add_to_service(rpc::Server* server, const std::string& prefix);

    void GbsMediaRecordOpration(google::protobuf::RpcController* controller,
                                const lumenfold::ky::GbsMediaRecordOpRequest* request,
                                lumenfold::ky::GbsMediaRecordOpResponse* response,
                                google::protobuf::Closure* done) override;

    void GbsMediaPushStreamOptration(google::protobuf::RpcController* controller,
                                     const lumenfold::ky::GbsMediaPushStreamOpRequest* request,
                                     lumenfold::ky::GbsMediaPushStreamOpResponse* response,
                                     google::protobuf::Closure* done) override;
    void GbsMediaPushStreamControl(google::protobuf::RpcController* controller,
                                   const lumenfold::ky::GbsMediaPushStreamControlRequest* request,
                                   lumenfold::ky::GbsMediaPushStreamControlResponse* response,
                                   google::protobuf::Closure* done) override;

private:
    static void _start_record(const lumenfold::ky::GbsMediaRecordOpRequest* request,
                              lumenfold::ky::GbsMediaRecordOpResponse* response, google::protobuf::Closure* done);
    static void _stop_record(const lumenfold::ky::GbsMediaRecordOpRequest* request,
                             lumenfold::ky::GbsMediaRecordOpResponse* response, google::protobuf::Closure* done);
    // Start or stop run on the stream's poller and reply from there: 0 when the recorder then runs
    // (start) or not (stop), 2 otherwise or when the task never runs; 9 without a live stream.
    static void _setup_record(const lumenfold::ky::GbsMediaRecordOpRequest* request,
                              lumenfold::ky::GbsMediaRecordOpResponse* response, google::protobuf::Closure* done,
                              bool start);
    // Answers is_playing and is_recording; owns the completion.
    static void _get_record_status(const lumenfold::ky::GbsMediaRecordOpRequest* request,
                                   lumenfold::ky::GbsMediaRecordOpResponse* response, google::protobuf::Closure* done);
};
