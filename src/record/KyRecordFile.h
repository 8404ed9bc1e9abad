#pragma once
// The archive file service: serves the files below recorder_directory under the play prefix, each
// request streamed by a background task.

#include "ky_record_file.pb.h"

class KyRecordFile : public ky::file::RecordFileService {
public:
    void default_method(google::protobuf::RpcController* controller, const ky::file::HttpRequest* request,
                        ky::file::HttpResponse* response, google::protobuf::Closure* done) override;

    // The restful mapping of the service under a prefix ("/ky/play" -> "/ky/play/* => default_method").
    static std::string mapping(const std::string& prefix);
};
