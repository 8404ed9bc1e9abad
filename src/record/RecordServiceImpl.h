#pragma once
// The record service: the node's version record and the checks of the archive's settings operations;
// its archive operations answer empty (the record-archive manager is not part of the running node).

#include <string>

#include "common/SStatus.h"
#include "ky_record.pb.h"

namespace rpc {
class Server;
}

class RecordServiceImpl : public ky::record::RecordService {
public:
    // Mounts a new instance, owned by the server, with the routes under `prefix` and no default URLs.
    static SStatus add_to_service(rpc::Server* server, std::string prefix);
    // "<prefix>/record/plan => RecordPlanOperation, ..., <prefix>/platform => PlatformOperation"
    static std::string mapping(const std::string& prefix);

    void Version(google::protobuf::RpcController* controller, const ky::record::VersionRequest* request,
                 ky::record::VersionResponse* response, google::protobuf::Closure* done) override;
    void QueryRecordDate(google::protobuf::RpcController* controller, const ky::record::QueryRecordRequest* request,
                         ky::record::QueryRecordDateResponse* response, google::protobuf::Closure* done) override;
    void QueryRecord(google::protobuf::RpcController* controller, const ky::record::QueryRecordRequest* request,
                     ky::record::QueryRecordResponse* response, google::protobuf::Closure* done) override;
    void DownloadRecord(google::protobuf::RpcController* controller, const ky::record::HttpRequest* request,
                        ky::record::HttpResponse* response, google::protobuf::Closure* done) override;
    void PlayRecord(google::protobuf::RpcController* controller, const ky::record::HttpRequest* request,
                    ky::record::HttpResponse* response, google::protobuf::Closure* done) override;
    void GetStorageInfo(google::protobuf::RpcController* controller, const ky::record::StorageInfoRequest* request,
                        ky::record::StorageInfoResponse* response, google::protobuf::Closure* done) override;
    void PlatformOperation(google::protobuf::RpcController* controller, const ky::record::PlatformOpRequest* request,
                           ky::record::PlatformOpResponse* response, google::protobuf::Closure* done) override;
    void StorageCfgOperation(google::protobuf::RpcController* controller,
                             const ky::record::StorageCfgOpRequest* request, ky::record::StorageCfgOpResponse* response,
                             google::protobuf::Closure* done) override;
};
