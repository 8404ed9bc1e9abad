#pragma once

#include <string>

#include "common/SStatus.h"
#include "common/Singleton.h"
#include "common/TimerManager.h"
#include "ky_stream.pb.h"

namespace rpc {
class Server;
}

// The stream manager: reports this node's streams to the platform on a timer.
class KyStreamManager : public TimerBase, public SingleT<KyStreamManager> {
public:
    // Built by the node's accessor; kept out of line so the node can export it.
    __attribute__((noinline)) KyStreamManager() {}
    ~KyStreamManager() override;

    SStatus init();
    void release();
    void on_timer() override;
};

// The ky.stream service on the node's RPC server.
class KyStreamManagerServiceImpl : public ky::stream::KyStreamManagerService {
public:
    static SStatus add_to_service(rpc::Server* server, std::string prefix);

    void StreamOperation(google::protobuf::RpcController* controller, const ky::stream::StreamOpRequest* request,
                         ky::stream::StreamOpResponse* response, google::protobuf::Closure* done) override;
    void PushEndPointOperation(google::protobuf::RpcController* controller,
                               const ky::stream::PushEndPointOpRequest* request,
                               ky::stream::PushEndPointOpResponse* response, google::protobuf::Closure* done) override;
};
