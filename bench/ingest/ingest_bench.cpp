// bench-ingest [streams=50]
//  1. PS demux throughput on a 4 Mbit/s H.264 + AAC stream cut into RTP-sized pieces, against
//     memcpy of the same bytes in the same run (target: at least 0.2 of memcpy).
//  2. N gb-device processes each send that stream in real time over UDP to N receive ports of this
//     process. Figure: streams per CPU core of this process (N / (CPU seconds / wall seconds)); the
//     ratio is the share of streams that arrived without losing a frame (target: 300 streams per
//     core with all streams lossless).

#include "MediaReader.h"
#include "mediakit/Common/MultiMediaSourceMuxer.h"
#include "mediakit/Extension/Track.h"
#include "mediakit/Ps/PsDemuxer.h"
#include "mediakit/Ps/PsMuxer.h"
#include "mediakit/Rtp/RtpServer.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

using namespace mediakit;

namespace {

double cpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string makeFixture() {
    std::string path = "/tmp/bench-ingest-4m.ts";
    if (access(path.c_str(), R_OK) != 0) {
        std::string cmd = "ffmpeg -nostdin -y -loglevel error -f lavfi -i 'testsrc2=size=1280x720:rate=25,noise=alls=20:allf=t' "
                          "-f lavfi -i sine=frequency=440:sample_rate=8000 -t 10 -c:v libx264 -preset ultrafast "
                          "-b:v 4M -maxrate 4M -bufsize 4M -g 50 -bf 0 -pix_fmt yuv420p -c:a aac -ar 8000 -ac 1 -f mpegts " +
                          path;
        if (system(cmd.c_str()) != 0) {
            fprintf(stderr, "ffmpeg failed\n");
            exit(1);
        }
    }
    return path;
}

// Counts frames per stream through the muxer's output registry.
class CountOutput : public ProtocolOutput {
public:
    static std::mutex mtx;
    static std::map<std::string, size_t> video;
    explicit CountOutput(std::string id) : _id(std::move(id)) {}
    bool addTrack(const Track::Ptr &) override { return true; }
    void resetTracks() override {}
    bool inputFrame(const Frame::Ptr &f) override {
        if (f->getTrackType() == TrackVideo) {
            std::lock_guard<std::mutex> lck(mtx);
            ++video[_id];
        }
        return true;
    }
    void setListener(const std::weak_ptr<MediaSourceEvent> &) override {}
    int readerCount() override { return 0; }

private:
    std::string _id;
};
std::mutex CountOutput::mtx;
std::map<std::string, size_t> CountOutput::video;

} // namespace

int main(int argc, char **argv) {
    size_t streams = argc > 1 ? size_t(atoi(argv[1])) : 50;
    auto fixture = makeFixture();

    // 1. demux throughput
    gbdevice::MediaReader reader(fixture);
    PsMuxer mux;
    for (auto c : reader.codecs()) {
        mux.addTrack(makeTrack(c));
    }
    std::string ps;
    size_t video_frames = 0;
    mux.setOnWrite([&](const char *d, size_t n, uint64_t, bool) { ps.append(d, n); });
    while (auto f = reader.next()) {
        video_frames += mux.inputFrame(f) && f->getTrackType() == TrackVideo;
    }
    const int rounds = 20;
    const size_t chunk = 1400;
    size_t frames_out = 0;
    double t0 = now();
    for (int r = 0; r < rounds; ++r) {
        PsDemuxer demuxer;
        demuxer.setOnFrame([&](const Frame::Ptr &) { ++frames_out; });
        for (size_t pos = 0; pos < ps.size(); pos += chunk) {
            demuxer.input(ps.data() + pos, std::min(chunk, ps.size() - pos));
        }
    }
    double demux_s = now() - t0;
    std::string dst(ps.size(), '\0');
    t0 = now();
    for (int r = 0; r < rounds; ++r) {
        for (size_t pos = 0; pos < ps.size(); pos += chunk) {
            memcpy(&dst[pos], ps.data() + pos, std::min(chunk, ps.size() - pos));
        }
        asm volatile("" : : "r"(dst.data()) : "memory");
    }
    double copy_s = now() - t0;
    double mb = double(ps.size()) * rounds / 1e6;
    printf("ps bytes %zu, bitrate %.2f Mbit/s, frames out %zu\n", ps.size(), double(ps.size()) * 8 / 10 / 1e6, frames_out);
    printf("RESULT ps_demux_throughput value=%.1f unit=MB/s ratio=%.3f target=0.2\n", mb / demux_s, copy_s / demux_s);
    fflush(stdout);

    // 2. streams over UDP into this process
    MultiMediaSourceMuxer::registerOutput("rtmp", [](const MediaTuple &t, const ProtocolOption &, float) {
        return std::make_shared<CountOutput>(t.stream);
    });
    std::vector<RtpServer::Ptr> servers;
    for (size_t i = 0; i < streams; ++i) {
        auto s = std::make_shared<RtpServer>();
        s->start(0, "bench" + std::to_string(i), RtpServer::NONE, "::", true, 0);
        servers.push_back(s);
    }
    // senders are spawned (not forked from this big process) so their start costs us nothing
    std::vector<pid_t> devices;
    for (size_t i = 0; i < streams; ++i) {
        std::vector<std::string> args = {GB_DEVICE, "--input", fixture, "--speed", "1", "--ssrc", std::to_string(1000 + i),
                                         "--port", std::to_string(servers[i]->getPort())};
        std::vector<char *> argv_c;
        for (auto &a : args) {
            argv_c.push_back(a.data());
        }
        argv_c.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid;
        if (posix_spawn(&pid, GB_DEVICE, &actions, nullptr, argv_c.data(), environ) == 0) {
            devices.push_back(pid);
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    double wall0 = now(), cpu0 = cpuSeconds();
    for (auto pid : devices) {
        int status;
        waitpid(pid, &status, 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    double wall = now() - wall0, cpu = cpuSeconds() - cpu0;
    size_t lossless = 0;
    {
        std::lock_guard<std::mutex> lck(CountOutput::mtx);
        for (size_t i = 0; i < streams; ++i) {
            // the last pictures wait for next ones that never come (demuxer and track hold one each)
            auto got = CountOutput::video["bench" + std::to_string(i)];
            lossless += got + 2 >= video_frames;
            if (i < 3) {
                printf("stream %zu: %zu of %zu pictures\n", i, got, video_frames);
            }
        }
    }
    double cores = cpu / wall;
    double per_core = cores > 0 ? double(streams) / cores : 0;
    printf("streams %zu, lossless %zu, cpu %.2f s over %.2f s (%.3f cores)\n", streams, lossless, cpu, wall, cores);
    printf("RESULT ingest_streams_per_core value=%.0f unit=streams ratio=%.3f target=300\n", per_core,
           double(lossless) / double(streams));
    servers.clear();
    return 0;
}
