// A SIP peer for wire tests: the node's SIP stack and dialog layer with a test call session whose
// behaviour the caller picks with the INVITE's "X-Action" header:
//   (none)     answer at once: an offer in the 200 without SDP, else an answer to the offer
//   reject     488 with Warning: 488 stream "test reject"
//   throw      the session fails on a malformed header
//   later-bye  answer the offer from another thread after 300 ms; end the call 200 ms after the ACK
//   hold       never answer
//   drop       after the ACK the node forgets the session without ending the dialog
// With --call <uri> it also places one call of its own there and ends it after it connects.
//
// usage: dialog-harness --port <n> [--password <p>] [--call <sip uri>]
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "sip/GbsDialog.h"
#include "sip/GbsSipStack.h"

namespace {

const char* const kUser = "34020000002000000001";
const char* const kRealm = "3402000000";
const char* const kSdp =
    "v=0\r\no=34020000002000000001 0 0 IN IP4 127.0.0.1\r\ns=%s\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=video 30000 RTP/AVP 96\r\na=%s\r\na=rtpmap:96 PS/90000\r\ny=0100000001\r\n";

sip::SdpContents make_sdp(const char* name, const char* direction) {
    char text[512];
    std::snprintf(text, sizeof text, kSdp, name, direction);
    return sip::SdpContents(text, sip::Mime("Application", "SDP"));
}

void after(int ms, std::function<void()> fn) {
    std::thread([ms, fn = std::move(fn)] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        fn();
    }).detach();
}

class HarnessDialog;

class TestCall : public GbsInviteSession, public std::enable_shared_from_this<TestCall> {
public:
    TestCall(HarnessDialog& dialog, std::string action) : _dialog(dialog), _action(std::move(action)) {}

    bool close() override {
        if (_action == "drop" || !_handle.isValid()) return false;
        _handle->end();
        _handle = {};
        return true;
    }

    void onServerNewSession(sip::ServerInviteSessionHandle h, const sip::SipMessage& invite) override {
        _handle = h;
        if (_action == "reject") {
            sip::WarningCategory warning{488, "stream", "test reject"};
            h->reject(488, &warning);
        } else if (_action == "throw") {
            throw sip::ParseException("header: Subject");
        } else if (!invite.hasBody()) {
            h->provideOffer(make_sdp("Play", "recvonly"));
            h->accept(200);
        }
    }

    void onOffer(sip::InviteSessionHandle h, const sip::SipMessage&, const sip::SdpContents&) override {
        auto answer = [h] {
            if (!h.isValid()) return;
            h->provideAnswer(make_sdp("answer", "sendonly"));
            std::dynamic_pointer_cast<sip::ServerInviteSession>(h.lock())->accept(200);
        };
        if (_action == "hold") return;
        if (_action == "later-bye") {
            after(300, answer);  // from another thread, as the media engine answers
        } else {
            answer();
        }
    }

    void onServerConnected(sip::InviteSessionHandle, const sip::SipMessage&) override;

    void onClientConnected(sip::ClientInviteSessionHandle h, const sip::SipMessage&) override {
        _handle = h;
        auto self = shared_from_this();
        after(200, [self] { self->close(); });
    }

private:
    HarnessDialog& _dialog;
    std::string _action;
    sip::InviteSessionHandle _handle;
};

class HarnessDialog : public GbsDialog {
public:
    bool onMessageRequest(const sip::SipMessage&) override { return true; }

    std::shared_ptr<GbsInviteSession> createServerSession(sip::ServerInviteSessionHandle h,
                                                          const sip::SipMessage& invite) override {
        auto call = std::make_shared<TestCall>(*this, invite.header("X-Action"));
        call->handle_id = h.getId();
        return call;
    }
};

void TestCall::onServerConnected(sip::InviteSessionHandle, const sip::SipMessage&) {
    auto self = shared_from_this();
    if (_action == "later-bye") {
        after(200, [self] { self->close(); });
    } else if (_action == "drop") {
        after(0, [self] { self->_dialog.removeInvite(self->handle_id); });
    }
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    std::string password, call;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--password") == 0) password = argv[i + 1];
        if (std::strcmp(argv[i], "--call") == 0) call = argv[i + 1];
    }
    if (port <= 0) {
        std::fprintf(stderr, "usage: %s --port <n> [--password <p>] [--call <sip uri>]\n", argv[0]);
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // every thread started below inherits the mask

    GbsSipStack* stack = GbsSipStack::constructor();
    HarnessDialog dialog;
    dialog.setGbsProfile(kUser, kRealm, password, "");
    stack->init();
    for (int type : {sip::TCP, sip::UDP}) {
        sip::Data error;
        if (dialog.addTransport(type, port, "127.0.0.1", &error) == 0) {
            std::fprintf(stderr, "transport on port %d: %s\n", port, error.c_str());
            stack->release();
            return 1;
        }
    }
    dialog.startup();
    if (!call.empty()) {
        const sip::Uri target(call);
        dialog.sendInvite(sip::NameAddr(target), "34020000001320000001:0100000001,34020000002000000001:0",
                          make_sdp("Play", "recvonly").getBodyData(), target,
                          std::make_shared<TestCall>(dialog, "call"), {});
    }
    std::printf("ready\n");
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    dialog.shutdown();
    stack->release();
    return 0;
}
