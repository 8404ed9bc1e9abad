// bench-archive [streams=20] [window_seconds=10] [rounds=3]
//  1. Write path: a 2 Mbit/s H.264 + AAC stream fed as fast as it goes through KyRecorder (TS mux,
//     ten-second cuts, playlists, segment files), bytes of TS written per CPU-second of this thread,
//     against fwrite of the same bytes in the same chunks to the same file system with the same
//     64 KiB buffer (ratio: ours / fwrite, target 0.5); segments closed per CPU-second.
//  2. Live: N gb-device processes send that stream in real time over UDP into this process (RTP
//     servers, the server outputs), each read by two HTTP-FLV players in a child process. Windows
//     without and with the archive of every stream take turns. Figures: streams per core with the
//     archive (ratio: CPU without / CPU with, target 0.8), and the p99.9 time a frame spends in
//     the archive recorder.
//  3. Write amplification with every stream archived: RTP payload received over bytes this process
//     wrote to storage (/proc/self/io write_bytes), target 0.9.
#include "MediaReader.h"
#include "mediakit/Common/MultiMediaSourceMuxer.h"
#include "mediakit/Common/Recorder.h"
#include "mediakit/Common/config.h"
#include "mediakit/Http/HttpSession.h"
#include "mediakit/Outputs.h"
#include "mediakit/Record/KyRecorder.h"
#include "mediakit/Rtp/PsRtpPacker.h"
#include "mediakit/Rtp/RtpServer.h"
#include "support/child_process.h"
#include "support/net.h"
#include "toolkit/Network/TcpServer.h"
#include "toolkit/Util/mini.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

using namespace mediakit;
namespace fs = std::filesystem;

namespace {

double threadCpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double processCpu() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Bytes this process caused to be written to storage so far.
uint64_t writeBytes() {
    std::ifstream in("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (in >> key >> value) {
        if (key == "write_bytes:") {
            return value;
        }
    }
    return 0;
}

std::string makeFixture() {
    std::string path = "/tmp/bench-archive-2m.ts";
    if (access(path.c_str(), R_OK) != 0) {
        std::string cmd =
            "ffmpeg -nostdin -y -loglevel error -f lavfi -i 'testsrc2=size=960x540:rate=25,noise=alls=20:allf=t' "
            "-f lavfi -i sine=frequency=440:sample_rate=8000 -t 20 -c:v libx264 -preset ultrafast "
            "-b:v 2M -maxrate 2M -bufsize 2M -g 50 -bf 0 -pix_fmt yuv420p -c:a aac -ar 8000 -ac 1 -f mpegts " +
            path;
        if (system(cmd.c_str()) != 0) {
            fprintf(stderr, "ffmpeg failed\n");
            exit(1);
        }
    }
    return path;
}

struct Clip {
    std::vector<CodecId> codecs;
    std::vector<Frame::Ptr> frames;  // in stamp order from 0
    uint64_t length_ms = 0;
};

Clip loadClip(const std::string &path) {
    gbdevice::MediaReader reader(path);
    Clip clip;
    clip.codecs = reader.codecs();
    while (auto f = reader.next()) {
        clip.frames.push_back(f);
    }
    uint64_t first = UINT64_MAX;
    for (auto &f : clip.frames) first = std::min(first, f->dts());
    for (auto &f : clip.frames) {
        f = std::make_shared<FrameStamp>(f, f->dts() - first, f->pts() - first);
        clip.length_ms = std::max(clip.length_ms, f->dts() + 40);
    }
    std::stable_sort(clip.frames.begin(), clip.frames.end(),
                     [](const Frame::Ptr &a, const Frame::Ptr &b) { return a->dts() < b->dts(); });
    return clip;
}

// 1. ---------------------------------------------------------------------------------------------

// TS bytes and segments one recording of the clip, looped, leaves below dir; its CPU seconds.
double recordClip(const Clip &clip, int loops, const std::string &dir, uint64_t &ts_bytes, size_t &segments) {
    fs::remove_all(dir);
    std::vector<Frame::Ptr> frames;  // the loops' stamps, made before the clock runs
    for (int i = 0; i < loops; ++i) {
        uint64_t offset = clip.length_ms * uint64_t(i);
        for (auto &f : clip.frames) {
            frames.push_back(std::make_shared<FrameStamp>(f, f->dts() + offset, f->pts() + offset));
        }
    }
    double t0 = threadCpu();
    {
        auto rec = std::make_shared<KyRecorder>(dir, "");
        rec->setMediaSource(MediaTuple{kDefaultVhost, "bench", "write", ""});
        for (auto c : clip.codecs) rec->addTrack(makeTrack(c, 8000, 1));
        for (auto &f : frames) {
            rec->inputFrame(f);
        }
    }
    double cpu = threadCpu() - t0;
    ts_bytes = 0;
    segments = 0;
    for (auto &e : fs::recursive_directory_iterator(dir)) {
        if (e.path().extension() == ".ts") {
            ++segments;
            ts_bytes += e.file_size();
        }
    }
    return cpu;
}

// CPU seconds of writing ts_bytes in the given chunk sizes through a 64 KiB stdio buffer, in files
// of the archive's segment size.
double fwriteBytes(const std::vector<size_t> &chunks, uint64_t ts_bytes, size_t segments, const std::string &dir) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::string data(*std::max_element(chunks.begin(), chunks.end()), '\x47');
    std::vector<char> buf(65536);
    double t0 = threadCpu();
    uint64_t written = 0, per_file = ts_bytes / std::max<size_t>(segments, 1) + 1;
    size_t i = 0;
    for (int file = 0; written < ts_bytes; ++file) {
        FILE *fp = fopen((dir + "/" + std::to_string(file) + ".ts").c_str(), "wb");
        setvbuf(fp, buf.data(), _IOFBF, buf.size());
        for (uint64_t in_file = 0; in_file < per_file && written < ts_bytes; i = (i + 1) % chunks.size()) {
            fwrite(data.data(), chunks[i], 1, fp);
            written += chunks[i];
            in_file += chunks[i];
        }
        fclose(fp);
    }
    return threadCpu() - t0;
}

void writePath(const Clip &clip, const std::string &dir) {
    const int loops = 30, rounds = 5;  // ten minutes of the stream, five times each way
    // the muxer's chunk sizes, for the baseline
    std::vector<size_t> chunks;
    TsMuxer mux;
    for (auto c : clip.codecs) mux.addTrack(makeTrack(c, 8000, 1));
    std::string chunk;
    for (auto &f : clip.frames) {
        chunk.clear();
        bool key;
        if (mux.inputFrame(*f, chunk, key)) chunks.push_back(chunk.size());
    }
    // the two take turns; the least disturbed round of each counts
    double ours = 1e9, base = 1e9;
    uint64_t ts_bytes = 0;
    size_t segments = 0;
    for (int r = 0; r < rounds; ++r) {
        ours = std::min(ours, recordClip(clip, loops, dir + "/ours", ts_bytes, segments));
        base = std::min(base, fwriteBytes(chunks, ts_bytes, segments, dir + "/fwrite"));
    }
    fs::remove_all(dir);
    printf("write path: %.1f MB of TS in %zu segments; archive %.3f cpu-s, fwrite %.3f cpu-s\n", double(ts_bytes) / 1e6,
           segments, ours, base);
    printf("RESULT archive_write value=%.1f unit=MB/cpu-s ratio=%.3f target=0.5\n", double(ts_bytes) / 1e6 / ours,
           base / ours);
    printf("RESULT archive_segments_closed value=%.0f unit=segments/cpu-s\n", double(segments) / ours);
    fflush(stdout);
}

// 2. and 3. --------------------------------------------------------------------------------------

// Times each frame the archive recorder takes (any poller thread).
class TimedRecorder : public ProtocolOutput {
public:
    static std::mutex mtx;
    static std::vector<double> samples;
    static std::atomic<bool> sampling;

    explicit TimedRecorder(ProtocolOutput::Ptr inner) : _inner(std::move(inner)) {}
    bool addTrack(const Track::Ptr &t) override { return _inner->addTrack(t); }
    void addTrackCompleted() override { _inner->addTrackCompleted(); }
    void resetTracks() override { _inner->resetTracks(); }
    bool inputFrame(const Frame::Ptr &f) override {
        auto t0 = std::chrono::steady_clock::now();
        bool taken = _inner->inputFrame(f);
        if (sampling) {
            double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
            std::lock_guard<std::mutex> lck(mtx);
            samples.push_back(us);
        }
        return taken;
    }
    void setListener(const std::weak_ptr<MediaSourceEvent> &l) override { _inner->setListener(l); }
    int readerCount() override { return _inner->readerCount(); }
    bool isEnabled() override { return _inner->isEnabled(); }

private:
    ProtocolOutput::Ptr _inner;
};
std::mutex TimedRecorder::mtx;
std::vector<double> TimedRecorder::samples;
std::atomic<bool> TimedRecorder::sampling{false};

// Two HTTP-FLV players per stream in a child process; they read until the parent closes the pipe.
pid_t startPlayers(uint16_t http_port, size_t streams, int &stop_fd) {
    int ctl[2];
    if (pipe(ctl) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(ctl[1]);
        std::vector<pollfd> fds{{ctl[0], POLLIN, 0}};
        for (size_t i = 0; i < streams * 2; ++i) {
            int fd = test_support::connect_loopback(http_port);
            std::string get = "GET /rtp/bench" + std::to_string(i / 2) + ".live.flv HTTP/1.1\r\nHost: x\r\n\r\n";
            if (fd >= 0 && write(fd, get.data(), get.size()) == ssize_t(get.size())) fds.push_back({fd, POLLIN, 0});
        }
        std::vector<char> buf(256 * 1024);
        while (!(fds[0].revents & (POLLIN | POLLHUP))) {
            if (poll(fds.data(), fds.size(), 100) <= 0) continue;
            for (size_t i = 1; i < fds.size(); ++i) {
                if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) && read(fds[i].fd, buf.data(), buf.size()) <= 0) {
                    fds[i].events = 0;
                }
            }
        }
        _exit(0);
    }
    close(ctl[0]);
    stop_fd = ctl[1];
    return pid;
}

// Archive of every stream on or off, through the streams' sources as the recording RPC does it.
void archiveAll(size_t streams, bool on, const std::string &root) {
    std::vector<std::future<void>> done;
    for (size_t i = 0; i < streams; ++i) {
        auto src = MediaSource::find(kDefaultVhost, "rtp", "bench" + std::to_string(i));
        if (!src) continue;
        auto p = std::make_shared<std::promise<void>>();
        done.push_back(p->get_future());
        src->getOwnerPoller()->async([src, on, root, p] {
            src->setupRecord(Recorder::type_ky, on, root, 0);
            p->set_value();
        });
    }
    for (auto &d : done) d.wait();
}

// PS payload bytes per RTP byte as gb-device sends the clip.
double payloadShare(const Clip &clip) {
    uint64_t rtp = 0, packets = 0;
    PsRtpPacker packer(1, 96, [&](std::string &&pkt, bool) {
        rtp += pkt.size();
        ++packets;
    });
    for (auto c : clip.codecs) packer.addTrack(makeTrack(c, 8000, 1));
    for (auto &f : clip.frames) packer.inputFrame(f);
    return rtp ? double(rtp - 12 * packets) / double(rtp) : 1;
}

}  // namespace

int main(int argc, char **argv) {
    keepFreedHeapMemory();  // as the node does
    size_t streams = argc > 1 ? size_t(atoi(argv[1])) : 20;
    double window = argc > 2 ? atof(argv[2]) : 10;
    int rounds = argc > 3 ? std::max(1, atoi(argv[3])) : 3;
    auto fixture = makeFixture();
    auto clip = loadClip(fixture);
    const std::string dir = "/tmp/bench-archive";

    writePath(clip, dir);

    // streams over UDP, two HTTP-FLV players each
    installOutputs();
    Recorder::registerFactory(Recorder::type_ky,
                              [](const MediaTuple &t, const ProtocolOption &o) -> MediaSinkInterface::Ptr {
                                  auto rec = KyRecorder::create(t, o);
                                  return rec ? std::make_shared<TimedRecorder>(rec) : nullptr;
                              });
    toolkit::mINI::Instance().set(RtpProxy::kPortRange, "45000-46999");
    toolkit::mINI::Instance().set(RtpProxy::kTimeoutSec, "120");
    auto http = std::make_shared<toolkit::TcpServer>();
    http->start<HttpSession>(0, "127.0.0.1");
    std::vector<RtpServer::Ptr> servers;
    for (size_t i = 0; i < streams; ++i) {
        auto s = std::make_shared<RtpServer>();
        s->start(0, "bench" + std::to_string(i), RtpServer::NONE, "::", true, 0);
        servers.push_back(s);
    }
    // long enough for every window and the warm-up
    int loops = int((window * 2 * rounds + window * 3 + 30) * 1000 / double(clip.length_ms)) + 1;
    std::vector<pid_t> devices;
    for (size_t i = 0; i < streams; ++i) {
        pid_t pid = test_support::spawn_process(
            {GB_DEVICE, "--input", fixture, "--speed", "1", "--loop", std::to_string(loops), "--ssrc",
             std::to_string(1000 + i), "--port", std::to_string(servers[i]->getPort())},
            "/dev/null");
        if (pid > 0) devices.push_back(pid);
    }
    auto registered = [&] {
        size_t n = 0;
        for (size_t i = 0; i < streams; ++i)
            n += bool(MediaSource::find("rtmp", kDefaultVhost, "rtp", "bench" + std::to_string(i)));
        return n;
    };
    for (int i = 0; i < 300 && registered() < streams; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int stop_players = -1;
    pid_t players = startPlayers(uint16_t(http->getPort()), streams, stop_players);
    std::this_thread::sleep_for(std::chrono::seconds(3));  // players joined, caches warm

    double cpu_off = 0, cpu_on = 0, wall_off = 0, wall_on = 0;
    auto measure = [&](bool on) {
        archiveAll(streams, on, dir);
        std::this_thread::sleep_for(std::chrono::seconds(1));  // recorders made, first segments open
        TimedRecorder::sampling = on;
        auto t0 = std::chrono::steady_clock::now();
        double c0 = processCpu();
        std::this_thread::sleep_for(std::chrono::duration<double>(window));
        double c = processCpu() - c0, w = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        TimedRecorder::sampling = false;
        (on ? cpu_on : cpu_off) += c;
        (on ? wall_on : wall_off) += w;
    };
    for (int r = 0; r < rounds; ++r) {
        measure(false);
        measure(true);
    }
    // 3. with every stream archived
    auto rtp_bytes = [&] {
        uint64_t n = 0;
        for (auto &s : servers) {
            if (auto p = s->getProcess()) n += p->totalBytes();
        }
        return n;
    };
    uint64_t rtp0 = rtp_bytes(), io0 = writeBytes();
    std::this_thread::sleep_for(std::chrono::duration<double>(window * 2));
    uint64_t rtp1 = rtp_bytes(), io1 = writeBytes();
    archiveAll(streams, false, dir);

    close(stop_players);
    if (players > 0) waitpid(players, nullptr, 0);
    for (auto pid : devices) kill(pid, SIGTERM);
    for (auto pid : devices) waitpid(pid, nullptr, 0);
    servers.clear();
    fs::remove_all(dir);

    double cores_on = cpu_on / wall_on, cores_off = cpu_off / wall_off;
    std::vector<double> samples;
    {
        std::lock_guard<std::mutex> lck(TimedRecorder::mtx);
        samples = TimedRecorder::samples;
    }
    std::sort(samples.begin(), samples.end());
    double p999 = samples.empty() ? 0 : samples[std::min(samples.size() - 1, size_t(double(samples.size()) * 0.999))];
    double payload = double(rtp1 - rtp0) * payloadShare(clip);
    double written = double(io1 - io0);
    printf(
        "live: %zu streams, 2 players each; cores without the archive %.3f, with %.3f; %zu frames timed, median %.1f "
        "us\n",
        streams, cores_off, cores_on, samples.size(), samples.empty() ? 0 : samples[samples.size() / 2]);
    printf("RESULT archive_streams_per_core value=%.0f unit=streams ratio=%.3f target=0.8\n",
           double(streams) / cores_on, cores_off / cores_on);
    printf("RESULT archive_frame_p999 value=%.1f unit=us\n", p999);
    printf("written: %.1f MB for %.1f MB of RTP payload\n", written / 1e6, payload / 1e6);
    printf("RESULT archive_write_amplification value=%.3f unit=written/payload ratio=%.3f target=0.9\n",
           payload > 0 ? written / payload : 0, written > 0 ? payload / written : 0);
    return 0;
}
