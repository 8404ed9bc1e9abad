// MP4 recording beside a live fan-out: N streams of ~2 Mbit/s H.264 fed in process, M HTTP-FLV
// readers each in a child process; windows alternate with MP4 recording of every stream on and
// off. Figures: bytes delivered per CPU-second of the node (writer threads included) with
// recording against without (ratio); the lag of players behind the source while recording (p99,
// from one in-process HTTP-FLV player per stream); frames the recorders dropped.
//   bench-record [streams=50] [readers=20] [seconds=8]
#include "bench/support/child_readers.h"
#include "bench/support/h264_sample.h"
#include "mediakit/Common/MultiMediaSourceMuxer.h"
#include "mediakit/Extension/H26x.h"
#include "mediakit/Http/FlvClient.h"
#include "mediakit/Http/HttpSession.h"
#include "mediakit/Outputs.h"
#include "mediakit/Record/MP4Recorder.h"
#include "support/net.h"
#include "toolkit/Network/TcpServer.h"
#include "toolkit/Poller/TaskExecutor.h"
#include "toolkit/Util/mini.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <time.h>
#include <unistd.h>

using namespace mediakit;

namespace {

using Clock = std::chrono::steady_clock;
// One zero point for the frame stamps and the arrival times in LagProbe, so the two can be
// subtracted from each other.
const Clock::time_point kStart = Clock::now();
uint64_t nowMs() {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - kStart).count());
}

// Counts the CPU time of all threads in this process. The readers run in a child process, so their
// receiving stays out of the figure.
double processCpu() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The readers: each stream's readers send their request.
std::vector<bench_support::ChildReaders::Reader> openReaders(uint16_t port, int streams, int readers) {
    std::vector<bench_support::ChildReaders::Reader> fds;
    for (int s = 0; s < streams; ++s) {
        std::string request = "GET /live/rec" + std::to_string(s) + ".live.flv HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        for (int i = 0; i < readers; ++i) {
            int fd = test_support::connect_loopback(port);
            // A connection that fails is left out, and the run goes on with fewer readers.
            if (fd < 0) continue;
            (void)!write(fd, request.data(), request.size());
            fds.push_back({fd, 0});
        }
    }
    return fds;
}

// A player's frames: how far each arrives behind the source, against its first frame.
class LagProbe : public MediaSinkInterface {
public:
    bool addTrack(const Track::Ptr &) override { return true; }
    void addTrackCompleted() override {}
    void resetTracks() override {}
    bool inputFrame(const Frame::Ptr &frame) override {
        auto now = int64_t(nowMs());
        // The first frame sets the reference for both clocks. Its own delay is therefore taken as
        // zero, and later lags are relative to it.
        if (_first_now < 0) {
            _first_now = now;
            _first_dts = int64_t(frame->dts());
        }
        // Time passed since the first frame, less how far the stamps advanced. If the first frame
        // came at 2000 ms with stamp 1960, one arriving at 2500 ms with stamp 2440 lags by 500 -
        // 480 = 20 ms.
        int64_t lag = (now - _first_now) - (int64_t(frame->dts()) - _first_dts);
        std::lock_guard<std::mutex> lck(_mtx);
        // A frame that travelled faster than the first gives a negative lag and is stored as 0.
        // Outside the recording windows nothing is stored.
        if (_on) _lags.push_back(std::max<int64_t>(0, lag));
        return true;
    }
    // main switches this from its own thread while frames arrive on the pollers, hence the lock.
    void setOn(bool on) {
        std::lock_guard<std::mutex> lck(_mtx);
        _on = on;
    }
    // Hands the samples over by moving them out, so it is meant to be called once, after the last
    // window.
    std::vector<int64_t> take() {
        std::lock_guard<std::mutex> lck(_mtx);
        return std::move(_lags);
    }

private:
    int64_t _first_now = -1;
    int64_t _first_dts = 0;
    std::mutex _mtx;
    bool _on = false;
    std::vector<int64_t> _lags;
};

}  // namespace

int main(int argc, char **argv) {
    int streams = argc > 1 ? atoi(argv[1]) : 50;
    int readers = argc > 2 ? atoi(argv[2]) : 20;
    double seconds = argc > 3 ? atof(argv[3]) : 8;
    std::string dir = "/tmp/bench-record-" + std::to_string(getpid());
    std::string sample = dir + "/sample.h264";
    std::filesystem::create_directories(dir);
    auto frames = bench_support::h264_sample(sample, 2000);
    if (frames.empty()) return 1;
    uint64_t stream_bytes = 0;
    for (auto &f : frames) stream_bytes += f.size();
    // The rate follows from 25 frames a second: 2000 frames last 80 s.
    fprintf(stderr, "sample: %zu frames, %.2f Mbit/s; %d streams, %d readers each\n", frames.size(),
            stream_bytes * 8.0 / (frames.size() / 25.0) / 1e6, streams, readers);

    installOutputs();
    toolkit::mINI::Instance().set("protocol.mp4_save_path", dir);
    auto http = std::make_shared<toolkit::TcpServer>();
    http->start<HttpSession>(0, "127.0.0.1");

    // one muxer a stream on the pool's pollers, fed at 25 fps
    std::vector<MultiMediaSourceMuxer::Ptr> muxers(static_cast<size_t>(streams));
    std::vector<toolkit::DelayTask::Ptr> feeders;
    for (int s = 0; s < streams; ++s) {
        auto poller = toolkit::EventPollerPool::Instance().getPoller(false);
        // Each stream starts seven frames after the one before, stream 3 at frame 21, so their key
        // frames don't all fall at the same moment. The counter is shared by pointer so that it
        // survives this loop and keeps its value between calls of the feeder.
        auto next = std::make_shared<size_t>(size_t(s) * 7);
        // The muxer is created on the poller that will feed it. The task runs after this loop has
        // moved on, so s is copied; the other captures refer to locals of main, which stay alive
        // because the process leaves by _exit.
        poller->async([&, s]() {
            MediaTuple tuple;
            tuple.vhost = "__defaultVhost__";
            tuple.app = "live";
            tuple.stream = "rec" + std::to_string(s);
            ProtocolOption option;
            option.enable_ts = option.enable_fmp4 = option.enable_rtsp = false;
            option.add_mute_audio = false;
            option.mp4_save_path = dir;
            auto muxer = std::make_shared<MultiMediaSourceMuxer>(tuple, 0, option);
            muxer->addTrack(std::make_shared<H264Track>());
            muxer->addTrackCompleted();
            muxers[size_t(s)] = muxer;
        });
        // Runs on the same poller as the task that fills the slot, and does nothing while the slot
        // is empty. The returned value is the delay in milliseconds before the next call.
        feeders.push_back(poller->doDelayTask(40, [&, s, next]() -> uint64_t {
            auto &muxer = muxers[size_t(s)];
            if (muxer) {
                // The sample repeats when it runs out, while the stamps keep following the clock,
                // so a stream's time never jumps back at the seam.
                auto &f = frames[(*next)++ % frames.size()];
                auto stamp = nowMs();
                muxer->inputFrame(FrameImp::create(CodecH264, f, stamp, stamp, 4));
            }
            return 40;
        }));
    }
    // Gives the pollers time to create the muxers and send first frames before readers ask for the
    // streams. setRecording later uses the muxers without checking for null.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    // readers in a child; one lag probe a stream in this process
    const uint16_t port = http->getPort();
    auto children =
        std::make_unique<bench_support::ChildReaders>(1, [&] { return openReaders(port, streams, readers); });
    // There is one child process, so its total is the first and sole element used.
    auto received = [&]() { return children->received()[0]; };
    // A single probe is the sink of all the players. Their frames carry stamps from the same
    // clock, so one reference can serve them together.
    auto probe = std::make_shared<LagProbe>();
    std::vector<FlvClient::Ptr> probes;
    for (int s = 0; s < streams; ++s) {
        auto client = std::make_shared<FlvClient>(toolkit::EventPollerPool::Instance().getPoller(false));
        client->setSink(probe);
        client->start("http://127.0.0.1:" + std::to_string(port) + "/live/rec" + std::to_string(s) + ".live.flv");
        probes.push_back(client);
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));

    // Posts the switch to each muxer's own poller and returns before it has happened, which is why
    // the caller waits for the settle time. The copied pointer keeps the muxer alive until its
    // task has run. A source that isn't found is passed over.
    auto setRecording = [&](bool on) {
        for (auto &m : muxers) {
            auto poller = m->getOwnerPoller();
            poller->async([m, on]() {
                auto src = MediaSource::find("rtmp", m->getVhost(), m->getApp(), m->getId());
                if (src) src->setupRecord(1, on, "", 0);
            });
        }
    };
    // With 8 seconds a window lasts 2 s, and both sides add up to 8 s. Taking turns spreads slow
    // changes in the machine's load over both.
    constexpr int kTurns = 4;
    const auto settle = std::chrono::milliseconds(500);
    const auto window = std::chrono::duration<double>(seconds / kTurns);
    struct Side {
        uint64_t bytes = 0;
        double cpu = 0;
    } with, without;
    // The counter is a running total, so the bench reports the difference from here.
    auto dropped0 = MP4Recorder::droppedFrames();
    for (int turn = 0; turn < kTurns; ++turn) {
        for (bool on : {true, false}) {
            setRecording(on);
            std::this_thread::sleep_for(settle);
            // Lags are gathered just while recording is on, and the settle time before the window
            // is left out.
            probe->setOn(on);
            auto got0 = received();
            double cpu0 = processCpu();
            std::this_thread::sleep_for(window);
            auto &side = on ? with : without;
            // Bytes and CPU time are summed over the same windows, so their quotient weighs each
            // window by its work.
            side.bytes += received() - got0;
            side.cpu += processCpu() - cpu0;
            probe->setOn(false);
        }
    }
    auto dropped = MP4Recorder::droppedFrames() - dropped0;
    auto lags = probe->take();
    children.reset();

    double rate_with = with.cpu > 0 ? with.bytes / with.cpu : 0;
    double rate_without = without.cpu > 0 ? without.bytes / without.cpu : 0;
    fprintf(stderr, "recording: %.1f MB in %.2f cpu-s; not recording: %.1f MB in %.2f cpu-s\n", with.bytes / 1e6,
            with.cpu, without.bytes / 1e6, without.cpu);
    // A ratio of 0.9 means that with recording on, a CPU second delivers a tenth fewer bytes.
    printf("RESULT record_fanout_bytes_per_cpu_second value=%.0f unit=B/cpu-s ratio=%.3f target=0.9\n", rate_with,
           rate_without > 0 ? rate_with / rate_without : 0);
    std::sort(lags.begin(), lags.end());
    // -1 marks a run without samples, so it can't be read as a lag of zero. With 1000 samples the
    // p99 is element 990 of the sorted list.
    double p99 = lags.empty() ? -1 : double(lags[std::min(lags.size() - 1, size_t(double(lags.size()) * 0.99))]);
    fprintf(stderr, "lag samples: %zu\n", lags.size());
    printf("RESULT record_reader_lag_p99 value=%.0f unit=ms target=100\n", p99);
    printf("RESULT record_frames_dropped value=%llu unit=frames target=0\n", (unsigned long long)dropped);
    // _exit below doesn't flush stdio, so buffered result lines would be lost when stdout is a
    // pipe or a file.
    fflush(stdout);
    size_t files = 0;
    uintmax_t file_bytes = 0;
    std::error_code ec;
    // Each turn ends with recording off, so the switch that ends the last recordings was posted
    // well before this count.
    for (auto &e : std::filesystem::recursive_directory_iterator(dir, ec)) {
        if (e.is_regular_file() && e.path().extension() == ".mp4") {
            ++files;
            file_bytes += e.file_size();
        }
    }
    fprintf(stderr, "recorded: %zu MP4 files, %.1f MB\n", files, double(file_bytes) / 1e6);
    std::filesystem::remove_all(dir, ec);
    // the pollers still run the streams; leave without tearing them down
    _exit(0);
}
