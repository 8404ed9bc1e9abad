/*
 * Answers the record service's RPCs and mounts them on a server. add_to_service() creates the
 * instance and hands the server the route text that mapping() builds from kRoutes; requests then
 * arrive at the service methods. These share one pattern: a guard completes the call on return,
 * json_reply_for_http() is applied to the controller, and whatever the response should carry is
 * written before the function ends. The start time and the route table are constant, so calls
 * share no mutable state here.
 */
#include "record/RecordServiceImpl.h"

#include <chrono>

#include <glog/logging.h>

#include "common/http_reply.h"
#include "common/ky_response.h"
#include "common/utils.h"
#include "log/KyLog_Utiles.h"
#include "rpc/closure_guard.h"
#include "rpc/controller.h"
#include "rpc/server.h"

namespace {

// Set during static initialization, so the runtime that Version() reports counts from program
// start and not from the mounting of the service. The steady clock keeps the difference right when
// the wall clock is adjusted.
const auto service_start_time = std::chrono::steady_clock::now();

// Pairs of path and RPC method name. The name must match a method of the service, since it is
// passed to the server as plain text and no compiler check covers it.
const char* const kRoutes[][2] = {
    {"/record/plan", "RecordPlanOperation"},
    {"/record/query", "QueryRecord"},
    {"/record/date", "QueryRecordDate"},
    {"/record/download", "DownloadRecord"},
    {"/record/play", "PlayRecord"},
    {"/record/storage", "GetStorageInfo"},
    {"/record/config", "StorageCfgOperation"},
    {"/platform", "PlatformOperation"},
};

// Only update and query exist for the settings operations.
template <typename Response>
void check_operation(ky::record::Operation op, Response* response) {
    // Writes to the response only on refusal; for the two accepted operations the context stays as
    // it was. It is a template because the two callers have different response types that share
    // just mutable_context().
    if (op != ky::record::OP_UPDATE && op != ky::record::OP_QUERY) {
        ky_set_ky_record_error(response->mutable_context(), SStatus(3, "error op"));
    }
}

}  // namespace

// Joins the table in order with ", " between entries and none at either end. With the prefix
// "/api" the text begins "/api/record/plan => RecordPlanOperation, /api/record/query =>
// QueryRecord".
std::string RecordServiceImpl::mapping(const std::string& prefix) {
    std::string text;
    for (const auto& route : kRoutes) {
        if (!text.empty()) {
            text += ", ";
        }
        text += prefix + route[0] + " => " + route[1];
    }
    return text;
}

SStatus RecordServiceImpl::add_to_service(rpc::Server* server, std::string prefix) {
    CHECK(server);
    auto* service = new RecordServiceImpl();
    // The server owns the service once AddService() returns 0. Any other result leaves it with
    // this function, which deletes it, logs the server's code and returns -1 to the caller.
    if (int ret = server->AddService(service, rpc::SERVER_OWNS_SERVICE, mapping(prefix), false); ret != 0) {
        delete service;
        KYLOG_ERROR << "add record service fail, ret: " << ret;
        return SStatus(-1, "add record service fail");
    }
    return SStatus();
}

void RecordServiceImpl::Version(google::protobuf::RpcController* controller, const ky::record::VersionRequest*,
                                ky::record::VersionResponse* response, google::protobuf::Closure* done) {
    // Runs `done` when the function returns, on whichever path, so the response must be complete
    // by then and must not be touched later.
    rpc::ClosureGuard guard(done);
    json_reply_for_http(controller);
    auto runtime =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - service_start_time);
    ky::record::Version* version = response->mutable_version();
    version->set_architecture(read_architecture());
    version->set_git_version(GBS_SOURCE_REVISION);
    version->set_version("2.1.5");
    version->set_version_date("2.1.5 (Jun 27 2025)");
    // The cast to seconds truncates: 59.9 seconds of uptime are reported as 59.
    version->set_runtime(static_cast<int32_t>(runtime.count()));
    ky_set_ky_record_error(response->mutable_context(), SStatus());
}

// Neither the request nor the response is used, hence the unnamed parameters: the call completes
// with the response as it came in. The four methods after this one work the same way.
void RecordServiceImpl::QueryRecordDate(google::protobuf::RpcController* controller,
                                        const ky::record::QueryRecordRequest*, ky::record::QueryRecordDateResponse*,
                                        google::protobuf::Closure* done) {
    rpc::ClosureGuard guard(done);
    json_reply_for_http(controller);
}

void RecordServiceImpl::QueryRecord(google::protobuf::RpcController* controller, const ky::record::QueryRecordRequest*,
                                    ky::record::QueryRecordResponse*, google::protobuf::Closure* done) {
    rpc::ClosureGuard guard(done);
    json_reply_for_http(controller);
}

void RecordServiceImpl::DownloadRecord(google::protobuf::RpcController* controller, const ky::record::HttpRequest*,
                                       ky::record::HttpResponse*, google::protobuf::Closure* done) {
    rpc::ClosureGuard guard(done);
    json_reply_for_http(controller);
}

void RecordServiceImpl::PlayRecord(google::protobuf::RpcController* controller, const ky::record::HttpRequest*,
                                   ky::record::HttpResponse*, google::protobuf::Closure* done) {
    rpc::ClosureGuard guard(done);
    json_reply_for_http(controller);
}

void RecordServiceImpl::GetStorageInfo(google::protobuf::RpcController* controller,
                                       const ky::record::StorageInfoRequest*, ky::record::StorageInfoResponse*,
                                       google::protobuf::Closure* done) {
    rpc::ClosureGuard guard(done);
    json_reply_for_http(controller);
}

void RecordServiceImpl::PlatformOperation(google::protobuf::RpcController* controller,
                                          const ky::record::PlatformOpRequest* request,
                                          ky::record::PlatformOpResponse* response, google::protobuf::Closure* done) {
    rpc::ClosureGuard guard(done);
    json_reply_for_http(controller);
    check_operation(request->op(), response);
}

void RecordServiceImpl::StorageCfgOperation(google::protobuf::RpcController* controller,
                                            const ky::record::StorageCfgOpRequest* request,
                                            ky::record::StorageCfgOpResponse* response,
                                            google::protobuf::Closure* done) {
    rpc::ClosureGuard guard(done);
    json_reply_for_http(controller);
    check_operation(request->op(), response);
}
