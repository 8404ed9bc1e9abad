// Two dialog layers, each on its own running stack, talk over loopback UDP. Calls are placed,
// answered and closed from threads that are not SIP threads, as the node's RPC, timer and media
// threads do.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sip/GbsDialog.h"

namespace {

using namespace std::chrono_literals;

const char* const kSdp =
    "v=0\r\no=34020000002000000001 0 0 IN IP4 127.0.0.1\r\ns=Play\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=video 30000 RTP/AVP 96\r\na=rtpmap:96 PS/90000\r\n";

// Counts events and lets the test thread wait for them.
class Counter {
public:
    // The count and the notification share one lock, so a waiter cannot test the old count and
    // then miss the wake-up.
    void add() {
        std::lock_guard<std::mutex> lock(_mutex);
        ++_count;
        _changed.notify_all();
    }
    // True as soon as the total since construction reaches count, even if it already had on entry;
    // false if ten seconds pass first. The total is never reset.
    bool wait_for(int count) {
        std::unique_lock<std::mutex> lock(_mutex);
        return _changed.wait_for(lock, 10s, [&] { return _count >= count; });
    }
    int value() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _count;
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    int _count = 0;
};

// Answers an offer from a thread of its own, some time later.
class AnsweringSession : public GbsInviteSession {
public:
    explicit AnsweringSession(Counter& ended) : _ended(ended) {}
    // Destroying a joinable std::thread ends the process, so the answerer is joined here. A
    // session that got no offer has no thread to join.
    ~AnsweringSession() override {
        if (_answerer.joinable()) _answerer.join();
    }
    bool close() override { return false; }
    // Returns at once, so provideAnswer and accept run outside the SIP callback. The thread
    // captures the handle and not the session. It takes one offer per session: assigning over an
    // unjoined thread would terminate the process.
    void onOffer(sip::InviteSessionHandle h, const sip::SipMessage&, const sip::SdpContents&) override {
        _answerer = std::thread([h] {
            std::this_thread::sleep_for(20ms);
            // The call may be gone after the sleep, which leaves a null pointer and nothing to
            // answer.
            auto server = std::dynamic_pointer_cast<sip::ServerInviteSession>(h.lock());
            if (!server) return;
            server->provideAnswer(sip::SdpContents(kSdp));
            server->accept(200);
        });
    }
    void onInviteTerminated(sip::InviteSessionHandle, sip::InviteSessionHandler::TerminatedReason,
                            const sip::SipMessage*) override {
        // The calling side does not count here, so four ends mean that four hang-ups reached the
        // callee.
        _ended.add();
    }

private:
    Counter& _ended;
    std::thread _answerer;
};

// The caller's side: closed from the test thread once connected.
class CallingSession : public GbsInviteSession {
public:
    explicit CallingSession(Counter& connected) : _connected(connected) {}
    // True if this call ended the session. False before onClientConnected has stored a handle, and
    // on a second close, because the handle is cleared below. The mutex covers the callback and
    // the closer running on different threads.
    bool close() override {
        std::lock_guard<std::mutex> lock(_mutex);
        if (!_handle.isValid()) return false;
        _handle->end();
        _handle = {};
        return true;
    }
    void onClientConnected(sip::ClientInviteSessionHandle h, const sip::SipMessage&) override {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _handle = h;
        }
        // Stored before the event is counted: the test reads id once wait_for returns and would
        // otherwise pass 0 to removeInvite.
        id = h.getId();
        _connected.add();
    }
    std::atomic<uint64_t> id{0};

private:
    Counter& _connected;
    std::mutex _mutex;
    sip::InviteSessionHandle _handle;
};

class Peer : public GbsDialog {
public:
    Peer(sip::SipStack& stack, Counter& ended) : GbsDialog(stack), _ended(ended) {}
    // The test pages the callee once and expects 200 back.
    bool onMessageRequest(const sip::SipMessage&) override { return true; }
    std::shared_ptr<GbsInviteSession> createServerSession(sip::ServerInviteSessionHandle h,
                                                          const sip::SipMessage&) override {
        auto session = std::make_shared<AnsweringSession>(_ended);
        session->handle_id = h.getId();
        return session;
    }

private:
    Counter& _ended;
};

class Completion : public PagerCompletion {
public:
    void completion(bool success, const sip::SipMessage& response) override {
        // A failure keeps its status with the sign turned, so a 200 reported as failed becomes
        // -200 and cannot pass for success.
        code = success ? response.statusCode() : -response.statusCode();
        done.add();
    }
    std::atomic<int> code{0};
    Counter done;
};

// Returns the first loopback port that can be added, or 0 after 134 tries. With steps of 3, scans
// that start one apart never try the same port: base, base + 3 against base + 1, base + 4.
int add_udp(GbsDialog& dialog, int first) {
    for (int port = first; port < first + 400; port += 3) {
        if (dialog.addTransport(sip::UDP, port, "127.0.0.1", nullptr) > 0) return port;
    }
    return 0;
}

TEST(DialogThreads, CallsPlacedAndClosedFromOtherThreads) {
    // Declared first and so destroyed last, since peers and sessions keep references to them.
    Counter ended, connected;
    sip::SipStack caller_stack, callee_stack;
    Peer caller(caller_stack, ended), callee(callee_stack, ended);
    caller.setGbsProfile("34020000002000000001", "3402000000", "", "");
    callee.setGbsProfile("34020000001320000001", "3402000000", "", "");
    // Spreads test processes over 32000 to 35999: process id 12345 gives 32345.
    const int base = 32000 + static_cast<int>(::getpid() % 4000);
    const int callee_port = add_udp(callee, base);
    ASSERT_NE(add_udp(caller, base + 1), 0);
    ASSERT_NE(callee_port, 0);
    caller.startup();
    callee.startup();
    caller_stack.run();
    callee_stack.run();

    const std::string target = "sip:34020000001320000001@127.0.0.1:" + std::to_string(callee_port);
    constexpr int kCalls = 4;
    std::vector<std::shared_ptr<CallingSession>> calls;
    std::vector<std::thread> placers;
    // Filled before any placer starts, because the threads read calls by reference while a growing
    // vector may move its elements.
    for (int i = 0; i < kCalls; ++i) calls.push_back(std::make_shared<CallingSession>(connected));
    for (int i = 0; i < kCalls; ++i) {
        placers.emplace_back([&, i] {
            caller.sendInvite(sip::NameAddr(sip::Uri(target)), "34020000001320000001:0100000001,x:0", kSdp,
                              sip::Uri(target), calls[i], {{"Stream-ID", "stream:a:" + std::to_string(i)}});
        });
    }
    // The joins show that sendInvite returned; the calls are up only once connected has counted
    // all four.
    for (auto& t : placers) t.join();
    ASSERT_TRUE(connected.wait_for(kCalls)) << connected.value();

    Completion paged;
    std::thread([&] {
        caller.pageMessage(sip::NameAddr(sip::Uri(target)), "<Notify/>", sip::Uri(target), &paged);
    }).join();
    ASSERT_TRUE(paged.done.wait_for(1));
    EXPECT_EQ(paged.code, 200);

    std::vector<std::thread> closers;
    // Each closer copies the shared pointer, as the loop's reference changes with every turn.
    for (auto& call : calls) closers.emplace_back([&caller, call] { caller.removeInvite(call->id); });
    for (auto& t : closers) t.join();
    EXPECT_TRUE(ended.wait_for(kCalls)) << ended.value();

    // Both dialogs shut down while their stacks still run; the stack threads are joined after
    // that.
    caller.shutdown();
    callee.shutdown();
    caller_stack.shutdownAndJoinThreads();
    callee_stack.shutdownAndJoinThreads();
}

}  // namespace
