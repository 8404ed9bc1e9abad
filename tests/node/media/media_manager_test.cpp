/*
 * Exercises the media manager against the real engine, with hand-made sources and owners in place
 * of live media. Sources are registered with the engine, whose change events and lookups then feed
 * the manager's answers; closures, promises and counters let the tests see how often and on which
 * thread an answer came. Most tests share one process-wide manager, so they use stream names of
 * their own and unregister their sources at the end. Tests of start-up and shutdown build a
 * separate manager, and those that change flags or settings put them back.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config/flags.h"
#include "media/MediaManager.h"
#include "media/RtpServerRegistry.h"
#include "mediakit/Http/HttpSession.h"
#include "mediakit/Common/config.h"
#include "mediakit/Rtp/RtpSelector.h"
#include "toolkit/Poller/TaskExecutor.h"
#include "toolkit/Util/NoticeCenter.h"
#include "support/node/media_host.h"
#include "toolkit/Util/mini.h"

namespace {

using namespace std::chrono_literals;

// A source with no media behind it: regist() and unregist() are enough to make it appear and
// vanish for the engine. Until a test calls setListener it has no owner, which is itself a case
// some tests check.
class FakeSource : public mediakit::MediaSource {
public:
    FakeSource(const std::string& schema, const std::string& app, const std::string& stream)
        : mediakit::MediaSource(schema, mediakit::MediaTuple{mediakit::kDefaultVhost, app, stream, ""}) {}
    int readerCount() override { return 0; }
};

// Counts its runs and lets the test wait for the first one.
class CountingClosure : public google::protobuf::Closure {
public:
    void Run() override {
        // The promise takes one value and would throw on a second, so later runs are counted
        // without touching it. That lets a test report a double answer as a wrong count.
        if (++runs == 1) {
            ran.set_value();
        }
    }
    bool wait_ran(std::chrono::milliseconds limit) {
        return ran_future.wait_for(limit) == std::future_status::ready;
    }
    std::atomic<int> runs{0};
    std::promise<void> ran;
    // Must stay below ran, from which it is initialized. It is fetched once here, so wait_ran can
    // be called repeatedly on the same future.
    std::future<void> ran_future = ran.get_future();
};

// A port of the given socket type that could be listened on, held by the returned socket when hold
// is set (else free a moment ago).
uint16_t free_port(int type, int* hold = nullptr, uint16_t port = 0) {
    // Port 0 lets the kernel choose a port; another value asks whether that very port is free. A
    // return of 0 means it could not be taken, and then *hold is left as it was.
    int fd = socket(AF_INET6, type, 0);
    // A probe binds as the servers do; a holder keeps the port from everyone.
    int reuse = hold == nullptr ? 1 : 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    // A TCP port counts as free when it can be listened on as well as bound; a UDP socket has no
    // listen step.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || (type == SOCK_STREAM && listen(fd, 1) != 0)) {
        close(fd);
        return 0;
    }
    socklen_t len = sizeof(a);
    // With port 0 the number is known after the bind, so it is read back from the socket.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    if (hold != nullptr) {
        *hold = fd;
    } else {
        close(fd);
    }
    return ntohs(a.sin6_port);
}

// A port an RTP server can take whole: UDP for RTP, the next one for RTCP, TCP for passive mode.
uint16_t free_rtp_port() {
    for (;;) {
        const uint16_t port = free_port(SOCK_DGRAM);
        // 65535 is ruled out first because it has no next port for RTCP: port + 1 would wrap to 0
        // as a uint16_t, which free_port takes as a request for whichever port is free.
        if (port != 0 && port < 65535 && free_port(SOCK_DGRAM, nullptr, port + 1) != 0 &&
            free_port(SOCK_STREAM, nullptr, port) != 0) {
            return port;
        }
    }
}

// Saves the flags a host reads at init and puts them back.
class HostFlags {
public:
    // Runs when a failed ASSERT leaves the test early too, so later tests do not inherit changed
    // ports.
    ~HostFlags() {
        FLAGS_media_rtsp_port = _rtsp;
        FLAGS_media_rtmp_port = _rtmp;
        FLAGS_media_http_port = _http;
        FLAGS_single_port_mode = _single;
        FLAGS_rtp_proxy_port = _rtp;
    }

private:
    // The initializers copy the flags at construction, so the object has to be created before the
    // test changes one.
    int32_t _rtsp = FLAGS_media_rtsp_port;
    int32_t _rtmp = FLAGS_media_rtmp_port;
    int32_t _http = FLAGS_media_http_port;
    bool _single = FLAGS_single_port_mode;
    uint32_t _rtp = FLAGS_rtp_proxy_port;
};

// Owner of a test source: answers closing and RTP sending as told, on a poller of its own.
class ScriptedOwner : public mediakit::MediaSourceEvent {
public:
    // A send_port of 0 makes the owner refuse to send; another value is reported back as the local
    // port. By default it also refuses to close.
    explicit ScriptedOwner(bool closes = false, uint16_t send_port = 0) : _closes(closes), _send_port(send_port) {}
    bool close(mediakit::MediaSource&) override { return _closes; }
    toolkit::EventPoller::Ptr getOwnerPoller(mediakit::MediaSource&) override { return poller; }
    void startSendRtp(mediakit::MediaSource&, const SendRtpArgs& args, const SendRtpCB& cb) override {
        sent_ssrc = args.ssrc;
        if (_send_port != 0) {
            cb(_send_port, toolkit::SockException());
        } else {
            cb(0, toolkit::SockException(toolkit::Err_other, "refused"));
        }
    }
    bool stopSendRtp(mediakit::MediaSource&, const std::string& ssrc) override {
        // The SSRC and the thread go into one string, so a single comparison checks both. The
        // promise takes one value, so an owner can serve one stop.
        stopped.set_value(ssrc + (poller->isCurrentThread() ? " on poller" : " elsewhere"));
        return true;
    }

    const toolkit::EventPoller::Ptr poller = toolkit::EventPollerPool::Instance().getPoller();
    std::string sent_ssrc;
    std::promise<std::string> stopped;

private:
    bool _closes;
    uint16_t _send_port;
};

class MediaManagerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(test_support::start_media_host()); }
    // The same manager for all tests that call this, so what one of them opens or registers is
    // visible to the next.
    MediaManager* mm() { return SingleT<MediaManager>::constructor(); }

    // The parameters travel as text in a map. wait_ready_ms is how long the answer may be held
    // back for a stream that is not there yet; 0 asks for an answer at once.
    static qv::media::GetMediaListRequest request(const std::string& schema, const std::string& stream, long wait_ms) {
        qv::media::GetMediaListRequest req;
        (*req.mutable_param())["schema"] = schema;
        (*req.mutable_param())["app"] = "rtp";
        (*req.mutable_param())["stream"] = stream;
        (*req.mutable_param())["wait_ready_ms"] = std::to_string(wait_ms);
        return req;
    }
};

TEST_F(MediaManagerTest, MissingStreamWithoutWaitAnswersNotFound) {
    auto req = request("rtsp", "nobody", 0);
    qv::media::GetMediaListResponse resp;
    CountingClosure done;
    mm()->get_media_list(&req, &resp, &done);
    // Checked without waiting: the closure has to run before get_media_list returns.
    EXPECT_EQ(done.runs.load(), 1);
    EXPECT_EQ(resp.context().err_code(), 9);
}

// Two requests wait for the same rtsp stream and a third for its rtmp form. Registering the rtsp
// source must answer the first two and leave the third, so waiters are matched by schema as well
// as by name.
TEST_F(MediaManagerTest, WaitersOfTheRegisteredSchemaAreAnsweredOnce) {
    auto req = request("rtsp", "late", 5000);
    auto other = request("rtmp", "late", 5000);
    qv::media::GetMediaListResponse resp1, resp2, resp_other;
    CountingClosure done1, done2, done_other;
    mm()->get_media_list(&req, &resp1, &done1);
    mm()->get_media_list(&req, &resp2, &done2);
    mm()->get_media_list(&other, &resp_other, &done_other);
    EXPECT_EQ(done1.runs.load(), 0);

    auto source = std::make_shared<FakeSource>("rtsp", "rtp", "late");
    source->regist();
    ASSERT_TRUE(done1.wait_ran(5s));
    ASSERT_TRUE(done2.wait_ran(5s));
    for (auto* resp : {&resp1, &resp2}) {
        EXPECT_EQ(resp->context().err_code(), 0);
        ASSERT_EQ(resp->media_size(), 1);
        EXPECT_EQ(resp->media(0).schema(), "rtsp");
        EXPECT_EQ(resp->media(0).stream(), "late");
    }
    // The rtmp waiter stays; the timer tick before its deadline leaves it alone.
    mm()->on_timer();
    // Its wait is 5000 ms, so a tick this early must not expire it. The 200 ms give a wrong answer
    // time to show up.
    EXPECT_FALSE(done_other.wait_ran(200ms));
    source->unregist();
    // A timer tick does not answer twice.
    mm()->on_timer();
    // A duplicate answer could arrive late from another thread, so the counts are read after a
    // pause.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(done1.runs.load(), 1);
    EXPECT_EQ(done2.runs.load(), 1);
}

TEST_F(MediaManagerTest, ExpiredWaiterGetsOneLastLookup) {
    auto req = request("rtsp", "never", 20);
    qv::media::GetMediaListResponse resp;
    CountingClosure done;
    mm()->get_media_list(&req, &resp, &done);
    // The wait is 20 ms, so after 50 ms the deadline has passed and the tick made by hand below
    // has to answer. The stream still does not exist, hence 9.
    std::this_thread::sleep_for(50ms);
    mm()->on_timer();
    ASSERT_TRUE(done.wait_ran(5s));
    EXPECT_EQ(resp.context().err_code(), 9);
}

TEST_F(MediaManagerTest, EndedWaitsAnswerAtOnce) {
    // Not started: registrations never reach its waiters, only the end of the waits does.
    MediaManager host;
    // The 30 s waits are far longer than the test, so an answer seen here cannot come from a
    // deadline.
    auto missing = request("rtmp", "gone", 30000);
    auto late = request("rtmp", "late_at_quit", 30000);
    qv::media::GetMediaListResponse resp_missing, resp_late, resp_after;
    CountingClosure done_missing, done_late, done_after;
    host.get_media_list(&missing, &resp_missing, &done_missing);
    host.get_media_list(&late, &resp_late, &done_late);
    auto source = std::make_shared<FakeSource>("rtmp", "rtp", "late_at_quit");
    // The stream exists from here on, yet its waiter hears nothing, because this manager has not
    // been through init() and receives no engine events.
    source->regist();
    EXPECT_EQ(done_missing.runs.load() + done_late.runs.load(), 0);

    // Ending the waits looks each stream up a last time: "gone" is answered with 9, and
    // "late_at_quit" is found although its registration went unnoticed. The found one is waited
    // for, since its answer need not be ready when the call returns.
    host.end_waits();
    EXPECT_EQ(done_missing.runs.load(), 1);
    EXPECT_EQ(resp_missing.context().err_code(), 9);
    ASSERT_TRUE(done_late.wait_ran(5s));
    EXPECT_EQ(resp_late.context().err_code(), 0);
    EXPECT_EQ(resp_late.media_size(), 1);
    // Nothing waits any more.
    host.get_media_list(&missing, &resp_after, &done_after);
    // The same request with its 30 s wait is now answered before the call returns, so a request
    // that comes during shutdown cannot hang.
    EXPECT_EQ(done_after.runs.load(), 1);
    EXPECT_EQ(resp_after.context().err_code(), 9);
    source->unregist();
}

TEST_F(MediaManagerTest, ExistingStreamAndListMode) {
    auto source = std::make_shared<FakeSource>("rtmp", "rtp", "here");
    source->regist();
    auto req = request("rtmp", "here", 1000);
    qv::media::GetMediaListResponse resp;
    CountingClosure done;
    mm()->get_media_list(&req, &resp, &done);
    ASSERT_TRUE(done.wait_ran(5s));
    ASSERT_EQ(resp.media_size(), 1);
    EXPECT_EQ(resp.media(0).vhost(), mediakit::kDefaultVhost);

    // Without a schema the request lists streams instead of looking one up, and the stream name
    // does not filter: "here" must turn up although another name was given.
    qv::media::GetMediaListRequest all;
    (*all.mutable_param())["stream"] = "ignored without schema";
    qv::media::GetMediaListResponse listed;
    CountingClosure done_all;
    mm()->get_media_list(&all, &listed, &done_all);
    EXPECT_EQ(done_all.runs.load(), 1);
    // Looks for the one source instead of comparing the size, as the shared engine may hold
    // others.
    bool seen = false;
    for (const auto& m : listed.media()) {
        seen = seen || m.stream() == "here";
    }
    EXPECT_TRUE(seen);
    source->unregist();
}

// The stream's owner knows each track's newest stamp.
class StampOwner : public mediakit::MediaSourceEvent {
public:
    // The two tracks give different stamps, so a result of 90000 shows that the video track was
    // asked and not another one.
    uint64_t getTimeStamp(mediakit::MediaSource&, mediakit::TrackType type) override {
        return type == mediakit::TrackVideo ? 90000 : 40;
    }
};

TEST_F(MediaManagerTest, MediaInfoCarriesTheVideoStamp) {
    auto source = std::make_shared<FakeSource>("rtsp", "rtp", "stamped");
    auto owner = std::make_shared<StampOwner>();
    qv::media::MediaInfo info;
    mm()->media_info(source, &info);
    // Without an owner there is nobody to ask for a stamp, and the field stays 0.
    EXPECT_EQ(info.currenttimestamp(), 0u);
    source->setListener(owner);
    mm()->media_info(source, &info);
    EXPECT_EQ(info.currenttimestamp(), 90000u);
}

// A listener that holds the engine thread inside on_media_changed until released.
class BlockingSink : public MediaEvent {
public:
    void on_media_changed(bool, mediakit::MediaSource&) override {
        ++calls;
        // Blocks on the first event alone; later ones are just counted, since entered and release
        // can each be used once.
        if (calls == 1) {
            entered.set_value();
            release.get_future().wait();
        }
    }
    std::atomic<int> calls{0};
    std::promise<void> entered;
    std::promise<void> release;
};

// Destroying a manager must remove its listener from the engine and wait for a callback already
// running, or that callback would go on using a dead object. One thread is held inside the
// callback, a second destroys the manager, and the test thread watches the order.
TEST_F(MediaManagerTest, EndedHostLeavesTheEngineEventsAfterRunningListeners) {
    auto& center = toolkit::NoticeCenter::Instance();
    // The shared manager may listen as well, so the checks compare with this starting count
    // instead of with 0.
    const size_t listeners = center.listenerCount(mediakit::kBroadcastMediaChanged);
    auto host = std::make_unique<MediaManager>();
    ASSERT_TRUE(host->init().ok());
    EXPECT_EQ(center.listenerCount(mediakit::kBroadcastMediaChanged), listeners + 1);
    BlockingSink sink;
    host->set_media_event(&sink);

    auto source = std::make_shared<FakeSource>("rtsp", "rtp", "host_ends");
    // Registration calls the listeners on the calling thread, so it needs a thread of its own: the
    // sink blocks it until the release.
    std::thread engine([&] { source->regist(); });
    ASSERT_EQ(sink.entered.get_future().wait_for(5s), std::future_status::ready);
    std::atomic<bool> ended{false};
    // The reset runs on another thread because it is expected to block; ended turns true once the
    // destructor has returned.
    std::thread ender([&] {
        host.reset();
        ended = true;
    });
    // The host waits for the listener still running on the engine thread.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(ended.load());
    // Lets the callback return, which in turn lets the reset finish. Joining either thread before
    // this would hang the test.
    sink.release.set_value();
    ender.join();
    engine.join();
    EXPECT_TRUE(ended.load());
    EXPECT_EQ(center.listenerCount(mediakit::kBroadcastMediaChanged), listeners);
    // Later events reach nobody.
    source->unregist();
    // The unregistration is a change event too, so a listener left behind would raise the count to
    // 2.
    EXPECT_EQ(sink.calls.load(), 1);
}

// An empty argument matches everything in its place. App "closeapp" with stream "s1" and no schema
// hits the rtsp and rtmp sources of s1 but not s2, so 2 hits.
TEST_F(MediaManagerTest, CloseStreamsCountsHits) {
    auto a = std::make_shared<FakeSource>("rtsp", "closeapp", "s1");
    auto b = std::make_shared<FakeSource>("rtmp", "closeapp", "s1");
    auto c = std::make_shared<FakeSource>("rtmp", "closeapp", "s2");
    for (auto& s : {a, b, c}) s->regist();
    int hit = -1, closed = -1;
    mm()->close_streams("closeapp", "s1", "", "", true, &hit, &closed);
    EXPECT_EQ(hit, 2);
    // Sources without an owner refuse to close.
    EXPECT_EQ(closed, 0);
    // The same by schema over all streams of the app; the two counters are optional and may be
    // null.
    mm()->close_streams("closeapp", "", "rtmp", "", true, nullptr, nullptr);
    for (auto& s : {a, b, c}) s->unregist();
}

// One stream id can have a port opened, closed and opened again. The weak pointer filled at
// opening tells the servers apart, so that a late close by the first caller does not take down its
// successor.
TEST_F(MediaManagerTest, RtpPortsCloseOnlyWhatTheyOpened) {
    std::weak_ptr<mediakit::RtpServer> first, second;
    const uint16_t p1 = mm()->open_rtp_server("D_C", mediakit::RtpServer::NONE, 0, false, &first);
    ASSERT_NE(p1, 0);
    // The same stream id again: refused, the first keeps running.
    EXPECT_EQ(mm()->open_rtp_server("D_C", mediakit::RtpServer::NONE, 0, false), 0);
    EXPECT_EQ(findRtpServer("D_C"), first.lock());

    // A newer call replaces the port; the older call's end leaves the newer port open.
    mm()->close_rtp_server("D_C");
    // The registry held the last reference, so closing by id has to end the server before the call
    // returns.
    EXPECT_TRUE(first.expired());
    ASSERT_NE(mm()->open_rtp_server("D_C", mediakit::RtpServer::PASSIVE, 0, false, &second), 0);
    // The first server is gone, so this pointer matches nothing and the newer port stays open.
    mm()->close_rtp_server("D_C", first);
    ASSERT_NE(findRtpServer("D_C"), nullptr);
    mm()->close_rtp_server("D_C", second);
    EXPECT_EQ(findRtpServer("D_C"), nullptr);
    EXPECT_FALSE(unregisterRtpServer("D_C"));
}

// Lives in a server's detach callback, so it ends with the server: asks from another thread
// whether the registry can be used while the server ends.
class RegistryProbe {
public:
    explicit RegistryProbe(std::shared_ptr<std::atomic<int>> verdict) : _verdict(std::move(verdict)) {}
    // The lookup runs on another thread, since the ending thread may itself hold the registry
    // lock. If it does, the lookup blocks, the 2 s pass and the verdict is 0; otherwise it is 1.
    ~RegistryProbe() {
        // Shared with the detached thread, which may still be blocked when this destructor gives
        // up and must then find the promise alive.
        auto answered = std::make_shared<std::promise<void>>();
        auto future = answered->get_future();
        std::thread([answered] {
            findRtpServer("probe");
            answered->set_value();
        }).detach();
        *_verdict = future.wait_for(2s) == std::future_status::ready ? 1 : 0;
    }

private:
    std::shared_ptr<std::atomic<int>> _verdict;
};

TEST_F(MediaManagerTest, UnregisteredServerEndsOutsideTheRegistryLock) {
    // Covers both ways out of the registry: by stream id alone, and by id together with the
    // expected server.
    for (bool by_server : {false, true}) {
        ASSERT_NE(mm()->open_rtp_server("ending", mediakit::RtpServer::NONE, 0, false), 0);
        // Starts at -1, so a server that did not end within the call is told apart from one that
        // ended under the lock, which gives 0.
        auto verdict = std::make_shared<std::atomic<int>>(-1);
        auto server = findRtpServer("ending");
        auto probe = std::make_shared<RegistryProbe>(verdict);
        server->setOnDetach([probe] {});
        // From here the detach callback owns the probe alone, so the probe is destroyed together
        // with the callback.
        probe.reset();
        const mediakit::RtpServer* only = server.get();
        // Leaves the registry with the last reference, so that unregistering is what ends the
        // server. The raw pointer kept above serves for comparison only.
        server.reset();
        EXPECT_TRUE(by_server ? unregisterRtpServer("ending", only) : unregisterRtpServer("ending"));
        EXPECT_EQ(verdict->load(), 1) << (by_server ? "by server" : "by stream id");
    }
}

// The servers start in the order RTSP, RTMP, HTTP, shared RTP port. With the HTTP port taken, for
// instance, init fails, RTSP and RTMP keep the ports they got, and the HTTP and shared ports read
// 0.
TEST_F(MediaManagerTest, InitFailsOnATakenPortAndKeepsWhatStarted) {
    HostFlags saved;
    struct Case {
        const char* taken;
        bool rtsp, rtmp, http;
    } cases[] = {
        {"rtsp", false, false, false},
        {"rtmp", true, false, false},
        {"http", true, true, false},
        {"rtp", true, true, true},
    };
    for (const auto& c : cases) {
        const std::string taken = c.taken;
        // Every port is held until init, so that no two of them are the same.
        int holders[4] = {-1, -1, -1, -1};
        // Kept apart from the other holders: those are closed just before init, while this one
        // stays open through it and causes the failure.
        int taken_holder = -1;
        int next = 0;
        // Gives the named server a port and files its socket under the taken one or among those to
        // be released.
        auto port_for = [&](const std::string& name, int type) -> int {
            int& holder = name == taken ? taken_holder : holders[next++];
            return free_port(type, &holder);
        };
        FLAGS_media_rtsp_port = port_for("rtsp", SOCK_STREAM);
        FLAGS_media_rtmp_port = port_for("rtmp", SOCK_STREAM);
        FLAGS_media_http_port = port_for("http", SOCK_STREAM);
        // The shared port is switched on for its own case alone; in the others it cannot be the
        // reason for the failure.
        FLAGS_single_port_mode = taken == "rtp";
        FLAGS_rtp_proxy_port = taken == "rtp" ? port_for("rtp", SOCK_DGRAM) : 0;
        for (int fd : holders) {
            if (fd >= 0) close(fd);
        }

        MediaManager host;
        const SStatus status = host.init();
        close(taken_holder);
        EXPECT_EQ(status.error(), 2) << taken;
        EXPECT_EQ(status.message(), "init meidia fail");
        EXPECT_EQ(host.rtsp_port() != 0, c.rtsp) << taken;
        EXPECT_EQ(host.rtmp_port() != 0, c.rtmp) << taken;
        EXPECT_EQ(host.http_port() != 0, c.http) << taken;
        EXPECT_EQ(host.single_port(), 0) << taken;
    }
}

TEST_F(MediaManagerTest, SinglePortServerTakesTheFlagOrTheSetting) {
    HostFlags saved;
    FLAGS_media_rtsp_port = FLAGS_media_rtmp_port = FLAGS_media_http_port = 0;
    auto& ini = toolkit::mINI::Instance();
    // HostFlags covers the flags but not this setting, so it is saved here and written back at the
    // end.
    const std::string setting = ini.get("rtp_proxy.port");
    // The shared port server needs the whole set that free_rtp_port checks; a port that is free
    // for UDP alone could still make init fail.
    const uint16_t from_setting = free_rtp_port();
    const uint16_t from_flag = free_rtp_port();
    ini.set("rtp_proxy.port", std::to_string(from_setting));
    struct Case {
        bool single;
        uint32_t flag;
        uint16_t port;  // shared port, and the flag afterwards when single
    } cases[] = {
        {false, from_flag, 0},
        {true, 0, from_setting},
        {true, from_flag, from_flag},
    };
    // Without single port mode no shared port opens and the flag keeps its value. In that mode a
    // flag of 0 falls back to the setting, which is written into the flag; a flag that is set wins
    // over the setting.
    for (const auto& c : cases) {
        FLAGS_single_port_mode = c.single;
        FLAGS_rtp_proxy_port = c.flag;
        // Ends with each round, so its ports are free again before the next manager starts.
        MediaManager host;
        ASSERT_TRUE(host.init().ok()) << c.flag;
        EXPECT_EQ(host.single_port(), c.port) << c.single << " " << c.flag;
        EXPECT_EQ(FLAGS_rtp_proxy_port, c.single ? c.port : c.flag);
    }
    ini.set("rtp_proxy.port", setting);
}

// All three sources match, so 3 hits, but closing is up to the owner: one agrees, one refuses and
// the "ts" source has none, so 1 closed.
TEST_F(MediaManagerTest, CloseStreamsClosesWhatItsOwnersLetGo) {
    auto yes = std::make_shared<ScriptedOwner>(true);
    auto no = std::make_shared<ScriptedOwner>(false);
    auto a = std::make_shared<FakeSource>("rtsp", "closing", "s");
    auto b = std::make_shared<FakeSource>("rtmp", "closing", "s");
    auto c = std::make_shared<FakeSource>("ts", "closing", "s");
    a->setListener(yes);
    b->setListener(no);
    for (auto& src : {a, b, c}) src->regist();
    int hit = -1, closed = -1;
    mm()->close_streams("closing", "s", "", "", true, &hit, &closed);
    EXPECT_EQ(hit, 3);
    EXPECT_EQ(closed, 1);
    for (auto& src : {a, b, c}) src->unregist();
}

TEST_F(MediaManagerTest, SendRtpRunsOnTheSourcesPoller) {
    mediakit::MediaSourceEvent::SendRtpArgs args;
    args.ssrc = "0100000001";
    // A missing source answers 0 before the call returns; stopping it does nothing.
    int missing = -1;
    mm()->start_send_rtp("rtp", "not_sending", args, [&](uint16_t port) { missing = port; });
    EXPECT_EQ(missing, 0);
    mm()->stop_send_rtp("rtp", "not_sending", "0100000001");

    // First an owner that sends from port 30002, then one that refuses; a refusal reaches the
    // caller as port 0.
    for (uint16_t answer : {uint16_t(30002), uint16_t(0)}) {
        auto owner = std::make_shared<ScriptedOwner>(false, answer);
        auto source = std::make_shared<FakeSource>("rtsp", "rtp", "sending");
        source->setListener(owner);
        source->regist();
        std::promise<std::pair<uint16_t, bool>> result;
        mm()->start_send_rtp("rtp", "sending", args, [&](uint16_t port) {
            // Records the thread together with the port, because the answer has to come on the
            // owner's poller and not on the test's thread.
            result.set_value({port, owner->poller->isCurrentThread()});
        });
        auto future = result.get_future();
        ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
        const auto [port, on_poller] = future.get();
        EXPECT_EQ(port, answer);
        EXPECT_TRUE(on_poller);
        // Safe to read from here: the owner stores the SSRC before it answers, and the promise
        // orders that write before this read.
        EXPECT_EQ(owner->sent_ssrc, "0100000001");

        mm()->stop_send_rtp("rtp", "sending", "0100000001");
        // The stop may already have run on the poller; the promise keeps its value until the
        // future is fetched.
        auto stopped = owner->stopped.get_future();
        ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(stopped.get(), "0100000001 on poller");
        source->unregist();
    }
}

// An owner that drops the start without answering.
class SilentOwner : public mediakit::MediaSourceEvent {
public:
    toolkit::EventPoller::Ptr getOwnerPoller(mediakit::MediaSource&) override { return poller; }
    // The callback is neither called nor kept, so an answer to the caller has to come from the
    // manager.
    void startSendRtp(mediakit::MediaSource&, const SendRtpArgs&, const SendRtpCB&) override {}
    const toolkit::EventPoller::Ptr poller = toolkit::EventPollerPool::Instance().getPoller();
};

// A caller must not wait for ever on an owner that stays silent: it gets port 0, once.
TEST_F(MediaManagerTest, SendRtpAnswersOnceWhenTheOwnerNeverDoes) {
    auto owner = std::make_shared<SilentOwner>();
    auto source = std::make_shared<FakeSource>("rtsp", "rtp", "silent_sender");
    source->setListener(owner);
    source->regist();
    std::atomic<int> calls{0};
    std::promise<uint16_t> result;
    mm()->start_send_rtp("rtp", "silent_sender", {}, [&](uint16_t port) {
        // A second answer is counted but not passed to the promise, which would throw on the
        // poller thread.
        if (calls++ == 0) result.set_value(port);
    });
    auto future = result.get_future();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(future.get(), 0);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(calls.load(), 1);
    source->unregist();
}

TEST_F(MediaManagerTest, PausedRtpCheckKeepsASilentPortUntilResumed) {
    auto& ini = toolkit::mINI::Instance();
    const std::string timeout = ini.get(mediakit::RtpProxy::kTimeoutSec);
    // Shortened to 1 s before the port is opened, so that the time-out falls well inside the test.
    ini.set(mediakit::RtpProxy::kTimeoutSec, "1");
    ASSERT_NE(mm()->open_rtp_server("paused", mediakit::RtpServer::NONE, 0, false), 0);
    // Fetched while the server exists, because the last step needs this poller after the server
    // has gone.
    const auto poller = findRtpServer("paused")->getProcess()->getPoller();
    mm()->pause_rtp_check("paused");
    // Ids without a process are left alone: none is made.
    mm()->pause_rtp_check("no_process");
    mm()->resume_rtp_check("no_process");
    // The false asks for a lookup without creating, so the check does not itself make the process
    // it says is missing.
    EXPECT_EQ(mediakit::RtpSelector::Instance().getProcess("no_process", false), nullptr);

    // The port checks once a second; paused, a port without data outlives the time-out (not ten of them).
    std::this_thread::sleep_for(2500ms);
    EXPECT_NE(findRtpServer("paused"), nullptr);
    mm()->resume_rtp_check("paused");
    // Resuming lets the time-out count again, so the port goes at a later check: polled for up to
    // 100 times 30 ms, about 3 s.
    for (int i = 0; i < 100 && findRtpServer("paused") != nullptr; ++i) std::this_thread::sleep_for(30ms);
    EXPECT_EQ(findRtpServer("paused"), nullptr);
    ini.set(mediakit::RtpProxy::kTimeoutSec, timeout);
    // The port ends on its poller right after it leaves the registry: wait for that.
    std::promise<void> drained;
    // The false queues the task even when it could run in place, so it comes after the work
    // already waiting on that poller.
    poller->async([&drained] { drained.set_value(); }, false);
    drained.get_future().wait();
}

TEST_F(MediaManagerTest, ConnectWithoutPortFailsAtOnce) {
    int code = 0;
    std::string text;
    mm()->connect_rtp("no_such_stream", "127.0.0.1", 9, [&](const SStatus& s) {
        code = s.error();
        text = s.message();
    });
    // Read right after the call without synchronization, which works because the failure is
    // reported before connect_rtp returns.
    EXPECT_EQ(code, 255);
    EXPECT_EQ(text, "未找到rtp服务");
}

// A change of ports is applied as a whole. The first request moves RTMP, and both the running
// server and the queried configuration must show it; the second pairs a good port with a taken
// one, and neither place may show the good one.
TEST_F(MediaManagerTest, ConfigOperationMovesServersAllOrNothing) {
    const uint16_t rtmp = free_port(SOCK_STREAM);
    qv::media::ConfigOpRequest req;
    req.mutable_config()->set_rtmp_port(rtmp);
    req.mutable_config()->set_wan_ip("203.0.113.7");
    qv::media::ConfigOpResponse resp;
    mm()->config_operation(&req, &resp);
    EXPECT_EQ(resp.context().err_code(), 0);
    EXPECT_EQ(mm()->rtmp_port(), rtmp);
    qv::media::ConfigOpResponse queried;
    mm()->query_config(&req, &queried);
    EXPECT_EQ(queried.config().rtmp_port(), rtmp);

    // A taken port for RTSP: error 300, and the HTTP server asked for in the same call is not moved.
    auto taken = std::make_shared<toolkit::TcpServer>();
    // Port 0 takes a free port, which this server then occupies for the rest of the test.
    taken->start<mediakit::HttpSession>(0);
    const uint16_t http = free_port(SOCK_STREAM);
    qv::media::ConfigOpRequest bad;
    // This port is free, so the HTTP server could have moved; the RTSP failure in the same request
    // is what has to keep it in place.
    bad.mutable_config()->set_http_port(http);
    bad.mutable_config()->set_rtsp_port(taken->getPort());
    qv::media::ConfigOpResponse failed;
    mm()->config_operation(&bad, &failed);
    EXPECT_EQ(failed.context().err_code(), 300);
    EXPECT_NE(mm()->http_port(), http);
    mm()->query_config(&bad, &queried);
    EXPECT_NE(queried.config().http_port(), http);
}

// Checks the layout of a log line without a log file: the channel name in front, then the thread,
// file, line, function and text, and a second line for repeats.
TEST(MyLogChannel, RendersRepeatsAndFlag) {
    toolkit::Logger logger("engine");
    toolkit::LogContext ctx(toolkit::LWarn, "Rtp.cpp", "onRtp", 42, "");
    ctx << "ssrc mismatch";
    // Replaces the name of the test's own thread, so that the expected text is fixed.
    ctx._thread_name = "event poller 0";
    ctx._repeat = 4;
    const std::string text = MyLogChannel::render(logger, ctx);
    // Searching backwards from position 0 tests for a prefix. What stands between this prefix and
    // the thread name is not compared.
    EXPECT_EQ(text.rfind("[engine] [", 0), 0u) << text;
    EXPECT_NE(text.find("-event poller 0] Rtp.cpp:42 onRtp | ssrc mismatch\r\n    Last message repeated 4 times"),
              std::string::npos)
        << text;
}

// No picture can be fetched here, so the request must be answered before the call returns, with
// the "not found" code 9, instead of leaving the caller waiting.
TEST_F(MediaManagerTest, SnapWithoutHttpServerAnswersNotExist) {
    qv::media::SnapResponse resp;
    CountingClosure done;
    mm()->get_snap("34020000001320000001_34020000001310000001", 1, &resp, &done);
    EXPECT_EQ(done.runs.load(), 1);
    EXPECT_EQ(resp.context().err_code(), 9);
    EXPECT_EQ(resp.context().err_msg(), "不存在");
}

}  // namespace
