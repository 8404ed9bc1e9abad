/*
 * Runs Config against an in-process RPC server whose fake services record incoming requests and
 * answer with configs chosen by the test. The fixture starts the server, writes its address into
 * the global flags and then calls init. Fetch tests fill the fake's items, call Config, and check
 * the SipConfig or the process-wide gflags that the reply overlays. Flags outlive a test, so tests
 * that compare the overlay flags set them first. The last two tests run without the fixture: one
 * fetches from an address with no server behind it, the other prepares directories on disk.
 */
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <thread>

#include <gflags/gflags.h>
#include <glog/logging.h>
#include <mutex>
#include <gtest/gtest.h>

#include "config/Config.h"
#include "config/flags.h"
#include "ky_config.pb.h"
#include "rpc/closure_guard.h"
#include "rpc/server.h"
#include "support/node/log_capture.h"

// Three flags that belong to this binary give the overlay one target per type: bool, int32 and
// string.
DEFINE_bool(test_switch, false, "overlay test bool");
DEFINE_int32(test_number, 1, "overlay test int32");
DEFINE_string(test_text, "a", "overlay test string");
static bool positive(const char*, int32_t v) { return v > 0; }
// gflags refuses zero and negative values for this flag, so -3 parses as a number and is still
// rejected. The rejection table depends on that.
DEFINE_validator(test_number, &positive);

namespace {

using Items = std::vector<std::tuple<std::string, std::string, std::string>>;  // key, value, default

// One object plays three services, so a test has a single place to set replies and read requests.
// Handlers run on server threads while the test thread reads the results. The messages have no
// lock, and only the counters are atomic.
class FakePlatform : public lumenfold::ky::KyConfigService,
                     public lumenfold::ky::ZSetService,
                     public lumenfold::ky::DeviceService {
public:
    void ConfigOperation(google::protobuf::RpcController*, const lumenfold::ky::ConfigOpRequest* request,
                         lumenfold::ky::ConfigOpResponse* response, google::protobuf::Closure* done) override {
        // Declared first, so it is destroyed last, after the response has been filled in.
        rpc::ClosureGuard guard(done);
        config_request = *request;
        response->mutable_context()->set_err_code(err_code);
        // Items are sent in list order and duplicates are kept, which lets a test show which of
        // two equal keys wins.
        for (const auto& [key, value, def] : items) {
            auto* info = response->add_configs();
            info->set_key(key);
            info->set_value(value);
            info->set_default_(def);
        }
    }
    void ZSetOperation(google::protobuf::RpcController*, const lumenfold::ky::ZSetRequest* request,
                       lumenfold::ky::ZSetResponse*, google::protobuf::Closure* done) override {
        rpc::ClosureGuard guard(done);
        zset_request = *request;
        // Counted after the request is copied. A test that sees a non-zero count can therefore
        // read zset_request without a lock; counting first would let it read a half-written
        // message.
        ++zset_calls;
    }
    void CameraOperation(google::protobuf::RpcController*, const lumenfold::ky::CameraOpRequest* request,
                         lumenfold::ky::CameraOpResponse*, google::protobuf::Closure* done) override {
        rpc::ClosureGuard guard(done);
        camera_request = *request;
        ++camera_calls;
    }

    // Set this before the fetch that reads it, since a change while a request is in flight would
    // be a data race.
    Items items;
    int err_code = 0;
    lumenfold::ky::ConfigOpRequest config_request;
    lumenfold::ky::ZSetRequest zset_request;
    lumenfold::ky::CameraOpRequest camera_request;
    std::atomic<int> zset_calls{0};
    std::atomic<int> camera_calls{0};
};

class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The object has three service bases, and the cast picks the one to register. The server
        // must not own it, because platform is a fixture member and would otherwise be deleted
        // twice.
        ASSERT_EQ(server.AddService(static_cast<lumenfold::ky::KyConfigService*>(&platform),
                                    rpc::SERVER_DOESNT_OWN_SERVICE), 0);
        ASSERT_EQ(server.AddService(static_cast<lumenfold::ky::ZSetService*>(&platform),
                                    rpc::SERVER_DOESNT_OWN_SERVICE), 0);
        ASSERT_EQ(server.AddService(static_cast<lumenfold::ky::DeviceService*>(&platform),
                                    rpc::SERVER_DOESNT_OWN_SERVICE), 0);
        rpc::ServerOptions options;
        // Port 0 lets the system pick a free port, so parallel runs do not collide. The real port
        // is known only after Start, hence the address is built below it.
        ASSERT_EQ(server.Start(0, &options), 0);
        FLAGS_config_addr = "127.0.0.1:" + std::to_string(server.listen_port());
        FLAGS_sid = "node-7";
        ASSERT_TRUE(config.init().ok());
    }
    void TearDown() override {
        server.Stop(0);
        // Join waits for the server to finish after Stop, so no handler is still using platform
        // when the fixture is destroyed.
        server.Join();
    }

    // Members are destroyed in reverse order: config, then server, then platform. The services
    // thus outlive the server that holds pointers to them.
    FakePlatform platform;
    rpc::Server server;
    Config config;
};

}  // namespace

TEST_F(ConfigTest, OverlaysFlagsAndFillsSipIdentity) {
    // Known starting values make the checks below prove a change, whatever an earlier test left in
    // the flags.
    FLAGS_test_switch = false;
    FLAGS_test_number = 1;
    FLAGS_test_text = "a";
    FLAGS_ip = "10.0.0.9";
    // The rows cover the overlay rules: bool text ignores case ("TRUE"), an empty value falls back
    // to the default (42), and the later of two equal keys wins ("second"). The keys id, domain
    // and sip_port go to the SipConfig, and an unknown key does not fail the fetch.
    platform.items = {
        {"test_switch", "TRUE", ""}, {"test_number", "", "42"}, {"test_text", "first", ""},
        {"test_text", "second", ""}, {"id", "34020000002000000001", ""}, {"domain", "3402000000", ""},
        {"sip_port", "5062", ""}, {"not_a_flag", "x", ""},
    };
    qv::media::SipConfig sip;
    ASSERT_TRUE(config.api_sync_getConfigs(&sip).ok());
    EXPECT_TRUE(FLAGS_test_switch);
    EXPECT_EQ(FLAGS_test_number, 42);
    EXPECT_EQ(FLAGS_test_text, "second");
    EXPECT_EQ(sip.id(), "34020000002000000001");
    EXPECT_EQ(sip.realm(), "3402000000");
    EXPECT_EQ(sip.ip(), "10.0.0.9");
    EXPECT_EQ(sip.port(), 5062);
    // The node's sid travels twice, as the context token and as the domain of the single config
    // entry in the query.
    EXPECT_EQ(platform.config_request.context().token(), "node-7");
    EXPECT_EQ(platform.config_request.op(), lumenfold::ky::OP_QUERY);
    ASSERT_EQ(platform.config_request.configs_size(), 1);
    EXPECT_EQ(platform.config_request.configs(0).domain(), "node-7");
}

TEST_F(ConfigTest, RejectedValuesLeaveFlagsAlone) {
    // Both values differ from the flag defaults (false and 1), so a reset to the default would be
    // caught as well as an overwrite.
    FLAGS_test_switch = true;
    FLAGS_test_number = 5;
    const std::tuple<const char*, const char*, const char*> rejected[] = {
        {"test_switch", "yes", "Invalid bool value: yes for key: test_switch"},
        {"test_number", "abc", "Invalid value: abc for key: test_number"},
        {"test_number", "-3", "Invalid value: -3 for key: test_number"},
        {"sip_port", "70000", "sip_port out of range: 70000, use 5070"},
    };
    for (const auto& [key, value, warning] : rejected) {
        // A new capture for every row keeps a warning from an earlier row from satisfying this
        // one.
        test_support::LogCapture capture;
        platform.items = {{key, value, ""}};
        qv::media::SipConfig sip;
        // A bad value costs a warning, not the fetch: the call still succeeds.
        ASSERT_TRUE(config.api_sync_getConfigs(&sip).ok()) << key << "=" << value;
        EXPECT_NE(capture.text().find(warning), std::string::npos) << capture.text();
    }
    EXPECT_TRUE(FLAGS_test_switch);
    EXPECT_EQ(FLAGS_test_number, 5);
}

TEST_F(ConfigTest, SipPortFallsBackTo5070) {
    // "5062x" yields 5062 because leading digits are enough, while "abc" has none and falls back.
    // 65535 is the highest port accepted; 0, -5 and 70000 lie outside the range and give 5070.
    const std::pair<const char*, int> cases[] = {{"", 5070},       {"abc", 5070}, {"5062x", 5062},
                                                 {"0", 5070},      {"70000", 5070}, {"4294972366", 5070},
                                                 {"65535", 65535}, {"-5", 5070}};
    for (const auto& [value, port] : cases) {
        platform.items = {{"sip_port", value, ""}};
        qv::media::SipConfig sip;
        ASSERT_TRUE(config.api_sync_getConfigs(&sip).ok());
        EXPECT_EQ(sip.port(), port) << value;
    }
}

TEST_F(ConfigTest, ServiceErrorFailsTheFetch) {
    platform.err_code = 1;
    qv::media::SipConfig sip;
    SStatus s = config.api_sync_getConfigs(&sip);
    // A non-zero err_code in the reply gives the same error 2 as an unreachable server in
    // ConfigUnreachable.
    EXPECT_EQ(s.error(), 2);
    EXPECT_EQ(s.message(), "getConfigs failed");
}

TEST_F(ConfigTest, AsyncCallsReachTheirServices) {
    ASSERT_TRUE(config.api_async_ReportLoadStatus(2.5f).ok());
    ASSERT_TRUE(config.api_async_CameraOperation_Start("34020000001320000001", "34020000001320000002").ok());
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The async calls may return before their handlers have run, so the test polls both counters.
    // The five-second limit turns a lost call into a failed assertion below instead of a hang.
    while ((platform.zset_calls == 0 || platform.camera_calls == 0) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(platform.zset_calls.load(), 1);
    EXPECT_EQ(platform.zset_request.op(), lumenfold::ky::ZADD);
    EXPECT_EQ(platform.zset_request.key(), "gbs_media");
    EXPECT_EQ(platform.zset_request.member(), "node-7");
    // 2.5 is exact in binary, so widening the float to double loses nothing.
    EXPECT_DOUBLE_EQ(platform.zset_request.score(), 2.5);
    ASSERT_EQ(platform.camera_calls.load(), 1);
    EXPECT_EQ(platform.camera_request.op(), lumenfold::ky::OP_START);
    EXPECT_EQ(platform.camera_request.camera().device_id(), "34020000001320000001");
    EXPECT_EQ(platform.camera_request.camera().id(), "34020000001320000002");
    EXPECT_EQ(platform.camera_request.schema(), "rtsp");
}

TEST(ConfigUnreachable, FetchFails) {
    FLAGS_config_addr = "127.0.0.1:1";
    Config config;
    // init succeeds with nobody listening; the failure shows up only at the fetch.
    ASSERT_TRUE(config.init().ok());
    qv::media::SipConfig sip;
    EXPECT_EQ(config.api_sync_getConfigs(&sip).error(), 2);
}

TEST(ConfigDirectory, NormalisedAndCreated) {
    const std::string base = ::testing::TempDir() + "/frame_config_dir";
    // Leftovers from an earlier run would hide a failure to create the directories.
    std::system(("rm -rf " + base).c_str());
    // An empty path becomes "./", a missing trailing slash is added, and an existing one is not
    // doubled. "/a/b" also needs two new levels below base.
    const std::pair<std::string, std::string> cases[] = {{"", "./"}, {base + "/a/b", base + "/a/b/"},
                                                         {base + "/c/", base + "/c/"}};
    for (const auto& [value, want] : cases) {
        FLAGS_config = value;
        EXPECT_TRUE(prepare_config_directory()) << value;
        EXPECT_EQ(FLAGS_config, want);
        EXPECT_EQ(access(want.c_str(), W_OK), 0) << want;
    }
    // /proc does not allow directories to be created, even by root, so this fails whichever user
    // runs the test.
    FLAGS_config = "/proc/none";
    EXPECT_FALSE(prepare_config_directory());
}
