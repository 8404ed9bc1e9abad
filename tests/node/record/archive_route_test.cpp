// The archive route: files below recorder_directory under the play prefix, streamed by a task.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "config/flags.h"
#include "record/KyRecord.h"
#include "record/KyRecordFile.h"
#include "rpc/server.h"
#include "support/files.h"
#include "test_util.h"

namespace {

using test_support::TempDir;

// Every test gets its own temporary tree and its own server, with the route mounted at /p. The
// route finds files through FLAGS_recorder_directory, so tests can add files or move the root
// after the server has started.
class ArchiveRouteTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The root is a subdirectory so that outside.ts can lie right beside it. A request that
        // climbs one level then names a file that does exist, and its 404 means refusal, not
        // absence.
        root_ = dir_.path() + "/root";
        FLAGS_recorder_directory = root_;
        test_support::write_text(root_ + "/d_c/2025-06-27/10-58-30.m3u8", "#EXTM3U\n");
        test_support::write_text(root_ + "/d_c/2025-06-27/10/58-30_0.ts", std::string(188 * 3, 'G'));
        test_support::write_text(root_ + "/d_c/2025-06-27/10/empty.ts", "");
        test_support::write_text(dir_.path() + "/outside.ts", "secret");
        ASSERT_EQ(0, server_.AddService(new KyRecordFile(), rpc::SERVER_OWNS_SERVICE, KyRecordFile::mapping("/p")));
        // Port 0 lets the system pick a free port, so listen_port() is read after Start.
        ASSERT_EQ(0, server_.Start(0, nullptr));
        base_ = "http://127.0.0.1:" + std::to_string(server_.listen_port()) + "/p";
    }

    // Returns the value of the first "name: " in the head, matched with exact case, up to the
    // line's end. A missing header gives "", the same as an empty one, which is how the table
    // below writes "no content type".
    static std::string header(const CurlResult& r, const std::string& name) {
        size_t at = r.head.find(name + ": ");
        if (at == std::string::npos) return "";
        size_t begin = at + name.size() + 2;
        return r.head.substr(begin, r.head.find("\r\n", begin) - begin);
    }

    // Members are destroyed in reverse order: the server goes first, then the files it serves, and
    // the flags are restored last.
    gflags::FlagSaver saver_;
    TempDir dir_;
    std::string root_;
    rpc::Server server_;
    std::string base_;
};

TEST_F(ArchiveRouteTest, ServesFilesBelowTheRootAndRefusesTheRest) {
    // Opening a FIFO that has no writer blocks a plain read-only open, so the type has to be
    // checked before the file is opened. The time limit in the loop guards this.
    ASSERT_EQ(0, mkfifo((root_ + "/d_c/fifo.ts").c_str(), 0644));
    ASSERT_EQ(0, symlink("/dev/null", (root_ + "/d_c/device.ts").c_str()));
    struct Case {
        std::string path;  // after the prefix, sent as it stands
        int status;
        std::string body;
        std::string content_type;
        // The cache rule follows the name asked for, not the outcome: .m3u8 paths expect no-cache
        // even with a 404, all other paths a day.
        std::string cache;
    } cases[] = {
        {"/d_c/2025-06-27/10/58-30_0.ts", 200, std::string(188 * 3, 'G'), "video/mp2t", "max-age=86400"},
        {"/d_c/2025-06-27/10-58-30.m3u8", 200, "#EXTM3U\n", "application/vnd.apple.mpegurl", "no-cache"},
        {"/d_c/2025-06-27/10/empty.ts", 200, "", "video/mp2t", "max-age=86400"},
        {"/d_c/2025-06-27", 200, "", "", "max-age=86400"},  // a directory reads as nothing
        {"", 200, "", "", "max-age=86400"},                 // the bare prefix: the root itself
        {"/d_c/missing.ts", 404, "", "", "max-age=86400"},
        {"/../outside.ts", 404, "", "", "max-age=86400"},
        {"/d_c/../../outside.ts", 404, "", "", "max-age=86400"},
        {"/d_c/./2025-06-27/10-58-30.m3u8", 404, "", "", "no-cache"},
        {"/d_c\\2025-06-27/10-58-30.m3u8", 404, "", "", "no-cache"},
        {"/d_c/fifo.ts", 404, "", "", "max-age=86400"},    // would block a reader
        {"/d_c/device.ts", 404, "", "", "max-age=86400"},  // neither a file nor a directory
    };
    for (const Case& c : cases) {
        auto start = std::chrono::steady_clock::now();
        // Without --path-as-is curl would fold /p/../outside.ts into /outside.ts before sending
        // it, and the route's own check of ".." would not be reached.
        CurlResult r = curl({"--path-as-is", base_ + c.path});
        EXPECT_EQ(c.status, r.status) << c.path;
        EXPECT_EQ(c.body, r.body) << c.path;
        EXPECT_EQ(c.content_type, header(r, "Content-Type")) << c.path;
        EXPECT_EQ("*", header(r, "Access-Control-Allow-Origin")) << c.path;
        EXPECT_EQ(c.cache, header(r, "Cache-Control")) << c.path;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.path;
    }

    FLAGS_recorder_directory = "";  // no root: nothing is served, not even relative to the cwd
    // The table got a 200 for this same playlist, so the root is looked up for each request and
    // not kept from start-up.
    EXPECT_EQ(404, curl({base_ + "/d_c/2025-06-27/10-58-30.m3u8"}).status);
}

TEST_F(ArchiveRouteTest, AnotherPrefixAndRootServeTheSameRelativePath) {
    rpc::Server other;
    ASSERT_EQ(0, other.AddService(new KyRecordFile(), rpc::SERVER_OWNS_SERVICE, KyRecordFile::mapping("/data/rec")));
    ASSERT_EQ(0, other.Start(0, nullptr));
    // The root now includes d_c and ends in a slash, so the request leaves d_c out: the prefix
    // /data/rec is cut off and 2025-06-27/10-58-30.m3u8 is looked up below the root.
    FLAGS_recorder_directory = root_ + "/d_c/";
    CurlResult r =
        curl({"http://127.0.0.1:" + std::to_string(other.listen_port()) + "/data/rec/2025-06-27/10-58-30.m3u8"});
    EXPECT_EQ(200, r.status);
    EXPECT_EQ("#EXTM3U\n", r.body);
}

TEST_F(ArchiveRouteTest, HeadGetsTheHeadersWithoutBody) {
    CurlResult r = curl({"-I", base_ + "/d_c/2025-06-27/10/58-30_0.ts"});
    EXPECT_EQ(200, r.status);
    EXPECT_EQ("video/mp2t", header(r, "Content-Type"));
    EXPECT_EQ("", r.body);
}

TEST_F(ArchiveRouteTest, LargeFileArrivesWholeInOrder) {
    // 3 MiB plus 4097 bytes leaves an odd tail, so the last piece read is not a full block.
    std::string big(3 * 1024 * 1024 + 4097, '\0');
    // i * 7 alone repeats every 256 bytes, which would hide swapped or repeated blocks. i / 1021
    // shifts the pattern as it goes: byte 0 is 0, while byte 1024 is 7168 + 1, which is 1 in the
    // low eight bits.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 1021);
    test_support::write_text(root_ + "/d_c/big.ts", big);
    CurlResult r = curl({base_ + "/d_c/big.ts"});
    EXPECT_EQ(200, r.status);
    ASSERT_EQ(big.size(), r.body.size());
    // EXPECT_TRUE keeps megabytes of binary data out of the failure message.
    EXPECT_TRUE(r.body == big);
}

TEST_F(ArchiveRouteTest, ReadErrorBreaksTheBodyOff) {
    // Reading this process's memory at offset 0 fails with EIO once the headers are out.
    ASSERT_EQ(0, symlink("/proc/self/mem", (root_ + "/d_c/broken.ts").c_str()));
    // A raw socket shows the chunk framing, which an HTTP client would strip.
    RawClient c(server_.listen_port());
    ASSERT_TRUE(c.send("GET /p/d_c/broken.ts HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string got;
    EXPECT_TRUE(c.read_to_end(&got));
    // rfind from position 0 tests for a prefix. The status is still 200 because the headers left
    // before the read failed, so the missing last chunk is what tells the client that the body is
    // broken.
    EXPECT_EQ(0u, got.rfind("HTTP/1.1 200", 0)) << got;
    EXPECT_EQ(std::string::npos, got.find("\r\n0\r\n\r\n")) << "a broken body must not end like a whole one";
}

TEST_F(ArchiveRouteTest, ClientThatTakesNothingIsCutOff) {
    FLAGS_idle_timeout_sec = 1;
    // The file is much larger than what socket buffers usually take in, so the server cannot
    // finish by handing it all to the kernel while the client sleeps for three idle times.
    test_support::write_text(root_ + "/d_c/huge.ts", std::string(48 * 1024 * 1024, 'x'));
    RawClient c(server_.listen_port());
    ASSERT_TRUE(c.send("GET /p/d_c/huge.ts HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::this_thread::sleep_for(std::chrono::seconds(3));  // reads nothing meanwhile
    std::string got;
    EXPECT_TRUE(c.read_to_end(&got));
    // got also counts headers and framing, so a total below 48 MiB proves that the body is short.
    EXPECT_LT(got.size(), 48u * 1024 * 1024);
    EXPECT_EQ(std::string::npos, got.find("\r\n0\r\n\r\n"));
}

// A client that reads steadily, slower than a queue's worth per idle time, gets the whole file: only
// a client to which no byte leaves is idle.
TEST_F(ArchiveRouteTest, ClientThatReadsSlowlyGetsTheWholeFile) {
    FLAGS_idle_timeout_sec = 3;
    const size_t size = 10 * 1024 * 1024;
    test_support::write_text(root_ + "/d_c/big.ts", std::string(size, 'x'));
    RawClient c(server_.listen_port());
    const int small = 64 * 1024;
    // A small receive buffer keeps the kernel from taking much of the file ahead of the loop, so
    // that the server feels the client's pace.
    ASSERT_EQ(0, setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)));
    // With Connection: close the server ends the connection after the body, which is what stops
    // the loop below.
    ASSERT_TRUE(c.send("GET /p/d_c/big.ts HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    // about 1 MB/s: a 4 MiB queue takes four seconds to leave, and bytes leave all along
    std::string got;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        ssize_t n = recv(c.fd(), buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got.append(buffer.data(), static_cast<size_t>(n));
        // At most 64 KiB per 64 ms means at least 160 reads for 10 MiB, over ten seconds in all
        // and more than three idle times.
        std::this_thread::sleep_for(std::chrono::milliseconds(64));
    }
    EXPECT_GT(got.size(), size);
    // The closing chunk is seven bytes long, so finding it at size - 7 means that it ends the
    // stream.
    EXPECT_EQ(got.size() - 7, got.rfind("\r\n0\r\n\r\n")) << "cut off after " << got.size() << " bytes";
}

TEST(ArchiveFlagsTest, ValidatorsRefuseBadValuesAndKeepTheFlag) {
    gflags::FlagSaver saver;
    // A period's hours may go up to 24 and may have leading zeros; 25, letters, minutes and a
    // number too large for 64 bits are refused. An empty period or a missing start is accepted.
    struct Case {
        const char* flag;
        const char* value;
        bool accepted;
    } cases[] = {
        {"storage_remove_period", "23-4", true},
        {"storage_remove_period", "8-18", true},
        {"storage_remove_period", "", true},
        {"storage_remove_period", "-5", true},
        {"storage_remove_period", "1-2-3", true},
        {"storage_remove_period", "0024-00", true},
        {"storage_remove_period", "25-3", false},
        {"storage_remove_period", "a-b", false},
        {"storage_remove_period", "3:00-4:00", false},
        {"storage_remove_period", "99999999999999999999", false},
        {"storage_remove_interval_s", "0", false},
        {"storage_remove_interval_s", "-1", false},
        {"storage_remove_interval_s", "1", true},
        {"storage_threshold", "-3.5", true},
        {"storage_save_days", "-1", true},
        {"recorder_directory", "", true},
        {"sid", "any", true},
        {"config_addr", "", true},
    };
    for (const Case& c : cases) {
        gflags::SetCommandLineOption(c.flag, "1");  // a value every flag takes
        std::string before;
        gflags::GetCommandLineOption(c.flag, &before);
        // SetCommandLineOption returns an empty string when the flag refuses the value.
        bool accepted = !gflags::SetCommandLineOption(c.flag, c.value).empty();
        EXPECT_EQ(c.accepted, accepted) << c.flag << "=" << c.value;
        std::string after;
        gflags::GetCommandLineOption(c.flag, &after);
        // A refused value must leave the "1" set above in place.
        EXPECT_EQ(c.accepted ? std::string(c.value) : before, after) << c.flag << "=" << c.value;
        gflags::CommandLineFlagInfo info;
        ASSERT_TRUE(gflags::GetCommandLineFlagInfo(c.flag, &info));
        EXPECT_EQ(std::string(c.flag) != "recorder_directory", info.has_validator_fn) << c.flag;
    }
    gflags::CommandLineFlagInfo info;
    ASSERT_TRUE(gflags::GetCommandLineFlagInfo("recorder_directory", &info));
    // default_value is the built-in default, so the values set in the loop do not show here.
    EXPECT_EQ("/record", info.default_value);
}

}  // namespace
