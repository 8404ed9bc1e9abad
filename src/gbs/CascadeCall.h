#pragma once
// One INVITE with an SDP offer: an upper platform asks for a stream. A live request sends the
// device stream rtp/<device>_<channel> as PS over RTP; a playback or download gets its record list
// from the platform (QueryRecord), replays it through a MediaHlsPlayer and follows MANSRTSP play
// control in INFO requests, sending TEARDOWN when the records end. The INVITE is answered once the
// sender runs, or rejected with 488 and a Warning; every SIP operation runs on the SIP thread.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gbs/CascadeOffer.h"
#include "media/MediaHlsPlayer.h"
#include "qv_gbs_media.pb.h"
#include "sip/GbsInviteSession.h"

class CascadeCall : public GbsInviteSession, public std::enable_shared_from_this<CascadeCall> {
public:
    explicit CascadeCall(sip::ServerInviteSessionHandle h);
    ~CascadeCall() override;

    bool close() override;
    void onServerNewSession(sip::ServerInviteSessionHandle h, const sip::SipMessage& invite) override;
    void onOffer(sip::InviteSessionHandle h, const sip::SipMessage& msg, const sip::SdpContents& sdp) override;
    void onServerConnected(sip::InviteSessionHandle h, const sip::SipMessage& ack) override;
    void onConnectedConfirmed(sip::InviteSessionHandle h, const sip::SipMessage& msg) override;
    void onInviteTerminated(sip::InviteSessionHandle h, sip::InviteSessionHandler::TerminatedReason reason,
                            const sip::SipMessage* related) override;
    void onInfo(sip::InviteSessionHandle h, const sip::SipMessage& info) override;

    // True 10 s after creation.
    bool is_expired() const;
    // Set once the offer has been handled, whatever the outcome.
    bool setup_done() const { return _setup.load(std::memory_order_acquire); }
    // Rejected, or the dialog has ended.
    bool ended() const { return _ended.load(std::memory_order_acquire); }
    qv::media::MediaTuple get_tuple() const;
    // Whether the call sends (or is about to send) the engine source app/stream.
    bool sends(const std::string& app, const std::string& stream) const;

private:
    // Where the sending of the call stands; stopped is final.
    enum class Sending { none, starting, sending, stopped };

    void _start_media();
    void send_answer(uint16_t local_port);
    void reject(int code, const std::string& text);
    void query_record();
    void _start_record(const std::vector<qv::media::Record>& records);
    void send_teardown();
    void _stop();
    // Stops the call's own sending (also one still starting) and its replay; once, from any thread.
    void stop_sending();
    // Ends the call when the platform has not answered its TEARDOWN with BYE in time.
    void await_bye_after_teardown();
    // Runs fn on the SIP thread with the invite handle, when it is still valid.
    void on_sip_thread(std::function<void(sip::ServerInviteSessionHandle)> fn);

    std::atomic<bool> _setup{false};
    std::atomic<bool> _ended{false};
    std::atomic<bool> _answered{false};
    std::atomic<int> _last_cseq{0};
    const std::chrono::steady_clock::time_point _created;

    mutable std::mutex _mutex;  // the fields below
    sip::ServerInviteSessionHandle _handle;
    CascadeOffer _offer;  // written on the SIP thread before any callback that reads it exists
    MediaHlsPlayer::Ptr _player;
    Sending _sending = Sending::none;
};
