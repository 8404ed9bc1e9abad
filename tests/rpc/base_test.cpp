/*
 * Checks the helpers below an RPC server: closure guards, progressive bodies, URLs, child
 * processes, paths, flags, status values and background tasks. The progressive tests play both
 * ends without a network. An attachment queues data as the producer, while the test drives the
 * sink as the connection would: take collects the queue, written reports what has left, and stop
 * breaks the transfer. Refused writes return -1 with the reason in errno, so errno is checked
 * right after the failing call.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include "rpc/base/bthread.h"
#include "rpc/base/command.h"
#include "rpc/base/files.h"
#include "rpc/base/flags.h"
#include "rpc/base/guid.h"
#include "rpc/base/status_vars.h"
#include "rpc/closure_guard.h"
#include "rpc/errors.h"
#include "rpc/progressive_attachment.h"
#include "rpc/progressive_sink.h"
#include "rpc/uri.h"

namespace {

// Does not delete itself in Run, unlike a closure from protobuf's NewCallback, so it can live on
// the stack and be run several times.
class CountingClosure : public google::protobuf::Closure {
public:
    void Run() override { ++runs; }
    int runs = 0;
};

TEST(ClosureGuardTest, RunsOnceAtScopeEndUnlessReleased) {
    CountingClosure a, b;
    {
        rpc::ClosureGuard g(&a);
        g.reset(&b);  // runs a, now holds b
        EXPECT_EQ(1, a.runs);
        EXPECT_EQ(0, b.runs);
    }
    EXPECT_EQ(1, b.runs);
    {
        rpc::ClosureGuard g(&a);
        // release gives the closure back without running it, so the count is still 1 after the
        // scope.
        EXPECT_EQ(&a, g.release());
        EXPECT_TRUE(g.empty());
    }
    EXPECT_EQ(1, a.runs);
    {
        rpc::ClosureGuard g(&a);
        // Runs a at once and leaves the guard empty, so the scope's end adds no further run.
        g.reset(nullptr);
        EXPECT_EQ(2, a.runs);
    }
    EXPECT_EQ(2, a.runs);
}

TEST(ProgressiveAttachmentTest, BoundedQueueOvercrowdsThenGoneAfterStop) {
    auto sink = std::make_shared<rpc::ProgressiveSink>();
    int wakes = 0;
    int stops = 0;
    // Attaching calls the wake function once by itself, which is the 1 in the sum below.
    sink->attach([&] { ++wakes; });
    auto pa = std::make_shared<rpc::ProgressiveAttachment>(sink);
    pa->NotifyOnStopped([&] { ++stops; });
    std::string piece(1024 * 1024, 'p');
    int accepted = 0;
    while (pa->Write(piece.data(), piece.size()) == 0) ++accepted;
    EXPECT_EQ(rpc::EOVERCROWDED, errno);
    // The division rounds down because a piece is taken whole or refused: a limit of 3.5 pieces
    // would accept three.
    EXPECT_EQ(static_cast<int>(rpc::ProgressiveSink::kMaxQueuedBytes / piece.size()), accepted);
    EXPECT_EQ(1 + accepted, wakes);  // attach, then one per accepted write

    std::vector<rpc::BodyPiece> taken;
    // Starts as true so that the check below proves take wrote false.
    bool ended = true;
    sink->take(&taken, &ended);
    EXPECT_EQ(static_cast<size_t>(accepted), taken.size());
    EXPECT_FALSE(ended);
    EXPECT_EQ(-1, pa->Write(piece.data(), piece.size()));  // taken but not yet on the wire
    // Room comes back when bytes are reported as written, not when they are taken. Two pieces have
    // left, so one more fits.
    sink->written(2 * piece.size());
    EXPECT_EQ(0, pa->Write(piece.data(), piece.size()));

    sink->stop();  // the connection broke
    EXPECT_EQ(1, stops);
    EXPECT_EQ(-1, pa->Write("x", 1));
    EXPECT_EQ(ECONNRESET, errno);
    pa->NotifyOnStopped([&] { stops += 10; });  // already stopped: runs at once
    EXPECT_EQ(11, stops);
    // A second stop runs neither callback again; the total stays 1 + 10.
    sink->stop();
    EXPECT_EQ(11, stops);
}

TEST(ProgressiveAttachmentTest, WaitForRoomWakesWhenTheQueueDrainsOrTheTransferStops) {
    auto sink = std::make_shared<rpc::ProgressiveSink>();
    auto pa = std::make_shared<rpc::ProgressiveAttachment>(sink);
    std::string piece(1024 * 1024, 'p');
    while (pa->Write(piece.data(), piece.size()) == 0) {
    }
    using Clock = std::chrono::steady_clock;
    auto start = Clock::now();
    // The limit is in microseconds, so this waits 20 ms.
    pa->WaitForRoom(piece.size(), 20 * 1000);  // still full: waits out the limit
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(20));
    EXPECT_EQ(-1, pa->Write(piece.data(), piece.size()));

    // The order matters, since a stopped sink refuses every later write. In the first round the
    // queue is already full; written then frees one piece, which the second round's loop fills
    // again before stop releases the writer.
    for (auto release : std::vector<std::function<void()>>{[&] { sink->written(piece.size()); }, [&] { sink->stop(); }}) {
        while (pa->Write(piece.data(), piece.size()) == 0) {
        }
        std::atomic<bool> woke{false};
        std::thread writer([&] {
            pa->WaitForRoom(piece.size(), 60 * 1000 * 1000);
            woke = true;
        });
        // Gives the writer time to reach its wait. A WaitForRoom that returned despite the full
        // queue would have set woke by now.
        rpc::sleep_us(20 * 1000);
        EXPECT_FALSE(woke.load());
        auto released = Clock::now();
        release();
        writer.join();
        EXPECT_LT(Clock::now() - released, std::chrono::seconds(30));  // woken, not timed out
    }
    // The refusal now comes from the stop, so errno is ECONNRESET and no longer EOVERCROWDED.
    EXPECT_EQ(-1, pa->Write("x", 1));
    EXPECT_EQ(ECONNRESET, errno);
}

// A range of a file keeps a descriptor of its own, counts in the queue like bytes, and is waited for
// until it has left or the transfer stopped.
TEST(ProgressiveAttachmentTest, FileRangesHoldTheirFileUntilTheyLeft) {
    char path[] = "/tmp/rpc-range-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Without a name the file lives on through open descriptors alone, which makes the read after
    // close(fd) a real test of the piece's own descriptor.
    unlink(path);
    ASSERT_EQ(10, write(fd, "0123456789", 10));
    auto sink = std::make_shared<rpc::ProgressiveSink>();
    auto pa = std::make_shared<rpc::ProgressiveAttachment>(sink);
    EXPECT_TRUE(pa->WaitForSent(0));  // nothing written yet
    // Offset 3 and length 4 select "3456" of the ten digits.
    ASSERT_EQ(0, pa->WriteFile(fd, 3, 4));
    ASSERT_EQ(0, pa->Write("ab", 2));
    // Six bytes are queued already, so a range as long as the whole limit does not fit. The
    // requested length counts, even though the file holds just ten bytes.
    EXPECT_EQ(-1, pa->WriteFile(fd, 0, rpc::ProgressiveSink::kMaxQueuedBytes));
    EXPECT_EQ(rpc::EOVERCROWDED, errno);
    // One byte would fit, so this refusal is about the descriptor.
    EXPECT_EQ(-1, pa->WriteFile(-1, 0, 1));
    EXPECT_EQ(EBADF, errno);
    close(fd);

    std::vector<rpc::BodyPiece> taken;
    bool ended = true;
    sink->take(&taken, &ended);
    ASSERT_EQ(2u, taken.size());
    ASSERT_TRUE(taken[0].file);
    EXPECT_EQ(4u, taken[0].size());
    char got[4] = {};
    EXPECT_EQ(4, pread(*taken[0].file, got, 4, taken[0].offset));  // the caller's close left it open
    EXPECT_EQ("3456", std::string(got, 4));
    EXPECT_FALSE(taken[1].file);
    EXPECT_EQ("ab", taken[1].bytes);

    EXPECT_FALSE(pa->WaitForSent(0));  // taken, not yet on the wire
    // Four bytes of the file range and two of "ab": everything queued has left.
    sink->written(6);
    EXPECT_TRUE(pa->WaitForSent(0));
    ASSERT_EQ(0, pa->Write("x", 1));
    EXPECT_FALSE(pa->WaitForSent(0));
    sink->stop();  // the connection broke: nothing more leaves
    EXPECT_TRUE(pa->WaitForSent(0));
}

TEST(ProgressiveAttachmentTest, LastReferenceEndsTheBody) {
    auto sink = std::make_shared<rpc::ProgressiveSink>();
    auto pa = std::make_shared<rpc::ProgressiveAttachment>(sink);
    ASSERT_EQ(0, pa->Write("abc", 3));
    auto second = pa;
    // The second reference keeps the body open, so the first take reports no end.
    pa.reset();
    std::vector<rpc::BodyPiece> taken;
    bool ended = true;
    sink->take(&taken, &ended);
    EXPECT_FALSE(ended);
    second.reset();
    // Brings no new piece: taken still holds the one "abc", and the end shows in the flag alone.
    sink->take(&taken, &ended);
    EXPECT_TRUE(ended);
    ASSERT_EQ(1u, taken.size());
    EXPECT_EQ("abc", taken[0].bytes);
}

TEST(UriTest, ParsesHttpUrls) {
    struct Case {
        std::string url;
        int rc;
        std::string host;
        int port;
        std::string path;
        std::string query_a;
    };
    // The path keeps its escapes while query values are decoded: x%2By+z becomes "x+y z". A port
    // of -1 means that none was given, and an IPv6 host loses its brackets. A refused URL leaves
    // host, port and path as if nothing had been parsed.
    const Case cases[] = {
        {"http://10.1.2.3:8080/ky/play/a.m3u8?a=1&b=2", 0, "10.1.2.3", 8080, "/ky/play/a.m3u8", "1"},
        {"http://host/p%20q?a=x%2By+z", 0, "host", -1, "/p%20q", "x+y z"},
        {"https://[::1]:99/", 0, "::1", 99, "/", ""},
        {"/only/path?a=", 0, "", -1, "/only/path", ""},
        {"http://host:99999/", -1, "", -1, "", ""},
        {"http://host:8a/", -1, "", -1, "", ""},
        {"http:///path", -1, "", -1, "", ""},
        {"http://h/p?a=%zz", -1, "", -1, "", ""},
        {"http://h/a b", -1, "", -1, "", ""},
    };
    for (const Case& c : cases) {
        rpc::URI uri;
        EXPECT_EQ(c.rc, uri.SetHttpURL(c.url)) << c.url;
        EXPECT_EQ(c.host, uri.host()) << c.url;
        EXPECT_EQ(c.port, uri.port()) << c.url;
        EXPECT_EQ(c.path, uri.path()) << c.url;
        // Null stands for a missing key. The table does not tell that from an empty value; both
        // compare as "".
        const std::string* a = uri.GetQuery("a");
        EXPECT_EQ(c.query_a, a ? *a : "") << c.url;
    }
}

TEST(CommandTest, ReadsOutputAndStatusWithoutShell) {
    std::string out;
    // printf repeats its format for each argument, so the two bars show that exactly two arguments
    // arrived, with the space, dollar sign and semicolon intact.
    EXPECT_EQ(0, rpc::read_command_output(&out, {"printf", "%s|", "a b", "$HOME;x"}));
    EXPECT_EQ("a b|$HOME;x|", out);  // arguments reach the program untouched
    out.clear();
    // The program's own exit status is the result; -1 below means that nothing could be run.
    EXPECT_EQ(3, rpc::read_command_output(&out, {"sh", "-c", "echo hi; exit 3"}));
    EXPECT_EQ("hi\n", out);
    EXPECT_EQ(-1, rpc::read_command_output(&out, {"/nonexistent/program"}));
    EXPECT_EQ(-1, rpc::read_command_output(&out, {}));
}

TEST(CommandTest, ProgramStartsWithBrokenPipeAtItsDefault) {
    // A server ignores SIGPIPE; what it runs must not inherit that.
    struct sigaction old {};
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    // Set in this process before the child starts, so that there is something to inherit.
    sigaction(SIGPIPE, &ignore, &old);
    std::string out;
    const int rc = rpc::read_command_output(&out, {"grep", "SigIgn", "/proc/self/status"});
    // Restored before the assertion, which may leave the test early.
    sigaction(SIGPIPE, &old, nullptr);
    ASSERT_EQ(0, rc) << out;
    // The line holds a hexadecimal mask after the colon, in which bit n - 1 stands for signal n.
    // SIGPIPE is 13 on Linux, so the bit tested is 0x1000.
    const unsigned long long ignored = std::stoull(out.substr(out.find(':') + 1), nullptr, 16);
    EXPECT_EQ(0ULL, ignored & (1ULL << (SIGPIPE - 1))) << out;
}

TEST(CommandTest, CollectsStandardErrorAndKillsAtTimeLimit) {
    std::string out;
    EXPECT_EQ(0, rpc::read_command_output(&out, {"sh", "-c", "echo out; echo err >&2"}, {.merge_stderr = true}));
    EXPECT_EQ("out\nerr\n", out);
    out.clear();
    // Standard input is never the caller's: a reader of it sees end of file at once.
    EXPECT_EQ(0, rpc::read_command_output(&out, {"cat"}, {.timeout_ms = 5000}));
    EXPECT_EQ("", out);

    // exec makes the sleeper the very process that was started. In the second script the output
    // closes early while the program lives on, so a limit on reading alone would not end the wait
    // for its exit.
    struct Case {
        const char* script;  // one that prints, then outlives the limit with or without its output open
    } cases[] = {{"echo started; exec sleep 30"}, {"echo started; exec sleep 30 >/dev/null"}};
    for (const Case& c : cases) {
        out.clear();
        auto start = std::chrono::steady_clock::now();
        // Cleared so that ETIMEDOUT left by the previous script cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(-1, rpc::read_command_output(&out, {"sh", "-c", c.script}, {.timeout_ms = 300})) << c.script;
        EXPECT_EQ(ETIMEDOUT, errno) << c.script;
        EXPECT_EQ("started\n", out) << c.script;
        // Well above the 300 ms limit and well below the 30 s sleep, so a slow machine passes but
        // an unkilled child does not.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.script;
    }
}

TEST(GuidTest, IsRandomVersion4Text) {
    // The fixed 4 is the version, and the 8, 9, a or b opening the fourth group is the variant.
    std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        std::string g = rpc::GenerateGUID();
        EXPECT_TRUE(std::regex_match(g, form)) << g;
        seen.insert(g);
    }
    // The set drops duplicates, so a size of 100 means that no two were equal.
    EXPECT_EQ(100u, seen.size());
}

TEST(FilesTest, PathPartsAndDirectoryHelpers) {
    struct Case {
        std::string path, base, dir, ext;
    };
    // A trailing slash is ignored, a bare name has "." as its directory, and the root is its own
    // base and directory. The extension is the last suffix alone, and a leading dot does not start
    // one.
    const Case cases[] = {
        {"/a/b/c.ts", "c.ts", "/a/b", ".ts"},
        {"/a/b/", "b", "/a", ""},
        {"name.tar.gz", "name.tar.gz", ".", ".gz"},
        {"/", "/", "/", ""},
        {"/a/.hidden", ".hidden", "/a", ""},
    };
    for (const Case& c : cases) {
        rpc::FilePath p(c.path);
        EXPECT_EQ(c.base, p.BaseName().value()) << c.path;
        EXPECT_EQ(c.dir, p.DirName().value()) << c.path;
        EXPECT_EQ(c.ext, p.FinalExtension()) << c.path;
    }
    // The slashes on both sides of the join collapse into one.
    EXPECT_EQ("/r/x", rpc::FilePath("/r/").Append("/x").value());

    // The random name keeps runs that share a temp directory apart.
    rpc::FilePath root(::testing::TempDir() + "/rpc_files_" + rpc::GenerateGUID());
    rpc::FilePath deep = root.Append("a/b");
    // Neither root nor a exists yet, so the missing parents have to be created too.
    ASSERT_TRUE(rpc::CreateDirectory(deep));
    std::ofstream(deep.Append("f").value()) << "x";
    EXPECT_TRUE(rpc::PathExists(deep.Append("f")));
    EXPECT_FALSE(rpc::DirectoryExists(deep.Append("f")));
    EXPECT_FALSE(rpc::DeleteFile(root, false));  // not empty
    EXPECT_TRUE(rpc::DeleteFile(root, true));
    EXPECT_FALSE(rpc::PathExists(root));
}

TEST(FlagValidatorTest, PositiveIntegerRefusesZeroAndBelow) {
    EXPECT_TRUE(rpc::PositiveInteger("f", int32_t{1}));
    EXPECT_FALSE(rpc::PositiveInteger("f", int32_t{0}));
    EXPECT_FALSE(rpc::PositiveInteger("f", int64_t{-5}));
    // Takes values that PositiveInteger refuses, for flags without a range.
    EXPECT_TRUE(rpc::PassValidate("f", -1.5));
    EXPECT_TRUE(rpc::PassValidate("f", int32_t{-7}));
}

TEST(StatusVarsTest, ExposedValuesAreListedUntilDestroyed) {
    std::atomic<uint64_t> size{3};
    std::string value;
    {
        // The function is called at each read, so changing size from 3 to 9 below shows up without
        // touching the variable. The exposed name joins the two parts with an underscore.
        rpc::PassiveStatus<uint64_t> calls("media_call", "count", [&] { return size.load(); });
        rpc::Adder<int64_t> adder("test", "adder");
        adder << 2 << 5;
        EXPECT_EQ(7, adder.get_value());
        ASSERT_TRUE(rpc::Variable::describe_exposed("media_call_count", &value));
        EXPECT_EQ("3", value);
        size = 9;
        EXPECT_NE(std::string::npos, rpc::Variable::list_exposed().find("media_call_count : 9\n"));
        EXPECT_NE(std::string::npos, rpc::Variable::list_exposed().find("test_adder : 7\n"));
        // The name is held by calls, so exposing a second variable under it fails.
        rpc::Adder<int64_t> clash("media_call", "count");
        EXPECT_EQ(-1, clash.expose("media_call", "count"));
    }
    EXPECT_FALSE(rpc::Variable::describe_exposed("media_call_count", &value));
}

TEST(BackgroundTest, TasksRunConcurrentlyAndConditionWakes) {
    // Two tasks that need each other: only a pool that grows while workers block can finish them.
    rpc::Mutex mu;
    rpc::ConditionVariable cv;
    int stage = 0;
    std::atomic<int> done{0};
    for (int id = 0; id < 2; ++id) {
        // The first task to run raises stage to 1 and waits, which frees the mutex; the second
        // raises it to 2 and wakes the first.
        ASSERT_EQ(0, rpc::start_background([&, id] {
            std::unique_lock<rpc::Mutex> lock(mu);
            ++stage;
            cv.notify_all();
            while (stage < 2) {
                // A nonzero result means that five seconds passed without the partner. The task
                // then leaves without counting itself, and the wait below fails.
                if (cv.wait_for(lock, 5000000) != 0) return;
            }
            ++done;
            cv.notify_all();
            (void)id;
        }));
    }
    // The tasks change done under this mutex as well, so a wake-up cannot fall between the test's
    // check and its wait.
    std::unique_lock<rpc::Mutex> lock(mu);
    while (done.load() < 2) ASSERT_EQ(0, cv.wait_for(lock, 5000000));
    EXPECT_EQ(2, stage);
    // A throwing task ends alone; the pool keeps running later tasks.
    ASSERT_EQ(0, rpc::start_background(std::function<void()>()));  // bad_function_call inside the task
    ASSERT_EQ(0, rpc::start_background([] { throw std::runtime_error("task failure"); }));
    // Started after both failing tasks; stage can become 3 only if the pool still runs new work.
    ASSERT_EQ(0, rpc::start_background([&] {
        std::lock_guard<rpc::Mutex> g(mu);
        stage = 3;
        cv.notify_all();
    }));
    while (stage != 3) ASSERT_EQ(0, cv.wait_for(lock, 5000000));
    rpc::Mutex m2;
    std::unique_lock<rpc::Mutex> l2(m2);
    rpc::ConditionVariable idle;
    // Nobody notifies idle, so the 1000 microseconds run out. The error is the return value
    // itself, not -1 with errno.
    EXPECT_EQ(ETIMEDOUT, idle.wait_for(l2, 1000));
}

}  // namespace
