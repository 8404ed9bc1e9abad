#pragma once
// The platform's signalling service towards the node: it INVITEs the node without SDP for a camera,
// answers the node's offer with the camera's SDP in the ACK, runs a gb-device that sends to the port
// of that offer, and ends the call with BYE when it stops. The node's BYE ends the camera too.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "sip/DialogUsageManager.h"
#include "sip/SipStack.h"

class SignallingService : public sip::InviteSessionHandler {
public:
    struct Options {
        std::string node_host = "127.0.0.1";  // where the node's SIP listens
        int node_port = 5060;
        std::string node_id;                 // the node's SIP code (To)
        std::string own_id;                  // ours (From) and the receiver in Subject
        std::string realm;                   // SIP domain; its digits 4 to 8 go into SSRCs
        std::string transport = "udp";       // udp | tcp-passive | tcp-active (the node's side)
        std::string gb_device;               // gb-device executable
        std::string picture = "640x360@25";  // what gb-device generates, WxH@FPS
    };

    explicit SignallingService(Options options);
    // Ends every call with BYE, stops the cameras and the SIP stack.
    ~SignallingService() override;

    // Binds a UDP port of its own and starts the SIP thread; false with the reason when it cannot.
    bool start(std::string* error);

    // Calls the node for the camera <device>_<channel> unless a call of that stream is up or being
    // set up, and waits up to `wait` for the answer. "" when the call is (or already was) up, else
    // what went wrong (a zero wait returns "" once the INVITE is on its way).
    std::string call(const std::string& device, const std::string& channel, std::chrono::milliseconds wait);

    void onNewSession(sip::ClientInviteSessionHandle h, OfferAnswerType type, const sip::SipMessage& msg) override;
    void onOffer(sip::InviteSessionHandle h, const sip::SipMessage& msg, const sip::SdpContents& offer) override;
    void onConnected(sip::ClientInviteSessionHandle h, const sip::SipMessage& msg) override;
    void onFailure(sip::ClientInviteSessionHandle h, const sip::SipMessage& msg) override;
    void onTerminated(sip::InviteSessionHandle h, TerminatedReason reason, const sip::SipMessage* msg) override;

private:
    struct Call {
        std::string stream;
        std::string call_id;
        std::string device;
        std::string channel;
        std::string ssrc;
        bool up = false;
        std::string failure;       // why the set-up failed
        pid_t camera = -1;         // the gb-device process
        uint16_t camera_port = 0;  // tcp-active: where the camera listens for the node
    };

    std::string next_ssrc();
    // The call of a session, by Call-ID; null when unknown. Lock held.
    Call* find(const sip::InviteSessionHandle& h);
    // The camera's answer to the node's offer.
    std::string answer_sdp(const Call& call, const sip::SdpContents& offer) const;
    // Starts gb-device sending to host:port (or listening on the call's camera port).
    void start_camera(Call& call, const std::string& host, uint32_t port);

    Options _options;
    sip::SipStack _stack;
    sip::DialogUsageManager _dum;
    bool _started = false;
    std::mutex _mutex;
    std::condition_variable _changed;
    std::map<std::string, Call> _calls;  // by Call-ID
    unsigned _ssrc_serial = 0;
};
