/*
 * Exercises log files on disk and the text of trace lines. The file tests give LoggerManager a
 * fresh directory through the global flags, write, clean or pack there, and compare the
 * directory's names and contents. The trace tests register a glog sink, call the logging helpers
 * and compare the captured records, escape codes included. Directory, size limit, file count and
 * verbosity are process-wide flags, so a test sets those it depends on before it acts.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include <gflags/gflags.h>
#include <glog/logging.h>
#include <gtest/gtest.h>

#include "common/utils.h"
#include "log/KyLog_Utiles.h"
#include "log/LoggerManager.h"
#include "qv_base.pb.h"
#include "support/files.h"

DECLARE_int32(log_count);

namespace {

using test_support::read_text;

// The final slash lets callers add a file name directly.
std::string fresh_dir(const std::string& name) { return test_support::make_temp_dir(name) + "/"; }

// A directory that cannot be opened gives an empty set. The set also removes the dependence on
// readdir's order, which is unspecified.
std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> names;
    DIR* d = opendir(dir.c_str());
    while (struct dirent* e = d ? readdir(d) : nullptr) {
        std::string n = e->d_name;
        if (n != "." && n != "..") {
            names.insert(n);
        }
    }
    if (d) closedir(d);
    return names;
}

// Takes calendar values and converts them to struct tm's counting: 2025 and June become 125 and 5.
// The weekday and day of the year stay 0.
struct tm at(int year, int month, int day, int h, int m, int s) {
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = h;
    t.tm_min = m;
    t.tm_sec = s;
    return t;
}

// Collects what glog hands to sinks.
class Capture : public google::LogSink {
public:
    // Registered for the object's lifetime only, so a test sees just the records logged within its
    // scope.
    Capture() { google::AddLogSink(this); }
    ~Capture() override { google::RemoveLogSink(this); }
    using google::LogSink::send;
    // The text comes with a length, so it is copied by that length; the copy stays valid after
    // glog reuses its buffer.
    void send(google::LogSeverity severity, const char*, const char*, int, const struct ::tm*, const char* message,
              size_t length) override {
        records.emplace_back(severity, std::string(message, length));
    }
    // Severity as glog numbers it (0 info, 1 warning, 2 error), then the message, in order of
    // arrival.
    std::vector<std::pair<int, std::string>> records;
};

}  // namespace

// The file number has at least two digits but may grow: 0 gives "_00", 100 gives "_100". Severity
// 7 lies outside glog's four and gets the letter T.
TEST(LogFiles, NamesAndLineFormat) {
    EXPECT_EQ(LoggerManager::file_name(2025, 6, 27, 0), "2025-06-27_00.log");
    EXPECT_EQ(LoggerManager::file_name(2025, 6, 27, 100), "2025-06-27_100.log");
    struct tm t = at(2025, 6, 27, 9, 5, 3);
    const std::pair<int, const char*> cases[] = {{0, "I "}, {1, "W "}, {2, "E "}, {3, "F "}, {7, "T "}};
    for (const auto& [severity, letter] : cases) {
        EXPECT_EQ(LoggerManager::format_line(severity, "main.cpp", 77, t, "hello", 5),
                  std::string(letter) + "09:05:03main.cpp:77] hello\n");
    }
}

// The limit is 1 MiB and is checked before a write, not after. The first 600 KiB leave room, so
// the second 600 KiB still go into _00 and take it over the limit; only the third line opens _01.
// A new day starts again at _00, whatever number the old day had reached.
TEST(LogFiles, RollsByDayAndSizeAndAppends) {
    const std::string dir = fresh_dir("frame_roll");
    FLAGS_log_dir = dir.substr(0, dir.size() - 1);  // no final slash: init adds it
    FLAGS_max_log_size = 1;
    LoggerManager manager;
    ASSERT_TRUE(manager.init().ok());
    manager.release();  // the sink is not needed; write directly
    // init() writes the completed path back into the flag itself.
    EXPECT_EQ(FLAGS_log_dir, dir);

    const std::string big(600 * 1024, 'x');
    struct tm day1 = at(2025, 6, 27, 23, 59, 59);
    EXPECT_TRUE(manager.write(0, "a.cpp", 1, day1, big.data(), big.size()));
    EXPECT_TRUE(manager.write(0, "a.cpp", 2, day1, big.data(), big.size()));  // now above 1 MiB
    EXPECT_TRUE(manager.write(1, "a.cpp", 3, day1, "next", 4));              // rolls to _01
    struct tm day2 = at(2025, 6, 28, 0, 0, 0);
    EXPECT_TRUE(manager.write(2, "b.cpp", 4, day2, "midnight", 8));
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"2025-06-27_00.log", "2025-06-27_01.log", "2025-06-28_00.log"}));
    EXPECT_EQ(read_text(dir + "2025-06-27_01.log"), "W 23:59:59a.cpp:3] next\n");
    EXPECT_EQ(read_text(dir + "2025-06-28_00.log"), "E 00:00:00b.cpp:4] midnight\n");

    // A new writer appends to the day's first file while it is within the limit.
    LoggerManager again;
    ASSERT_TRUE(again.init().ok());
    again.release();
    EXPECT_TRUE(again.write(0, "c.cpp", 5, day2, "more", 4));
    EXPECT_EQ(read_text(dir + "2025-06-28_00.log"), "E 00:00:00b.cpp:4] midnight\nI 00:00:00c.cpp:5] more\n");
}

// A failed write must report false and must not stop the same manager from writing once the
// obstacle is gone.
TEST(LogFiles, UnwritableFileIsReportedAndRetried) {
    const std::string dir = fresh_dir("frame_unwritable");
    FLAGS_log_dir = dir;
    FLAGS_max_log_size = 10;
    LoggerManager manager;
    ASSERT_TRUE(manager.init().ok());
    manager.release();
    struct tm day = at(2025, 1, 2, 3, 4, 5);
    // A directory under the file's name makes opening fail even for root, whom permission bits
    // would not stop.
    ASSERT_EQ(mkdir((dir + "2025-01-02_00.log").c_str(), 0755), 0);  // a directory where the file goes
    EXPECT_FALSE(manager.write(0, "a.cpp", 1, day, "lost", 4));
    rmdir((dir + "2025-01-02_00.log").c_str());
    EXPECT_TRUE(manager.write(0, "a.cpp", 1, day, "kept", 4));
    EXPECT_EQ(read_text(dir + "2025-01-02_00.log"), "I 03:04:05a.cpp:1] kept\n");
}

// Age follows the date and then the number as a number: with a count of 2, _100 outlives _99
// although it sorts before it as text. A count of 0 still keeps the newest file.
TEST(LogFiles, CleanUpKeepsNewestOwnFilesOnly) {
    const std::string dir = fresh_dir("frame_clean");
    for (const char* name : {"2025-06-26_00.log", "2025-06-27_99.log", "2025-06-27_100.log", "2025-06-27_02.log",
                             "2025-06-28_00.log", "log.tar.gz", "notes.log.txt", "other.log"}) {
        std::ofstream(dir + name) << "x";
    }
    mkdir((dir + "2025-01-01_00.log").c_str(), 0755);  // not a regular file: never touched
    FLAGS_log_dir = dir;
    // Counts go down because the files are made only once; a larger count after a smaller one
    // would find them already deleted.
    const std::pair<int, std::set<std::string>> cases[] = {
        {5, {"2025-06-26_00.log", "2025-06-27_99.log", "2025-06-27_100.log", "2025-06-27_02.log",
             "2025-06-28_00.log"}},
        {2, {"2025-06-27_100.log", "2025-06-28_00.log"}},
        {0, {"2025-06-28_00.log"}},
    };
    LoggerManager manager;
    for (const auto& [count, kept] : cases) {
        FLAGS_log_count = count;
        manager.on_timer();
        std::set<std::string> want = kept;
        // Names that do not fit the pattern, and the directory whose name does, must survive every
        // count.
        want.insert({"log.tar.gz", "notes.log.txt", "other.log", "2025-01-01_00.log"});
        EXPECT_EQ(names_in(dir), want) << "log_count " << count;
    }
    FLAGS_log_count = 5;
}

// A range without any files returns error 9. The second range ends a day before the file of June
// 29, so only the first file may be packed.
TEST(LogFiles, PacksRangeWithArgumentVector) {
    const std::string dir = fresh_dir("frame_pack");
    std::ofstream(dir + "2025-06-27_00.log") << "a";
    std::ofstream(dir + "2025-06-29_00.log") << "b";
    FLAGS_log_dir = dir;
    LoggerManager manager;
    std::string out;
    EXPECT_EQ(manager.pack_logs("2024-01-01", "2024-12-31", out).error(), 9);
    ASSERT_TRUE(manager.pack_logs("2025-06-27", "2025-06-28", out).ok());
    EXPECT_EQ(out, dir + "log.tar.gz");
    // The listing shows a bare name, so the archive must not contain the directory's path.
    EXPECT_EQ(exec_command_output("tar -tzf " + out), "2025-06-27_00.log\n");
}

// Debug lines need verbosity 3, so the one at level 2 leaves no record and the indexes below skip
// it. Level 7 is logged with severity 0, and cvlog shows its level -1 as VLOG(1). LogStream puts a
// blank before the function name, while cglog and cvlog do not.
TEST(TraceLines, Formats) {
    Capture capture;
    FLAGS_v = 2;
    KyLog_Utiles::cglog("f.cpp", 12, "fn", static_cast<KyLog_Utiles::LogLevel>(7), "n=%d", 5);
    KyLog_Utiles::cglog("f.cpp", 13, "fn", KyLog_Utiles::WARNING, "%s", "warn");
    LogStream("f.cpp", 14, "fn", kLogError) << "err " << 3;
    LogStream("f.cpp", 15, "fn", kLogDebug) << "hidden at v=2";
    KyLog_Utiles::cvlog("f.cpp", 16, "fn", -1, "v%d", 1);
    KyLog_Utiles::cglog("f.cpp", 17, "fn", KyLog_Utiles::INFO, "%s", std::string(20000, 'y').c_str());
    ASSERT_EQ(capture.records.size(), 5u);
    EXPECT_EQ(capture.records[0], std::make_pair(0, std::string("\x1b[32mKYLOG[ f.cpp:12 ]fn() => n=5\x1b[0m")));
    EXPECT_EQ(capture.records[1], std::make_pair(1, std::string("\x1b[33mKYLOG[ f.cpp:13 ]fn() => warn\x1b[0m")));
    EXPECT_EQ(capture.records[2], std::make_pair(2, std::string("\x1b[31mKYLOG[ f.cpp:14 ] fn() => err 3\x1b[0m")));
    EXPECT_EQ(capture.records[3], std::make_pair(0, std::string("\x1b[36mVLOG(1)[ f.cpp:16 ]fn() => v1\x1b[0m")));
    const std::string& cut = capture.records[4].second;
    // The 20000 characters are cut to 16382; the 4 is the length of the closing colour reset,
    // which must survive the cut.
    EXPECT_EQ(cut.size(), std::string("\x1b[32mKYLOG[ f.cpp:17 ]fn() => ").size() + 16382 + 4);
    FLAGS_v = 3;
    LogStream("f.cpp", 18, "fn", kLogDebug) << "shown at v=3";
    ASSERT_EQ(capture.records.size(), 6u);
    EXPECT_EQ(capture.records[5].second, "\x1b[36mKYLOG[ f.cpp:18 ] fn() => shown at v=3\x1b[0m");
    FLAGS_v = 0;
}

// A null request gives no REQ record and a null response no RES record, so the two guards at level
// 2 leave one record each.
TEST(TraceLines, ApiLogsAtVerboseTwo) {
    Capture capture;
    qv::ResponseContext request;
    qv::ResponseContext response;
    FLAGS_v = 1;
    { ApiLogGuard guard("f.cpp", 1, "fn", "Call", &request, &response); }
    EXPECT_TRUE(capture.records.empty());
    FLAGS_v = 2;
    {
        ApiLogGuard guard("f.cpp", 1, "fn", "Call", nullptr, &response);
        // Set after the guard was made, yet expected in the record: the response is logged when
        // the guard leaves its scope.
        response.set_err_msg("done");
    }
    { ApiLogGuard guard("f.cpp", 2, "fn", "Other", &request, nullptr); }
    // Reset before the assertions, so that a failure does not leave verbose logging on for other
    // tests.
    FLAGS_v = 0;
    ASSERT_EQ(capture.records.size(), 2u);
    const std::string& res = capture.records[0].second;
    // rfind with position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(res.rfind("\x1b[36mAPILOG[ f.cpp:1 ]fn() => Call[RES]\n\x1b[0m\x1b[32m", 0), 0u) << res;
    // err_code was never set, so fields with default values must be printed too.
    EXPECT_NE(res.find("\"err_code\": 0"), std::string::npos) << res;
    EXPECT_NE(res.find("\"err_msg\": \"done\""), std::string::npos) << res;
    EXPECT_NE(capture.records[1].second.find("Other[REQ]"), std::string::npos);
}
