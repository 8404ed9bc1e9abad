// The node mounts the record service, the web files and the archive route.
#include <signal.h>

#include <fstream>
#include <memory>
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

TEST(RecordRoutes, NodeServesRecordServiceWebFilesAndArchive) {
    const std::string dir = make_temp_dir("e2e_record_routes");
    std::ofstream(dir + "/items.conf") << "";
    ChildProcess sim(
        {kSim, "--port", "0", "--items", dir + "/items.conf", "--sip_port", std::to_string(free_udp_tcp_port())}, dir);
    ASSERT_TRUE(sim.wait_for_text("platform-sim listening on ", 5000));
    std::smatch m;
    // The match results point into the searched string, so the output is kept in a variable that
    // lives until m[1] is used in the node's arguments.
    std::string sim_out = sim.out();
    ASSERT_TRUE(std::regex_search(sim_out, m, std::regex("listening on (\\d+)")));

    // An ofstream creates no directories, so the tree must exist before the two files are written.
    command_output("mkdir -p " + dir + "/html " + dir + "/record/d_c/2025-06-27");
    std::ofstream(dir + "/html/index.html") << "<html></html>";
    std::ofstream(dir + "/record/d_c/2025-06-27/10-58-30.m3u8") << "#EXTM3U\n";
    const int port = free_port();
    ChildProcess node({kNode,
                       "--port",
                       std::to_string(port),
                       "--config_addr",
                       "127.0.0.1:" + std::string(m[1]),
                       "--config",
                       dir + "/config",
                       "--log_dir",
                       dir + "/log",
                       "--sid",
                       "record-e2e",
                       "--media_rtsp_port",
                       "0",
                       "--media_rtmp_port",
                       "0",
                       "--media_http_port",
                       "0",
                       "--ip",
                       "127.0.0.2",
                       "--html_dir",
                       dir + "/html",
                       "--recorder_directory",
                       dir + "/record",
                       "--play_prefix",
                       "/archive"},
                      dir);
    ASSERT_TRUE(node.wait_for_text("gbs service started", 15000)) << node.err();

    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(10, 0);
    auto query = client.Post("/ky/record/query", "{}", "application/json");
    ASSERT_TRUE(query);
    EXPECT_EQ(200, query->status);
    EXPECT_EQ(R"({"record":[]})", query->body);
    // The client follows no redirects unless told to, so the 302 and its target can be checked
    // here.
    auto web = client.Get("/web/");
    ASSERT_TRUE(web);
    EXPECT_EQ(302, web->status);
    EXPECT_EQ("/web/index.html", web->get_header_value("Location"));
    auto page = client.Get("/web/index.html");
    ASSERT_TRUE(page);
    EXPECT_EQ("<html></html>", page->body);
    // The play prefix stands for the recorder directory: /archive/d_c/x is read from record/d_c/x.
    auto playlist = client.Get("/archive/d_c/2025-06-27/10-58-30.m3u8");
    ASSERT_TRUE(playlist);
    EXPECT_EQ(200, playlist->status);
    EXPECT_EQ("#EXTM3U\n", playlist->body);
    auto version = client.Post("/RecordService/Version", "{}", "application/json");
    ASSERT_TRUE(version);
    EXPECT_EQ(404, version->status);

    node.signal(SIGTERM);
    // Status 0 shows that the node handled SIGTERM and ended itself; death by the signal would
    // give 128 + 15 = 143.
    EXPECT_EQ(0, node.wait_exit(10000));
    sim.signal(SIGTERM);
    sim.wait_exit(5000);
}

}  // namespace
