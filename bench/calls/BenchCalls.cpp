// bench-calls [calls=100] [hold_seconds=20]
// The node in this process (media host, SIP server, GB media service) takes device calls over real
// SIP on loopback: INVITE -> 200 with the offer -> ACK with the device's address, then the node
// connects to the device (TCP active) and a gb-device process, started and listening beforehand
// (so its own start-up never counts), feeds the call with a 2 Mbit/s H.264 stream in real time from
// its first key frame (one gb-device process serves up to 100 calls, one port each). An
// RTSP player is given the stream once it is listed (as the platform does) and stops at the first
// RTP packet of a key frame. Figures:
//  - calls set up per second (INVITE to 200 one after the other), against plain UDP round trips per
//    second in the same run; INVITE -> 200 median and p99;
//  - INVITE to the first key-frame packet over RTSP, median and p99 (target: p99 under 1000 ms),
//    against a player joining a running stream (DESCRIBE to its first key-frame packet);
//  - streams held per core of this process over the hold window, counting only streams that lost
//    no frame in it (no RTP loss, every picture of the window counted by the node), against the
//    streams per core of the senders themselves (target: 200).
#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <unordered_map>
#include <thread>
#include <vector>

#include "config/flags.h"
#include "gbs/GbsServiceImpl.h"
#include "gbs/GbsSipServer.h"
#include "media/MediaManager.h"
#include "mediakit/Common/MediaSource.h"
#include "mediakit/Common/config.h"
#include "mediakit/Rtp/RtpPacket.h"
#include "mediakit/Util/BufferPool.h"
#include "sip/GbsSipStack.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/net.h"
#include "support/sip_client.h"
#include "toolkit/Util/NoticeCenter.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr int kRoundTrips = 4000;
constexpr int kFps = 25;
constexpr double kPlayerWaitMs = 15000;
constexpr size_t kDevicesPerProcess = 100;
constexpr int kThreadsPerProcess = 2;
const std::string kDeviceId = "34020000001320000001";

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double percentile(std::vector<double> v, int pct) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * size_t(pct) / 100)];
}

// Round trips per second of a UDP echo thread on loopback.
double udp_round_trip_rate() {
    uint16_t port = 0;
    int server = test_support::bound_socket(SOCK_DGRAM, &port);
    sockaddr_in a = test_support::loopback(port);
    std::thread echo([server] {
        char buf[2048];
        for (int i = 0; i < kRoundTrips; ++i) {
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            ssize_t n = recvfrom(server, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n > 0) sendto(server, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    });
    int client = socket(AF_INET, SOCK_DGRAM, 0);
    std::string msg(600, 'x');
    char buf[2048];
    const auto start = Clock::now();
    for (int i = 0; i < kRoundTrips; ++i) {
        sendto(client, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        recv(client, buf, sizeof(buf), 0);
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    echo.join();
    close(client);
    close(server);
    return kRoundTrips / secs;
}

// A 60 s 1280x720 H.264 stream at 2 Mbit/s, one key frame a second: long enough that no device
// opens it again (a costly probe) within a run.
std::string make_fixture() {
    const std::string path = "/tmp/bench-calls-2m-60s.ts";
    if (access(path.c_str(), R_OK) != 0) {
        const std::string cmd =
            "ffmpeg -nostdin -y -loglevel error -f lavfi -i 'testsrc2=size=1280x720:rate=25,noise=alls=20:allf=t' -t 60 "
            "-c:v libx264 -preset ultrafast -b:v 2M -maxrate 2M -bufsize 2M -g 25 -bf 0 -pix_fmt yuv420p -f mpegts " +
            path + ".part && mv " + path + ".part " + path;
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "ffmpeg failed\n");
            std::exit(1);
        }
    }
    return path;
}

// Devices listening on ports for the node's connections, one process for all; its standard error
// goes to err_path.
pid_t spawn_devices(const std::string& fixture, const std::vector<int>& ports, const std::vector<std::string>& ssrcs,
                    const std::string& err_path) {
    std::string port_list, ssrc_list;
    for (size_t i = 0; i < ports.size(); ++i) {
        port_list += (i ? "," : "") + std::to_string(ports[i]);
        ssrc_list += (i ? "," : "") + ssrcs[i];
    }
    return test_support::spawn_process({GB_DEVICE, "--input", fixture, "--port", port_list, "--ssrc", ssrc_list, "--loop",
                                        "1000", "--transport", "tcp-active", "--threads",
                                        std::to_string(kThreadsPerProcess)},
                                       "/dev/null", err_path);
}

// A minimal RTSP player over TCP.
class RtspProbe {
public:
    // Plays path and returns once the first RTP packet of a key frame (IDR or its SPS) arrives;
    // false on failure or at the deadline. A stream that is not there yet is asked for again.
    bool play_to_key_frame(int port, const std::string& path, Clock::time_point deadline) {
        const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + path;
        while (Clock::now() < deadline) {
            if (attempt(port, url, deadline)) return true;
            close_socket();
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    ~RtspProbe() { close_socket(); }

private:
    bool attempt(int port, const std::string& url, Clock::time_point deadline) {
        _deadline = deadline;
        _fd = socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{0, 200 * 1000};
        setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return false;
        std::string headers, sdp;
        if (request("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n", &headers, &sdp) != 200) {
            return false;
        }
        std::string control;
        const auto video = sdp.find("m=video");
        if (video == std::string::npos) return false;
        const auto ctl = sdp.find("a=control:", video);
        if (ctl != std::string::npos) control = sdp.substr(ctl + 10, sdp.find_first_of("\r\n", ctl) - ctl - 10);
        std::string track = control.rfind("rtsp://", 0) == 0 ? control : url + "/" + control;
        if (request("SETUP " + track + " RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n",
                    &headers, &sdp) != 200) {
            return false;
        }
        std::string session = header(headers, "Session");
        session = session.substr(0, session.find(';'));
        if (request("PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\nSession: " + session + "\r\nRange: npt=0.000-\r\n",
                    &headers, &sdp) != 200) {
            return false;
        }
        return wait_key_frame();
    }

    // Sends a request and reads its answer: status code, or 0.
    int request(const std::string& text, std::string* headers, std::string* body) {
        const std::string msg = text + "\r\n";
        if (send(_fd, msg.data(), msg.size(), MSG_NOSIGNAL) != ssize_t(msg.size())) return 0;
        size_t end;
        while ((end = _buf.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) return 0;
        }
        *headers = _buf.substr(0, end + 4);
        const size_t length = std::strtoul(header(*headers, "Content-Length").c_str(), nullptr, 10);
        while (_buf.size() < end + 4 + length) {
            if (!fill()) return 0;
        }
        *body = _buf.substr(end + 4, length);
        _buf.erase(0, end + 4 + length);
        return headers->rfind("RTSP/1.0 ", 0) == 0 ? std::atoi(headers->c_str() + 9) : 0;
    }

    bool wait_key_frame() {
        for (;;) {
            while (_buf.size() < 4 || _buf[0] != '$') {
                if (!_buf.empty() && _buf[0] != '$') {
                    // an RTSP message between packets
                    const size_t end = _buf.find("\r\n\r\n");
                    if (end != std::string::npos) {
                        _buf.erase(0, end + 4);
                        continue;
                    }
                }
                if (!fill()) return false;
            }
            const size_t len = (uint8_t(_buf[2]) << 8) | uint8_t(_buf[3]);
            while (_buf.size() < 4 + len) {
                if (!fill()) return false;
            }
            mediakit::RtpHeader rtp;
            const bool key = _buf[1] == 0 && mediakit::parseRtp(_buf.data() + 4, len, rtp) && starts_key_frame(rtp);
            _buf.erase(0, 4 + len);
            if (key) return true;
        }
    }

    static bool key_nal(uint8_t type) { return type == 5 || type == 7; }

    // H.264 payload (RFC 6184): a single NAL unit, an aggregate or the first fragment of one.
    static bool starts_key_frame(const mediakit::RtpHeader& rtp) {
        const auto* p = reinterpret_cast<const uint8_t*>(rtp.payload);
        const size_t n = rtp.payload_size;
        if (n < 2) return false;
        const uint8_t type = p[0] & 0x1f;
        if (type == 28) return (p[1] & 0x80) && key_nal(p[1] & 0x1f);
        if (type == 24) {
            for (size_t i = 1; i + 3 <= n;) {
                const size_t size = (size_t(p[i]) << 8) | p[i + 1];
                if (key_nal(p[i + 2] & 0x1f)) return true;
                i += 2 + size;
            }
            return false;
        }
        return key_nal(type);
    }

    bool fill() {
        char chunk[65536];
        while (Clock::now() < _deadline) {
            const ssize_t n = recv(_fd, chunk, sizeof(chunk), 0);
            if (n > 0) {
                _buf.append(chunk, size_t(n));
                return true;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
        }
        return false;
    }

    static std::string header(const std::string& headers, const std::string& name) {
        const auto at = headers.find("\r\n" + name + ":");
        if (at == std::string::npos) return "";
        auto begin = headers.find_first_not_of(' ', at + name.size() + 3);
        return headers.substr(begin, headers.find("\r\n", begin) - begin);
    }

    void close_socket() {
        if (_fd >= 0) close(_fd);
        _fd = -1;
        _buf.clear();
    }

    int _fd = -1;
    std::string _buf;
    Clock::time_point _deadline;
};

struct Call {
    std::string stream_id;
    std::string ssrc;
    int device_port = 0;
    Clock::time_point invited;
    double setup_ms = -1;
    // when its RTSP source registers (set once, from the node's poller)
    std::promise<Clock::time_point> registered;
    std::future<Clock::time_point> registered_at = registered.get_future();
    std::atomic<bool> registered_set{false};
    std::atomic<double> playable_ms{-1};
    std::thread player;
};

// The node's figures of one stream: video frames so far, and the RTP loss since the last look.
struct StreamFigures {
    Clock::time_point at = Clock::now();
    uint64_t frames = 0;
    float loss = -1;
    bool found = false;
};

StreamFigures look_at(const std::string& stream_id) {
    StreamFigures f;
    auto src = mediakit::MediaSource::find(mediakit::kDefaultVhost, "rtp", stream_id);
    if (!src) return f;
    f.found = true;
    for (const auto& track : src->getTracks(true)) {
        if (track->getTrackType() == mediakit::TrackVideo) f.frames = track->getFrames();
    }
    std::promise<float> loss;
    src->getOwnerPoller()->async([&] { loss.set_value(src->getLossRate(mediakit::TrackVideo)); }, false);
    f.loss = loss.get_future().get();
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    // the node's heap, as its main sets it up
    mediakit::restartWithHeapSettings(argv);
    mediakit::keepFreedHeapMemory();
    const int calls = argc > 1 ? std::atoi(argv[1]) : 100;
    const int hold_s = argc > 2 ? std::atoi(argv[2]) : 20;
    const std::string fixture = make_fixture();
    const double baseline = udp_round_trip_rate();

    const std::string dir = test_support::make_temp_dir("bench-calls");
    // Every device listens before the calls start.
    std::vector<std::unique_ptr<Call>> all;
    std::vector<pid_t> devices;
    for (int i = 0; i < calls; ++i) {
        auto call = std::make_unique<Call>();
        std::string channel = std::to_string(i);
        channel = "3402000000131" + std::string(7 - channel.size(), '0') + channel;
        call->ssrc = std::to_string(i);
        call->ssrc = "01" + std::string(8 - call->ssrc.size(), '0') + call->ssrc;
        call->stream_id = kDeviceId + "_" + channel;
        all.push_back(std::move(call));
    }
    for (size_t first = 0; first < all.size(); first += kDevicesPerProcess) {
        const size_t end = std::min(all.size(), first + kDevicesPerProcess);
        const std::string err = dir + "/devices" + std::to_string(first) + ".err";
        for (int attempt = 0;; ++attempt) {
            // a port may be taken between our choice and the device's listen: other ports then
            std::vector<int> ports;
            std::vector<std::string> ssrcs;
            for (size_t i = first; i < end; ++i) {
                // the kernel may hand out a free port twice
                do {
                    all[i]->device_port = test_support::free_port(SOCK_STREAM);
                } while (std::find(ports.begin(), ports.end(), all[i]->device_port) != ports.end());
                ports.push_back(all[i]->device_port);
                ssrcs.push_back(all[i]->ssrc);
            }
            const pid_t pid = spawn_devices(fixture, ports, ssrcs, err);
            const std::string last = "listening on 127.0.0.1:" + std::to_string(ports.back()) + "\n";
            auto started = [&] {
                return test_support::file_contains(err, last) || test_support::file_contains(err, "usage:") ||
                       test_support::file_contains(err, "failed");
            };
            for (int wait = 0; wait < 3000 && !started(); ++wait) {
                std::this_thread::sleep_for(20ms);
            }
            if (test_support::file_contains(err, last)) {
                devices.push_back(pid);
                break;
            }
            test_support::stop_process(pid);
            if (attempt == 2) {
                std::fprintf(stderr, "devices did not start:\n%s", test_support::read_text(err).c_str());
                return 1;
            }
        }
    }

    FLAGS_config = dir + "/";
    // Streams are held without readers for the whole run.
    std::ofstream(FLAGS_config + "media-config.ini") << "[general]\nstreamNoneReaderDelayMS=3600000\n";
    FLAGS_media_http_port = 0;
    FLAGS_media_rtmp_port = 0;
    FLAGS_media_rtsp_port = test_support::free_port(SOCK_STREAM);
    FLAGS_ip = "127.0.0.2";
    const int sip_port = test_support::free_udp_tcp_port();
    if (!SingleT<MediaManager>::constructor()->init().ok() || !SingleT<GbsServiceImpl>::constructor()->init().ok() ||
        !SingleT<GbsSipStack>::constructor()->init().ok()) {
        return 1;
    }
    qv::media::SipConfig sip;
    sip.set_id("34020000002000000002");
    sip.set_realm("3402000000");
    sip.set_ip("127.0.0.2");
    sip.set_port(sip_port);
    if (!SingleT<GbsSipServer>::constructor()->init(sip).ok()) return 1;

    test_support::SipClient c(sip_port);
    // When each stream registers (its RTSP source), for the split of the INVITE-to-playable time; each
    // call has its own promise, so the node's poller that registers a stream wakes that call's player
    // alone.
    std::unordered_map<std::string, Call*> by_stream;
    for (auto& call : all) by_stream.emplace(call->stream_id, call.get());
    int tag = 0;
    toolkit::NoticeCenter::Instance().addListener(&tag, mediakit::kBroadcastMediaChanged,
                                                  [&](bool regist, mediakit::MediaSource& source) {
                                                      if (!regist || source.getSchema() != "rtsp") return;
                                                      auto it = by_stream.find(source.getId());
                                                      if (it != by_stream.end() && !it->second->registered_set.exchange(true)) {
                                                          it->second->registered.set_value(Clock::now());
                                                      }
                                                  });
    int failed = 0;
    const auto start = Clock::now();
    for (auto& call : all) {
        const std::string id = "bench" + call->stream_id.substr(call->stream_id.size() - 7);
        const std::string channel = call->stream_id.substr(kDeviceId.size() + 1);
        call->invited = Clock::now();
        c.send(test_support::invite(c, id, "Subject: " + channel + ":" + call->ssrc + ",x:0\r\nStream-ID: stream:" +
                                           kDeviceId + ":" + channel +
                                           "\r\nTransport: TCP\r\nTransportMode: active\r\n"));
        const std::string ok = c.wait_for("SIP/2.0 200", 5s);
        if (ok.empty()) {
            ++failed;
            continue;
        }
        call->setup_ms = ms_since(call->invited);
        const std::string sdp = "v=0\r\no=" + channel + " 0 0 IN IP4 127.0.0.1\r\ns=Play\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                "m=video " + std::to_string(call->device_port) + " TCP/RTP/AVP 96\r\na=setup:passive\r\n";
        std::string ack = test_support::in_dialog(c, "ACK", 1, id, test_support::to_tag(ok));
        ack.replace(ack.find("Content-Length: 0"), 17,
                    "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()));
        c.send(ack + sdp);
        Call* raw = call.get();
        call->player = std::thread([&, raw] {
            // As the platform does, the player is given the stream once it is listed.
            raw->registered_at.wait_until(raw->invited + std::chrono::milliseconds(int(kPlayerWaitMs)));
            RtspProbe probe;
            if (probe.play_to_key_frame(FLAGS_media_rtsp_port, "/rtp/" + raw->stream_id,
                                        raw->invited + std::chrono::milliseconds(int(kPlayerWaitMs)))) {
                raw->playable_ms = ms_since(raw->invited);
            }
        });
    }
    const double setup_secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> setup_ms, playable_ms, registered_ms;
    size_t playable = 0;
    for (auto& call : all) {
        if (!call->player.joinable()) continue;
        call->player.join();
        setup_ms.push_back(call->setup_ms);
        // a call never playable counts as the player's whole wait
        playable_ms.push_back(call->playable_ms >= 0 ? call->playable_ms.load() : kPlayerWaitMs);
        playable += call->playable_ms >= 0;
        if (call->registered_at.wait_for(0s) == std::future_status::ready) {
            registered_ms.push_back(std::chrono::duration<double, std::milli>(call->registered_at.get() - call->invited).count());
        }
    }
    toolkit::NoticeCenter::Instance().delListener(&tag);

    // Hold: every stream plays on; the node's CPU and each stream's frames and loss over the window.
    std::this_thread::sleep_for(2s);
    std::vector<StreamFigures> before;
    double devices_cpu0 = 0;
    for (auto& call : all) before.push_back(look_at(call->stream_id));
    for (pid_t pid : devices) devices_cpu0 += test_support::process_usage(pid).cpu_seconds;
    const double cpu0 = cpu_seconds();
    const auto hold_start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(hold_s));
    const double cpu = cpu_seconds() - cpu0;
    const double wall = std::chrono::duration<double>(Clock::now() - hold_start).count();
    double devices_cpu = -devices_cpu0;
    for (pid_t pid : devices) devices_cpu += test_support::process_usage(pid).cpu_seconds;
    int lossless = 0, present = 0;
    uint64_t min_frames = UINT64_MAX;
    double min_expected = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        const StreamFigures after = look_at(all[i]->stream_id);
        if (!after.found || !before[i].found) continue;
        ++present;
        const uint64_t frames = after.frames - before[i].frames;
        const double expected = std::chrono::duration<double>(after.at - before[i].at).count() * kFps;
        if (frames < min_frames) {
            min_frames = frames;
            min_expected = expected;
        }
        // a picture or two may sit in the pipeline at either end of the window
        lossless += after.loss <= 0 && double(frames) + 2 >= expected;
    }
    const size_t held = SingleT<GbsSipServer>::constructor()->media_call_count();
    // A player joining a running stream.
    std::vector<double> join_ms;
    for (size_t i = 0; i < all.size() && join_ms.size() < 5; ++i) {
        if (!mediakit::MediaSource::find("rtsp", mediakit::kDefaultVhost, "rtp", all[i]->stream_id)) continue;
        const auto t0 = Clock::now();
        RtspProbe probe;
        if (probe.play_to_key_frame(FLAGS_media_rtsp_port, "/rtp/" + all[i]->stream_id, t0 + 5s)) {
            join_ms.push_back(ms_since(t0));
        }
    }
    const double join = percentile(join_ms, 50);
    for (pid_t pid : devices) test_support::stop_process(pid);
    SingleT<GbsSipServer>::constructor()->close_all_calls();

    const double rate = double(setup_ms.size()) / setup_secs;
    const double per_core = cpu > 0 ? lossless / (cpu / wall) : 0;
    const double sender_per_core = devices_cpu > 0 ? double(all.size()) / (devices_cpu / wall) : 0;
    std::printf("calls %d, failed %d, playable %zu, calls held %zu, streams present %d, lossless %d "
                "(fewest pictures %llu of %.0f)\n",
                calls, failed, playable, held, present, lossless,
                static_cast<unsigned long long>(min_frames == UINT64_MAX ? 0 : min_frames), min_expected);
    std::printf("INVITE to registered: median %.1f ms, p99 %.1f ms\n", percentile(registered_ms, 50),
                percentile(registered_ms, 99));
    std::printf("node cpu %.2f s over %.1f s (%.2f cores), senders cpu %.2f s; udp round trips/s %.0f, joining a "
                "running stream %.1f ms\n",
                cpu, wall, cpu / wall, devices_cpu, baseline, join);
    std::printf("RESULT call_setup_rate value=%.1f unit=calls/s ratio=%.4f\n", rate, rate / baseline);
    std::printf("RESULT call_setup_median value=%.3f unit=ms ratio=%.2f\n", percentile(setup_ms, 50),
                percentile(setup_ms, 50) / (1000.0 / baseline));
    std::printf("RESULT call_setup_p99 value=%.3f unit=ms ratio=%.2f\n", percentile(setup_ms, 99),
                percentile(setup_ms, 99) / (1000.0 / baseline));
    std::printf("RESULT invite_to_playable_median value=%.1f unit=ms ratio=%.2f target=1000\n",
                percentile(playable_ms, 50), percentile(playable_ms, 50) / join);
    std::printf("RESULT invite_to_playable_p99 value=%.1f unit=ms ratio=%.2f target=1000\n", percentile(playable_ms, 99),
                percentile(playable_ms, 99) / join);
    std::printf("RESULT streams_held_per_core value=%.0f unit=streams ratio=%.3f target=200\n", per_core,
                sender_per_core > 0 ? per_core / sender_per_core : 0);

    SingleT<GbsSipServer>::constructor()->release();
    SingleT<GbsSipStack>::constructor()->release();
    SingleT<MediaManager>::constructor()->release();
    SingleT<GbsServiceImpl>::constructor()->release();
    std::filesystem::remove_all(dir);
    return failed == 0 ? 0 : 1;
}
