// Stand-in for the platform's configuration, device, ZSet, stream-report, GB (cascade-push status,
// record queries) and signalling services, on one loopback port (baidu_std and HTTP). It records
// every request; /sim/requests returns them, /sim/behave?method=<full method name>&err_code=N&
// rpc_fail=1&delay_ms=N changes the answers, /sim/push_answer?stream_id=S&status=N makes the push
// status reports of S answer status N (3: STOP), a POST to /sim/records of a QueryRecordResponse as
// JSON sets the records QueryRecord answers with, /sim/reset forgets all of it. With --gb_device it also plays the
// signalling service: /sim/call?device=D&channel=C and a camera start from the node (CameraOperation) INVITE the node
// for that camera and run a gb-device that sends to the node's port.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>

#include <gflags/gflags.h>
#include <google/protobuf/descriptor.h>

#include "PlatformSim.h"
#include "SignallingService.h"
#include "ky_config.pb.h"
#include "ky_device.pb.h"
#include "ky_gbs.pb.h"
#include "ky_stream.pb.h"
#include "ky_zset.pb.h"
#include "platform_sim.pb.h"
#include "qv_gbs_media.pb.h"
#include "rpc/closure_guard.h"
#include "rpc/controller.h"
#include "rpc/server.h"

DECLARE_bool(help);

DEFINE_int32(port, 19900, "listen port (0 picks a free one, printed on start)");
DEFINE_string(items, "", "file of configuration items, one key=value a line");
DEFINE_string(id, "34020000002000000001", "configuration item id (the node's SIP code)");
DEFINE_string(domain, "3402000000", "configuration item domain (the node's SIP realm)");
DEFINE_string(sip_port, "5060", "configuration item sip_port");
DEFINE_string(gb_device, "", "gb-device executable; when set, the stand-in also calls the node for cameras");
DEFINE_string(node_sip_host, "127.0.0.1", "address of the node's SIP port, for camera calls");
DEFINE_string(sip_id, "34020000002000000002", "the signalling service's SIP code, for camera calls");
DEFINE_string(camera_transport, "udp", "how cameras send: udp, tcp-passive or tcp-active (the node's side)");
DEFINE_string(camera_picture, "640x360@25", "the picture cameras generate, WIDTHxHEIGHT@FPS");

namespace {

using google::protobuf::Closure;
using google::protobuf::Message;
using google::protobuf::RpcController;

// Sets the error code of a reply's context (err_code or errcode).
void set_context_code(Message* response, int code) {
    const auto* context_field = response->GetDescriptor()->FindFieldByName("context");
    if (context_field == nullptr) {
        return;
    }
    Message* context = response->GetReflection()->MutableMessage(response, context_field);
    const auto* code_field = context->GetDescriptor()->FindFieldByName("err_code");
    if (code_field == nullptr) {
        code_field = context->GetDescriptor()->FindFieldByName("errcode");
    }
    if (code_field != nullptr) {
        context->GetReflection()->SetInt32(context, code_field, code);
    }
}

// Records the call and answers it as told; false when the call was failed or errored instead.
bool answer(PlatformSim& sim, const google::protobuf::MethodDescriptor* method, RpcController* cntl,
            const Message& request, Message* response) {
    PlatformSim::Behaviour how = sim.receive(method->full_name(), request);
    if (how.delay_ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(how.delay_ms));
    }
    if (how.rpc_fail) {
        cntl->SetFailed("failed on request");
        return false;
    }
    set_context_code(response, how.err_code);
    return how.err_code == 0;
}

class ConfigService : public lumenfold::ky::KyConfigService {
public:
    explicit ConfigService(PlatformSim& sim) : _sim(sim) {}
    void ConfigOperation(RpcController* cntl, const lumenfold::ky::ConfigOpRequest* request,
                         lumenfold::ky::ConfigOpResponse* response, Closure* done) override {
        rpc::ClosureGuard guard(done);
        if (!answer(_sim, descriptor()->FindMethodByName("ConfigOperation"), cntl, *request, response)) {
            return;
        }
        for (const auto& [key, value] : _sim.items()) {
            auto* info = response->add_configs();
            info->set_domain(request->configs_size() > 0 ? request->configs(0).domain() : "");
            info->set_key(key);
            info->set_value(value);
        }
    }

private:
    PlatformSim& _sim;
};

class DeviceService : public lumenfold::ky::DeviceService {
public:
    DeviceService(PlatformSim& sim, SignallingService* signalling) : _sim(sim), _signalling(signalling) {}
    void CameraOperation(RpcController* cntl, const lumenfold::ky::CameraOpRequest* request,
                         lumenfold::ky::CameraOpResponse* response, Closure* done) override {
        rpc::ClosureGuard guard(done);
        if (!answer(_sim, descriptor()->FindMethodByName("CameraOperation"), cntl, *request, response)) {
            return;
        }
        if (_signalling != nullptr && request->op() == lumenfold::ky::OP_START) {
            // The node waits for the stream; the call goes on after this answer.
            const std::string error =
                _signalling->call(request->camera().device_id(), request->camera().id(), std::chrono::milliseconds(0));
            if (!error.empty()) {
                set_context_code(response, 2);
                response->mutable_context()->set_err_msg(error);
            }
        }
    }

private:
    PlatformSim& _sim;
    SignallingService* _signalling;
};

class ZSetService : public lumenfold::ky::ZSetService {
public:
    explicit ZSetService(PlatformSim& sim) : _sim(sim) {}
    void ZSetOperation(RpcController* cntl, const lumenfold::ky::ZSetRequest* request,
                       lumenfold::ky::ZSetResponse* response, Closure* done) override {
        rpc::ClosureGuard guard(done);
        answer(_sim, descriptor()->FindMethodByName("ZSetOperation"), cntl, *request, response);
    }

private:
    PlatformSim& _sim;
};

class StreamHookService : public ky::stream::KyStreamManagerHook {
public:
    explicit StreamHookService(PlatformSim& sim) : _sim(sim) {}
    void OnStreamReport(RpcController* cntl, const ky::stream::OnStreamRequest* request,
                        ky::stream::OnStreamResponse* response, Closure* done) override {
        rpc::ClosureGuard guard(done);
        answer(_sim, descriptor()->FindMethodByName("OnStreamReport"), cntl, *request, response);
    }

private:
    PlatformSim& _sim;
};

// The GB service: only the cascade pushes' status reports. The answer repeats the reported status
// unless the test asked for another one.
class GbsService : public lumenfold::ky::GbsService {
public:
    explicit GbsService(PlatformSim& sim) : _sim(sim) {}
    void GbsCascadePushStreamStatus(RpcController* cntl,
                                    const lumenfold::ky::GbsCascadePushStreamStatusRequest* request,
                                    lumenfold::ky::GbsCascadePushStreamStatusResponse* response,
                                    Closure* done) override {
        rpc::ClosureGuard guard(done);
        if (!answer(_sim, descriptor()->FindMethodByName("GbsCascadePushStreamStatus"), cntl, *request, response)) {
            return;
        }
        response->set_stream_id(request->stream_id());
        const int status = _sim.push_answer(request->stream_id());
        response->set_status(status != 0 ? static_cast<lumenfold::ky::MediaStatus>(status) : request->status());
    }

private:
    PlatformSim& _sim;
};

// The GB media notify service: record queries answered from the list the test gave.
class NotifyService : public qv::media::GbsMediaNotifyService {
public:
    explicit NotifyService(PlatformSim& sim) : _sim(sim) {}
    void QueryRecord(RpcController* cntl, const qv::media::QueryRecordRequest* request,
                     qv::media::QueryRecordResponse* response, Closure* done) override {
        rpc::ClosureGuard guard(done);
        *response = _sim.records();
        answer(_sim, descriptor()->FindMethodByName("QueryRecord"), cntl, *request, response);
    }

private:
    PlatformSim& _sim;
};

class ControlService : public platform_sim::PlatformSimService {
public:
    ControlService(PlatformSim& sim, SignallingService* signalling) : _sim(sim), _signalling(signalling) {}

    void Requests(RpcController* controller, const platform_sim::HttpRequest*, platform_sim::HttpResponse*,
                  Closure* done) override {
        rpc::ClosureGuard guard(done);
        auto* cntl = static_cast<rpc::Controller*>(controller);
        cntl->http_response().set_content_type("application/json");
        cntl->response_attachment().append(_sim.requests_json());
    }

    void Behave(RpcController* controller, const platform_sim::HttpRequest*, platform_sim::HttpResponse*,
                Closure* done) override {
        rpc::ClosureGuard guard(done);
        auto* cntl = static_cast<rpc::Controller*>(controller);
        const auto& uri = cntl->http_request().uri();
        const std::string* method = uri.GetQuery("method");
        if (method == nullptr || method->empty()) {
            cntl->http_response().set_status_code(400);
            cntl->response_attachment().append("method missing\n");
            return;
        }
        PlatformSim::Behaviour how;
        how.err_code = query_int(uri, "err_code");
        how.rpc_fail = query_int(uri, "rpc_fail") != 0;
        how.delay_ms = query_int(uri, "delay_ms");
        _sim.set_behaviour(*method, how);
        cntl->response_attachment().append("ok\n");
    }

    void Reset(RpcController* controller, const platform_sim::HttpRequest*, platform_sim::HttpResponse*,
               Closure* done) override {
        rpc::ClosureGuard guard(done);
        _sim.reset();
        static_cast<rpc::Controller*>(controller)->response_attachment().append("ok\n");
    }

    void PushAnswer(RpcController* controller, const platform_sim::HttpRequest*, platform_sim::HttpResponse*,
                    Closure* done) override {
        rpc::ClosureGuard guard(done);
        auto* cntl = static_cast<rpc::Controller*>(controller);
        const std::string* stream_id = cntl->http_request().uri().GetQuery("stream_id");
        if (stream_id == nullptr || stream_id->empty()) {
            cntl->http_response().set_status_code(400);
            cntl->response_attachment().append("stream_id missing\n");
            return;
        }
        _sim.set_push_answer(*stream_id, query_int(cntl->http_request().uri(), "status"));
        cntl->response_attachment().append("ok\n");
    }

    void Records(RpcController*, const qv::media::QueryRecordResponse* request, platform_sim::HttpResponse*,
                 Closure* done) override {
        rpc::ClosureGuard guard(done);
        _sim.set_records(*request);
    }

    // Calls the node for a camera and answers once the call is up (200) or has failed (502).
    void Call(RpcController* controller, const platform_sim::HttpRequest*, platform_sim::HttpResponse*,
              Closure* done) override {
        rpc::ClosureGuard guard(done);
        auto* cntl = static_cast<rpc::Controller*>(controller);
        const std::string* device = cntl->http_request().uri().GetQuery("device");
        const std::string* channel = cntl->http_request().uri().GetQuery("channel");
        if (_signalling == nullptr || device == nullptr || channel == nullptr || device->empty() || channel->empty()) {
            cntl->http_response().set_status_code(400);
            cntl->response_attachment().append(_signalling == nullptr ? "no --gb_device to play cameras with\n"
                                                                      : "device or channel missing\n");
            return;
        }
        const std::string error = _signalling->call(*device, *channel, std::chrono::seconds(10));
        if (!error.empty()) {
            cntl->http_response().set_status_code(502);
            cntl->response_attachment().append(error + "\n");
            return;
        }
        cntl->response_attachment().append(*device + "_" + *channel + "\n");
    }

private:
    static int query_int(const rpc::URI& uri, const char* key) {
        const std::string* value = uri.GetQuery(key);
        return value == nullptr ? 0 : std::atoi(value->c_str());
    }

    PlatformSim& _sim;
    SignallingService* _signalling;
};

std::vector<std::pair<std::string, std::string>> load_items() {
    std::vector<std::pair<std::string, std::string>> items;
    if (!FLAGS_items.empty()) {
        std::ifstream in(FLAGS_items);
        if (!in) {
            std::cerr << "cannot read items file " << FLAGS_items << std::endl;
            std::exit(2);
        }
        std::string line;
        while (std::getline(in, line)) {
            auto eq = line.find('=');
            if (line.empty() || line[0] == '#' || eq == std::string::npos) {
                continue;
            }
            items.emplace_back(line.substr(0, eq), line.substr(eq + 1));
        }
    }
    items.emplace_back("id", FLAGS_id);
    items.emplace_back("domain", FLAGS_domain);
    items.emplace_back("sip_port", FLAGS_sip_port);
    return items;
}

}  // namespace

int main(int argc, char* argv[]) {
    gflags::SetUsageMessage(
        "stand-in for the platform's services; prints \"platform-sim listening on <port>\" and runs until "
        "SIGINT or SIGTERM\nusage: platform-sim [--port N] [--items FILE] [--sip_port N] [--gb_device PATH] ...");
    gflags::ParseCommandLineNonHelpFlags(&argc, &argv, true);
    if (FLAGS_help) {
        gflags::ShowUsageWithFlagsRestrict(argv[0], "tools/platform-sim/");
        return 0;
    }
    gflags::HandleCommandLineHelpFlags();
    PlatformSim sim(load_items());

    std::unique_ptr<SignallingService> signalling;
    if (!FLAGS_gb_device.empty()) {
        SignallingService::Options options;
        options.node_host = FLAGS_node_sip_host;
        options.node_port = std::atoi(FLAGS_sip_port.c_str());
        options.node_id = FLAGS_id;
        options.own_id = FLAGS_sip_id;
        options.realm = FLAGS_domain;
        options.transport = FLAGS_camera_transport;
        options.gb_device = FLAGS_gb_device;
        options.picture = FLAGS_camera_picture;
        if (options.transport != "udp" && options.transport != "tcp-passive" && options.transport != "tcp-active") {
            std::cerr << "bad --camera_transport " << options.transport << std::endl;
            return 2;
        }
        signalling = std::make_unique<SignallingService>(options);
        std::string error;
        if (!signalling->start(&error)) {
            std::cerr << "cannot start SIP: " << error << std::endl;
            return 1;
        }
    }

    rpc::Server server;
    if (server.AddService(new ConfigService(sim), rpc::SERVER_OWNS_SERVICE) != 0 ||
        server.AddService(new DeviceService(sim, signalling.get()), rpc::SERVER_OWNS_SERVICE) != 0 ||
        server.AddService(new ZSetService(sim), rpc::SERVER_OWNS_SERVICE) != 0 ||
        server.AddService(new StreamHookService(sim), rpc::SERVER_OWNS_SERVICE) != 0 ||
        server.AddService(new GbsService(sim), rpc::SERVER_OWNS_SERVICE) != 0 ||
        server.AddService(new NotifyService(sim), rpc::SERVER_OWNS_SERVICE) != 0 ||
        server.AddService(new ControlService(sim, signalling.get()), rpc::SERVER_OWNS_SERVICE,
                          "/sim/requests => Requests, /sim/behave => Behave, /sim/reset => Reset, "
                          "/sim/call => Call, /sim/push_answer => PushAnswer, /sim/records => Records") != 0) {
        std::cerr << "cannot mount services" << std::endl;
        return 1;
    }
    rpc::ServerOptions options;
    if (server.Start(FLAGS_port, &options) != 0) {
        std::cerr << "cannot listen on port " << FLAGS_port << std::endl;
        return 1;
    }
    std::cout << "platform-sim listening on " << server.listen_port() << std::endl;
    server.RunUntilAskedToQuit();
    // The calls end (BYE) and their cameras stop before the process does.
    signalling.reset();
    return 0;
}
