// scripts/run.sh as a new user runs it: the stand-in calls the node for a generated camera, the
// printed RTSP URL plays, a player after the call ended brings the camera back, the node's log names
// source files relative to the repository, and stopping the script leaves no process behind. Every
// tool and the node answer --help.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/files.h"
#include "support/net.h"
#include "support/wait.h"

namespace {

using namespace test_support;

// Processes of a process group that have not ended (zombies count as ended).
std::vector<int> living_members(int group) {
    std::vector<int> members;
    DIR* proc = opendir("/proc");
    while (dirent* entry = proc != nullptr ? readdir(proc) : nullptr) {
        const int pid = std::atoi(entry->d_name);
        if (pid <= 0) continue;
        const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
        const auto name_end = stat.rfind(')');
        if (name_end == std::string::npos) continue;
        char state = 0;
        int parent = 0, pgrp = 0;
        if (std::sscanf(stat.c_str() + name_end + 1, " %c %d %d", &state, &parent, &pgrp) == 3 && pgrp == group &&
            state != 'Z') {
            members.push_back(pid);
        }
    }
    if (proc != nullptr) closedir(proc);
    return members;
}

std::string probe(const std::string& url) {
    return command_output(
        "timeout 10 ffprobe -v error -rtsp_transport tcp -show_entries stream=codec_name -of csv=p=0 '" + url +
        "' 2>&1");
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

struct StopCase {
    const char* transport;
    int signal;
    bool whole_group;  // Ctrl-C reaches every process of the terminal's group; kill only the script
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.transport << " stopped by signal " << c.signal; }

class RunScript : public ::testing::TestWithParam<StopCase> {};

TEST_P(RunScript, PrintedUrlPlaysAndStoppingLeavesNoProcess) {
    const StopCase& c = GetParam();
    // A script started where SIGINT is ignored could not trap it: Ctrl-C works on a terminal.
    ::signal(SIGINT, SIG_DFL);
    TempDir temp("e2e-run-script");
    const std::string& dir = temp.path();
    // Without readers a stream ends after 5 s.
    write_text(dir + "/config/media-config.ini",
               "[general]\nstreamNoneReaderDelayMS=5000\n[rtp_proxy]\nport_range=" + private_rtp_port_range() + "\n");
    std::vector<std::string> env = {"BIN_DIR=" BIN_DIR, "RUN_DIR=" + dir,
                                    "CAMERA_TRANSPORT=" + std::string(c.transport)};
    for (const char* port : {"SIM_PORT", "NODE_PORT", "SIP_PORT", "RTSP_PORT", "RTMP_PORT", "HTTP_PORT"}) {
        env.push_back(std::string(port) + "=" + std::to_string(free_port()));
    }
    // In a session of its own, as on a terminal: the script leads the process group.
    ChildProcess script({"setsid", "bash", RUN_SCRIPT, "--no-build"}, dir, env);
    ASSERT_TRUE(script.wait_for_text("ready", 60000)) << script.out() << script.err();
    ASSERT_EQ(getpgid(script.pid()), script.pid());

    std::smatch url;
    const std::string out = script.out();
    ASSERT_TRUE(std::regex_search(out, url, std::regex("rtsp://\\S+"))) << out;
    std::string probed = probe(url.str());
    EXPECT_NE(probed.find("h264"), std::string::npos) << probed;
    EXPECT_NE(probed.find("pcm_alaw"), std::string::npos) << probed;

    if (std::string(c.transport) == "udp") {
        // The node ends the call without readers; a player then makes it ask for the camera again.
        const std::string sim_log = dir + "/platform-sim.log";
        auto ups = [&] { return count(read_text(sim_log), "camera call up"); };
        auto ends = [&] { return count(read_text(sim_log), "ended by the node"); };
        ASSERT_TRUE(wait_until([&] { return ends() == ups(); }, 20000, 100)) << read_text(sim_log);
        const size_t calls = ups();
        probed = probe(url.str());
        EXPECT_NE(probed.find("h264"), std::string::npos) << probed << read_text(sim_log);
        EXPECT_EQ(ups(), calls + 1) << read_text(sim_log);

        // Log lines name source files relative to the repository, wherever it was built.
        const std::string log = command_output("cat " + dir + "/log/*.log");
        EXPECT_TRUE(std::regex_search(log, std::regex("[ \\[]src/sip/\\w+\\.cpp:\\d+"))) << log;
        EXPECT_EQ(log.find("../src/"), std::string::npos);
        EXPECT_EQ(log.find(SOURCE_DIR "/src/"), std::string::npos);
    }

    const std::vector<int> started = living_members(script.pid());
    // The script, the stand-in, its camera and the node.
    EXPECT_GE(started.size(), 4u);
    ASSERT_EQ(kill(c.whole_group ? -script.pid() : script.pid(), c.signal), 0);
    EXPECT_EQ(script.wait_exit(20000), 128 + c.signal) << script.err();
    EXPECT_NE(script.err().find("run.sh: stopped on request"), std::string::npos) << script.err();
    EXPECT_EQ(script.err().find("ended by itself"), std::string::npos) << script.err();
    std::vector<int> left;
    wait_until([&] { return (left = living_members(script.pid())).empty(); }, 5000, 100);
    EXPECT_TRUE(left.empty()) << left.size() << " processes left, the first " << left.front();
    for (int pid : left) kill(pid, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Transports, RunScript,
                         ::testing::Values(StopCase{"udp", SIGINT, true}, StopCase{"tcp-passive", SIGTERM, false},
                                           StopCase{"tcp-active", SIGINT, true}),
                         [](const auto& info) {
                             return std::regex_replace(info.param.transport, std::regex("-"), "_");
                         });

TEST(ToolHelp, EveryToolPrintsItsUsageAndEnds) {
    TempDir dir("e2e-tool-help");
    for (const std::vector<std::string>& command : {std::vector<std::string>{PLATFORM_SIM_BIN, "--help"},
                                                    {GB_DEVICE_BIN, "--help"},
                                                    {SIP_HARNESS_BIN, "--help"},
                                                    {"/bin/bash", RUN_SCRIPT, "--help"}}) {
        ChildProcess tool(command, dir.path());
        EXPECT_EQ(tool.wait_exit(10000), 0) << command.front() << ": " << tool.err();
        EXPECT_NE(tool.out().find("usage: "), std::string::npos) << command.front() << ": " << tool.out();
    }
    // the node lists its own settings, not the logging library's
    ChildProcess node({BIN_DIR "/gbs-media", "--help"}, dir.path());
    ASSERT_EQ(node.wait_exit(10000), 0) << node.err();
    EXPECT_NE(node.out().find("usage: "), std::string::npos) << node.out();
    EXPECT_NE(node.out().find("-media_http_port"), std::string::npos) << node.out();
    EXPECT_EQ(node.out().find("-log_dir"), std::string::npos) << node.out();
}

}  // namespace
