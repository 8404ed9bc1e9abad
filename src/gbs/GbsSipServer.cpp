/*
 * Turns incoming INVITEs into sessions, holds them in two tables and ends them on request, on
 * engine events, during collection or at release. Closing follows one pattern: the call is
 * obtained from its table first and then passed to _close, which ends the session and drops its
 * handle. Cascade senders and pushers are kept apart from the tables, each under its own mutex,
 * and the closing or stopping itself is done outside those locks. init opens both transports
 * before it starts the stack and the timer; on_timer then drives the pusher reports and the load
 * heartbeat.
 */
#include "gbs/GbsSipServer.h"

#include <chrono>
#include <future>
#include <thread>

#include <glog/logging.h>

#include "common/run_in_bthread.h"
#include "common/utils.h"
#include "common/DnsCache.h"
#include "config/Config.h"
#include "config/flags.h"
#include "log/KyLog_Utiles.h"
#include "media/MediaManager.h"
#include "media/SendRtpTarget.h"
#include "rpc/base/guid.h"
#include "sip/SipMessage.h"
#include "sip/Timer.h"

namespace {

// Does more than check: an accepted value is applied to the SIP stack here. gflags runs validators
// while parsing the command line, so the default is applied then too. Values outside 0 to 1000 are
// refused before the stack is touched.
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

// The gauges call back into this object whenever they are read. They are declared after the tables
// and so are destroyed before them, which keeps a reading from reaching a destroyed table.
GbsSipServer::GbsSipServer()
    : _media_call_count("media_call", "count", [this] { return _media_calls.size(); }),
      _cascade_call_count("cascade_call", "count", [this] { return _cascade_calls.size(); }) {}

GbsSipServer::~GbsSipServer() = default;

SStatus GbsSipServer::check_sip_config(const qv::media::SipConfig& config) {
    if (config.id().empty() || config.realm().empty()) {
        return SStatus(4, "sip id or realm is empty");
    }
    // The configured ip is the address told to peers, for instance in the push answer, while the
    // transports listen on all interfaces. Loopback would send the peers to themselves.
    if (config.ip().empty() || config.ip() == "127.0.0.1") {
        return SStatus(4, "sip config ip is empty or 127.0.0.1");
    }
    // Ports 1 and 65535 pass; 0 and 65536 are refused.
    if (config.port() <= 0 || config.port() > 65535) {
        return SStatus(4, "sip port is empty");
    }
    return SStatus();
}

SStatus GbsSipServer::init(const qv::media::SipConfig& config) {
    // Stored before the check, so sip_config returns the given values even when init fails.
    _config = config;
    KYLOG_INFO << "sip_config: " << std::endl << config.DebugString();
    if (SStatus checked = check_sip_config(config); !checked.ok()) {
        return checked;
    }
    setGbsProfile(config.id(), config.realm(), FLAGS_sip_register_password, "");
    sip::Data errmsg;
    // A result of 0 means that the transport could not be opened. TCP and UDP share the port
    // number, and a failure of either ends init before the stack is started.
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
        DnsCache::instance().cached_domain_ip(FLAGS_public_domain, kNodeDomainCacheSec);
    }
    startup();
    // Set only once the stack runs, so release after a failed init closes calls but does not shut
    // down a stack that never started.
    _started = true;
    register_this(1000);
    return SStatus();
}

void GbsSipServer::release() {
    close_all_calls();
    // The exchange lets only one caller go on to the shutdown, even when release is called twice
    // or from two threads.
    if (!_started.exchange(false)) {
        return;
    }
    // Work posted to the SIP thread runs in order: once this marker has run, the BYEs are out.
    auto marker = std::make_shared<std::promise<void>>();
    // The promise is shared with the posted task because the wait below may give up first; the
    // task can then still set it without touching a dead local.
    auto sent = marker->get_future();
    getDum().post([marker] { marker->set_value(); });
    // Bounded, so a busy SIP thread can delay the release by about a second but cannot block it
    // for good.
    sent.wait_for(kByeWindow);
    shutdown();
}

// Both reports thin themselves out, one by counting calls and the other by the clock, so this can
// run more often than either sends.
void GbsSipServer::on_timer() {
    report_push_stream_status();
    report_heartbeat();
}

void GbsSipServer::report_heartbeat() {
    // Initialised on the first call, which therefore never reports: the first load report comes at
    // least 5 s later.
    static std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    const auto now = std::chrono::steady_clock::now();
    if (now - last < std::chrono::seconds(5)) {
        return;
    }
    // Counts from the actual report, not from when it was due, so a late tick is not followed by a
    // burst of catch-up reports.
    last = now;
    qv::media::HeartbeatInfo info;
    // This also closes stale and ended calls, so the heartbeat doubles as the regular clean-up of
    // both tables.
    collect_media_tuples(&info);
    // A cascade call weighs half a device call: 10 device calls and 4 cascade calls give a load of
    // 12.
    const float load = static_cast<float>(info.media_size()) + 0.5f * static_cast<float>(info.cascade_size());
    SingleT<Config>::constructor()->api_async_ReportLoadStatus(load);
}

bool GbsSipServer::onMessageRequest(const sip::SipMessage&) { return true; }

bool GbsSipServer::isMyRequest(const sip::SipMessage&) { return true; }

std::shared_ptr<GbsInviteSession> GbsSipServer::createServerSession(sip::ServerInviteSessionHandle h,
                                                                    const sip::SipMessage& invite) {
    // Only the presence of a body decides the kind of call; its content is not looked at here.
    // Either way the session is in its table before the dialog layer gets it, so a close request
    // can already find it.
    if (invite.hasBody()) {
        auto call = std::make_shared<CascadeCall>(h);
        _cascade_calls.add(call);
        return call;
    }
    auto call = std::make_shared<MediaCall>(h);
    _media_calls.add(call);
    return call;
}

// The leading :: is needed. Without it the name would resolve to this member, which would call
// itself without end.
std::string GbsSipServer::tuple_key(const qv::media::MediaTuple& tuple) { return ::tuple_key(tuple); }

void GbsSipServer::collect_media_tuples(qv::media::HeartbeatInfo* info) {
    // The table fills in the tuples and returns the calls that have to end; closing them is left
    // to this method. The flag keeps one device call per key.
    for (auto& call : _media_calls.collect(info->mutable_media(), true)) {
        _close(call);
    }
    // Each cascade call is a dialog of its own with its own receiver, whatever its tuple.
    for (auto& call : _cascade_calls.collect(info->mutable_cascade(), false)) {
        _close(call);
    }
}

void GbsSipServer::close_media_call(const qv::media::MediaTuple& request) {
    KYLOG_DEBUG << "close media call: " << request.ShortDebugString();
    // Taking the call removes it from the table, so a repeated request cannot get the same call
    // again. In single-port mode the match follows the SSRC-only tuples that stream_tuple builds.
    if (auto call = _media_calls.take_match(request, FLAGS_single_port_mode)) {
        _close(call);
    }
}

void GbsSipServer::close_cascade_call(const qv::media::MediaTuple& request) {
    VLOG(1) << "close cascade call: " << request.ShortDebugString();
    if (auto call = _cascade_calls.take_match(request, false)) {
        _close(call);
    }
}

void GbsSipServer::close_cascade_call(const CascadeCall* call) {
    // The raw pointer serves only as the identity to look up. The shared pointer that comes back
    // keeps the call alive while it is being closed.
    if (auto taken = _cascade_calls.take(call)) {
        _close(taken);
    }
}

void GbsSipServer::close_all_calls() {
    for (auto& call : _media_calls.take_all()) {
        _close(call);
    }
    for (auto& call : _cascade_calls.take_all()) {
        _close(call);
    }
}

void GbsSipServer::close_cascade_calls_of(const std::string& app, const std::string& stream) {
    // One stream can feed several cascade calls, each with its own receiver, so all that send it
    // are taken, not just the first.
    for (auto& call : _cascade_calls.take_if([&](const CascadeCall& c) { return c.sends(app, stream); })) {
        KYLOG_INFO << "source " << app << "/" << stream << " is gone, end cascade call "
                   << call->get_tuple().ShortDebugString();
        _close(call);
    }
}

qv::media::SipConfig GbsSipServer::sip_config() const { return _config; }

// Claiming, releasing and the engine's stop event have to build the key alike, or the stop would
// not find its call. App rtp, stream A_B and SSRC 0200000001 give rtp/A_B/0200000001.
std::string GbsSipServer::cascade_sender_key(const std::string& app, const std::string& stream,
                                             const std::string& ssrc) {
    return app + "/" + stream + "/" + ssrc;
}

bool GbsSipServer::claim_cascade_sender(const std::string& key, const std::shared_ptr<CascadeCall>& call) {
    std::lock_guard<std::mutex> lock(_sender_mutex);
    // Creates an empty entry for a new key. An empty weak pointer counts as expired, so a new key
    // and one whose call has been destroyed can both be claimed. A call that already holds the key
    // gets false as well.
    auto& holder = _cascade_senders[key];
    if (!holder.expired()) {
        return false;
    }
    holder = call;
    return true;
}

void GbsSipServer::release_cascade_sender(const std::string& key, const std::weak_ptr<CascadeCall>& call) {
    std::lock_guard<std::mutex> lock(_sender_mutex);
    auto it = _cascade_senders.find(key);
    // Neither pointer ordering before the other means that both share one owner. This also works
    // when the call has expired, where lock would yield null, and it keeps a late release from
    // erasing a key that another call has claimed since.
    if (it != _cascade_senders.end() && !it->second.owner_before(call) && !call.owner_before(it->second)) {
        _cascade_senders.erase(it);
    }
}

void GbsSipServer::on_sender_stopped(const std::string& app, const std::string& stream, const std::string& ssrc) {
    std::shared_ptr<CascadeCall> call;
    {
        std::lock_guard<std::mutex> lock(_sender_mutex);
        auto it = _cascade_senders.find(cascade_sender_key(app, stream, ssrc));
        if (it != _cascade_senders.end()) {
            // Only the promotion to a shared pointer happens under the lock. The call is closed
            // after it is released, because a closing call that gives up its key through
            // release_cascade_sender would otherwise wait for this same non-recursive mutex.
            call = it->second.lock();
        }
    }
    if (call) {
        KYLOG_INFO << "rtp sending " << app << "/" << stream << " " << ssrc << " stopped, end cascade call";
        close_cascade_call(call.get());
        return;
    }
    // A push sends its replay (or the transcoded replay) under its own stream id.
    if (auto pusher = find_cascade_pusher(stream); pusher && pusher->ssrc() == ssrc) {
        KYLOG_INFO << "rtp sending of push " << stream << " stopped";
        // Stops the pusher but leaves it in the list, so report_push_stream_status can still find
        // it and tell the platform how it ended.
        pusher->_stop();
    }
}

// One body serves both session types. The caller's shared pointer keeps the session alive while
// its handle is removed from the dialog layer.
template <typename Session>
void GbsSipServer::_close(const std::shared_ptr<Session>& call) {
    call->close();
    removeInvite(call->handle_id);
}

// ---------------------------------------------------------------------------------------------------
// Cascade pushers

int32_t GbsSipServer::pusher_speed(int32_t requested) {
    if (requested >= 8) return 8;
    if (requested >= 4) return 4;
    if (requested >= 2) return 2;
    return 1;
}

// Works in a fixed order: check, name, init, list, start. Nothing is listed until init has
// succeeded, and the replay does not start until the pusher is listed.
SStatus GbsSipServer::start_cascade_pusher(const lumenfold::ky::GbsMediaPushStreamOpRequest* request,
                                           lumenfold::ky::GbsMediaPushStreamOpResponse* response) {
    std::string stream_id = request->stream_id();
    const SendRtpTarget target{request->target_host(), request->target_port(), request->src_port(), request->ssrc(),
                               request->mode()};
    std::string wrong = target.check();
    // An empty id is allowed, because one is generated below. A given id is checked only when the
    // target itself is in order, so the caller sees the target's error first.
    if (wrong.empty() && !stream_id.empty() && !is_stream_name(stream_id)) {
        wrong = "invalid stream_id: " + stream_id;
    }
    if (!wrong.empty()) {
        KY_CGLOG(KyLog_Utiles::WARNING, "push refused: %s", wrong.c_str());
        return SStatus(4, wrong);
    }
    if (stream_id.empty()) {
        // The SSRC alone would repeat when the same source is pushed again; the time in
        // microseconds and the GUID tell such pushes apart.
        stream_id = request->ssrc() + "_" + std::to_string(time_us_from_now(0)) + "_" +
                    remove_char(rpc::GenerateGUID(), '-');
    }
    // Copied out of the request, which need not outlive this call, while the replay goes on after
    // it.
    const std::vector<lumenfold::ky::Record> records(request->list().begin(), request->list().end());
    auto pusher = std::make_shared<CascadePusher>();
    SStatus status = pusher->init("rtp_record", stream_id, request->target_host(),
                                  static_cast<uint16_t>(request->target_port()), request->ssrc(), request->mode(),
                                  request->start_time(), request->stop_time(), pusher_speed(request->speed()),
                                  static_cast<uint16_t>(request->src_port()), records);
    if (!status.ok()) {
        KY_CGLOG(KyLog_Utiles::WARNING, "sstatus:[%d]%s", status.error(), status.message().c_str());
        return status;
    }
    {
        // Pushes are found, stopped and reported by stream id, and replay under it: one push each.
        std::lock_guard<std::recursive_mutex> lock(_pusher_mutex);
        // The lookup locks _pusher_mutex again, which works because it is recursive. Checking and
        // adding under one lock keeps two starts with the same id from both getting in.
        if (find_cascade_pusher(stream_id)) {
            KY_CGLOG(KyLog_Utiles::WARNING, "push refused: stream_id %s in use", stream_id.c_str());
            return SStatus(4, "stream_id in use: " + stream_id);
        }
        _pushers.push_back(pusher);
    }
    // The task holds its own reference, so the pusher stays alive even if a stop removes it from
    // the list before the replay has begun. The answer does not wait for the replay.
    run_in_bthread([pusher] { pusher->_start_record(); });
    if (request->mode() == lumenfold::ky::STREAM_TRANSPORT_TCP_PASSIVE) {
        // Gives the start in the background a short lead before the peer is told where to connect.
        // It is a plain delay and does not wait for a result.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The caller may not have named the push, and it needs this id to stop or control it later.
    response->set_stream_id(stream_id);
    response->set_source_host(_config.ip());
    response->set_source_port(request->src_port());
    response->set_mode(request->mode());
    return SStatus();
}

// Reports success for an unknown id too, so repeating a stop does no harm.
SStatus GbsSipServer::stop_cascade_pusher(const lumenfold::ky::GbsMediaPushStreamOpRequest* request,
                                          lumenfold::ky::GbsMediaPushStreamOpResponse*) {
    remove_cascade_pusher(request->stream_id());
    return SStatus();
}

// Returns a shared pointer, so the pusher stays valid after the lock is released, even if it
// leaves the list meanwhile.
CascadePusher::Ptr GbsSipServer::find_cascade_pusher(const std::string& stream_id) {
    std::lock_guard<std::recursive_mutex> lock(_pusher_mutex);
    for (const auto& pusher : _pushers) {
        if (pusher->stream() == stream_id) {
            return pusher;
        }
    }
    return nullptr;
}

SStatus GbsSipServer::control_cascade_pusher(const lumenfold::ky::GbsMediaPushStreamControlRequest* request,
                                             lumenfold::ky::GbsMediaPushStreamControlResponse*) {
    auto pusher = find_cascade_pusher(request->stream_id());
    if (!pusher) {
        return SStatus(9, "stream not found");
    }
    // Runs without the list lock, so a slow control does not hold up other pushes. The pusher may
    // be removed at the same time, but this reference keeps it alive.
    return pusher->_push_control(request->info());
}

void GbsSipServer::remove_cascade_pusher(const std::string& stream_id) {
    CascadePusher::Ptr removed;
    {
        std::lock_guard<std::recursive_mutex> lock(_pusher_mutex);
        for (auto it = _pushers.begin(); it != _pushers.end(); ++it) {
            if ((*it)->stream() == stream_id) {
                // Kept beyond the erase so that the stop can happen after the lock is released.
                removed = *it;
                _pushers.erase(it);
                // One match is enough, as start_cascade_pusher refuses an id in use. Leaving the
                // loop is also required, because the erase has invalidated the iterator.
                break;
            }
        }
    }
    // Also while its start still runs elsewhere: that start sends nothing after this.
    if (removed) {
        removed->_stop();
    }
}

void GbsSipServer::report_push_stream_status() {
    static int ticks = 0;
    // Calls one to four return here; the fifth resets the counter and reports.
    if (++ticks <= 4) {
        return;
    }
    ticks = 0;
    std::vector<CascadePusher::Ptr> pushers;
    {
        std::lock_guard<std::recursive_mutex> lock(_pusher_mutex);
        // Works on a copy, so no RPC is made under the lock and removing a pusher during the loop
        // does not disturb the iteration.
        pushers = _pushers;
    }
    for (const auto& pusher : pushers) {
        // Read once, so the filter, the reported value and the removal below agree even if the
        // status changes meanwhile.
        const int status = pusher->status();
        if (status != lumenfold::ky::MediaStatus_ACK && status != lumenfold::ky::MediaStatus_STOP) {
            continue;
        }
        lumenfold::ky::GbsCascadePushStreamStatusRequest request;
        request.set_stream_id(pusher->stream());
        request.set_status(static_cast<lumenfold::ky::MediaStatus>(status));
        // A pending report does not keep a removed pusher alive. An answer that arrives after it
        // is gone is ignored.
        std::weak_ptr<CascadePusher> weak = pusher;
        auto* done = new GbsCascadePushStreamStatusClosure(request, [this, weak](const auto& c) {
            if (c.controller.Failed()) {
                KYLOG_WARN << "GbsCascadePushStreamStatus failed: " << c.controller.ErrorText();
                return;
            }
            auto pusher = weak.lock();
            if (!pusher) {
                return;
            }
            KyLog_Utiles::ky_api_log_pretty(__FILE__, __LINE__, __FUNCTION__,
                                            "GbsCascadePushStreamStatusClosure[REQ]", c.request);
            KyLog_Utiles::ky_api_log_pretty(__FILE__, __LINE__, __FUNCTION__,
                                            "GbsCascadePushStreamStatusClosure[RES]", c.response);
            // The platform can end a push through its answer: STOP removes the pusher even though
            // it reported ACK. A failed call returns earlier and changes nothing, so a pusher
            // still in ACK is reported again in a later round.
            if (c.response.status() == lumenfold::ky::MediaStatus_STOP) {
                remove_cascade_pusher(pusher->stream());
            }
        });
        lumenfold::ky::GbsService_Stub stub(SingleT<Config>::constructor()->get_config_channel());
        stub.GbsCascadePushStreamStatus(&done->controller, &done->request, &done->response, done);
        // Does not wait for the answer. A stopped pusher leaves the list right after its report is
        // issued, so that final report is not repeated.
        if (status == lumenfold::ky::MediaStatus_STOP) {
            remove_cascade_pusher(pusher->stream());
        }
    }
}
