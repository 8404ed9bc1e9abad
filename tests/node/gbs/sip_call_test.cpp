// Device calls over real SIP on loopback: a UDP client plays the signalling service.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "config/flags.h"
#include "gbs/GbsServiceImpl.h"
#include "gbs/GbsSipServer.h"
#include "media/MediaManager.h"
#include "media/RtpServerRegistry.h"
#include "sip/GbsSipStack.h"
#include "support/net.h"
#include "support/node/media_host.h"
#include "support/sip_client.h"
#include "toolkit/Util/NoticeCenter.h"

namespace {

using namespace std::chrono_literals;
using namespace test_support;

// Picked once at program start, because the server and the clients of all tests must agree on it.
const int kSipPort = free_udp_tcp_port();

// Flags that call set-up reads are changed on the SIP thread, as the node sets them before any call.
void on_sip_thread(const std::function<void()>& change) {
    // The task uses change and done by reference. That is valid only because this function does
    // not return before the task has run.
    std::promise<void> done;
    SingleT<GbsSipServer>::constructor()->getDum().post([&] {
        change();
        done.set_value();
    });
    // Must not be reached on the SIP thread itself: the wait would block the very thread that has
    // to run the task.
    done.get_future().wait();
}

// Both flags change in one task, so no call set up on the SIP thread can see the new mode with the
// old port.
void set_single_port(bool single, uint32_t port) {
    on_sip_thread([=] {
        FLAGS_single_port_mode = single;
        FLAGS_rtp_proxy_port = port;
    });
}

// The services are singletons started once for the suite, so calls and flags outlive a single
// test. Each test therefore has to end its calls and put back the flags it changes.
class SipCallTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        FLAGS_ip = "10.9.8.7";
        FLAGS_sip_register_password = "s3cret";
        ASSERT_TRUE(start_media_host());
        ASSERT_TRUE(SingleT<GbsServiceImpl>::constructor()->init().ok());
        ASSERT_TRUE(SingleT<GbsSipStack>::constructor()->init().ok());
        qv::media::SipConfig sip;
        sip.set_id("34020000002000000002");
        sip.set_realm("3402000000");
        // A made-up address, because check_sip_config refuses 127.0.0.1. The clients still talk
        // over loopback; this address only has to appear in the offers.
        sip.set_ip("10.9.8.7");
        sip.set_port(kSipPort);
        SStatus s = SingleT<GbsSipServer>::constructor()->init(sip);
        ASSERT_TRUE(s.ok()) << s.message();
    }
    static void TearDownTestSuite() {
        // The server goes before the stack, the reverse of the order in which they were started.
        SingleT<GbsSipServer>::constructor()->release();
        SingleT<GbsSipStack>::constructor()->release();
        SingleT<MediaManager>::constructor()->release();
        SingleT<GbsServiceImpl>::constructor()->release();
    }
    GbsSipServer* server() { return SingleT<GbsSipServer>::constructor(); }
};

// Needs no running server, since the check is static. Each row breaks one field and leaves the
// others valid, so the message shows which check refused it. Ports 0 and 70000 share one message:
// a port above 65535 counts as missing.
TEST(SipConfigCheck, RejectsBadIdentity) {
    struct Case {
        const char* id;
        const char* ip;
        int port;
        const char* text;
    } cases[] = {
        {"", "10.0.0.1", 5060, "sip id or realm is empty"},
        {"3402", "127.0.0.1", 5060, "sip config ip is empty or 127.0.0.1"},
        {"3402", "10.0.0.1", 0, "sip port is empty"},
        {"3402", "10.0.0.1", 70000, "sip port is empty"},
    };
    for (const auto& c : cases) {
        qv::media::SipConfig sip;
        sip.set_id(c.id);
        sip.set_realm("3402000000");
        sip.set_ip(c.ip);
        sip.set_port(c.port);
        SStatus s = GbsSipServer::check_sip_config(sip);
        EXPECT_EQ(s.error(), 4);
        EXPECT_EQ(s.message(), c.text);
    }
}

TEST_F(SipCallTest, RegisterPasswordComesFromItsSetting) {
    EXPECT_EQ(server()->getPassword(), "s3cret");
}

// The rows follow the order of the checks: each gets past the previous row's failure and stops at
// the next one, from a missing Subject to a playback request without its times.
TEST_F(SipCallTest, BadHeadersGet488WithWarning) {
    SipClient c(kSipPort);
    struct Case {
        const char* headers;
        const char* warning;
    } cases[] = {
        {"Stream-ID: stream:D:C\r\n", "header: Subject not exists"},
        {"Subject: 34020000001320000001\r\nStream-ID: stream:D:C\r\n", "header: Subject invalid"},
        {"Subject: S1:0100000001\r\n", "header: Stream-ID not exist"},
        {"Subject: S1:0100000001\r\nStream-ID: stream\r\n", "header: Stream-ID invalid"},
        {"Subject: S1:1100000001\r\nStream-ID: playback:D:C:1100000001\r\n",
         "header: Playback-Start, Playback-End not exist"},
    };
    int n = 0;
    for (const auto& k : cases) {
        // The id becomes the Call-ID, so every INVITE needs its own to count as a new call.
        const std::string id = "bad" + std::to_string(n++);
        c.send(invite(c, id, k.headers));
        const std::string resp = c.wait_for("SIP/2.0 488");
        ASSERT_FALSE(resp.empty()) << k.warning;
        EXPECT_NE(resp.find(std::string("Warning: 488 stream \"") + k.warning + "\""), std::string::npos) << resp;
    }
    // Rejected calls leave the table at the next collection.
    qv::media::HeartbeatInfo info;
    server()->collect_media_tuples(&info);
    EXPECT_EQ(info.media_size(), 0);
    EXPECT_EQ(server()->media_call_count(), 0u);
}

// Follows one stream through two calls: the second INVITE takes the stream over, the first call's
// BYE must not harm it, and closing by tuple must reach the second dialog.
TEST_F(SipCallTest, LiveCallOfferDuplicateAndBye) {
    SipClient c(kSipPort);
    const std::string headers = "Subject: 34020000001320000001:0100000001,34020000002000000002:0\r\n"
                                "Stream-ID: stream:34020000001320000001:34020000001320000002\r\n";
    c.send(invite(c, "live1", headers));
    const std::string ok1 = c.wait_for("SIP/2.0 200");
    ASSERT_FALSE(ok1.empty());
    EXPECT_NE(ok1.find("c=IN IP4 10.9.8.7\r\n"), std::string::npos) << ok1;
    EXPECT_NE(ok1.find("y=0100000001\r\n"), std::string::npos);
    // The device and channel parts of Stream-ID, joined by an underscore, form the key under which
    // the RTP server is registered.
    const std::string stream = "34020000001320000001_34020000001320000002";
    auto first = findRtpServer(stream);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->getPort(), media_port(ok1));
    // Dropped before the second INVITE, so the test's own reference cannot keep the replaced
    // server alive.
    first.reset();
    c.send(in_dialog(c, "ACK", 1, "live1", to_tag(ok1)));

    // The same stream again: a new port; the older call's BYE leaves it open.
    c.send(invite(c, "live2", headers));
    const std::string ok2 = c.wait_for("SIP/2.0 200");
    ASSERT_FALSE(ok2.empty());
    c.send(in_dialog(c, "ACK", 1, "live2", to_tag(ok2)));
    const int port2 = media_port(ok2);
    c.send(in_dialog(c, "BYE", 2, "live1", to_tag(ok1)));
    ASSERT_FALSE(c.wait_for("SIP/2.0 200").empty());
    // The 200 may arrive before the ended session is cleaned up. Without this pause a wrongly
    // closed port could go unnoticed.
    std::this_thread::sleep_for(100ms);
    auto current = findRtpServer(stream);
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(current->getPort(), port2);
    current.reset();

    // One tuple for the stream; closing it by tuple sends BYE to the device.
    qv::media::HeartbeatInfo info;
    server()->collect_media_tuples(&info);
    ASSERT_EQ(info.media_size(), 1);
    EXPECT_EQ(info.media(0).channel_id(), "34020000001320000002");
    server()->close_media_call(info.media(0));
    // The trailing blank matches the request line; in a CSeq header BYE is followed by the line
    // end.
    const std::string bye = c.wait_for("BYE ");
    ASSERT_FALSE(bye.empty());
    EXPECT_NE(bye.find("Call-ID: live2"), std::string::npos);
    // Over UDP an unanswered BYE would be sent again and could disturb later waits.
    c.answer_ok(bye);
    // The close happens on other threads, so poll for up to 50 times 20 ms, about one second.
    for (int i = 0; i < 50 && findRtpServer(stream) != nullptr; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(findRtpServer(stream), nullptr);
}

// The blank before "RTP/AVP" in the UDP row matters: "TCP/RTP/AVP" holds the same text after a
// slash and would match without it. That row also shows that TransportMode has no effect on UDP.
TEST_F(SipCallTest, TransportModesInOffer) {
    SipClient c(kSipPort);
    struct Case {
        const char* transport;
        const char* expect;
    } cases[] = {
        {"Transport: TCP\r\nTransportMode: passive\r\n", "TCP/RTP/AVP 96 98\r\n"},
        {"Transport: TCP\r\nTransportMode: active\r\n", "a=setup:active\r\n"},
        {"Transport: UDP\r\nTransportMode: active\r\n", " RTP/AVP 96 98\r\n"},
    };
    int n = 0;
    for (const auto& k : cases) {
        const std::string id = "mode" + std::to_string(n);
        // A channel of its own for each case keeps the end of one stream away from the next. The
        // counter moves on here, after id has used the same value.
        const std::string channel = "3402000000132000001" + std::to_string(n++);
        c.send(invite(c, id, std::string("Subject: S1:0100000001\r\nStream-ID: stream:D:") + channel + "\r\n" +
                                 k.transport));
        const std::string ok = c.wait_for("SIP/2.0 200");
        ASSERT_FALSE(ok.empty()) << k.transport;
        EXPECT_NE(ok.find(k.expect), std::string::npos) << ok;
        c.send(in_dialog(c, "BYE", 2, id, to_tag(ok)));
        // Takes the BYE's answer off the socket; otherwise the next round could mistake it for the
        // answer to its INVITE.
        c.wait_for("SIP/2.0 200");
    }
    server()->close_all_calls();
}

// Stream ids whose publishing began, as the engine announces it.
class PublishWatch {
public:
    // The object's address is the key for removal in the destructor. The callback only records the
    // stream id and leaves the invoker uncalled.
    PublishWatch() {
        toolkit::NoticeCenter::Instance().addListener(
            this, mediakit::kBroadcastMediaPublish,
            [this](const mediakit::MediaOriginType&, const mediakit::MediaInfo& info, const mediakit::PublishAuthInvoker&,
                   toolkit::SockInfo&) {
                std::lock_guard<std::mutex> lock(_mutex);
                _streams.insert(info.stream);
            });
    }
    // Must run before the members go, because the callback uses the mutex and the set through
    // this.
    ~PublishWatch() { toolkit::NoticeCenter::Instance().delListener(this); }
    // Looks at least once, then every 20 ms, and returns as soon as the stream shows up. A false
    // result therefore always costs the whole limit.
    bool seen(const std::string& stream, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        do {
            {
                // Released before the sleep, so the listener can add a stream meanwhile.
                std::lock_guard<std::mutex> lock(_mutex);
                if (_streams.count(stream) != 0) return true;
            }
            std::this_thread::sleep_for(20ms);
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }

private:
    std::mutex _mutex;
    std::set<std::string> _streams;
};

// Sends one minimal RTP packet: a 12-byte header with payload type 96, as in the offers, and four
// zero bytes of payload.
void send_rtp(int port, uint32_t ssrc) {
    uint8_t packet[16] = {0x80, 96, 0, 1, 0, 0, 0, 0};
    // The SSRC goes in network byte order, highest byte first: 100000001 is 0x05F5E101 and fills
    // bytes 8 to 11 with 05 F5 E1 01.
    for (int i = 0; i < 4; ++i) packet[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, packet, sizeof(packet), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    close(fd);
}

// The Subject's "0100000001" equals the number 100000001. With the check on, only that SSRC may
// start publishing; with it off, a foreign one may as well.
TEST_F(SipCallTest, CheckSsrcTakesOnlyTheSubjectsSsrc) {
    struct Case {
        bool check;
        uint32_t sent;
        bool published;
    } cases[] = {
        {true, 0x11111111, false},
        {true, 100000001, true},
        {false, 0x11111111, true},
    };
    PublishWatch watch;
    SipClient c(kSipPort);
    int n = 0;
    for (const auto& k : cases) {
        // Set before the INVITE, because the call reads the flag while it is set up.
        on_sip_thread([&] { FLAGS_check_ssrc = k.check; });
        const std::string id = "ssrc" + std::to_string(n);
        const std::string channel = "3402000000132000002" + std::to_string(n++);
        c.send(invite(c, id, "Subject: S1:0100000001\r\nStream-ID: stream:D:" + channel + "\r\n"));
        const std::string ok = c.wait_for("SIP/2.0 200");
        ASSERT_FALSE(ok.empty());
        send_rtp(media_port(ok), k.sent);
        // The expected hit gets a long limit since it returns early; the expected miss is kept to
        // 300 ms because it waits the limit out.
        EXPECT_EQ(watch.seen("D_" + channel, k.published ? 3000ms : 300ms), k.published) << k.check << " " << k.sent;
        c.send(in_dialog(c, "BYE", 2, id, to_tag(ok)));
        c.wait_for("SIP/2.0 200");
    }
    // The flag is global to the process, so later tests would inherit it.
    on_sip_thread([] { FLAGS_check_ssrc = false; });
    server()->close_all_calls();
}

TEST_F(SipCallTest, CloseRacingTheDevicesByeNeverThrowsAndLeavesNoCall) {
    // One shared port: no RTP port per call.
    set_single_port(true, 10000);
    SipClient c(kSipPort);
    // All calls are opened first and ended in a second loop, which gives 150 separate chances for
    // the two closing paths to meet.
    constexpr int kCalls = 150;
    std::vector<std::pair<std::string, std::string>> dialogs;  // Call-ID, To tag
    for (int i = 0; i < kCalls; ++i) {
        const std::string id = "race" + std::to_string(i);
        c.send(invite(c, id, "Subject: S1:0" + std::to_string(100000000 + i) + "\r\nStream-ID: stream:D:R" +
                                 std::to_string(i) + "\r\n"));
        const std::string ok = c.wait_for("SIP/2.0 200");
        ASSERT_FALSE(ok.empty());
        c.send(in_dialog(c, "ACK", 1, id, to_tag(ok)));
        dialogs.emplace_back(id, to_tag(ok));
    }
    // Each call is closed from another thread while its device hangs up; a close that meets the
    // session's end on the SIP thread must not throw.
    std::mt19937 random(7);
    for (int i = 0; i < kCalls; ++i) {
        c.send(in_dialog(c, "BYE", 2, dialogs[i].first, dialogs[i].second));
        qv::media::MediaTuple tuple;
        tuple.set_device_id("D");
        tuple.set_channel_id("R" + std::to_string(i));
        // Must equal the SSRC sent in the Subject: call 7 uses "0100000007" in both places.
        tuple.set_ssrc("0" + std::to_string(100000000 + i));
        // 0 to 199 microseconds, to spread the close around the moment the BYE is handled.
        const auto delay = std::chrono::microseconds(random() % 200);
        // An exception leaving a thread's function ends the program through std::terminate, so a
        // throwing close cannot pass unnoticed.
        std::thread closer([&, tuple, delay] {
            std::this_thread::sleep_for(delay);
            server()->close_media_call(tuple);
        });
        // Joined in each round: the race is between one closer and the SIP thread, not between
        // closers.
        closer.join();
    }
    set_single_port(false, 0);
    EXPECT_EQ(server()->media_call_count(), 0u);
}

TEST_F(SipCallTest, SinglePortTimeoutClosesTheLiveCall) {
    set_single_port(true, 10000);
    SipClient c(kSipPort);
    c.send(invite(c, "single1", "Subject: S1:0012345678\r\nStream-ID: stream:D:C9\r\n"));
    const std::string ok = c.wait_for("SIP/2.0 200");
    ASSERT_FALSE(ok.empty());
    // In single-port mode the offer carries the configured port rather than one opened for the
    // call.
    EXPECT_EQ(media_port(ok), 10000);
    c.send(in_dialog(c, "ACK", 1, "single1", to_tag(ok)));
    // The engine reports the SSRC as a number: 12345678 names the call of "0012345678".
    SingleT<GbsServiceImpl>::constructor()->on_rtp_server_timeout(10000, "", 1, true, 12345678);
    const std::string bye = c.wait_for("BYE ");
    // Stream ids of single-port mode are hex SSRCs.
    EXPECT_EQ(GbsServiceImpl::stream_tuple("00BC614E").ssrc(), "0012345678");
    // Put back before the assertion on bye, which would leave the test on failure and keep
    // single-port mode on for later tests.
    set_single_port(false, 0);
    ASSERT_FALSE(bye.empty());
    EXPECT_NE(bye.find("Call-ID: single1"), std::string::npos);
    c.answer_ok(bye);
}

}  // namespace
