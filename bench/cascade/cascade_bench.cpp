// The cascade on one event poller pinned to one core, RTP receivers in this process on the others.
//   1. A 2 Mbit/s stream looped every `seconds` sent to a fixed number of UDP receivers (the media
//      host's RTP senders): pushes per core, the stream seconds sent over the poller thread's CPU
//      seconds in a window of one pass, against a raw loop on the same core in the same window
//      sending the same pass, as captured, to as many sockets, each packet to all in one sendmmsg
//      call (its own thread's CPU seconds). Receivers sweep their sockets, so no send pays for a
//      wake-up. Three windows after a pass of warm-up; the window of the median ratio is printed.
//      Gaps are printed beside it.
//   2. Archive replays at scale 1 (MediaHlsPlayer over the archive route, 2 Mbit/s each), each sent
//      to a receiver: the largest number with no gap.
//   3. The pacer at scale 1, 2 and 4 over 30 s of the archive: p99 of |Δarrival − Δdts/scale| per
//      video frame (the archive's dts, found by digest), against gb-device sending the archive at
//      --speed 1, 2 and 4 (ratio: gb-device's p99 over ours).
//   bench-cascade [seconds=3] [pushes=256] [max_replays=400]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <string_view>
#include <vector>

#include <glog/logging.h>

#include "FrameDigest.h"
#include "Generator.h"
#include "MediaReader.h"
#include "common/Singleton.h"
#include "config/flags.h"
#include "media/MediaHlsPlayer.h"
#include "media/MediaManager.h"
#include "mediakit/Common/Device.h"
#include "mediakit/Common/config.h"
#include "mediakit/Extension/Track.h"
#include "mediakit/Ps/PsDemuxer.h"
#include "mediakit/Rtp/RtpPacket.h"
#include "record/KyRecordFile.h"
#include "rpc/server.h"
#include "support/archive.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/net.h"
#include "support/node/media_host.h"
#include "toolkit/Poller/TaskExecutor.h"
#include "toolkit/Util/util.h"

DECLARE_string(recorder_directory);

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double cpu_seconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double now_ms() { return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count(); }

int g_core = 0;  // the poller's core

// Keeps the calling thread off the poller's core.
void avoid_poller_core() {
    cpu_set_t set;
    CPU_ZERO(&set);
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    for (long i = 0; i < cpus; ++i) {
        if (i != g_core) CPU_SET(i, &set);
    }
    sched_setaffinity(0, sizeof(set), &set);
}

// UDP receivers: sequence gaps and packets per socket; one of them may also demux its PS and note
// when each frame arrived.
class Receivers {
public:
    struct Frame {
        bool video;
        uint64_t digest;
        int64_t dts;
        double arrival;
    };
    // How the threads learn of packets. Woken: each waits on its sockets, so arrival times are
    // exact, but a send then pays for waking the reader, which a remote reader never costs, and
    // more or less by how often the reader sleeps (up to twice what the send cost otherwise).
    // Swept: each reads its sockets every millisecond, and no send wakes anyone.
    enum class Reading { woken, swept };

    Receivers(size_t n, Reading reading, bool analyse_first = false) : _socks(n), _analyse(analyse_first) {
        // Each thread reads its own share of the sockets (a burst to one socket wakes one thread).
        const size_t threads = std::min<size_t>(4, std::max<size_t>(1, n / 64 + 1));
        for (size_t i = 0; i < n; ++i) {
            _socks[i].fd = test_support::bound_socket(SOCK_DGRAM, &_socks[i].port);
            int size = 4 << 20;
            setsockopt(_socks[i].fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        }
        if (_analyse) {
            _demuxer.setOnFrame([this](const mediakit::Frame::Ptr& f) {
                auto it = _arrivals.find(uint32_t(f->dts() * 90));
                _frames.push_back({f->getTrackType() == mediakit::TrackVideo, gbdevice::frameDigest(*f),
                                   int64_t(f->dts()), it == _arrivals.end() ? -1 : it->second});
            });
        }
        for (size_t t = 0; t < threads; ++t) {
            if (reading == Reading::swept) {
                _threads.emplace_back([this, t, threads] { sweep(t, threads); });
                continue;
            }
            const int epoll = _epolls.emplace_back(epoll_create1(0));
            for (size_t i = t; i < n; i += threads) {
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.u64 = i;
                epoll_ctl(epoll, EPOLL_CTL_ADD, _socks[i].fd, &ev);
            }
            _threads.emplace_back([this, epoll] { wait(epoll); });
        }
    }
    ~Receivers() {
        _stop = true;
        for (auto& t : _threads) t.join();
        for (auto& s : _socks) close(s.fd);
        for (int e : _epolls) close(e);
    }
    uint16_t port(size_t i) const { return _socks[i].port; }
    size_t size() const { return _socks.size(); }
    // Starts counting anew.
    void reset() {
        for (auto& s : _socks) {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.gaps = s.packets = 0;
        }
    }
    uint64_t gaps() { return sum(&Sock::gaps); }
    // No socket holds an unread packet.
    bool drained() const {
        for (auto& s : _socks) {
            int pending = 0;
            if (ioctl(s.fd, FIONREAD, &pending) == 0 && pending > 0) return false;
        }
        return true;
    }
    uint64_t total_packets() { return sum(&Sock::packets); }
    uint64_t min_packets() {
        uint64_t m = UINT64_MAX;
        for (auto& s : _socks) {
            std::lock_guard<std::mutex> lock(s.mutex);
            m = std::min(m, s.packets);
        }
        return m;
    }
    // The packets socket 0 got (copies), for the raw loop.
    void keep_packets(bool keep) { _keep = keep; }
    std::vector<std::pair<double, std::string>> kept() {
        std::lock_guard<std::mutex> lock(_socks[0].mutex);
        return _kept;
    }
    std::vector<Frame> frames() {
        std::lock_guard<std::mutex> lock(_socks[0].mutex);
        _demuxer.flush();
        return _frames;
    }

private:
    struct Sock {
        int fd = -1;
        uint16_t port = 0;
        std::mutex mutex;
        int last_seq = -1;
        uint64_t gaps = 0, packets = 0;
    };
    uint64_t sum(uint64_t Sock::*count) {
        uint64_t total = 0;
        for (auto& s : _socks) {
            std::lock_guard<std::mutex> lock(s.mutex);
            total += s.*count;
        }
        return total;
    }
    void wait(int epoll) {
        avoid_poller_core();
        epoll_event events[64];
        while (!_stop) {
            const int n = epoll_wait(epoll, events, 64, 50);
            for (int e = 0; e < n; ++e) read(events[e].data.u64);
        }
    }
    void sweep(size_t first, size_t step) {
        avoid_poller_core();
        while (!_stop) {
            for (size_t i = first; i < _socks.size(); i += step) read(i);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Everything socket i holds.
    void read(size_t i) {
        Sock& s = _socks[i];
        std::lock_guard<std::mutex> lock(s.mutex);
        char buf[2048];
        for (;;) {
            const ssize_t len = recv(s.fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (len <= 0) break;
            mediakit::RtpHeader h;
            if (!mediakit::parseRtp(buf, size_t(len), h)) continue;
            if (s.last_seq >= 0 && uint16_t(s.last_seq + 1) != h.seq) ++s.gaps;
            s.last_seq = h.seq;
            ++s.packets;
            if (i != 0) continue;
            const double at = now_ms();
            if (_keep) _kept.emplace_back(at, std::string(buf, size_t(len)));
            if (_analyse) {
                // a video frame arrives with the packet that starts its PES (audio frames split
                // from one PES share stamps with pictures)
                static const std::string kVideoPes("\x00\x00\x01\xe0", 4);
                if (std::string_view(h.payload, h.payload_size).find(kVideoPes) != std::string_view::npos) {
                    _arrivals.emplace(h.stamp, at);
                }
                _demuxer.input(h.payload, h.payload_size);
            }
        }
    }
    std::vector<Sock> _socks;
    bool _analyse;
    std::vector<int> _epolls;
    std::atomic<bool> _stop{false};
    std::atomic<bool> _keep{false};
    std::vector<std::thread> _threads;
    std::vector<std::pair<double, std::string>> _kept;
    mediakit::PsDemuxer _demuxer;
    std::map<uint32_t, double> _arrivals;
    std::vector<Frame> _frames;
};

// Starts a sender of (app, stream) to each receiver; waits until all answered.
bool start_senders(const std::string& app, const std::string& stream, Receivers& r, size_t from = 0) {
    std::atomic<size_t> answered{0}, ok{0};
    for (size_t i = from; i < r.size(); ++i) {
        mediakit::MediaSourceEvent::SendRtpArgs args;
        args.dst_url = "127.0.0.1";
        args.dst_port = r.port(i);
        args.ssrc = std::to_string(100000 + i);
        SingleT<MediaManager>::constructor()->start_send_rtp(app, stream, args, [&](uint16_t port) {
            ok += port != 0;
            ++answered;
        });
    }
    while (answered < r.size() - from) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return ok == r.size() - from;
}

// A search for the largest n in [1, max] for which pass(n) holds, passes assumed monotone.
size_t largest(size_t first, size_t max, const std::function<bool(size_t)>& pass) {
    size_t good = 0, bad = max + 1;
    for (size_t n = first; n <= max; n *= 2) {
        if (pass(n)) {
            good = n;
        } else {
            bad = n;
            break;
        }
    }
    while (bad - good > std::max<size_t>(1, good / 16)) {
        const size_t mid = (good + bad) / 2;
        (pass(mid) ? good : bad) = mid;
    }
    return good;
}

// The live source: gb-device's generated picture at 2 Mbit/s, looped, fed in real time.
class LiveSource {
public:
    static constexpr int kFps = 25;

    explicit LiveSource(int loop_seconds) : _loop_seconds(loop_seconds) {
        gbdevice::Generator generator("640x360@" + std::to_string(kFps) + ":" + std::to_string(loop_seconds), 2000);
        while (auto f = generator.next()) _frames.push_back(f);
        mediakit::ProtocolOption option;
        option.add_mute_audio = false;
        _channel = std::make_shared<mediakit::DevChannel>(
            mediakit::MediaTuple{mediakit::kDefaultVhost, "rtp", "bench_live", ""}, 0, option);
        for (auto codec : generator.codecs()) _channel->addTrack(mediakit::makeTrack(codec));
        _channel->addTrackCompleted();
        _feeder = std::thread([this] {
            avoid_poller_core();
            for (uint64_t loop = 0; !_stop; ++loop) {
                for (auto& f : _frames) {
                    if (_stop) break;
                    const uint64_t offset = loop * uint64_t(_loop_seconds) * 1000;
                    const uint64_t dts = f->dts() + offset;
                    std::this_thread::sleep_until(_start + std::chrono::milliseconds(dts));
                    auto copy = mediakit::FrameImp::create(f->getCodecId(), std::string(f->data(), f->size()), dts,
                                                           f->pts() + offset, f->prefixSize());
                    _channel->inputFrame(copy);
                }
            }
        });
        while (!mediakit::MediaSource::find("rtsp", mediakit::kDefaultVhost, "rtp", "bench_live"))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ~LiveSource() {
        _stop = true;
        _feeder.join();
    }
    // When the first pass of the loop began (now_ms's clock).
    double start_ms() const { return std::chrono::duration<double, std::milli>(_start.time_since_epoch()).count(); }
    double loop_ms() const { return _loop_seconds * 1000.0; }

private:
    const int _loop_seconds;
    const Clock::time_point _start = Clock::now();
    std::vector<mediakit::Frame::Ptr> _frames;
    std::shared_ptr<mediakit::DevChannel> _channel;
    std::atomic<bool> _stop{false};
    std::thread _feeder;
};

// One pass of the live source's loop as a receiver got it: each packet at its offset into the pass.
struct Capture {
    std::vector<std::pair<double, std::string>> packets;  // by offset (ms)
    double loop_ms = 0;
    double source_start_ms = 0;
    // stream seconds in this many packets
    double seconds(uint64_t packets_sent) const {
        return double(packets_sent) * loop_ms / 1000 / double(packets.size());
    }
};

// Raw loop: the captured packets over `seconds` to r's sockets from a thread on the poller's core,
// each half a frame after the live source's senders send it, so both send the same picture in the
// window without waiting for each other. Returns that thread's CPU seconds; *sent_each gets the
// packets sent to each socket.
double raw_loop(const Capture& capture, Receivers& r, int seconds, uint64_t* sent_each) {
    const size_t n = r.size();
    const double lag_ms = 500.0 / LiveSource::kFps;
    double cpu = 0;
    std::thread sender([&] {
        toolkit::setThreadAffinity(g_core);
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        int size = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
        // one packet to every socket in one call (up to the kernel's batch limit)
        std::vector<sockaddr_in> to;
        for (size_t i = 0; i < n; ++i) to.push_back(test_support::loopback(r.port(i)));
        iovec iov{};
        std::vector<mmsghdr> msgs(n);
        for (size_t i = 0; i < n; ++i) {
            msgs[i].msg_hdr.msg_name = &to[i];
            msgs[i].msg_hdr.msg_namelen = sizeof(to[i]);
            msgs[i].msg_hdr.msg_iov = &iov;
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const double cpu0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
        const double t0 = now_ms(), end = t0 + seconds * 1000.0;
        const double first_pass = std::floor((t0 - capture.source_start_ms - lag_ms) / capture.loop_ms);
        // sequence numbers run on across the passes
        std::string packet;
        uint16_t seq = 0;
        for (auto pass = int64_t(first_pass);; ++pass) {
            const double pass_ms = capture.source_start_ms + double(pass) * capture.loop_ms + lag_ms;
            if (pass_ms >= end) break;
            for (auto& [offset, bytes] : capture.packets) {
                const double due = pass_ms + offset;
                if (due < t0) continue;
                if (due >= end) break;
                std::this_thread::sleep_until(Clock::time_point(
                    std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(due))));
                packet = bytes;
                packet[2] = char(seq >> 8);
                packet[3] = char(seq++ & 0xff);
                iov = {packet.data(), packet.size()};
                for (size_t sent = 0; sent < n;) {
                    const int got = sendmmsg(fd, msgs.data() + sent, unsigned(std::min<size_t>(n - sent, 1024)), 0);
                    if (got <= 0) break;
                    sent += size_t(got);
                }
            }
        }
        cpu = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - cpu0;
        *sent_each = seq;
        close(fd);
    });
    sender.join();
    return cpu;
}

// An archive of 2 Mbit/s H.264 and AAC in 10 s segments below dir/<stream>, as the recorder writes
// it; returns the playlist's path below the play prefix and the recording's file. video gets the
// archive's video digests.
std::string make_archive(const std::string& dir, const std::string& stream, int seconds,
                         std::map<uint64_t, int64_t>* video, std::string* source) {
    const auto recording = test_support::make_archive_recording(
        dir, dir, stream, time(nullptr) - 7200, seconds,
        "-f lavfi -i testsrc2=size=640x360:rate=25 -c:v libx264 -b:v 1900k -maxrate 2000k -bufsize 1000k");
    const std::string in = *source = recording.source;
    gbdevice::MediaReader reader(in);
    while (auto f = reader.next()) {
        if (f->getTrackType() == mediakit::TrackVideo) (*video)[gbdevice::frameDigest(*f)] = int64_t(f->dts());
    }
    return "/ky/play" + recording.play_path;
}

// A replay of the archive sent to one receiver; frames released once the sender runs.
struct Replay {
    Replay(const std::string& url, const std::string& id, uint16_t port, float speed) {
        player = std::make_shared<MediaHlsPlayer>(mediakit::MediaTuple{mediakit::kDefaultVhost, "rtp_record", id, ""});
        std::weak_ptr<MediaHlsPlayer> weak = player;
        player->setOnPlayResult([weak, id, port, this](const SStatus&) {
            mediakit::MediaSourceEvent::SendRtpArgs args;
            args.dst_url = "127.0.0.1";
            args.dst_port = port;
            args.ssrc = std::to_string(200000 + port);
            SingleT<MediaManager>::constructor()->start_send_rtp("rtp_record", id, args, [weak, this](uint16_t) {
                sending = true;
                if (auto p = weak.lock()) p->startPacing();
            });
        });
        qv::media::Record record;
        record.set_play_url(url);
        const time_t start = 0;
        played = player->play({record}, start, 0, speed).ok();
    }
    ~Replay() { player->stop(); }
    MediaHlsPlayer::Ptr player;
    bool played = false;
    std::atomic<bool> sending{false};
};

// p99 of |Δarrival − Δdts/scale| over consecutive video frames of known archive dts.
double jitter_p99(const std::vector<Receivers::Frame>& frames, const std::map<uint64_t, int64_t>& video, double scale) {
    std::vector<double> errors;
    double last_arrival = -1;
    int64_t last_dts = -1;
    for (auto& f : frames) {
        if (!f.video || f.arrival < 0) continue;
        auto it = video.find(f.digest);
        if (it == video.end()) continue;
        if (last_dts >= 0 && it->second > last_dts) {
            errors.push_back(std::fabs((f.arrival - last_arrival) - double(it->second - last_dts) / scale));
        }
        last_arrival = f.arrival;
        last_dts = it->second;
    }
    if (errors.size() < 20) return -1;
    std::sort(errors.begin(), errors.end());
    return errors[size_t(double(errors.size()) * 0.99)];
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    const size_t push_count = argc > 2 ? std::max<size_t>(1, size_t(atol(argv[2]))) : 256;
    const size_t max_replays = argc > 3 ? size_t(atol(argv[3])) : 400;
    g_core = int(sysconf(_SC_NPROCESSORS_ONLN)) - 1;
    FLAGS_minloglevel = google::GLOG_WARNING;  // the info lines of thousands of senders and replays
    signal(SIGPIPE, SIG_IGN);  // as the node's RPC server does: the archive players' HTTP client writes without MSG_NOSIGNAL
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);  // a receiver and a sender socket per stream
    toolkit::EventPollerPool::setPoolSize(1);
    test_support::TempDir tmp("bench_cascade");
    FLAGS_recorder_directory = tmp.path() + "/record";
    fs::create_directories(FLAGS_recorder_directory);
    if (!test_support::start_media_host()) {
        fprintf(stderr, "media host did not start\n");
        return 1;
    }
    toolkit::EventPollerPool::Instance().for_each(
        [](const toolkit::EventPoller::Ptr& p) { p->async([] { toolkit::setThreadAffinity(g_core); }); });
    avoid_poller_core();

    // 1. pushes of a live stream
    double pushes = 0, ratio = 0;
    {
        // a window is one pass of the loop, whichever part of the picture it starts in
        LiveSource live(seconds);
        Capture capture;
        capture.loop_ms = live.loop_ms();
        capture.source_start_ms = live.start_ms();
        {
            Receivers one(1, Receivers::Reading::woken);
            one.keep_packets(true);
            start_senders("rtp", "bench_live", one);
            std::this_thread::sleep_for(std::chrono::seconds(seconds + 2));
            const auto kept = one.kept();
            SingleT<MediaManager>::constructor()->stop_send_rtp("rtp", "bench_live", "");
            // The packets of one pass by their stamps (90 kHz), from the first that came a second
            // after the first packet: a sender starts with the frames since the last key frame, all
            // at once. Each keeps when it came.
            std::optional<uint32_t> first_stamp;
            for (auto& [at, bytes] : kept) {
                mediakit::RtpHeader h;
                if (!mediakit::parseRtp(bytes.data(), bytes.size(), h)) continue;
                if (!first_stamp) {
                    if (at < kept.front().first + 1000) continue;
                    first_stamp = h.stamp;
                }
                if (h.stamp - *first_stamp >= uint32_t(capture.loop_ms * 90)) continue;
                capture.packets.emplace_back(std::fmod(at - capture.source_start_ms, capture.loop_ms), bytes);
            }
            std::stable_sort(capture.packets.begin(), capture.packets.end(),
                             [](auto& a, auto& b) { return a.first < b.first; });
        }
        if (capture.packets.size() < 2) {
            fprintf(stderr, "no pass of the source captured\n");
            return 1;
        }
        clockid_t poller_clock{};
        std::promise<void> got_clock;
        toolkit::EventPollerPool::Instance().getPoller()->async([&] {
            pthread_getcpuclockid(pthread_self(), &poller_clock);
            got_clock.set_value();
        });
        got_clock.get_future().wait();
        // Ours and the raw loop send the same picture in the same windows on the same core, each
        // ratio from one window: the work a CPU-second buys there moved by half within a minute on a
        // quiet machine, in spells of seconds. The senders start once and send a pass before the
        // first window: a sender's first pass faulted in its buffers (a third more CPU).
        Receivers ours_receivers(push_count, Receivers::Reading::swept);
        if (!start_senders("rtp", "bench_live", ours_receivers)) {
            fprintf(stderr, "senders did not start\n");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(int64_t(capture.loop_ms) + 500));
        struct Window {
            double ours, ratio;
        };
        std::vector<Window> windows;
        for (int round = 0; round < 3; ++round) {
            Receivers raw_receivers(push_count, Receivers::Reading::swept);
            uint64_t raw_sent = 0;
            ours_receivers.reset();
            auto raw_cpu = std::async(std::launch::async,
                                      [&] { return raw_loop(capture, raw_receivers, seconds, &raw_sent); });
            const double cpu0 = cpu_seconds(poller_clock);
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            const double cpu = cpu_seconds(poller_clock) - cpu0;
            const uint64_t ours_packets = ours_receivers.total_packets();
            const double ours_streams = capture.seconds(ours_packets);
            const uint64_t ours_gaps = ours_receivers.gaps(), least = ours_receivers.min_packets();
            const double raw_cpu_s = raw_cpu.get();
            const double raw_streams = capture.seconds(raw_sent * push_count);
            // a packet is counted before its socket's lock is let go
            for (const auto until = Clock::now() + std::chrono::seconds(10);
                 !raw_receivers.drained() && Clock::now() < until;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            fprintf(stderr,
                    "pushes %zu: poller %.3f cpu-s over %d s, %.0f stream seconds sent, %llu gaps, packets a socket %.0f "
                    "(fewest %llu, a pass %zu); raw loop %.3f cpu-s, %.0f stream seconds, %llu gaps\n",
                    push_count, cpu, seconds, ours_streams, (unsigned long long)ours_gaps,
                    double(ours_packets) / double(push_count), (unsigned long long)least, capture.packets.size(),
                    raw_cpu_s, raw_streams, (unsigned long long)raw_receivers.gaps());
            // stream seconds sent per CPU second
            const double ours = cpu > 0 ? ours_streams / cpu : 0;
            const double raw = raw_cpu_s > 0 ? raw_streams / raw_cpu_s : 0;
            windows.push_back({ours, raw > 0 ? ours / raw : 0});
        }
        SingleT<MediaManager>::constructor()->stop_send_rtp("rtp", "bench_live", "");
        std::sort(windows.begin(), windows.end(), [](auto& a, auto& b) { return a.ratio < b.ratio; });
        pushes = windows[1].ours;
        ratio = windows[1].ratio;
    }
    printf("RESULT cascade_pushes_per_core value=%.0f unit=streams ratio=%.3f target=0.5\n", pushes, ratio);
    fflush(stdout);

    // The archive route, on threads of its own.
    std::map<uint64_t, int64_t> video;
    std::string recording;
    const std::string play_path = make_archive(FLAGS_recorder_directory, "bench_archive", 60, &video, &recording);
    rpc::Server server;
    server.AddService(new KyRecordFile(), rpc::SERVER_OWNS_SERVICE, KyRecordFile::mapping("/ky/play"));
    rpc::ServerOptions options;
    const int http_port = test_support::free_port();
    if (server.Start(http_port, &options) != 0) {
        fprintf(stderr, "archive route did not start\n");
        return 1;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(http_port) + play_path;

    // 2. replays at scale 1
    const size_t replays = largest(25, max_replays, [&](size_t n) {
        Receivers r(n, Receivers::Reading::swept);
        std::vector<std::unique_ptr<Replay>> all;
        for (size_t i = 0; i < n; ++i) {
            all.push_back(std::make_unique<Replay>(url, "replay_" + std::to_string(n) + "_" + std::to_string(i),
                                                   r.port(i), 1.0f));
        }
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline &&
               !std::all_of(all.begin(), all.end(), [](auto& p) { return p->sending.load(); }))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        r.reset();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const bool pass = std::all_of(all.begin(), all.end(), [](auto& p) { return p->sending.load(); }) &&
                          r.gaps() == 0 && r.min_packets() > uint64_t(seconds) * 100;
        fprintf(stderr, "replays %zu: %s\n", n, pass ? "no gap" : "gaps");
        all.clear();
        return pass;
    });
    printf("RESULT cascade_replays_per_core value=%zu unit=streams target=100\n", replays);
    fflush(stdout);

    // 3. pacer accuracy against gb-device
    for (int scale : {1, 2, 4}) {
        double ours = -1, device = -1;
        {
            Receivers r(1, Receivers::Reading::woken, true);
            Replay replay(url, "jitter_" + std::to_string(scale), r.port(0), float(scale));
            std::this_thread::sleep_for(std::chrono::milliseconds(1000 + 30000 / scale));
            ours = jitter_p99(r.frames(), video, scale);
        }
        {
            Receivers r(1, Receivers::Reading::woken, true);
            test_support::ChildProcess gb({GB_DEVICE_BIN, "--input", recording, "--port", std::to_string(r.port(0)),
                                           "--speed", std::to_string(scale)},
                                          tmp.path());
            std::this_thread::sleep_for(std::chrono::milliseconds(1000 + 30000 / scale));
            device = jitter_p99(r.frames(), video, scale);
        }
        printf("RESULT cascade_pacer_jitter_p99_x%d value=%.2f unit=ms ratio=%.3f target=10\n", scale, ours,
               ours > 0 ? device / ours : 0);
        fflush(stdout);
    }
    server.Stop(0);
    server.Join();
    return 0;
}
