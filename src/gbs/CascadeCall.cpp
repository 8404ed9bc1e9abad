/*
 * Answers a platform's INVITE by sending it a live stream or a replay of recorded video. onOffer()
 * parses the offer; a live call goes straight to _start_media(), while a history call first
 * queries the records and starts a player, whose play result leads to the same place. The engine's
 * start result then triggers the SDP answer or a 488. Callbacks arrive on several threads, so the
 * offer, handle, player and sending state are guarded by _mutex, and actions on the dialog are
 * posted to the SIP thread. Every ending passes through stop_sending().
 */
#include "gbs/CascadeCall.h"

#include <glog/logging.h>

#include "common/ExitGuard.h"
#include "common/run_in_bthread.h"
#include "common/utils.h"
#include "config/ClientClosure.h"
#include "config/Config.h"
#include "config/flags.h"
#include "gbs/GbsSipServer.h"
#include "gbs/Mansrtsp.h"
#include "log/KyLog_Utiles.h"
#include "media/MediaManager.h"
#include "media/PlayClock.h"
#include "mediakit/Common/config.h"
#include "sip/GbsSipStack.h"
#include "sip/SdpContents.h"
#include "sip/SipMessage.h"
#include "toolkit/Poller/TaskExecutor.h"
#include "toolkit/Util/IfAlive.h"

namespace {

// How long the platform has to end a call with BYE after the node's TEARDOWN.
constexpr uint64_t kTeardownByeWaitMs = 5000;

using QueryRecordClosure = ClientClosure<qv::media::QueryRecordRequest, qv::media::QueryRecordResponse>;

// Keeps an absent header (nullopt) apart from one that is present without a value (empty string).
std::optional<std::string> first_value(const sip::SipMessage& msg, const char* name) {
    if (!msg.exists(name)) {
        return std::nullopt;
    }
    auto values = msg.headers(name);
    return values.empty() ? std::string() : std::string(values.front());
}

}  // namespace

CascadeCall::CascadeCall(sip::ServerInviteSessionHandle h) : _created(std::chrono::steady_clock::now()), _handle(h) {
    handle_id = h.getId();
}

CascadeCall::~CascadeCall() = default;

// The limit is ten seconds from creation, on the steady clock so that a change of the system time
// cannot expire a call. CallTable::collect() applies it only while the set-up is unfinished.
bool CascadeCall::is_expired() const { return _created + std::chrono::seconds(10) < std::chrono::steady_clock::now(); }

// Returns a copy, since the table may ask from another thread while onOffer() stores the offer.
qv::media::MediaTuple CascadeCall::get_tuple() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _offer.tuple;
}

bool CascadeCall::sends(const std::string& app, const std::string& stream) const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _offer.app == app && _offer.stream_id == stream;
}

// Returns true only when this call found a live dialog and ended it.
bool CascadeCall::close() {
    bool ended = false;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        auto session = _handle.lock();
        if (session && session->isAlive()) {
            // Off the SIP thread the library posts the end there: BYE, or 480 while unanswered.
            session->end();
            // With the handle cleared, tasks already queued by on_sip_thread() find nothing valid
            // and do nothing, and a second close() returns false.
            _handle = sip::ServerInviteSessionHandle();
            ended = true;
        }
    }
    // The dialog layer forgets the call right after, so its end is not reported here: the sending
    // stops now.
    _ended.store(true, std::memory_order_release);
    // Called after the lock is released: stop_sending() takes _mutex itself, and std::mutex is not
    // recursive.
    stop_sending();
    return ended;
}

// Runs fn later on the SIP stack's thread. The weak reference drops the task if the call is gone,
// and the handle is read when the task runs, not when it is posted, so a close() in between
// cancels it. fn runs without _mutex held.
void CascadeCall::on_sip_thread(std::function<void(sip::ServerInviteSessionHandle)> fn) {
    SingleT<GbsSipStack>::constructor()->getSipStack().post(
        toolkit::ifAlive(weak_from_this(), [fn = std::move(fn)](const auto& self) {
            sip::ServerInviteSessionHandle h;
            {
                std::lock_guard<std::mutex> lock(self->_mutex);
                h = self->_handle;
            }
            if (h.isValid()) {
                fn(h);
            }
        }));
}

void CascadeCall::onServerNewSession(sip::ServerInviteSessionHandle h, const sip::SipMessage& invite) {
    VLOG(1) << "cascade call, onServerNewSession, " << invite.brief();
    if (h.isValid() && h->getRemoteSdp() == nullptr) {
        // A body that is no SDP offer: nothing to send to.
        ExitGuard setup_done([this] { _setup.store(true, std::memory_order_release); });
        reject(488, kWarnNoMedia);
    }
}

void CascadeCall::onOffer(sip::InviteSessionHandle, const sip::SipMessage& msg, const sip::SdpContents& sdp) {
    if (_setup.load()) {
        return;  // one offer per call
    }
    // Raised on leaving the function, after the offer has been stored, so CallTable::collect()
    // does not list a call as live with a tuple still empty.
    ExitGuard setup_done([this] { _setup.store(true, std::memory_order_release); });
    VLOG(1) << "cascade call, onOffer, " << sdp.getBodyData();
    CascadeHeaders headers;
    headers.subject = first_value(msg, "Subject");
    headers.stream_id = first_value(msg, "Stream-ID");
    headers.cascade_id = first_value(msg, "Cascade-ID");
    CascadeOffer offer;
    const std::string warning = offer.parse(headers, sdp);
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _offer = offer;
    }
    if (!warning.empty()) {
        reject(488, warning);
        return;
    }
    // A replay needs its player running before there is a source to send, so _start_media()
    // follows only from the player's play result.
    if (offer.history) {
        query_record();
    } else {
        _start_media();
    }
}

// Only the first call gets past the state check. A call stopped earlier is already in
// Sending::stopped, so a late play result cannot start a sender for it.
void CascadeCall::_start_media() {
    CascadeOffer offer;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        offer = _offer;
    }
    auto* server = SingleT<GbsSipServer>::constructor();
    const std::string app = offer.app, stream = offer.stream_id, ssrc = offer.ssrc;
    const std::string key = GbsSipServer::cascade_sender_key(app, stream, ssrc);
    bool claimed = false;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_sending != Sending::none) {
            return;
        }
        // The engine keeps one sending per SSRC of a source: a second call would take the first's.
        claimed = server->claim_cascade_sender(key, shared_from_this());
        _sending = claimed ? Sending::starting : Sending::stopped;
    }
    if (!claimed) {
        reject(488, "ssrc in use");
        return;
    }
    mediakit::MediaSourceEvent::SendRtpArgs args;
    args.passive = offer.passive();
    // A passive sender waits for the peer to connect and so needs no destination.
    if (!args.passive) {
        args.dst_url = offer.peer_address;
        args.dst_port = offer.peer_port;
    }
    args.ssrc = offer.ssrc;
    args.is_udp = offer.udp;
    // Port 0 leaves the choice to the engine; the port it took comes back in the callback and goes
    // into the SDP answer.
    args.src_port = 0;
    args.pt = static_cast<uint8_t>(offer.payload_type);
    args.use_ps = true;
    args.only_audio = offer.audio;
    args.recv_stream_id = "";
    // The callback must release the claimed key even if the call has been destroyed, so it holds
    // the key and names by value and the call only weakly.
    std::weak_ptr<CascadeCall> weak = weak_from_this();
    SingleT<MediaManager>::constructor()->start_send_rtp(
        app, stream, args, [weak, app, stream, ssrc, key](uint16_t port) {
            auto self = weak.lock();
            bool keep = false;  // the sending runs for a call that goes on
            if (self) {
                // Three outcomes: port 30000 while still starting gives Sending::sending and an
                // answer; port 0 gives stopped, a released key and a 488; port 30000 after
                // stop_sending() finds the state already stopped, so the new sender is stopped,
                // the key released and nothing answered.
                std::lock_guard<std::mutex> lock(self->_mutex);
                if (self->_sending == Sending::starting) {
                    keep = port != 0 && !self->ended();
                    self->_sending = keep ? Sending::sending : Sending::stopped;
                }
            }
            if (!keep) {
                if (port != 0) {
                    // The call ended before its sender started: the sender is not left running.
                    SingleT<MediaManager>::constructor()->stop_send_rtp(app, stream, ssrc);
                }
                SingleT<GbsSipServer>::constructor()->release_cascade_sender(key, weak);
            }
            if (self && (keep || port == 0)) {
                self->send_answer(port);
            }
        });
}

void CascadeCall::send_answer(uint16_t local_port) {
    if (local_port == 0) {
        reject(488, "start rtp fail");
        return;
    }
    // Only a replay has a player; for a live call the pointer is null.
    MediaHlsPlayer::Ptr player;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        player = _player;
    }
    if (player) {
        player->startPacing();  // the sender reads the replay now
    }
    std::string sdp;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        sdp = _offer.build_answer(SingleT<GbsSipServer>::constructor()->sip_config().id(), node_address(), local_port);
    }
    // From here on the player's callbacks end the call with TEARDOWN or a close instead of a 488.
    _answered = true;
    on_sip_thread([sdp](sip::ServerInviteSessionHandle h) {
        if (h->isAnswered()) {
            return;
        }
        h->provideAnswer(sip::SdpContents(sdp, sip::Mime("Application", "SDP")));
        h->accept(200);
        VLOG(1) << "provideAnswer, sdp: " << sdp;
    });
}

// Marks the call ended at once, so the table can take it out before the response has left the SIP
// thread. The same code serves as SIP status and as warning code. If the dialog was answered in
// the meantime, no rejection is sent.
void CascadeCall::reject(int code, const std::string& text) {
    _ended.store(true, std::memory_order_release);
    KYLOG_WARN << "reject cascade INVITE: " << text;
    on_sip_thread([code, text](sip::ServerInviteSessionHandle h) {
        if (h->isAnswered()) {
            return;
        }
        sip::WarningCategory warning;
        warning.code = code;
        warning.hostname = "stream";
        warning.text = text;
        h->reject(code, &warning);
    });
}

void CascadeCall::query_record() {
    VLOG(2) << "query record";
    qv::media::QueryRecordRequest request;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        auto* query = request.mutable_query();
        query->set_device_id(_offer.tuple.device_id());
        query->set_channel_id(_offer.tuple.channel_id());
        query->set_start_time(format_time_s("%Y-%m-%dT%H:%M:%S", _offer.start));
        query->set_end_time(format_time_s("%Y-%m-%dT%H:%M:%S", _offer.end));
    }
    // The query is asynchronous so that the SIP thread does not wait for it. The closure frees
    // itself after the callback, which is skipped when the call no longer exists.
    auto* done = new QueryRecordClosure(
        request, toolkit::ifAlive(weak_from_this(), [](const auto& self, const QueryRecordClosure& c) {
            if (self->ended()) {
                return;
            }
            // A failed call, an error code and an empty record list are all answered alike, with
            // 488; only the log tells them apart.
            if (c.controller.Failed() || c.response.context().err_code() != 0 || c.response.record_size() == 0) {
                KYLOG_WARN << "QueryRecord: "
                           << (c.controller.Failed() ? c.controller.ErrorText() : c.response.ShortDebugString());
                self->reject(488, "query record is empty");
                return;
            }
            // Copied because the response is destroyed with the closure, while the bthread goes on
            // using the records.
            std::vector<qv::media::Record> records(c.response.record().begin(), c.response.record().end());
            // The player blocks while its playlists download.
            run_in_bthread([self, records] { self->_start_record(records); });
        }));
    qv::media::GbsMediaNotifyService_Stub stub(SingleT<Config>::constructor()->get_config_channel());
    stub.QueryRecord(&done->controller, &done->request, &done->response, done);
}

void CascadeCall::_start_record(const std::vector<qv::media::Record>& records) {
    VLOG(2) << "start record";
    if (records.empty()) {
        reject(488, "query record is empty");
        return;
    }
    CascadeOffer offer;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        offer = _offer;
    }
    const bool download = offer.tuple.download();
    auto player = std::make_shared<MediaHlsPlayer>(
        mediakit::MediaTuple{mediakit::kDefaultVhost, offer.app, offer.stream_id, ""}, download);
    {
        // Whoever ends the call sets _ended before stop_sending() takes the player under this same
        // lock. So either the end is seen here and the player is never started, or stop_sending()
        // finds the player and stops it.
        std::lock_guard<std::mutex> lock(_mutex);
        if (ended()) {
            return;
        }
        _player = player;
    }
    // The callbacks are installed before play() so that no early report is lost.
    player->setOnPlayResult(toolkit::ifAlive(weak_from_this(), [](const auto& self, const SStatus& status) {
        status.ok() ? self->_start_media() : self->reject(488, "play record fail");
    }));
    // Before the answer a shutdown is a failed set-up and gets a 488; afterwards the server closes
    // the established call.
    player->setOnShutdown(toolkit::ifAlive(weak_from_this(), [](const auto& self, const SStatus&) {
        if (!self->_answered) {
            self->reject(488, "play record fail");
        } else {
            SingleT<GbsSipServer>::constructor()->close_cascade_call(self.get());
        }
    }));
    // The replay has run to its end: an answered call tells the platform with TEARDOWN and leaves
    // it to send BYE.
    player->setOnEnd(toolkit::ifAlive(weak_from_this(), [](const auto& self) {
        if (!self->_answered) {
            self->reject(488, "play record fail");
        } else {
            self->send_teardown();
        }
    }));
    // A download runs at the speed named in the offer. A plain replay starts at 1.0 and may be
    // changed later by a MANSRTSP PLAY.
    const float speed = download ? static_cast<float>(offer.download_speed) : 1.0f;
    if (!player->play(records, offer.start, offer.end, speed).ok()) {
        reject(488, "play record fail");
    }
    // Also covers the failure above, since reject() sets _ended.
    if (ended()) {
        player->stop();  // the call ended while the playlists downloaded
    }
}

// Continues the numbering of the platform's last MANSRTSP request, which onInfo() stores: after a
// received CSeq 7 this sends 8.
void CascadeCall::send_teardown() {
    const int cseq = ++_last_cseq;
    std::string body;
    make_mansrtsp(cseq, MansrtspCommand{"TEARDOWN", 0, 0.0}, body);
    on_sip_thread([body](sip::ServerInviteSessionHandle h) {
        h->info(sip::PlainContents(body, sip::Mime("Application", "MANSRTSP")));
    });
    await_bye_after_teardown();
}

// If the platform's BYE has led to the call being destroyed within the five seconds, the weak
// reference turns the timer into a no-op.
void CascadeCall::await_bye_after_teardown() {
    toolkit::EventPollerPool::Instance().getPoller()->doDelayTask(
        kTeardownByeWaitMs, toolkit::ifAlive(weak_from_this(), [](const auto& self) -> uint64_t {
            KYLOG_WARN << "no BYE after TEARDOWN, end cascade call " << self->get_tuple().ShortDebugString();
            // The server's close ends the dialog with BYE and stops the replay.
            run_in_bthread([self] { SingleT<GbsSipServer>::constructor()->close_cascade_call(self.get()); });
            // A delay task that returns 0 is not repeated.
            return 0;
        }));
}

// Handles playback control for a replay. A live call, or one whose player stop_sending() has
// already taken, has nothing to control and gets 488.
void CascadeCall::onInfo(sip::InviteSessionHandle h, const sip::SipMessage& info) {
    VLOG(2) << "onInfo: " << info.brief();
    MediaHlsPlayer::Ptr player;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        player = _player;
    }
    if (!player) {
        h->rejectNIT(488);
        return;
    }
    MansrtspRequest request;
    // The parser reports a malformed body by throwing; the exception must not escape into the SIP
    // stack, so it becomes a 400.
    try {
        sip::ParseBuffer pb(info.body());
        parse_mansrtsp(request, pb);
    } catch (const std::exception& ex) {
        KYLOG_WARN << "bad MANSRTSP body: " << ex.what();
        h->rejectNIT(400);
        return;
    }
    _last_cseq = request.cseq;
    if (request.method == "PLAY") {
        // A value that cannot be honoured changes nothing.
        if ((request.has_scale && !PlayClock::playable(request.scale)) ||
            (request.has_range && !player->seekTo(request.range_start))) {
            KYLOG_WARN << "MANSRTSP PLAY refused: " << info.body();
            h->rejectNIT(488);
            return;
        }
        player->pause(false);  // a PLAY plays, whatever else it says
        if (!request.has_range && request.has_scale) {
            player->speed(request.scale);
        }
    } else if (request.method == "PAUSE") {
        player->pause(true);
    } else if (request.method == "TEARDOWN") {
        // The player's shutdown report ends the call.
        run_in_bthread([player] { player->stop(); });
    }
    // Reached by every request not refused above, including methods that match none of the
    // branches.
    h->acceptNIT(200);
}

void CascadeCall::onServerConnected(sip::InviteSessionHandle, const sip::SipMessage& ack) {
    VLOG(1) << "cascade call, onServerConnected, " << ack.brief();
}

void CascadeCall::onConnectedConfirmed(sip::InviteSessionHandle, const sip::SipMessage& msg) {
    VLOG(1) << "cascade call, onConnectedConfirmed, " << msg.brief();
}

void CascadeCall::onInviteTerminated(sip::InviteSessionHandle, sip::InviteSessionHandler::TerminatedReason reason,
                                     const sip::SipMessage*) {
    VLOG(1) << "cascade call, onInviteTerminated, " << static_cast<int>(reason);
    _stop();
}

// The path for a dialog that has ended by itself. _ended is set first so that a sender whose start
// result arrives now is stopped instead of kept.
void CascadeCall::_stop() {
    _ended.store(true, std::memory_order_release);
    stop_sending();
    SingleT<GbsSipServer>::constructor()->close_cascade_call(this);
}

// May be called repeatedly: the first call takes the state and the player under the lock, and
// later ones find Sending::stopped and a null player. The engine and the server are called after
// the lock is released.
void CascadeCall::stop_sending() {
    Sending was;
    MediaHlsPlayer::Ptr player;
    std::string app, stream, ssrc;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        was = _sending;
        _sending = Sending::stopped;
        player.swap(_player);
        app = _offer.app;
        stream = _offer.stream_id;
        ssrc = _offer.ssrc;
    }
    // Sending::starting is left alone here because the engine has not reported yet; the start
    // callback sees the stopped state, stops the sender and releases the key itself.
    if (was == Sending::sending) {
        SingleT<MediaManager>::constructor()->stop_send_rtp(app, stream, ssrc);
        // The stop is queued on the source's poller before any later call's start.
        SingleT<GbsSipServer>::constructor()->release_cascade_sender(
            GbsSipServer::cascade_sender_key(app, stream, ssrc), weak_from_this());
    }
    // A sending still starting is stopped by its start's result.
    if (player) {
        // The captured pointer keeps the player alive until its stop has finished, although the
        // call no longer holds it.
        run_in_bthread([player] { player->stop(); });
    }
}
