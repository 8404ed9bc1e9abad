/*
 * Sends a status report over the config channel on a timer and answers the two operations of the
 * stream service. init() needs a config channel; it then raises g_running and registers the timer,
 * and on_timer() sends one report per call until release() lowers the flag. The service handlers
 * use neither the flag nor the manager: both pass their arguments to answer(), which looks only at
 * the requested operation.
 */
#include "streammgr/KyStreamManager.h"

#include <atomic>

#include <gflags/gflags.h>

#include "config/Config.h"
#include "log/KyLog_Utiles.h"
#include "rpc/closure_guard.h"
#include "rpc/controller.h"
#include "rpc/server.h"

DECLARE_string(sid);

namespace {

constexpr int kReportIntervalMs = 3000;

std::atomic<bool> g_running{false};

// Queries are answered with an empty list; other operations are not supported here.
template <typename Request, typename Response>
void answer(const Request* request, Response* response, google::protobuf::Closure* done) {
    // done is handed to the guard and is not called anywhere else, so the handlers must not run it
    // themselves.
    rpc::ClosureGuard guard(done);
    bool query = request->op() == ky::stream::OP_QUERY;
    response->mutable_context()->set_errcode(query ? 0 : 3);
    response->mutable_context()->set_errmsg(query ? "成功" : "不支持的操作类型");
}

}  // namespace

KyStreamManager::~KyStreamManager() = default;

SStatus KyStreamManager::init() {
    if (SingleT<Config>::constructor()->get_config_channel() == nullptr) {
        return SStatus(2, "no config channel");
    }
    // Raised before the timer is registered, because on_timer() drops a tick that finds it false.
    g_running = true;
    register_this(kReportIntervalMs);
    return SStatus();
}

// Only lowers the flag: later ticks return early, but a report already past the check still goes
// out.
void KyStreamManager::release() { g_running = false; }

void KyStreamManager::on_timer() {
    if (!g_running) {
        return;
    }
    ky::stream::OnStreamRequest request;
    ky::stream::OnStreamResponse response;
    request.mutable_context()->set_token(FLAGS_sid);
    request.set_op(ky::stream::OP_STATUS);
    rpc::Controller cntl;
    ky::stream::KyStreamManagerHook_Stub stub(SingleT<Config>::constructor()->get_config_channel());
    stub.OnStreamReport(&cntl, &request, &response, nullptr);
    // A failed report is logged and not repeated; the next tick builds a fresh one.
    if (cntl.Failed()) {
        CGLOG_WARN("stream report failed: %s", cntl.ErrorText().c_str());
    }
}

SStatus KyStreamManagerServiceImpl::add_to_service(rpc::Server* server, std::string prefix) {
    if (server == nullptr) {
        return SStatus(-1, "no server");
    }
    // Maps one path to each method: with prefix "/api", "/api/stream" reaches StreamOperation and
    // "/api/push_endpoint" reaches PushEndPointOperation.
    std::string routes = prefix + "/stream => StreamOperation, " + prefix + "/push_endpoint => PushEndPointOperation";
    int ret = server->AddService(new KyStreamManagerServiceImpl, rpc::SERVER_OWNS_SERVICE, routes, false);
    if (ret != 0) {
        CGLOG_ERROR("add stream manager service fail, ret: %d", ret);
        return SStatus(-1, "add stream manager service fail");
    }
    return SStatus();
}

void KyStreamManagerServiceImpl::StreamOperation(google::protobuf::RpcController*,
                                                 const ky::stream::StreamOpRequest* request,
                                                 ky::stream::StreamOpResponse* response,
                                                 google::protobuf::Closure* done) {
    answer(request, response, done);
}

void KyStreamManagerServiceImpl::PushEndPointOperation(google::protobuf::RpcController*,
                                                       const ky::stream::PushEndPointOpRequest* request,
                                                       ky::stream::PushEndPointOpResponse* response,
                                                       google::protobuf::Closure* done) {
    answer(request, response, done);
}
