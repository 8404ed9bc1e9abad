// The record service over HTTP and the binary protocol, and the web files.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "gbs/WebFileServiceImpl.h"
#include "ky_record.pb.h"
#include "record/RecordServiceImpl.h"
#include "rpc/channel.h"
#include "rpc/server.h"
#include "support/files.h"
#include "test_util.h"

namespace {

using test_support::TempDir;

// Runs two services on a real rpc::Server at a local port and checks what a client gets back. The
// fixtures register their service, start the server and only then build url_, since the port is
// known once listen_port() can report it. Requests go out through curl and single reply headers
// are cut from the raw head text; the version test talks over an rpc::Channel instead. The web
// fixture also fills a temporary directory and points the process-wide FLAGS_html_dir at it, and
// its tests change that flag or those files while the server is running.
std::string header(const CurlResult& r, const std::string& name) {
    size_t at = r.head.find(name + ": ");
    if (at == std::string::npos) return "";
    // Skips the name and the two characters ": ". For "Content-Type: text/html" the value begins
    // 12 + 2 = 14 characters after the match and runs up to the CRLF. The search is case-sensitive
    // and takes the first match.
    size_t begin = at + name.size() + 2;
    return r.head.substr(begin, r.head.find("\r\n", begin) - begin);
}

class RecordServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(RecordServiceImpl::add_to_service(&server_, "/ky").ok());
        // Port 0 lets the system pick a free port, so test runs side by side do not collide.
        ASSERT_EQ(0, server_.Start(0, nullptr));
        url_ = "http://127.0.0.1:" + std::to_string(server_.listen_port());
    }
    CurlResult post(const std::string& path, const std::string& body) {
        // curl's -d makes the request a POST and sends the body as given, which lets a test post
        // broken JSON too.
        return curl({"-H", "Content-Type: application/json", "-d", body, url_ + path});
    }

    rpc::Server server_;
    std::string url_;
};

TEST_F(RecordServiceTest, MappingListsTheEightRoutesUnderThePrefix) {
    // The mapping is compared as one string, so the order of the routes and the separators count
    // as well as the names. The platform route sits directly under the prefix, without "record".
    EXPECT_EQ(
        "/ky/record/plan => RecordPlanOperation, /ky/record/query => QueryRecord, /ky/record/date => QueryRecordDate, "
        "/ky/record/download => DownloadRecord, /ky/record/play => PlayRecord, /ky/record/storage => GetStorageInfo, "
        "/ky/record/config => StorageCfgOperation, /ky/platform => PlatformOperation",
        RecordServiceImpl::mapping("/ky"));
}

TEST_F(RecordServiceTest, HttpRoutesAnswerEmptyRepliesAndCheckOperations) {
    // Replies are compared as exact text. An operation may come by name or by number: platform
    // takes "OP_QUERY" and 2, while 1 or a missing op gives errcode 3. That refusal still travels
    // with HTTP status 200; only a body that is not JSON gives 400.
    struct Case {
        std::string path;
        std::string body;
        int status;
        std::string reply;
    } cases[] = {
        {"/ky/record/query", "{}", 200, R"({"record":[]})"},
        {"/ky/record/date", R"({"query":{"device_id":"d"}})", 200, R"({"date":[]})"},
        {"/ky/record/storage", "{}", 200, "{}"},
        {"/ky/record/play", "{}", 200, ""},
        {"/ky/record/download", "{}", 200, ""},
        {"/ky/platform", R"({"op":"OP_QUERY"})", 200, "{}"},
        {"/ky/platform", R"({"op":2,"info":{"sid":"x"}})", 200, "{}"},
        {"/ky/platform", R"({"op":1})", 200, R"({"context":{"errcode":3,"errmsg":"不支持的操作类型"}})"},
        {"/ky/platform", "{}", 200, R"({"context":{"errcode":3,"errmsg":"不支持的操作类型"}})"},
        {"/ky/record/config", R"({"op":"OP_UPDATE","config":{"save_days":1}})", 200, "{}"},
        {"/ky/record/config", R"({"op":7})", 200, R"({"context":{"errcode":3,"errmsg":"不支持的操作类型"}})"},
        {"/ky/record/query", "{not json", 400, ""},
    };
    for (const Case& c : cases) {
        CurlResult r = post(c.path, c.body);
        EXPECT_EQ(c.status, r.status) << c.path << " " << c.body;
        // For the 400 row only the status is checked; its empty reply is a placeholder that is not
        // compared.
        if (c.status == 200) {
            EXPECT_EQ(c.reply, r.body) << c.path << " " << c.body;
            EXPECT_EQ("application/json", header(r, "Content-Type")) << c.path;
        }
    }
    // The plan route is mapped but its method has no body of its own, so the call fails with a
    // text that names the method. The exact status is left open.
    CurlResult plan = post("/ky/record/plan", "{}");
    EXPECT_NE(200, plan.status);
    EXPECT_NE(std::string::npos, plan.body.find("Method RecordPlanOperation() not implemented.")) << plan.body;
    // No default URLs: Version has no HTTP path at all.
    EXPECT_EQ(404, post("/RecordService/Version", "{}").status);
    EXPECT_EQ(404, post("/ky.record.RecordService/Version", "{}").status);
    EXPECT_EQ(404, post("/ky/record/version", "{}").status);
}

TEST_F(RecordServiceTest, VersionOverTheBinaryProtocol) {
    rpc::Channel channel;
    rpc::ChannelOptions options;
    options.timeout_ms = 10000;
    ASSERT_EQ(0, channel.Init(("127.0.0.1:" + std::to_string(server_.listen_port())).c_str(), &options));
    ky::record::RecordService_Stub stub(&channel);
    // Builds a new controller and new messages for both calls, so nothing carries over from the
    // first to the second. The response is read right after Version returns, which relies on the
    // null callback making the call block.
    auto call = [&stub] {
        rpc::Controller cntl;
        ky::record::VersionRequest request;
        ky::record::VersionResponse response;
        stub.Version(&cntl, &request, &response, nullptr);
        EXPECT_FALSE(cntl.Failed()) << cntl.ErrorText();
        return response;
    };
    ky::record::VersionResponse first = call();
    // Runtime is compared in whole seconds. A pause of 1.1 s crosses one or two second marks: from
    // 0.2 to 1.3 the step is 1, from 0.95 to 2.05 it is 2. Hence the bounds below.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ky::record::VersionResponse second = call();

    std::string arch;
    ASSERT_EQ(0, rpc::read_command_output(&arch, {"uname", "-m"}));
    // Cuts the trailing newline of the command output: in "x86_64\n" the last kept character is at
    // index 5, so erasing starts at 6. Output of blanks alone would give npos + 1 = 0 and clear
    // the string.
    arch.erase(arch.find_last_not_of(" \n") + 1);
    EXPECT_EQ(arch, first.version().architecture());
    EXPECT_EQ("2.1.5", first.version().version());
    EXPECT_EQ("2.1.5 (Jun 27 2025)", first.version().version_date());
    EXPECT_TRUE(std::regex_match(first.version().git_version(), std::regex("[0-9a-f]{40}")))
        << first.version().git_version();
    EXPECT_EQ(0, first.context().errcode());
    EXPECT_EQ("成功", first.context().errmsg());
    int step = second.version().runtime() - first.version().runtime();
    EXPECT_GE(step, 1);
    EXPECT_LE(step, 2);
    EXPECT_EQ(first.version().git_version(), second.version().git_version());
}

class WebFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        FLAGS_html_dir = dir_.path() + "/html";
        // The names exercise the choice of content type: an upper-case extension, the short
        // ".htm", an unknown extension, and a dot that is in the directory name but not in the
        // file name.
        test_support::write_text(FLAGS_html_dir + "/index.html", "<html>hi</html>");
        test_support::write_text(FLAGS_html_dir + "/a.JS", "var a;");
        test_support::write_text(FLAGS_html_dir + "/old.htm", "<p>");
        test_support::write_text(FLAGS_html_dir + "/doc/READ.ME", "read me");
        test_support::write_text(FLAGS_html_dir + "/dir.old/file", "f");
        test_support::write_text(FLAGS_html_dir + "/empty.txt", "");
        std::filesystem::create_directories(FLAGS_html_dir + "/img");
        // Lies beside html, not under it. The paths with ".." would lead to a file that exists, so
        // their 404 shows a refusal and not a missing file.
        test_support::write_text(dir_.path() + "/secret.txt", "secret");
        ASSERT_EQ(0,
                  server_.AddService(new WebFileServiceImpl(), rpc::SERVER_OWNS_SERVICE, WebFileServiceImpl::kRoutes));
        ASSERT_EQ(0, server_.Start(0, nullptr));
        url_ = "http://127.0.0.1:" + std::to_string(server_.listen_port());
    }

    // Members are destroyed from last to first: the server goes before the directory it reads
    // from, and saver_ goes last and puts FLAGS_html_dir back for other tests.
    gflags::FlagSaver saver_;
    TempDir dir_;
    rpc::Server server_;
    std::string url_;
};

TEST_F(WebFileTest, ServesFilesRedirectsAndRefuses) {
    // Opening a pipe for reading waits until someone opens it for writing, and nobody does here.
    // The five-second limit in the loop turns such a wait into a failure.
    ASSERT_EQ(0, mkfifo((FLAGS_html_dir + "/pipe.html").c_str(), 0644));
    // An empty content_type or location stands for a header that is absent, as header() returns an
    // empty string then. "/web/test" is redirected although no such directory exists, while
    // "/web/img" exists as a directory and gets 404.
    struct Case {
        std::string path;  // sent as it stands
        int status;
        std::string body;
        std::string content_type;
        std::string location;
    } cases[] = {
        {"/web/", 302, "", "", "/web/index.html"},
        {"/web/test", 302, "", "", "/web/test/index.html"},
        {"/web/index.html", 200, "<html>hi</html>", "text/html", ""},
        {"/web/a.JS", 200, "var a;", "application/x-javascript", ""},
        {"/web/old.htm", 200, "<p>", "text/htm", ""},
        {"/web/doc/READ.ME", 200, "read me", "application/misc", ""},
        {"/web/dir.old/file", 200, "f", "application/misc", ""},
        {"/web/empty.txt", 200, "", "text/plain", ""},
        {"/web/img", 404, "Not Found", "", ""},
        {"/web/missing.html", 404, "Not Found", "", ""},
        {"/web/../secret.txt", 404, "Not Found", "", ""},
        {"/web/img/../../secret.txt", 404, "Not Found", "", ""},
        {"/web/./index.html", 404, "Not Found", "", ""},
        {"/web/doc\\READ.ME", 404, "Not Found", "", ""},
        {"/web/pipe.html", 404, "Not Found", "", ""},  // would block the worker
    };
    for (const Case& c : cases) {
        auto start = std::chrono::steady_clock::now();
        // Without --path-as-is curl would resolve the dots itself and ask for "/secret.txt", so
        // the server would not see the path under test.
        CurlResult r = curl({"--path-as-is", url_ + c.path});
        EXPECT_EQ(c.status, r.status) << c.path;
        EXPECT_EQ(c.body, r.body) << c.path;
        EXPECT_EQ(c.content_type, header(r, "Content-Type")) << c.path;
        EXPECT_EQ(c.location, header(r, "Location")) << c.path;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.path;
    }
}

TEST_F(WebFileTest, EmptyDirectoryFlagMeansTheWorkingDirectory) {
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
    // The working directory belongs to the whole process, so the server's threads see this change
    // too. It is put back as soon as the reply is in, before the reply is judged.
    ASSERT_EQ(0, chdir(FLAGS_html_dir.c_str()));
    FLAGS_html_dir = "";
    CurlResult r = curl({url_ + "/web/index.html"});
    ASSERT_EQ(0, chdir(cwd));
    EXPECT_EQ(200, r.status);
    EXPECT_EQ("<html>hi</html>", r.body);
}

TEST_F(WebFileTest, FileThatChangesSizeSendsOnlyBytesRead) {
    const std::string path = FLAGS_html_dir + "/live.txt";
    // Neither content holds a zero byte, so one found in a reply cannot have come from the file.
    const std::string big(256 * 1024, 'A');
    test_support::write_text(path, big);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // Switches between 10 bytes (even i) and 262144 bytes (odd i) for as long as the requests
        // run, so the size can change between the server's look at the file and its reads.
        for (int i = 0; !stop; ++i) test_support::write_text(path, i % 2 ? big : std::string(10, 'B'));
    });
    for (int i = 0; i < 40; ++i) {
        CurlResult r = curl({url_ + "/web/live.txt"});
        ASSERT_EQ(200, r.status);
        // Every byte sent was read from the file: no zero filler up to a size taken earlier.
        EXPECT_EQ(std::string::npos, r.body.find('\0')) << r.body.size() << " bytes";
    }
    stop = true;
    writer.join();
}

}  // namespace
