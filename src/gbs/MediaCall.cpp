/*
 * Answers one INVITE by opening a receive port and accepting with an SDP offer, or by rejecting it
 * with 488. Set-up lets MediaCallPlan judge the headers, closes an old port of the same stream and
 * only then opens a new one; in TCP active mode the SDP in the ACK later tells where to connect.
 * The call ends through close() or the termination callback, and both hand its port to the media
 * manager and clean up a download's record. Other threads may ask about the call meanwhile, so the
 * fields they share sit behind one mutex.
 */
#include "gbs/MediaCall.h"

#include <glog/logging.h>

#include "common/ExitGuard.h"
#include "config/flags.h"
#include "log/KyLog_Utiles.h"
#include "media/MediaManager.h"
#include "sip/Headers.h"
#include "sip/SdpContents.h"
#include "sip/SipMessage.h"

// When off, the port is opened with SSRC 0 in place of the one from the Subject header.
DEFINE_bool(check_ssrc, false, "enable ssrc check in RTPProxy");

namespace {

// An absent header gives nullopt and one without values an empty string; the Subject and Stream-ID
// checks treat both as missing.
std::optional<std::string> first_value(const sip::SipMessage& msg, const char* name) {
    if (!msg.exists(name)) {
        return std::nullopt;
    }
    auto values = msg.headers(name);
    if (values.empty()) {
        return std::string();
    }
    return values.front();
}

const sip::Mime& sdp_type() {
    static const sip::Mime type("Application", "SDP");
    return type;
}

}  // namespace

MediaCall::MediaCall(sip::ServerInviteSessionHandle h) : _handle(h), _created(std::chrono::steady_clock::now()) {
    handle_id = h.getId();
}

// Returns false when no live session is left, which includes a second call, since the first clears
// the handle. Port and record are then left alone here.
bool MediaCall::close() {
    std::weak_ptr<mediakit::RtpServer> port;
    {
        // The block must end before the calls below: get_stream_id and _clean_download_record take
        // the same mutex, which is not recursive.
        std::lock_guard<std::mutex> lock(_mutex);
        // The SIP thread may end the session at any moment: one reference is tested and used, and a
        // session that ended meanwhile takes the end as a no-op.
        auto session = _handle.lock();
        if (!session || !session->isAlive()) {
            return false;
        }
        // Off the SIP thread the library posts the end there.
        session->end();
        _handle = sip::ServerInviteSessionHandle();
        port = _rtp_server;
    }
    // The dialog layer forgets the call right after, so its end is not reported here: the port goes now,
    // and a download's record folder is queued for deletion.
    SingleT<MediaManager>::constructor()->close_rtp_server(get_stream_id(), port);
    _clean_download_record();
    return true;
}

void MediaCall::_clean_download_record() {
    const std::string stream_id = get_stream_id();
    // The exchange comes last, so the flag is spent only by a download with a stream id, and of
    // two threads ending the call only one gets through.
    if (get_tuple().download() && !stream_id.empty() && !_record_cleaned.exchange(true)) {
        SingleT<MediaManager>::constructor()->clean_download_record(stream_id, false);
    }
}

// The steady clock keeps a change of the system time from expiring a call early or late.
bool MediaCall::is_expired() const { return _created + std::chrono::seconds(10) < std::chrono::steady_clock::now(); }

std::string MediaCall::get_stream_id() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _stream_id;
}

qv::media::MediaTuple MediaCall::get_tuple() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _tuple;
}

void MediaCall::onServerNewSession(sip::ServerInviteSessionHandle h, const sip::SipMessage& invite) {
    // Runs however the function is left, also after a rejection. The release store pairs with the
    // acquire load in setup_done(), so a thread that sees true also sees what set-up wrote.
    ExitGuard setup_done([this] { _setup.store(true, std::memory_order_release); });
    VLOG(1) << "onServerNewSession, message: " << invite.brief();
    try {
        _setup_call(h, invite);
    } catch (const std::exception& ex) {
        // Never leave an INVITE unanswered.
        LOG(ERROR) << "media call set-up fail: " << ex.what();
        // If the failure comes after the 200 was sent, this only marks the call as ended, because
        // _reject sends nothing on an answered session.
        _reject(h, kWarnOpenRtp);
    }
}

void MediaCall::_setup_call(sip::ServerInviteSessionHandle h, const sip::SipMessage& invite) {
    MediaCallHeaders headers;
    headers.subject = first_value(invite, "Subject");
    headers.stream_id = first_value(invite, "Stream-ID");
    headers.playback_start = first_value(invite, "Playback-Start");
    headers.playback_end = first_value(invite, "Playback-End");
    headers.transport = first_value(invite, "Transport");
    headers.transport_mode = first_value(invite, "TransportMode");

    MediaCallPlan plan;
    const std::string warning = plan.parse(headers);
    {
        // Stored before the warning is looked at, so get_tuple() also shows what was read of a
        // rejected call.
        std::lock_guard<std::mutex> lock(_mutex);
        _tuple = plan.tuple;
    }
    if (!warning.empty()) {
        _reject(h, warning);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stream_id = plan.stream_id;
    }
    _rtp_mode = plan.rtp_mode;

    MediaManager* media = SingleT<MediaManager>::constructor();
    if (plan.tuple.download()) {
        // An old record of this stream must not be served as this download's file.
        media->clean_download_record(_stream_id, true);
    }
    // A stale port of an earlier call for the same stream goes first.
    media->close_rtp_server(_stream_id);
    // 0 stands for failure in both modes and leads to the rejection below.
    uint16_t port = 0;
    if (FLAGS_single_port_mode) {
        port = static_cast<uint16_t>(FLAGS_rtp_proxy_port);
    } else {
        std::weak_ptr<mediakit::RtpServer> opened;
        port = media->open_rtp_server(_stream_id, plan.rtp_mode, FLAGS_check_ssrc ? plan.ssrc_value() : 0, false,
                                      &opened);
        // Locked only after the port is open, so readers of the tuple or stream id do not wait for
        // the opening.
        std::lock_guard<std::mutex> lock(_mutex);
        _rtp_server = opened;
    }
    if (port == 0) {
        _reject(h, kWarnOpenRtp);
        return;
    }

    const std::string sdp = plan.build_offer(node_address(), port);
    // The INVITE brought no SDP, so the offer has to be in place before accept: the 200 carries it
    // and the ACK brings the device's answer.
    h->provideOffer(sip::SdpContents(sdp, sdp_type()));
    h->accept(200);
    VLOG(1) << "provideOffer, sdp: " << sdp;
}

void MediaCall::_reject(sip::ServerInviteSessionHandle h, const std::string& warning) {
    _ended.store(true, std::memory_order_release);
    KYLOG_WARN << "reject INVITE: " << warning;
    if (h.isValid() && !h->isAnswered()) {
        sip::WarningCategory category;
        category.code = 488;
        category.hostname = "stream";
        category.text = warning;
        h->reject(488, &category);
    }
}

void MediaCall::onInviteTerminated(sip::InviteSessionHandle, sip::InviteSessionHandler::TerminatedReason reason,
                                   const sip::SipMessage*) {
    _ended.store(true, std::memory_order_release);
    std::weak_ptr<mediakit::RtpServer> port;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // Copied out so that the media manager is called without the mutex, which
        // _clean_download_record needs as well.
        port = _rtp_server;
    }
    // Only the port this call opened: a newer call for the same stream keeps its own.
    SingleT<MediaManager>::constructor()->close_rtp_server(_stream_id, port);
    _clean_download_record();
    VLOG(1) << "onInviteTerminated, message: " << static_cast<int>(reason);
}

void MediaCall::onServerConnected(sip::InviteSessionHandle, const sip::SipMessage& ack) {
    VLOG(1) << "onServerConnected, message: " << ack.brief();
    // Only active mode connects outwards; with UDP or passive TCP the device comes to the open
    // port.
    if (_rtp_mode != mediakit::RtpServer::ACTIVE) {
        return;
    }
    auto contents = ack.getContents();
    // The cast gives null both for a missing body and for one that is not SDP, so one test below
    // covers the two.
    auto* sdp = dynamic_cast<const sip::SdpContents*>(contents.get());
    std::string host;
    uint16_t port = 0;
    if (sdp == nullptr || !rtp_peer_from_sdp(*sdp, &host, &port)) {
        return;
    }
    // The callback captures copies and not this, as it may run after the call object is gone.
    const std::string stream_id = _stream_id;
    SingleT<MediaManager>::constructor()->connect_rtp(stream_id, host, port, [stream_id, host, port](const SStatus& s) {
        if (!s.ok()) {
            LOG(ERROR) << "connect rtp fail, stream: " << stream_id << ", host: " << host << ", port: " << port
                       << ", msg: " << s.message();
        }
    });
}
