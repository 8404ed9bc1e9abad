/*
 * Talks to the platform's services over one channel and turns the configuration it receives into
 * process flags. init() has to succeed before the other calls, since they all send through the
 * channel it sets up. The configuration query blocks: it merges the returned items into _items,
 * copies those named like a flag into that flag, then fills the SIP identity. The camera start and
 * the load report do not wait; each hands its messages to a self-deleting closure whose callback
 * only logs the outcome.
 */
#include "config/Config.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <gflags/gflags.h>
#include <glog/logging.h>

#include "config/flags.h"
#include "ky_config.pb.h"
#include "log/KyLog_Utiles.h"

namespace {

constexpr int kDefaultSipPort = 5070;

std::string debug_text(const google::protobuf::Message& message) { return message.Utf8DebugString(); }

// Falls back to 5070 for text that does not start with a digit or lies outside 1 to 65535. The
// first-character test is needed because strtoull accepts leading blanks and a sign, and would
// wrap "-1" to a huge number. Parsing stops at the first non-digit, so "5060x" gives 5060, while
// "70000" is logged and gives 5070.
int sip_port_of(const std::string& value) {
    const char* begin = value.c_str();
    char* end = nullptr;
    errno = 0;
    unsigned long long port = strtoull(begin, &end, 10);
    if (end == begin || errno == ERANGE || (*begin < '0' || *begin > '9')) {
        return kDefaultSipPort;
    }
    if (port < 1 || port > 65535) {
        KYLOG_WARN << "sip_port out of range: " << value << ", use " << kDefaultSipPort;
        return kDefaultSipPort;
    }
    return static_cast<int>(port);
}

}  // namespace

Config::Config() = default;

Config::~Config() = default;

// Reads the address and timeouts from the flags at this moment, so the command line must be parsed
// first.
SStatus Config::init() {
    rpc::ChannelOptions options;
    options.connect_timeout_ms = FLAGS_config_connect_timeout_ms;
    options.timeout_ms = FLAGS_config_timeout_ms;
    if (_channel.Init(FLAGS_config_addr.c_str(), &options) != 0) {
        LOG(ERROR) << "init config channel fail, addr: " << FLAGS_config_addr;
        return SStatus(2, "init config channel fail");
    }
    return SStatus();
}

void Config::release() {}

rpc::Channel* Config::get_config_channel() { return &_channel; }

SStatus Config::api_sync_getConfigs(qv::media::SipConfig* sip) {
    lumenfold::ky::ConfigOpRequest request;
    lumenfold::ky::ConfigOpResponse response;
    request.mutable_context()->set_token(FLAGS_sid);
    request.set_op(lumenfold::ky::OP_QUERY);
    request.add_configs()->set_domain(FLAGS_sid);

    rpc::Controller cntl;
    lumenfold::ky::KyConfigService_Stub stub(&_channel);
    // With a null closure the call is synchronous: it returns once the response has arrived or the
    // call has failed, so cntl can be checked right away.
    stub.ConfigOperation(&cntl, &request, &response, nullptr);
    if (cntl.Failed()) {
        KYLOG_WARN << "getConfigs failed: " << cntl.ErrorText();
        return SStatus(2, "getConfigs failed");
    }
    KY_API_LOG("api_sync_getConfigs[REQ]", request);
    KY_API_LOG("api_sync_getConfigs[RES]", response);
    if (response.context().err_code() != 0) {
        KYLOG_WARN << "getConfigs failed";
        return SStatus(2, "getConfigs failed");
    }
    // The default goes in first and a non-empty value replaces it, so an item with an empty value
    // keeps its default.
    for (const auto& info : response.configs()) {
        _items[info.key()] = info.default_();
        if (!info.value().empty()) {
            _items[info.key()] = info.value();
        }
    }
    // Must come before the SIP identity is filled: an item named "ip" changes FLAGS_ip, which
    // set_ip() reads below.
    _overlay_flags();

    // operator[] yields an empty string for an item that was not delivered, so a missing
    // "sip_port" ends as 5070.
    sip->set_id(_items["id"]);
    sip->set_realm(_items["domain"]);
    sip->set_ip(FLAGS_ip);
    sip->set_port(sip_port_of(_items["sip_port"]));
    return SStatus();
}

// Walks the registered flags rather than the items, so an item without a flag of its name is left
// alone, and a flag without an item keeps its value.
void Config::_overlay_flags() {
    std::vector<gflags::CommandLineFlagInfo> flags;
    gflags::GetAllFlags(&flags);
    for (const auto& flag : flags) {
        auto it = _items.find(flag.name);
        if (it == _items.end()) {
            continue;
        }
        const std::string& v = it->second;
        KYLOG_INFO << "负载配置项[" << flag.name << "=" << v << "]";
        if (flag.type == "bool") {
            if (v == "1" || v == "true" || v == "True" || v == "TRUE") {
                gflags::SetCommandLineOption(flag.name.c_str(), "true");
            } else if (v == "0" || v == "false" || v == "False" || v == "FALSE") {
                gflags::SetCommandLineOption(flag.name.c_str(), "false");
            } else {
                KYLOG_WARN << "Invalid bool value: " << v << " for key: " << flag.name;
            }
        } else if (flag.type == "int32" || flag.type == "int64" || flag.type == "uint32" || flag.type == "uint64" ||
                   flag.type == "double" || flag.type == "string") {
            // gflags returns an empty string when the text does not parse for the flag's type or a
            // validator refuses it; the flag then keeps its former value.
            if (gflags::SetCommandLineOption(flag.name.c_str(), v.c_str()).empty()) {
                KYLOG_WARN << "Invalid value: " << v << " for key: " << flag.name;
            }
        } else {
            KYLOG_WARN << "Unsupported flag type: " << flag.type << " for key: " << flag.name;
        }
    }
}

SStatus Config::api_async_CameraOperation_Start(std::string device_id, std::string channel_id) {
    lumenfold::ky::CameraOpRequest request;
    request.mutable_context()->set_token(FLAGS_sid);
    request.set_op(lumenfold::ky::OP_START);
    request.mutable_camera()->set_device_id(device_id);
    request.mutable_camera()->set_id(channel_id);
    request.set_schema("rtsp");
    request.set_streamtype(0);

    // The closure owns the controller, request and response, which must outlive this function
    // while the call runs. It deletes itself after the callback, so done must not be touched once
    // the stub has been called.
    auto* done = new CameraOperationClosure(request, [](const CameraOperationClosure& c) {
        if (c.controller.Failed()) {
            KYLOG_WARN << "CameraOperation failed: " << c.controller.ErrorText();
        } else if (c.response.context().err_code() != 0) {
            KYLOG_WARN << "CameraOperation failed, request: " << debug_text(c.request)
                       << ", response: " << debug_text(c.response);
        } else {
            KYLOG_INFO << "CameraOperation success, request: " << debug_text(c.request)
                       << ", response: " << debug_text(c.response);
        }
    });
    lumenfold::ky::DeviceService_Stub stub(&_channel);
    stub.CameraOperation(&done->controller, &done->request, &done->response, done);
    // Success here means only that the call was issued; a failure of the call itself shows up in
    // the log alone.
    return SStatus();
}

SStatus Config::api_async_ReportLoadStatus(float load) {
    lumenfold::ky::ZSetRequest request;
    request.mutable_context()->set_token(FLAGS_sid);
    request.set_op(lumenfold::ky::ZADD);
    request.set_key("gbs_media");
    request.set_member(FLAGS_sid);
    request.set_score(load);

    // Unlike the camera start, a successful report leaves no log line.
    auto* done = new ZSetOperationClosure(request, [](const ZSetOperationClosure& c) {
        if (c.controller.Failed()) {
            KYLOG_WARN << "ZSetOperationClosure failed: " << c.controller.ErrorText();
        } else if (c.response.context().err_code() != 0) {
            KYLOG_WARN << "ZSetOperationClosure failed, request: " << debug_text(c.request)
                       << ", response: " << debug_text(c.response);
        }
    });
    lumenfold::ky::ZSetService_Stub stub(&_channel);
    stub.ZSetOperation(&done->controller, &done->request, &done->response, done);
    return SStatus();
}
