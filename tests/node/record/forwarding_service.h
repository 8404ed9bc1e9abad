/*
 * Passes RPC calls straight to a KyRecord, so that its handlers can be tested over real HTTP or
 * RPC without the service that normally holds them. Calls that fill a protobuf response finish
 * when the manager's method returns. Download and play write through the controller and hand the
 * closure on, so the manager decides when they end.
 */
#pragma once
// A test-only record service that hands every call to a KyRecord, mounted on a test server with the
// record service's routes.

#include "ky_record.pb.h"
#include "record/KyRecord.h"
#include "rpc/closure_guard.h"
#include "rpc/controller.h"

class ForwardingRecordService : public ky::record::RecordService {
public:
    // The manager is borrowed, so it must outlive the service and the calls still running in it.
    explicit ForwardingRecordService(KyRecord* manager) : manager_(manager) {}

    void QueryRecordDate(google::protobuf::RpcController*, const ky::record::QueryRecordRequest* request,
                         ky::record::QueryRecordDateResponse* response, google::protobuf::Closure* done) override {
        // The guard runs done when it leaves scope, after the response is filled.
        rpc::ClosureGuard guard(done);
        manager_->query_record_date(request, response);
    }
    void QueryRecord(google::protobuf::RpcController*, const ky::record::QueryRecordRequest* request,
                     ky::record::QueryRecordResponse* response, google::protobuf::Closure* done) override {
        rpc::ClosureGuard guard(done);
        manager_->query_record(request, response);
    }
    void DownloadRecord(google::protobuf::RpcController* cntl, const ky::record::HttpRequest*,
                        ky::record::HttpResponse*, google::protobuf::Closure* done) override {
        // No guard here: the manager receives done and has to run it, and a guard would run it a
        // second time. The cast requires a server that passes an rpc::Controller.
        manager_->_download_record(static_cast<rpc::Controller*>(cntl), done);
    }
    void PlayRecord(google::protobuf::RpcController* cntl, const ky::record::HttpRequest*, ky::record::HttpResponse*,
                    google::protobuf::Closure* done) override {
        manager_->_play_record(static_cast<rpc::Controller*>(cntl), done);
    }
    void GetStorageInfo(google::protobuf::RpcController*, const ky::record::StorageInfoRequest*,
                        ky::record::StorageInfoResponse* response, google::protobuf::Closure* done) override {
        rpc::ClosureGuard guard(done);
        manager_->get_storage_info(response);
    }
    void PlatformOperation(google::protobuf::RpcController*, const ky::record::PlatformOpRequest* request,
                           ky::record::PlatformOpResponse* response, google::protobuf::Closure* done) override {
        rpc::ClosureGuard guard(done);
        // Any op other than OP_UPDATE counts as a query, unset or unknown values included.
        if (request->op() == ky::record::OP_UPDATE) {
            manager_->update_platform(request, response);
        } else {
            manager_->query_platform(request, response);
        }
    }
    void StorageCfgOperation(google::protobuf::RpcController*, const ky::record::StorageCfgOpRequest* request,
                             ky::record::StorageCfgOpResponse* response, google::protobuf::Closure* done) override {
        rpc::ClosureGuard guard(done);
        if (request->op() == ky::record::OP_UPDATE) {
            manager_->update_storage_config(request, response);
        } else {
            manager_->query_storage_config(request, response);
        }
    }

private:
    KyRecord* manager_;
};
