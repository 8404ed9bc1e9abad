// The node as a whole process against the platform stand-in: start-up, overlay, failures, stop.
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <memory>
#include <thread>
#include <regex>

#include <httplib.h>
#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/files.h"
#include "support/net.h"

namespace {

using namespace test_support;

const std::string kNode = GBS_MEDIA_BIN;
const std::string kSim = PLATFORM_SIM_BIN;

// The platform stand-in on a free port, serving the given extra items.
class Sim {
public:
    Sim(const std::string& dir, const std::string& items = "") {
        std::string items_file = dir + "/items.conf";
        std::ofstream(items_file) << items;
        proc = std::make_unique<ChildProcess>(
            std::vector<std::string>{kSim, "--port", "0", "--items", items_file, "--sip_port",
                                     std::to_string(free_udp_tcp_port())}, dir);
        if (proc->wait_for_text("platform-sim listening on ", 5000)) {
            std::smatch m;
            std::string out = proc->out();
            if (std::regex_search(out, m, std::regex("listening on (\\d+)"))) {
                port = std::stoi(m[1]);
            }
        }
    }
    ~Sim() {
        proc->signal(SIGTERM);
        proc->wait_exit(5000);
    }
    std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
    // A failed request gives "", the same as an empty body, so a polling caller can simply try
    // again.
    std::string get(const std::string& path) const {
        httplib::Client client("127.0.0.1", port);
        auto res = client.Get(path.c_str());
        return res ? res->body : "";
    }

    std::unique_ptr<ChildProcess> proc;
    int port = 0;
};

// The media ports are 0, so that nodes on one machine do not compete for fixed ones. Callers
// append further flags at the end, and a flag given twice takes its last value, so an appended
// --config or --log_dir replaces the one set here.
std::vector<std::string> node_args(const std::string& dir, const std::string& config_addr, int port) {
    return {kNode, "--port", std::to_string(port), "--config_addr", config_addr, "--config", dir + "/config",
            "--log_dir", dir + "/log", "--sid", "node-e2e", "--media_rtsp_port", "0", "--media_rtmp_port", "0",
            "--media_http_port", "0", "--ip", "127.0.0.2"};
}

// Gives only names made of a date, an underscore, two digits and ".log"; regex_match must cover
// the whole name, so other entries of the directory are left out. A directory that cannot be
// opened gives an empty list, and the order is that of readdir, unsorted.
std::vector<std::string> log_files(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d)) {
            if (std::regex_match(e->d_name, std::regex("\\d{4}-\\d{2}-\\d{2}_\\d{2}\\.log"))) {
                names.emplace_back(e->d_name);
            }
        }
        closedir(d);
    }
    return names;
}

}  // namespace

TEST(NodeProcess, StartsOnOverlaidPortServesAndStopsOnSigterm) {
    const std::string dir = make_temp_dir("e2e_startup_start");
    const int port = free_port();
    Sim sim(dir, "port=" + std::to_string(port) + "\nlog_count=3\n");
    ASSERT_GT(sim.port, 0);

    auto args = node_args(dir, sim.addr(), 1);  // the item "port" replaces 1
    // A flag that the node does not know must not keep it from starting.
    args.push_back("--flag_nobody_defines=1");
    // LD_BIND_NOW makes the dynamic loader resolve all functions at start, so an unresolved one
    // ends the node here instead of at its first call.
    ChildProcess node(args, dir, {"LD_BIND_NOW=1"});
    ASSERT_TRUE(node.wait_for_text("gbs service started, listen on " + std::to_string(port) + " ...", 10000))
        << node.err();

    // The stream-manager library's service is mounted on the node's server.
    httplib::Client client("127.0.0.1", port);
    auto res = client.Post("/ky/stream/stream", R"({"op":"OP_QUERY"})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(res->body.find("\"errmsg\":\"成功\""), std::string::npos) << res->body;

    // The fetch carried the node's sid; the library reports through the node's one Config channel.
    std::string received;
    // The report comes some time after the start, so the request list is polled: up to 100 rounds
    // of 100 ms, about 10 s. The last answer stays in received for the checks below.
    for (int i = 0; i < 100 && received.find("OnStreamReport") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        received = sim.get("/sim/requests");
    }
    EXPECT_NE(received.find("lumenfold.ky.KyConfigService.ConfigOperation"), std::string::npos) << received;
    EXPECT_NE(received.find("\"token\":\"node-e2e\""), std::string::npos) << received;
    EXPECT_NE(received.find("ky.stream.KyStreamManagerHook.OnStreamReport"), std::string::npos) << received;

    EXPECT_TRUE(node.signal(SIGTERM));
    EXPECT_EQ(node.wait_exit(15000), 0) << node.err();

    // The node has exited by now, so nothing more is written to the log while it is read.
    auto files = log_files(dir + "/log");
    ASSERT_EQ(files.size(), 1u);
    std::string log = read_text(dir + "/log/" + files[0]);
    // There is no space between time and file name in the expected line, as in "I
    // 10:58:30main.cpp:12] gbs media service version: ...". It ends with 40 hexadecimal digits.
    EXPECT_TRUE(std::regex_search(log, std::regex("I \\d{2}:\\d{2}:\\d{2}main\\.cpp:\\d+\\] gbs media service "
                                                  "version: 2\\.1\\.5 \\(Jun 27 2025\\), [0-9a-f]{40}\n")))
        << log;
    EXPECT_NE(node.err().find("负载配置项[log_count=3]"), std::string::npos);
}

// The node starts itself again with the allocator settings of a media server, unless its environment
// names allocator settings of its own.
TEST(NodeProcess, RunsWithTheHeapSettingsUnlessGivenOthers) {
    const std::string dir = make_temp_dir("e2e_startup_heap");
    for (const std::string given : {"", "glibc.malloc.check=0"}) {
        const int port = free_port();
        Sim sim(dir, "port=" + std::to_string(port) + "\n");
        ASSERT_GT(sim.port, 0);
        std::vector<std::string> env;
        if (!given.empty()) env.push_back("GLIBC_TUNABLES=" + given);
        ChildProcess node(node_args(dir, sim.addr(), 1), dir, env);
        ASSERT_TRUE(node.wait_for_text("gbs service started", 10000)) << node.err();
        // The kernel separates the entries with zero bytes. With these turned into line breaks and
        // one put in front, "\nGLIBC_TUNABLES=" matches only at the start of an entry, even for
        // the first. The pid is that of the child started above, so the check also needs the
        // restart to keep the process id.
        std::string environ = "\n" + read_text("/proc/" + std::to_string(node.pid()) + "/environ");
        std::replace(environ.begin(), environ.end(), '\0', '\n');
        // (the C library reads the settings at start and may leave only the first in the variable)
        const bool restarted = environ.find("\nGLIBC_TUNABLES=glibc.malloc.hugetlb=1") != std::string::npos;
        EXPECT_EQ(restarted, given.empty()) << environ;
        // started again under its own name, as ps and pidof show it
        EXPECT_EQ(read_text("/proc/" + std::to_string(node.pid()) + "/comm"), "gbs-media\n");
        if (!given.empty()) {
            EXPECT_NE(environ.find("\nGLIBC_TUNABLES=" + given), std::string::npos) << environ;
        }
        EXPECT_TRUE(node.signal(SIGTERM));
        EXPECT_EQ(node.wait_exit(15000), 0) << node.err();
    }
}

// What HTTP callers of the GB media service read: every field (zeros and empty lists too) as JSON,
// whatever the request body was, under the routes and both forms of the default URL.
TEST(NodeProcess, RpcRepliesAsHttpCallersReadThem) {
    const std::string dir = make_temp_dir("e2e_startup_rpc");
    Sim sim(dir);
    ASSERT_GT(sim.port, 0);
    const int port = free_port();
    ChildProcess node(node_args(dir, sim.addr(), port), dir);
    ASSERT_TRUE(node.wait_for_text("gbs service started, listen on " + std::to_string(port) + " ...", 10000))
        << node.err();

    const std::string proto_body = dir + "/close.bin";  // CloseStreamsRequest {app: "none"}, protobuf wire form
    // The byte 0x22 is 4 * 8 + 2, field 4 with a length-delimited value; 0x04 is the length of
    // "none". That makes 6 bytes, and the explicit count passes them as raw data.
    std::ofstream(proto_body, std::ios::binary) << std::string("\x22\x04none", 6);
    const std::string ok = R"("context":{"err_code":0,"err_msg":"成功"})";
    struct Case {
        std::string path;
        std::string content_type;
        // The value is put between single quotes in a shell command, so it must not contain one. A
        // leading @ makes curl send the content of the named file.
        std::string body;  // curl's --data-binary
        // Only a part of the output, searched for anywhere in it, so the Version cases can name a
        // single field.
        std::string reply;
    };
    const Case cases[] = {
        {"/gbs/media", "application/json", "{}", "{" + ok + R"(,"media":[]})"},
        {"/gbs/access_media", "application/json", "{}", "{" + ok + R"(,"media":[]})"},
        {"/gbs/close_streams", "application/proto", "@" + proto_body, "{" + ok + R"(,"count_hit":0,"count_closed":0})"},
        {"/qv.media.GbsMediaService/GetMediaList", "application/json", R"({"param":{"app":"rtp"}})",
         "{" + ok + R"(,"media":[]})"},
        {"/GbsMediaService/Version", "application/json", "", R"("version":"2.1.5")"},
        {"/qv.media.GbsMediaService/Version", "application/json", "", R"("version":"2.1.5")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string out =
            command_output("curl -s -i -X POST -H 'Content-Type: " + c.content_type + "' --data-binary '" + c.body +
                           "' http://127.0.0.1:" + std::to_string(port) + c.path);
        // With -i curl prints the headers first. Searching backwards from position 0 can only
        // match at the very start, so this checks the status line.
        EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out;
        EXPECT_NE(out.find("Content-Type: application/json\r\n"), std::string::npos) << out;
        EXPECT_NE(out.find(c.reply), std::string::npos) << out;
    }

    EXPECT_TRUE(node.signal(SIGTERM));
    EXPECT_EQ(node.wait_exit(15000), 0) << node.err();
}

TEST(NodeProcess, InitFailuresReportTextAndCode) {
    struct Case {
        const char* name;
        std::string items;        // served by the stand-in
        std::string behave;       // stand-in answer rule
        std::vector<std::string> extra;
        bool unreachable;
        // An exit code keeps only its low 8 bits, so a code of -1 is seen as 255.
        int status;
        std::string text;
    };
    // The first three cases fail to fetch the configuration: nobody listens, an error code comes
    // back, or the answer is held for 1500 ms, which must be longer than the node waits. The
    // others name directories below /proc, where not even root can create one. The config path
    // comes once from the command line and once from a served item, and the message shows it with
    // a slash added.
    const Case cases[] = {
        {"unreachable", "", "", {}, true, 2, "init load config fail, getConfigs failed\n"},
        {"err_code", "", "method=lumenfold.ky.KyConfigService.ConfigOperation&err_code=1", {}, false, 2,
         "init load config fail, getConfigs failed\n"},
        {"timeout", "", "method=lumenfold.ky.KyConfigService.ConfigOperation&delay_ms=1500", {}, false, 2,
         "init load config fail, getConfigs failed\n"},
        {"config_dir", "", "", {"--config", "/proc/no/such"}, false, 255,
         "create config data fail, path: /proc/no/such/\n"},
        {"config_item", "config=/proc/no/item", "", {}, false, 255,
         "create config data fail, path: /proc/no/item/\n"},
        {"log_dir", "", "", {"--log_dir", "/proc/no/log"}, false, 2, "init log fail, create log directory fail\n"},
    };
    for (const auto& c : cases) {
        const std::string dir = make_temp_dir(std::string("e2e_startup_fail_") + c.name);
        Sim sim(dir, c.items);
        ASSERT_GT(sim.port, 0);
        // The rule must be in place before the node starts, because the node fetches its
        // configuration during start-up.
        if (!c.behave.empty()) {
            ASSERT_EQ(sim.get("/sim/behave?" + c.behave), "ok\n");
        }
        // For the unreachable case the address is a port that was just found free, so the
        // connection finds no listener.
        auto args = node_args(dir, c.unreachable ? "127.0.0.1:" + std::to_string(free_port()) : sim.addr(),
                              free_port());
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        ChildProcess node(args, dir);
        EXPECT_EQ(node.wait_exit(15000), c.status) << c.name;
        EXPECT_NE(node.err().find(c.text), std::string::npos) << c.name << ": " << node.err();
    }
}

TEST(NodeProcess, TakenPortFailsAtServerStart) {
    const std::string dir = make_temp_dir("e2e_startup_port");
    Sim sim(dir);
    ASSERT_GT(sim.port, 0);
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // The port in addr is still 0 here, so the kernel chooses a free one. The socket then listens
    // on it until the node has failed, which keeps the port taken throughout.
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t len = sizeof(addr);
    // Reads back the chosen port, in network byte order; ntohs turns it into the number for the
    // command line.
    getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
    ChildProcess node(node_args(dir, sim.addr(), ntohs(addr.sin_port)), dir);
    EXPECT_EQ(node.wait_exit(15000), 255);
    EXPECT_NE(node.err().find("star service fail, ret: "), std::string::npos) << node.err();
    close(holder);
}

TEST(NodeProcess, QuitAnswersWaitingStreamListsAndEndsAtOnce) {
    const std::string dir = make_temp_dir("e2e_startup_quit");
    const int port = free_port();
    Sim sim(dir);
    ASSERT_GT(sim.port, 0);
    ChildProcess node(node_args(dir, sim.addr(), port), dir);
    ASSERT_TRUE(node.wait_for_text("gbs service started, listen on ", 10000)) << node.err();

    // A stream list that would wait 30 s for a stream that never comes.
    std::promise<std::string> reply;
    std::thread caller([&] {
        httplib::Client client("127.0.0.1", port);
        // The client must be more patient than the 30 s wait it asks for, or its own time-out
        // could end the call.
        client.set_read_timeout(60, 0);
        auto res = client.Post("/gbs/media",
                               R"({"param":{"schema":"rtsp","app":"rtp","stream":"never","wait_ready_ms":"30000"}})",
                               "application/json");
        // A value is set on failure too, so the future always gets an answer and the error text
        // shows up in the last check.
        reply.set_value(res ? res->body : "no reply: " + httplib::to_string(res.error()));
    });
    // The signal may only be sent once the request is really waiting; sent earlier, it would test
    // a plain stop.
    ASSERT_TRUE(node.wait_for_text("add wait ready: [rtp/never]", 10000)) << node.err();
    EXPECT_TRUE(node.signal(SIGINT));
    // The limit of 5 s is far below the 30 s of the request, so a node that sat out the wait would
    // fail here.
    EXPECT_EQ(node.wait_exit(5000), 0) << node.err();
    auto answer = reply.get_future();
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    caller.join();
    const std::string body = answer.get();
    EXPECT_NE(body.find("\"err_code\":9"), std::string::npos) << body;
}

TEST(NodeBinary, ExportsExactlyTheLibraryInterface) {
    std::string symbols = command_output("nm -D --defined-only -C '" + kNode + "'");
    for (const char* name : {"SStatus::SStatus()", "SStatus::ok() const", "SingleT<Config>::constructor<>()",
                             "SingleT<Config>::_instance", "SingleT<KyStreamManager>::_mutex",
                             "Config::get_config_channel()", "TimerBase::register_this(int)", "BthreadCond::BthreadCond(int)",
                             "BthreadCond::~BthreadCond()", "KyLog_Utiles::cglog(",
                             "KyLog_Utiles::ky_api_log_pretty(", "Ky::getStyledString", "fLS::FLAGS_sid",
                             "vtable for Config", "typeinfo for SingleC", "ky::stream::StreamInfo::StreamInfo(", "KyStreamManager::KyStreamManager()",
                             "ky::stream::KyStreamManagerHook_Stub::OnStreamReport(",
                             "vtable for ky::stream::KyStreamManagerService"}) {
        // A plain substring search: names that end at the opening parenthesis match whatever the
        // parameters are.
        EXPECT_NE(symbols.find(name), std::string::npos) << name;
    }
    // Not every symbol: the node's own internals stay hidden.
    for (const char* name : {"LoggerManager::write(", "split_string(", "Config::api_sync_getConfigs(", "main"}) {
        // nm prints address, type and name with spaces between them, so the space in front ties
        // the match to the start of a name: " main" does not match a symbol such as "run_main".
        EXPECT_EQ(symbols.find(std::string(" ") + name), std::string::npos) << name;
    }
    // The name that the node asks the loader for must equal the soname inside the library, so both
    // sides are compared with the same text.
    std::string dynamic = command_output("readelf -d '" + kNode + "'");
    EXPECT_NE(dynamic.find("Shared library: [libky_stream_manager.so]"), std::string::npos) << dynamic;
    std::string library = command_output("readelf -d '" + std::string(STREAM_MANAGER_LIB) + "'");
    EXPECT_NE(library.find("Library soname: [libky_stream_manager.so]"), std::string::npos) << library;
}
