#pragma once
// Static files (the RPC test page and its assets) from html_dir under "/web/*".

#include <string>

#include <gflags/gflags.h>

#include "qv_gbs_web.pb.h"

DECLARE_string(html_dir);

class WebFileServiceImpl : public qv::web::WebFileService {
public:
    static constexpr const char* kRoutes = "/web/* => default_method";

    void default_method(google::protobuf::RpcController* controller, const qv::web::HttpRequest* request,
                        qv::web::HttpResponse* response, google::protobuf::Closure* done) override;

    // Content type of a file path by its final extension; "application/misc" when unknown.
    static std::string content_type(const std::string& path);
};
