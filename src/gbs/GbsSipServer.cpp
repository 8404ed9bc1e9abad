#include "gbs/GbsSipServer.h"

#include <chrono>
#include <future>

#include <glog/logging.h>

#include "common/DnsCache.h"
#include "config/Config.h"
#include "config/flags.h"
#include "log/KyLog_Utiles.h"
#include "media/MediaManager.h"
#include "sip/SipMessage.h"
#include "sip/Timer.h"

namespace {

bool validate_sip_timer_t1(const char* /*name*/, int32_t value) {
    if (value < 0 || value > 1000) {
        return false;
    }
    return sip::Timer::resetT1(value);
}

// How long release waits for the closing BYEs to be handed to the transports.
constexpr auto kByeWindow = std::chrono::milliseconds(1000);

}  // namespace

DEFINE_int32(sip_timer_t1, 100, "reset sip timer T1");
DEFINE_validator(sip_timer_t1, &validate_sip_timer_t1);
DEFINE_string(sip_register_password, "", "digest password of devices that register (empty by default)");

GbsSipServer::GbsSipServer() : _media_call_count("media_call", "count", [this] { return _media_calls.size(); }) {}

GbsSipServer::~GbsSipServer() = default;

SStatus GbsSipServer::check_sip_config(const qv::media::SipConfig& config) {
    if (config.id().empty() || config.realm().empty()) {
        return SStatus(4, "sip id or realm is empty");
    }
    if (config.ip().empty() || config.ip() == "127.0.0.1") {
        return SStatus(4, "sip config ip is empty or 127.0.0.1");
    }
    if (config.port() <= 0 || config.port() > 65535) {
        return SStatus(4, "sip port is empty");
    }
    return SStatus();
}

SStatus GbsSipServer::init(const qv::media::SipConfig& config) {
    _config = config;
    KYLOG_INFO << "sip_config: " << std::endl << config.DebugString();
    if (SStatus checked = check_sip_config(config); !checked.ok()) {
        return checked;
    }
    setGbsProfile(config.id(), config.realm(), FLAGS_sip_register_password, "");
    sip::Data errmsg;
    _tcp_transport = addTransport(sip::TCP, config.port(), "0.0.0.0", &errmsg);
    if (_tcp_transport == 0) {
        LOG(ERROR) << "stack add tcp transport fail, port: " << config.port() << ", errmsg: " << errmsg;
        return SStatus(-1, errmsg);
    }
    _udp_transport = addTransport(sip::UDP, config.port(), "0.0.0.0", &errmsg);
    if (_udp_transport == 0) {
        LOG(ERROR) << "stack add udp transport fail, port: " << config.port() << ", errmsg: " << errmsg;
        return SStatus(-1, errmsg);
    }
    // The calls' offers read the public domain's address from the cache: the first lookup starts now.
    if (!FLAGS_public_domain.empty()) {
        DnsCache::instance().cached_domain_ip(FLAGS_public_domain, MediaCall::kDomainCacheSec);
    }
    startup();
    _started = true;
    register_this(1000);
    return SStatus();
}

void GbsSipServer::release() {
    close_all_calls();
    if (!_started.exchange(false)) {
        return;
    }
    // Work posted to the SIP thread runs in order: once this marker has run, the BYEs are out.
    auto marker = std::make_shared<std::promise<void>>();
    auto sent = marker->get_future();
    getDum().post([marker] { marker->set_value(); });
    sent.wait_for(kByeWindow);
    shutdown();
}

void GbsSipServer::on_timer() { report_heartbeat(); }

void GbsSipServer::report_heartbeat() {
    static std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    const auto now = std::chrono::steady_clock::now();
    if (now - last < std::chrono::seconds(5)) {
        return;
    }
    last = now;
    qv::media::HeartbeatInfo info;
    collect_media_tuples(&info);
    const float load = static_cast<float>(info.media_size()) + 0.5f * static_cast<float>(info.cascade_size());
    SingleT<Config>::constructor()->api_async_ReportLoadStatus(load);
}

bool GbsSipServer::onMessageRequest(const sip::SipMessage&) { return true; }

bool GbsSipServer::isMyRequest(const sip::SipMessage&) { return true; }

std::shared_ptr<GbsInviteSession> GbsSipServer::createServerSession(sip::ServerInviteSessionHandle h,
                                                                    const sip::SipMessage& invite) {
    if (invite.getContents()) {
        // Calls that bring an SDP ask us to send a stream upward: not served by this node.
        return nullptr;
    }
    auto call = std::make_shared<MediaCall>(h);
    _media_calls.add(call);
    return call;
}

std::string GbsSipServer::tuple_key(const qv::media::MediaTuple& tuple) { return ::tuple_key(tuple); }

void GbsSipServer::collect_media_tuples(qv::media::HeartbeatInfo* info) {
    for (auto& call : _media_calls.collect(info->mutable_media())) {
        _close(call);
    }
}

void GbsSipServer::close_media_call(const qv::media::MediaTuple& request) {
    KYLOG_DEBUG << "close media call: " << request.ShortDebugString();
    if (auto call = _media_calls.take_match(request, FLAGS_single_port_mode)) {
        _close(call);
    }
}

void GbsSipServer::close_all_calls() {
    for (auto& call : _media_calls.take_all()) {
        _close(call);
    }
}

qv::media::SipConfig GbsSipServer::sip_config() const { return _config; }

void GbsSipServer::_close(const std::shared_ptr<MediaCall>& call) {
    call->close();
    removeInvite(call->handle_id);
}
