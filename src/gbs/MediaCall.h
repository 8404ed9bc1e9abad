#pragma once
// One INVITE without a body: receive a device's live, playback or download stream on an RTP port
// of the media host and answer with a receive-only offer.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include <gflags/gflags.h>

#include "gbs/MediaCallPlan.h"
#include "mediakit/Rtp/RtpServer.h"
#include "qv_gbs_media.pb.h"
#include "sip/GbsInviteSession.h"

DECLARE_bool(check_ssrc);

class MediaCall : public GbsInviteSession {
public:
    explicit MediaCall(sip::ServerInviteSessionHandle h);

    bool close() override;
    void onServerNewSession(sip::ServerInviteSessionHandle h, const sip::SipMessage& invite) override;
    void onInviteTerminated(sip::InviteSessionHandle h, sip::InviteSessionHandler::TerminatedReason reason,
                            const sip::SipMessage* related) override;
    void onServerConnected(sip::InviteSessionHandle h, const sip::SipMessage& ack) override;

    // True 10 s after creation.
    bool is_expired() const;
    // Set once the INVITE has been answered, whatever the answer.
    bool setup_done() const { return _setup.load(std::memory_order_acquire); }
    // Rejected, or the dialog has ended.
    bool ended() const { return _ended.load(std::memory_order_acquire); }
    qv::media::MediaTuple get_tuple() const;
    std::string get_stream_id() const;


private:
    void _setup_call(sip::ServerInviteSessionHandle h, const sip::SipMessage& invite);
    void _reject(sip::ServerInviteSessionHandle h, const std::string& warning);
    // A download's MP4 folder goes 10 s after its call ended, whichever side ended it (once).
    void _clean_download_record();

    std::atomic<bool> _setup{false};
    std::atomic<bool> _ended{false};
    std::atomic<bool> _record_cleaned{false};
    mutable std::mutex _mutex;  // guards _handle, _tuple, _stream_id and _rtp_server
    sip::ServerInviteSessionHandle _handle;
    qv::media::MediaTuple _tuple;
    std::string _stream_id;
    // The port this call opened (none in single-port mode).
    std::weak_ptr<mediakit::RtpServer> _rtp_server;
    // Written on the SIP thread during set-up only.
    mediakit::RtpServer::TcpMode _rtp_mode = mediakit::RtpServer::NONE;
    const std::chrono::steady_clock::time_point _created;
};
