// Snapshots of a live stream: GetSnap over the node's JSON interface, 8 requests at a time, from
// request to JPEG, against the same ffmpeg command run directly on the HTTP-FLV URL the node reads,
// also 8 at a time. Figures: p50 and p99 latency (ratio = direct / ours).
//   bench-snap [rounds=5]
#include "support/node_processes.h"
#include "support/files.h"
#include "support/wait.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(double(v.size()) * p))];
}

// Runs job 8 at a time, rounds times; the latencies in ms of the jobs that succeeded.
std::vector<double> measure(int rounds, const std::function<bool(int)> &job) {
    std::vector<double> ms;
    for (int r = 0; r < rounds; ++r) {
        std::vector<std::future<double>> batch;
        for (int i = 0; i < 8; ++i) {
            // launch::async starts each job on its own thread; the default policy could put a job
            // off until get, and the eight would not overlap. i and r are copied because the loop
            // moves on while jobs run.
            batch.push_back(std::async(std::launch::async, [&, i, r]() {
                auto t0 = Clock::now();
                bool ok = job(r * 8 + i);
                return ok ? std::chrono::duration<double, std::milli>(Clock::now() - t0).count() : -1.0;
            }));
        }
        for (auto &f : batch) {
            // Waits for every job of the round, so rounds never overlap; the -1 of a failed job is
            // dropped.
            double v = f.get();
            if (v >= 0) ms.push_back(v);
        }
    }
    return ms;
}

}  // namespace

int main(int argc, char **argv) {
    int rounds = argc > 1 ? atoi(argv[1]) : 5;
    test_support::TempDir tmp("bench-snap");
    const std::string dir = tmp.path();
    const std::string device = "34020000001320000001", channel = "34020000001310000001";
    const std::string stream = device + "_" + channel;
    // The push below plays this file in real time, so the wait for the playlist and both
    // measurements have to fit in its 120 s. A keyframe every 25 frames, at 25 frames a second,
    // allows a cut each second, in step with segDur=1.
    if (test_support::command_output(
            "ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc=size=1280x720:rate=25 -t 120 "
            "-c:v libx264 -g 25 -pix_fmt yuv420p " +
            dir + "/in.flv && echo ok") != "ok\n") {
        fprintf(stderr, "cannot make the sample with ffmpeg\n");
        return 1;
    }
    NodeProcesses p(dir, "[protocol]\nenable_hls=1\nhls_save_path=" + dir + "/www\n[http]\nrootPath=" + dir +
                             "/www\n[hls]\nsegDur=1\n[ffmpeg]\nlog=" + dir + "/ffmpeg/ffmpeg.log\n");
    if (!p.started) {
        fprintf(stderr, "the node did not start: %s\n", p.node->err().c_str());
        return 1;
    }
    test_support::ChildProcess pusher(
        {"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-i", dir + "/in.flv", "-c", "copy", "-f", "flv",
         "rtmp://127.0.0.1:" + std::to_string(p.rtmp_port) + "/rtp/" + stream},
        dir);
    const std::string playlist = "http://127.0.0.1:" + std::to_string(p.http_port) + "/rtp/" + stream + "/hls.m3u8";
    if (!test_support::wait_until([&] { return test_support::run_command("curl -sf -o /dev/null " + playlist) == 0; },
                                  20000)) {
        fprintf(stderr, "no HLS playlist\n");
        return 1;
    }
    const std::string request =
        R"({"snap":{"device_id":")" + device + R"(","channel_id":")" + channel + R"(","ssrc":"0100000001"}})";
    // A reply counts only when its img value begins with the characters matched here, so a reply
    // with an empty image adds no latency.
    auto ours = measure(
        rounds, [&](int) { return p.post("/gbs/getsnap", request).find("\"img\":\"/9j/") != std::string::npos; });
    // the node's default snapshot command, run directly
    const std::string flv = "http://127.0.0.1:" + std::to_string(p.http_port) + "/rtp/" + stream + ".live.flv";
    // Starts once our rounds have ended, so the two sides do not compete. The job number in the
    // file name (round 2, slot 3 is 19) keeps parallel ffmpeg processes off each other's output.
    auto direct = measure(rounds, [&](int i) {
        std::string out = dir + "/direct" + std::to_string(i) + ".jpg";
        return test_support::run_command("ffmpeg -loglevel quiet -nostdin -i " + flv + " -y -f mjpeg -t 0.001 " +
                                         out) == 0;
    });
    fprintf(stderr, "snapshots: %zu of ours, %zu direct\n", ours.size(), direct.size());
    for (auto [name, q] : {std::pair<const char *, double>{"snap_latency_p50", 0.5}, {"snap_latency_p99", 0.99}}) {
        // The ratio is direct over ours, so higher is better: 400 ms direct against 500 ms ours
        // gives 0.8. Without a successful snapshot o is -1 and the ratio prints as 0.
        double o = percentile(ours, q), d = percentile(direct, q);
        printf("RESULT %s value=%.0f unit=ms ratio=%.3f target=0.8\n", name, o, o > 0 ? d / o : 0);
    }
    fflush(stdout);
    return 0;
}
