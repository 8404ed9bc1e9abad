// The ffmpeg command lines, FFmpegSource pushing into the host's own RTMP server, and snapshots of
// the host's HLS, with the real ffmpeg.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "common/Singleton.h"
#include "media/FFmpegCommand.h"
#include "media/FFmpegSnap.h"
#include "media/FFmpegSource.h"
#include "media/MediaManager.h"
#include "mediakit/Common/MediaSource.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/net.h"
#include "support/node/log_capture.h"
#include "support/node/media_host.h"
#include "support/wait.h"
#include "toolkit/Poller/TaskExecutor.h"
#include "toolkit/Util/Config.h"
#include "toolkit/Util/File.h"
#include "toolkit/Util/NoticeCenter.h"
#include "toolkit/Util/mini.h"

namespace {

using namespace std::chrono_literals;
using test_support::wait_until;

// Adapts a std::function to protobuf's Closure. Run() does not delete the object, so it can live
// on the caller's stack, as in get_snap below, but the caller must keep it there until Run() has
// been called.
class FunctionClosure : public google::protobuf::Closure {
public:
    explicit FunctionClosure(std::function<void()> fn) : _fn(std::move(fn)) {}
    void Run() override { _fn(); }

private:
    std::function<void()> _fn;
};

// Each template is turned into an argument list with the same program, source and destination, so
// only the template decides the result.
TEST(FFmpegCommand, TemplatesGiveOneArgumentPerPlaceholder) {
    using V = std::vector<std::string>;
    struct Case {
        std::string templ;
        std::optional<V> argv;
    };
    // The source has a space in it and the destination a semicolon. Both must come out as one
    // argument each, so values are put in whole and not split again as a shell would do. Runs of
    // spaces give no empty arguments, and %% becomes a single %. An empty optional stands for a
    // refused template.
    const Case cases[] = {
        {"%s -i %s -f flv %s", V{"/bin/ff", "-i", "in put", "-f", "flv", "out;x"}},
        {"  %s   -i %s  %s ", V{"/bin/ff", "-i", "in put", "out;x"}},
        {"%s -i %s -vf drawtext=100%% %s", V{"/bin/ff", "-i", "in put", "-vf", "drawtext=100%", "out;x"}},
        {"%s -i %s", std::nullopt},                // two placeholders
        {"%s -i %s %s %s", std::nullopt},          // four
        {"%s -i %s -r %d %s", std::nullopt},       // another conversion
        {"%s -i %s -f flv %s.flv", std::nullopt},  // not a whole word
        {"%s -i %s %n %s", std::nullopt},
    };
    for (const auto& c : cases) {
        auto argv = ffmpeg_command::make_argv(c.templ, "/bin/ff", "in put", "out;x");
        // Both sides must agree on refusal before the lists are compared; a refused template has
        // no list to dereference.
        ASSERT_EQ(argv.has_value(), c.argv.has_value()) << c.templ;
        if (argv) {
            EXPECT_EQ(*argv, *c.argv) << c.templ;
        }
    }
    // Refused here are a space, a leading dash that ffmpeg would read as an option, an empty
    // string, a newline and a NUL byte. The last string is built with its length of 12, because
    // without it the constructor would stop at the NUL and test only the ten characters before it.
    for (const std::string& url :
         std::vector<std::string>{"rtsp://h/a b", "-y", "", "rtmp://h/a\nb", std::string("rtmp://h/a\0b", 12)}) {
        EXPECT_FALSE(ffmpeg_command::is_safe_url(url)) << url;
    }
    // A query with ?, =, & and a percent escape must still pass, since the arguments do not go
    // through a shell.
    EXPECT_TRUE(ffmpeg_command::is_safe_url("rtmp://127.0.0.1:1935/live/cam1?a=1&b=%20"));
}

// Admits every publisher, as the node's listener does.
class AdmittingSink : public MediaEvent {
public:
    // Answers through the invoker before returning, with default protocol options, so what a
    // stream is turned into comes from the [protocol] settings of the suite.
    void on_media_publish(const mediakit::MediaOriginType&, const mediakit::MediaInfo&,
                          const mediakit::PublishAuthInvoker& invoker, toolkit::SockInfo&) override {
        invoker("", mediakit::ProtocolOption());
    }
};

// The host with its servers, HLS switched on, and ffmpeg logs in a folder of the test.
class FFmpegTest : public ::testing::Test {
protected:
    // Runs once for the suite, so the host, its settings and the source clip are shared by the
    // tests below. A test that changes a setting has to put it back.
    static void SetUpTestSuite() {
        dir = new test_support::TempDir("ffmpeg");
        const std::string& d = dir->path();
        // Set before the host starts, so that temporary files land in a folder the suite owns. The
        // GetSnap part of the snapshot test later expects this folder to be empty.
        setenv("TMPDIR", (d + "/tmp").c_str(), 1);
        toolkit::File::create_path(d + "/tmp");
        // The ffmpeg log path is the folder child_pids() scans. Segments of 1 s let the HLS
        // playlist appear soon. Of the two templates, custom has three whole placeholders, while
        // broken glues .flv to the last one, which make_argv refuses.
        ASSERT_TRUE(test_support::start_media_host(
            true,
            "[protocol]\nenable_hls=1\nhls_save_path=" + d + "/www\nmp4_save_path=" + d +
                "/www\n[http]\nrootPath=" + d + "/www\n[hls]\nsegDur=1\n[ffmpeg]\nlog=" + d +
                "/ffmpeg/ffmpeg.log\ncustom=%s -re -i %s -c copy -f flv %s\nbroken=%s -re -i %s -f flv %s.flv\n"));
        // Static because the host is handed its address and goes on taking publishers after this
        // function has returned.
        static AdmittingSink sink;
        host()->set_media_event(&sink);
        // A minute of picture and sound that the stream source reads in real time.
        ASSERT_EQ(test_support::run_command("ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=size=320x240:rate=25 "
                                            "-f lavfi -i sine=frequency=440 -t 60 -c:v libx264 -preset ultrafast "
                                            "-pix_fmt yuv420p -g 25 -c:a aac " +
                                            source_file() + " 2>&1"),
                  0);
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }

    static std::string source_file() { return dir->path() + "/source.flv"; }
    static MediaManager* host() { return SingleT<MediaManager>::constructor(); }
    // The port is asked of the running host, so the tests depend on no fixed number.
    static std::string rtmp_url(const std::string& app, const std::string& stream) {
        return "rtmp://127.0.0.1:" + std::to_string(host()->rtmp_port()) + "/" + app + "/" + stream;
    }
    // Pids of the ffmpeg children started so far, from their log files.
    static std::set<int> child_pids() {
        // The pid is the text after the last dot, so a name ending in .4711 gives 4711. The set
        // tells which log files exist, not which processes run: an ended child stays in it until
        // its log file is removed. Tests therefore take a set beforehand and compare.
        std::set<int> pids;
        toolkit::File::scanDir(dir->path() + "/ffmpeg", [&pids](const std::string& path, bool) {
            const auto dot = path.rfind('.');
            pids.insert(atoi(path.c_str() + dot + 1));
            return true;
        });
        return pids;
    }
    static mediakit::MediaSource::Ptr find_rtmp(const std::string& app, const std::string& stream) {
        return mediakit::MediaSource::find("rtmp", mediakit::kDefaultVhost, app, stream);
    }

    // Plays and waits for the one answer.
    static toolkit::SockException play(const FFmpegSource::Ptr& source, const std::string& key, const std::string& src,
                                       const std::string& dst, int timeout_ms) {
        // Both are shared with the callback, which may still be called after this function has
        // given up waiting and returned.
        auto answer = std::make_shared<std::promise<toolkit::SockException>>();
        auto count = std::make_shared<std::atomic<int>>(0);
        source->play(key, src, dst, timeout_ms, [answer, count](const toolkit::SockException& ex) {
            // Only the first answer fills the promise, as a second set_value would throw. Later
            // ones are merely counted.
            if (++*count == 1) answer->set_value(ex);
        });
        auto future = answer->get_future();
        // Waits 10 s longer than the source's own limit, so a time-out reported by the source
        // arrives here as its answer and is not mistaken for silence.
        if (future.wait_for(std::chrono::milliseconds(timeout_ms) + 10s) != std::future_status::ready) {
            return toolkit::SockException(toolkit::Err_other, "no answer");
        }
        // Leaves time for a wrong second answer to arrive before the count is checked.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(count->load(), 1);
        return future.get();
    }

    static test_support::TempDir* dir;
};

test_support::TempDir* FFmpegTest::dir = nullptr;

TEST_F(FFmpegTest, SourceRepublishesAsFFmpegPullAndClosesThroughItsOwner) {
    auto source = std::make_shared<FFmpegSource>();
    std::promise<void> closed;
    FFmpegSource::Ptr owner = source;
    // The lambda refers to locals of the test, so the test must wait for closed before it ends.
    source->setCloseHandler([&owner, &closed] {
        owner.reset();  // the owner drops its reference inside the close
        closed.set_value();
    });
    // Set before play; the result is checked through isRecording(1) once the stream is up.
    source->setRecordFlags(false, true);
    auto ex = play(source, "", source_file(), rtmp_url("live", "cam1"), 10000);
    ASSERT_FALSE(ex) << ex.what();
    // Looked up without polling: a successful answer means that the RTMP stream is already
    // registered.
    auto stream = find_rtmp("live", "cam1");
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->getOriginType(), mediakit::MediaOriginType::ffmpeg_pull);
    EXPECT_EQ(mediakit::getOriginTypeString(stream->getOriginType()), "ffmpeg_pull");
    EXPECT_EQ(stream->getOriginUrl(), source_file());
    EXPECT_TRUE(wait_until([&] { return stream->isRecording(1); }, 3000));
    // Every schema of the stream reports the pull; closing it under another schema ends the source.
    for (const std::string schema : {"rtsp", "ts", "fmp4"}) {
        mediakit::MediaSource::Ptr other;
        // The other schemas may be registered later than RTMP, so they are polled. The assignment
        // inside the condition keeps the source that was found for the two checks after it.
        ASSERT_TRUE(wait_until(
            [&] {
                return (other = mediakit::MediaSource::find(schema, mediakit::kDefaultVhost, "live", "cam1")) !=
                       nullptr;
            },
            5000))
            << schema;
        EXPECT_EQ(other->getOriginType(), mediakit::MediaOriginType::ffmpeg_pull) << schema;
        EXPECT_EQ(other->getOriginUrl(), source_file()) << schema;
    }
    auto rtsp = mediakit::MediaSource::find("rtsp", mediakit::kDefaultVhost, "live", "cam1");

    // From here owner is the test's last reference. With this one kept, the reset in the close
    // handler would not destroy the source and the child would run on.
    source.reset();
    // Taken before the close, so that the child which must end is in the list.
    const auto pids = child_pids();
    ASSERT_TRUE(rtsp->close(true));
    ASSERT_EQ(closed.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(owner);
    // Dropped with its owner's reference: the child is stopped and the stream goes.
    EXPECT_TRUE(wait_until([&] { return !find_rtmp("live", "cam1"); }, 10000));
    for (int pid : pids) {
        // Signal 0 sends nothing and only asks whether the process exists. A child that has ended
        // but has not been waited for still exists, so this also checks that it was reaped.
        EXPECT_TRUE(wait_until([pid] { return kill(pid, 0) != 0; }, 5000)) << pid;
    }
}

// Every failure carries the same error code, so the text is what tells the causes apart.
TEST_F(FFmpegTest, FailuresAnswerOnceWithTheirTexts) {
    test_support::LogCapture log;
    struct Case {
        std::string key, src, dst;
        int timeout_ms;
        std::string text;
    };
    // The first four are refused for their addresses and the fifth has no time to wait. The last
    // three name a file that does not exist, so ffmpeg itself ends with an error. Two of these
    // also name a missing and a malformed template; they still reach ffmpeg because the default
    // template is used instead.
    const Case cases[] = {
        {"", source_file(), "rtmp://127.0.0.1", 1000, "illegal destination url"},
        {"", source_file(), "http://127.0.0.1/live/web", 1000, "本服务只支持rtmp/rtsp推流"},
        {"", source_file() + " -f null", rtmp_url("live", "blank"), 1000, "url refused"},
        {"", "-h", rtmp_url("live", "option"), 1000, "url refused"},
        {"", source_file(), rtmp_url("live", "nowait"), 0, "等待超时"},
        {"", dir->path() + "/missing.flv", rtmp_url("live", "missing"), 3000, "ffmpeg已经退出,exit code = 1"},
        {"no_such_key", dir->path() + "/missing.flv", rtmp_url("live", "nokey"), 3000, "ffmpeg已经退出"},
        {"ffmpeg.broken", dir->path() + "/missing.flv", rtmp_url("live", "broken"), 3000, "ffmpeg已经退出"},
    };
    for (const auto& c : cases) {
        auto source = std::make_shared<FFmpegSource>();
        auto ex = play(source, c.key, c.src, c.dst, c.timeout_ms);
        EXPECT_EQ(ex.getErrCode(), toolkit::Err_other) << c.dst;
        EXPECT_NE(std::string(ex.what()).find(c.text), std::string::npos) << c.dst << ": " << ex.what();
    }
    // Each bad template must be reported, and only once, which shows that the fallback was taken
    // in those two cases and in no other.
    EXPECT_EQ(log.count("配置文件中,ffmpeg命令模板(no_such_key)不存在,已采用默认模板("), 1u);
    EXPECT_EQ(log.count("须有且只有三个完整的%s"), 1u);

    // A program that cannot run ends its child with 255.
    toolkit::mINI::Instance().set(ffmpeg_command::kBin, dir->path() + "/no-ffmpeg");
    // Changing the ini only changes the stored value. The broadcast makes code that keeps its own
    // copy of a setting read it again, so each change in these tests is followed by one.
    toolkit::NoticeCenter::Instance().emitEvent(toolkit::kBroadcastReloadConfig);
    auto ex = play(std::make_shared<FFmpegSource>(), "", source_file(), rtmp_url("live", "nobin"), 2000);
    EXPECT_STREQ(ex.what(), "ffmpeg已经退出,exit code = 255");
    // The ini belongs to the whole process, so the real program is put back for the tests that
    // follow.
    toolkit::mINI::Instance().set(ffmpeg_command::kBin, "/usr/bin/ffmpeg");
    toolkit::NoticeCenter::Instance().emitEvent(toolkit::kBroadcastReloadConfig);
}

TEST_F(FFmpegTest, ChildrenAreStartedAgainAndTheirStreamAdopted) {
    // A due restart ends the child and starts the next at once.
    toolkit::mINI::Instance().set(ffmpeg_command::kRestartSec, "3");
    toolkit::NoticeCenter::Instance().emitEvent(toolkit::kBroadcastReloadConfig);
    const auto before = child_pids();
    auto source = std::make_shared<FFmpegSource>();
    auto ex = play(source, "ffmpeg.custom", source_file(), rtmp_url("live", "again"), 10000);
    ASSERT_FALSE(ex) << ex.what();
    // Counts children by their log files and leaves out those of earlier tests.
    auto started_count = [&] {
        size_t n = 0;
        for (int pid : child_pids()) n += before.count(pid) ? 0 : 1;
        return n;
    };
    EXPECT_EQ(started_count(), 1u);
    ASSERT_TRUE(wait_until([&] { return started_count() >= 2; }, 8000));
    // The origin type is checked as well as the stream's presence, because a new child's push must
    // also be taken over by the source before it counts.
    auto adopted = [&] {
        auto stream = find_rtmp("live", "again");
        return stream && stream->getOriginType() == mediakit::MediaOriginType::ffmpeg_pull;
    };
    EXPECT_TRUE(wait_until(adopted, 8000));
    // With the 3 s restart left on, a new child could come from it and hide whether the killed one
    // was noticed.
    toolkit::mINI::Instance().set(ffmpeg_command::kRestartSec, "0");
    toolkit::NoticeCenter::Instance().emitEvent(toolkit::kBroadcastReloadConfig);

    // A killed child whose stream went away is started again within 20 s.
    ASSERT_TRUE(wait_until(adopted, 8000));
    const auto running = child_pids();
    for (int pid : running) {
        // Only pids first seen in this test are killed. An older one may by now belong to an
        // unrelated process.
        if (!before.count(pid)) kill(pid, SIGKILL);
    }
    // The old stream has to be seen to go first; otherwise the next wait could be satisfied by it
    // at once.
    EXPECT_TRUE(wait_until([&] { return !find_rtmp("live", "again"); }, 5000));
    EXPECT_TRUE(wait_until(adopted, 30000));
    // The new run shows as one more log file, so the stream did not simply come back from the old
    // child.
    EXPECT_GT(child_pids().size(), running.size());
}

// A child that ends at once, pushing to a remote destination: it is started again after 1 s, 2 s,
// 4 s, ..., and the log files of the newest runs alone stay.
TEST_F(FFmpegTest, EndedChildrenAreStartedAgainWithGrowingWaits) {
    const std::string starts = dir->path() + "/starts";
    const std::string fake = dir->path() + "/fake-ffmpeg";
    // Stands in for ffmpeg: each start appends its time in seconds, with the fraction, to one file
    // and then fails.
    test_support::write_text(fake, "#!/bin/sh\ndate +%s.%N >> " + starts + "\nexit 1\n");
    ASSERT_EQ(chmod(fake.c_str(), 0755), 0);
    toolkit::mINI::Instance().set(ffmpeg_command::kBin, fake);
    toolkit::NoticeCenter::Instance().emitEvent(toolkit::kBroadcastReloadConfig);
    const auto before = child_pids();
    auto source = std::make_shared<FFmpegSource>();
    // The destination is an address reserved for documentation. The answer is ignored, since only
    // the starts that follow matter.
    source->play("", source_file(), "rtmp://192.0.2.1/live/away", 1, [](const toolkit::SockException&) {});
    auto times = [&] {
        std::vector<double> out;
        std::istringstream in(test_support::read_text(starts));
        for (double t; in >> t;) out.push_back(t);
        return out;
    };
    // Five starts give four gaps. Waits of 1, 2, 4 and 8 s add up to 15 s, so 40 s leaves room for
    // a slow machine.
    ASSERT_TRUE(wait_until([&] { return times().size() >= 5; }, 40000));
    // Dropped before the real program is put back, or the next retry could start it.
    source.reset();
    toolkit::mINI::Instance().set(ffmpeg_command::kBin, "/usr/bin/ffmpeg");
    toolkit::NoticeCenter::Instance().emitEvent(toolkit::kBroadcastReloadConfig);
    const auto t = times();
    // Lower bounds alone are checked, each 0.1 s under the nominal wait: a busy machine can make a
    // start late, and the time is taken by the script and not by the source.
    const double least[] = {0.9, 1.9, 3.9, 7.9};
    for (size_t i = 0; i < 4; ++i) EXPECT_GE(t[i + 1] - t[i], least[i]) << i;
    size_t logs = 0;
    for (int pid : child_pids()) logs += before.count(pid) ? 0 : 1;
    // At least five runs took place, but three log files are left, so older ones were removed
    // along the way.
    EXPECT_EQ(logs, 3u);
}

TEST_F(FFmpegTest, SnapshotsOfTheHostsHls) {
    auto source = std::make_shared<FFmpegSource>();
    // The app has to be rtp, because get_snap further down is given the stream id alone.
    ASSERT_FALSE(play(source, "", source_file(), rtmp_url("rtp", "snapcam"), 10000));
    const std::string hls = "http://127.0.0.1:" + std::to_string(host()->http_port()) + "/rtp/snapcam/hls.m3u8";
    // The playlist is there only after a first segment has been written. With -f curl turns an
    // HTTP error into a failing exit code, so this polls until the playlist is served.
    ASSERT_TRUE(wait_until([&] { return test_support::run_command("curl -sf -o /dev/null " + hls) == 0; }, 15000));

    // Makes the asynchronous calls synchronous. The promise lives on this stack and is filled by
    // reference, which holds because get() does not return before the callback has run. The
    // callback must come exactly once.
    auto snap = [](const std::string& url, const std::string& out, float timeout_sec, bool to_dir) {
        std::promise<std::pair<bool, std::string>> result;
        auto cb = [&result](bool ok, const std::string& err) { result.set_value({ok, err}); };
        if (to_dir) {
            FFmpegSnap::makeSnapDir(url, out, timeout_sec, cb);
        } else {
            FFmpegSnap::makeSnap(url, out, timeout_sec, cb);
        }
        return result.get_future().get();
    };
    const std::string jpeg = dir->path() + "/one.jpg";
    // The two names refer to the parts of the returned pair, so std::tie can assign later results
    // to them.
    auto [ok, err] = snap(hls, jpeg, 10, false);
    EXPECT_TRUE(ok) << err;
    // FF D8 is the marker that opens each JPEG file.
    EXPECT_EQ(test_support::read_text(jpeg).substr(0, 2), "\xff\xd8");
    toolkit::File::create_path(dir->path() + "/series");
    std::tie(ok, err) = snap(hls, dir->path() + "/series", 10, true);
    EXPECT_TRUE(ok) << err;
    // How many pictures come out is not fixed, so only their total size is checked.
    uint64_t written = 0;
    toolkit::File::scanDir(dir->path() + "/series", [&written](const std::string& path, bool) {
        written += toolkit::File::fileSize(path);
        return true;
    });
    EXPECT_GT(written, 0u);

    // Failures: ffmpeg's log tail, the refused URL, a time-out of nothing.
    std::tie(ok, err) = snap(hls + ".missing", dir->path() + "/none.jpg", 10, false);
    EXPECT_FALSE(ok);
    EXPECT_NE(err.find("404"), std::string::npos) << err;
    // The error text is bounded, however much ffmpeg has written to its log.
    EXPECT_LE(err.size(), 4096u);
    // Passed on as it stands, this would reach ffmpeg as an option and not as an address.
    std::tie(ok, err) = snap("-i " + hls, dir->path() + "/none.jpg", 10, false);
    EXPECT_FALSE(ok);
    EXPECT_NE(err.find("url refused"), std::string::npos);
    // The same address worked above, so the failure can only come from the time-out of 0.
    std::tie(ok, err) = snap(hls, dir->path() + "/none.jpg", 0, false);
    EXPECT_FALSE(ok);

    // GetSnap's host side: the picture whole, and nothing left in the temporary folder.
    auto get_snap = [](const std::string& stream_id) {
        auto response = std::make_shared<qv::media::SnapResponse>();
        std::promise<void> done;
        FunctionClosure closure([&done] { done.set_value(); });
        host()->get_snap(stream_id, 10, response.get(), &closure);
        done.get_future().wait();
        return response;
    };
    auto good = get_snap("snapcam");
    EXPECT_EQ(good->context().err_code(), 0) << good->context().err_msg();
    EXPECT_EQ(good->data().ext(), "jpeg");
    // A picture cut short would still begin with the right marker, so its size is checked too.
    EXPECT_GT(good->data().img().size(), 4096u);
    EXPECT_EQ(good->data().img().substr(0, 2), "\xff\xd8");
    auto bad = get_snap("absent");
    EXPECT_EQ(bad->context().err_code(), 2);
    EXPECT_EQ(bad->context().err_msg(), "操作失败");
    bool empty = true;
    // The callback runs for each entry found. The assignment notes that there was one, and its
    // value of false ends the scan. Both the good and the failed snapshot must have cleaned up.
    toolkit::File::scanDir(dir->path() + "/tmp", [&empty](const std::string&, bool) { return empty = false; });
    EXPECT_TRUE(empty);
}

// Snapshots of a server that never answers: none holds a work thread while ffmpeg waits, those
// beyond the cap fail at once, and each ends at its time-out with its log file gone.
TEST_F(FFmpegTest, SnapshotsBeyondTheCapFailAtOnceWithoutHoldingWorkThreads) {
    uint16_t port = 0;
    const int silent = test_support::bound_socket(SOCK_STREAM, &port);
    ASSERT_GE(silent, 0);
    // Nothing accepts the connections. The kernel still completes them from the backlog of 64, so
    // each ffmpeg connects, sends its request and waits for a reply.
    ASSERT_EQ(listen(silent, 64), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/silent.flv";
    const auto logs_before = child_pids();

    struct Result {
        std::mutex mutex;
        std::condition_variable cond;
        std::vector<std::string> errors;
    };
    // Shared with the callbacks, which run on other threads and may come after a failed ASSERT has
    // left the test.
    auto result = std::make_shared<Result>();
    auto snap = [&](int i) {
        FFmpegSnap::makeSnap(url, dir->path() + "/cap" + std::to_string(i) + ".jpg", 6,
                             [result](bool ok, const std::string& err) {
                                 std::lock_guard<std::mutex> lock(result->mutex);
                                 result->errors.push_back(ok ? "ok" : err);
                                 result->cond.notify_all();
                             });
    };
    // Must equal the number of snapshots that FFmpegSnap allows at a time.
    constexpr int kCap = 8;
    for (int i = 0; i < kCap; ++i) snap(i);
    // every running ffmpeg has started (its log file is there) and every work thread is free
    ASSERT_TRUE(wait_until([&] { return child_pids().size() >= logs_before.size() + kCap; }, 10000));
    const size_t threads = std::thread::hardware_concurrency();
    auto ran = std::make_shared<std::atomic<size_t>>(0);
    // Two tasks for each hardware thread, to spread them over the pool. A task queued behind a
    // thread that sits waiting for ffmpeg would not run, and the count would stay short.
    for (size_t i = 0; i < threads * 2; ++i) {
        toolkit::WorkThreadPool::Instance().getPoller()->async([ran] { ++*ran; });
    }
    EXPECT_TRUE(wait_until([&] { return *ran == threads * 2; }, 5000));
    snap(kCap);
    {
        std::unique_lock<std::mutex> lock(result->mutex);
        ASSERT_TRUE(result->cond.wait_for(lock, 3s, [&] { return !result->errors.empty(); }));
        EXPECT_EQ(result->errors.front(), "too many snapshots running");
        // A single result shows that the refusal came while the first eight were still running.
        EXPECT_EQ(result->errors.size(), 1u);
        ASSERT_TRUE(result->cond.wait_for(lock, 30s, [&] { return result->errors.size() == kCap + 1; }));
    }
    for (size_t i = 1; i < result->errors.size(); ++i) EXPECT_NE(result->errors[i], "ok");
    // Equality covers both sides: the logs of these snapshots are gone, and those of other runs
    // were left alone.
    EXPECT_EQ(child_pids(), logs_before);
    ::close(silent);
}

}  // namespace
