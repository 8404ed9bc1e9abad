#pragma once
// The platform stand-in and the node as child processes on free loopback ports, for whole-process
// tests. The node's configuration directory holds media-config.ini with the given text.

#include <signal.h>

#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <httplib.h>

#include "support/child_process.h"
#include "support/net.h"

struct NodeProcesses {
    using ChildProcess = test_support::ChildProcess;

    // node_args: more flags for the node; env: more environment entries for it.
    NodeProcesses(const std::string& dir_, const std::string& ini, const std::vector<std::string>& node_args = {},
                  const std::vector<std::string>& env = {})
        : dir(dir_) {
        sip_port = test_support::free_udp_tcp_port();
        std::ofstream(dir + "/items.conf") << "";
        sim = std::make_unique<ChildProcess>(
            std::vector<std::string>{PLATFORM_SIM_BIN, "--port", "0", "--items", dir + "/items.conf", "--sip_port",
                                     std::to_string(sip_port)},
            dir);
        // The port is known only from this line: "listening on 41234" gives sim_port 41234.
        // Without the line sim_port stays 0.
        if (sim->wait_for_text("platform-sim listening on ", 5000)) {
            std::smatch m;
            std::string out = sim->out();
            if (std::regex_search(out, m, std::regex("listening on (\\d+)"))) sim_port = std::stoi(m[1]);
        }
        // The folder must exist before the stream below can create the file in it.
        test_support::command_output("mkdir -p " + dir + "/config");
        std::ofstream(dir + "/config/media-config.ini") << ini;
        port = test_support::free_port();
        rtsp_port = test_support::free_port();
        rtmp_port = test_support::free_port();
        http_port = test_support::free_port();
        std::vector<std::string> argv;
        argv.insert(argv.end(),
                    {GBS_MEDIA_BIN, "--port", std::to_string(port), "--config_addr",
                     "127.0.0.1:" + std::to_string(sim_port), "--config", dir + "/config/", "--log_dir", dir + "/log",
                     "--sid", "e2e", "--media_rtsp_port", std::to_string(rtsp_port), "--media_rtmp_port",
                     std::to_string(rtmp_port), "--media_http_port", std::to_string(http_port), "--ip", "127.0.0.2"});
        // The caller's flags follow the fixed ones on the command line.
        argv.insert(argv.end(), node_args.begin(), node_args.end());
        node = std::make_unique<ChildProcess>(argv, dir, env);
        // A time-out does not throw; it leaves started false, so a test has to check that before
        // it uses the node.
        started = node->wait_for_text("gbs service started", 15000);
    }
    ~NodeProcesses() {
        node->signal(SIGTERM);
        node->wait_exit(10000);
        sim->signal(SIGTERM);
        sim->wait_exit(5000);
    }
    // A JSON request to the node's RPC port; the reply's body or "".
    std::string post(const std::string& path, const std::string& body) const {
        httplib::Client client("127.0.0.1", port);
        // Allows a request that the node answers only after up to 30 seconds of work.
        client.set_read_timeout(30, 0);
        auto res = client.Post(path.c_str(), body, "application/json");
        return res ? res->body : "";
    }
    std::string sim_requests() const {
        httplib::Client client("127.0.0.1", sim_port);
        auto res = client.Get("/sim/requests");
        return res ? res->body : "";
    }

    std::string dir;
    int sip_port = 0, sim_port = 0, port = 0, rtsp_port = 0, rtmp_port = 0, http_port = 0;
    bool started = false;
    std::unique_ptr<ChildProcess> sim;
    std::unique_ptr<ChildProcess> node;
};
