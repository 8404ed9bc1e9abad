// RTP sending beyond PS: one track in its payload format over UDP and TCP, a stream received back on
// the sending connection, RTCP sender and receiver reports.

#include "TestUtil.h"

#include "mediakit/Common/Device.h"
#include "mediakit/Extension/Annexb.h"
#include "mediakit/Extension/Track.h"
#include "mediakit/Rtp/AudioRtp.h"
#include "mediakit/Rtp/NalRtp.h"
#include "mediakit/Rtp/PsRtpPacker.h"
#include "mediakit/Rtp/RtcpPacket.h"
#include "mediakit/Rtp/RtpReceiveStats.h"
#include "mediakit/Rtp/RtpSelector.h"
#include "mediakit/Rtp/RtpSender.h"
#include "mediakit/Rtp/RtpServer.h"
#include "toolkit/Util/NoticeCenter.h"
#include "toolkit/Util/mini.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace mediakit;
using namespace toolkit;
using testutil::waitFor;

namespace {

// A loopback socket of the test's own: UDP or TCP (listening or connected).
struct Sock {
    int fd = -1;
    uint16_t port = 0;
    explicit Sock(int type, uint16_t want_port = 0) {
        fd = socket(AF_INET, type, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(want_port);
        if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0) {
            socklen_t len = sizeof(addr);
            getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
            port = ntohs(addr.sin_port);
        }
        int size = 8 * 1024 * 1024;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        setTimeout(1000);
    }
    // takes a connected TCP socket
    struct Adopt {
        int fd;
    };
    explicit Sock(Adopt a) : fd(a.fd) { setTimeout(1000); }
    ~Sock() { close(fd); }
    void setTimeout(int ms) {
        timeval tv{ms / 1000, (ms % 1000) * 1000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    void sendTo(const std::string &data, uint16_t to) const {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(to);
        sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    }
    // One datagram (or some stream bytes); "" on time-out. from: the sender's port.
    std::string recv(uint16_t *from = nullptr) const {
        char buf[65536];
        sockaddr_in addr{};
        socklen_t len = sizeof(addr);
        auto n = recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&addr), &len);
        if (from) {
            *from = ntohs(addr.sin_port);
        }
        return n > 0 ? std::string(buf, size_t(n)) : std::string();
    }
};

// A live stream made of a fixture file's frames.
struct Source {
    std::shared_ptr<DevChannel> dev;
    std::vector<Frame::Ptr> frames;
    size_t fed = 0;

    Source(const std::string &stream, const std::string &path) {
        frames = testutil::readFrames(path);
        ProtocolOption opt;
        opt.add_mute_audio = false;
        dev = std::make_shared<DevChannel>(MediaTuple{kDefaultVhost, "live", stream, ""}, 0, opt);
        std::set<CodecId> codecs;
        for (auto &f : frames) {
            if (codecs.insert(f->getCodecId()).second) {
                dev->addTrack(makeTrack(f->getCodecId()));
            }
        }
        dev->addTrackCompleted();
        feed(10);
        waitFor([&] { return bool(MediaSource::find("ts", kDefaultVhost, "live", stream)); });
    }
    void feed(size_t upto) {
        for (; fed < upto && fed < frames.size(); ++fed) {
            dev->inputFrame(frames[fed]);
        }
    }
    // The rest of the frames, a few at a time, on a thread of its own.
    std::thread feedRest() {
        return std::thread([this] {
            while (fed < frames.size()) {
                feed(fed + 5);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    std::pair<uint16_t, std::string> start(const MediaSourceEvent::SendRtpArgs &args) {
        std::promise<std::pair<uint16_t, std::string>> p;
        dev->getOwnerPoller()->async([&]() {
            dev->startSendRtp(args, [&](uint16_t port, const SockException &ex) { p.set_value({port, ex ? ex.what() : ""}); });
        });
        return p.get_future().get();
    }
    bool stop(const std::string &ssrc) {
        std::promise<bool> p;
        dev->getOwnerPoller()->async([&]() { p.set_value(dev->stopSendRtp(ssrc)); });
        return p.get_future().get();
    }
};

// Records kBroadcastSendRtpStopped and kBroadcastMediaChanged of app "rtp" for a test.
struct Events {
    std::mutex mtx;
    std::vector<std::string> stopped;                 // ssrc
    std::map<std::string, int> registered;            // stream -> registrations minus unregistrations
    std::map<std::string, MediaOriginType> origin;
    int tag = 0;
    Events() {
        NoticeCenter::Instance().addListener(&tag, kBroadcastSendRtpStopped,
                                             [this](MultiMediaSourceMuxer &, const std::string &ssrc, const SockException &) {
                                                 std::lock_guard<std::mutex> lck(mtx);
                                                 stopped.push_back(ssrc);
                                             });
        NoticeCenter::Instance().addListener(&tag, kBroadcastMediaChanged, [this](bool regist, MediaSource &src) {
            if (src.getApp() != "rtp") {
                return;
            }
            std::lock_guard<std::mutex> lck(mtx);
            registered[src.getId()] += regist ? 1 : -1;
            if (regist) {
                origin[src.getId()] = src.getOriginType();
            }
        });
    }
    ~Events() { NoticeCenter::Instance().delListener(&tag); }
    size_t stops() {
        std::lock_guard<std::mutex> lck(mtx);
        return stopped.size();
    }
    int live(const std::string &stream) {
        std::lock_guard<std::mutex> lck(mtx);
        return registered[stream];
    }
};

// VCL NAL units of an access unit (parameter sets may be added in front of key pictures on the way).
std::vector<std::string> vclNals(CodecId codec, const char *data, size_t size) {
    std::vector<std::string> out;
    auto nc = codec == CodecH264 ? NalCodec::H264 : NalCodec::H265;
    splitH264(data, size, [&](const char *p, size_t n, size_t prefix) {
        if (n <= prefix) {
            return;
        }
        int type = nalType(nc, uint8_t(p[prefix]));
        bool vcl = codec == CodecH264 ? (type >= 1 && type <= 5) : type < 32;
        if (vcl) {
            out.emplace_back(p + prefix, n - prefix);
        }
    });
    return out;
}

struct Decoded {
    std::string payload; // video: VCL units joined; audio: the raw frame
    uint64_t pts;
};

// The track's frames as the receiver should see them.
std::vector<Decoded> expected(const std::vector<Frame::Ptr> &frames, CodecId codec) {
    std::vector<Decoded> out;
    for (auto &f : frames) {
        if (f->getCodecId() != codec) {
            continue;
        }
        if (getTrackType(codec) == TrackVideo) {
            std::string joined;
            for (auto &n : vclNals(codec, f->data(), f->size())) {
                joined += n;
            }
            out.push_back({joined, f->pts()});
        } else {
            out.push_back({std::string(f->data() + f->prefixSize(), f->size() - f->prefixSize()), f->pts()});
        }
    }
    return out;
}

struct EsCase {
    const char *name;
    std::string (*fixture)();
    bool only_audio;
    CodecId codec;
    const char *transport; // "udp", "tcp-passive" (we listen), "tcp-active" (we connect)
};

class RtpSendEs : public ::testing::TestWithParam<EsCase> {};

} // namespace

TEST_P(RtpSendEs, OneTrackInItsPayloadFormat) {
    auto &c = GetParam();
    std::string stream = std::string("es_") + c.name;
    Source src(stream, c.fixture());
    MediaSourceEvent::SendRtpArgs args;
    args.use_ps = false;
    args.only_audio = c.only_audio;
    args.pt = 100;
    args.ssrc = "0000004321";
    args.dst_url = "127.0.0.1";
    std::unique_ptr<Sock> peer;
    std::string transport = c.transport;
    if (transport == "udp") {
        peer = std::make_unique<Sock>(SOCK_DGRAM);
        args.dst_port = peer->port;
        ASSERT_EQ(src.start(args).second, "");
    } else if (transport == "tcp-passive") {
        args.is_udp = false;
        args.passive = true;
        auto res = src.start(args);
        ASSERT_EQ(res.second, "");
        peer = std::make_unique<Sock>(Sock::Adopt{socket(AF_INET, SOCK_STREAM, 0)});
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(res.first);
        ASSERT_EQ(connect(peer->fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the sender takes the peer on its poller
    } else {
        Sock listener(SOCK_STREAM);
        ASSERT_EQ(listen(listener.fd, 1), 0);
        args.is_udp = false;
        args.dst_port = listener.port;
        ASSERT_EQ(src.start(args).second, "");
        peer = std::make_unique<Sock>(Sock::Adopt{accept(listener.fd, nullptr, nullptr)});
    }
    auto feeder = src.feedRest();
    std::vector<std::string> packets;
    RtpTcpFramer framer([&](const char *p, size_t n) { packets.emplace_back(p, n); });
    for (std::string got; !(got = peer->recv()).empty();) {
        transport == "udp" ? packets.push_back(got) : framer.input(got.data(), got.size());
    }
    feeder.join();

    std::vector<Decoded> decoded;
    auto nc = c.codec == CodecH264 ? NalCodec::H264 : NalCodec::H265;
    NalRtpDecoder video(nc);
    std::string annexb;
    video.setOutput([&](std::string au, uint64_t pts, bool) {
        std::string joined;
        for (auto &n : vclNals(c.codec, au.data(), au.size())) {
            joined += n;
        }
        decoded.push_back({joined, pts});
        annexb += au;
    });
    AacRtpDecoder aac(8000);
    aac.setOutput([&](std::string raw, uint64_t pts) { decoded.push_back({raw, pts}); });
    G711RtpDecoder g711(8000);
    g711.setOutput([&](std::string raw, uint64_t pts) { decoded.push_back({raw, pts}); });
    for (auto &pkt : packets) {
        RtpHeader h;
        ASSERT_TRUE(parseRtp(pkt.data(), pkt.size(), h));
        ASSERT_EQ(h.ssrc, 4321u);
        ASSERT_EQ(h.pt, 100);
        switch (c.codec) {
        case CodecAAC: aac.inputRtp(h); break;
        case CodecG711A: g711.inputRtp(h); break;
        default: video.inputRtp(h); break;
        }
    }
    // the frames received are the track's frames from a key frame on (the sending starts at the
    // stream's next one) to the end, with their stamps
    auto want = expected(src.frames, c.codec);
    ASSERT_GE(decoded.size(), want.size() / 3);
    size_t first = 0;
    while (first < want.size() && want[first].payload != decoded[0].payload) {
        ++first;
    }
    ASSERT_LT(first, want.size());
    ASSERT_GE(decoded.size() + first + 2, want.size());
    for (size_t i = 0; i < decoded.size() && first + i < want.size(); ++i) {
        ASSERT_EQ(decoded[i].payload, want[first + i].payload) << i;
        EXPECT_EQ(decoded[i].pts - decoded[0].pts, want[first + i].pts - want[first].pts) << i;
    }
    if (getTrackType(c.codec) == TrackVideo) {
        auto path = testutil::tempPath(stream + (c.codec == CodecH264 ? ".h264" : ".h265"));
        testutil::writeFile(path, annexb);
        auto info = testutil::probe(path);
        ASSERT_EQ(info["streams"].size(), 1u);
        EXPECT_EQ(info["streams"][0]["codec_name"].asString(), c.codec == CodecH264 ? "h264" : "hevc");
        EXPECT_EQ(info["streams"][0]["width"].asInt(), 320);
        EXPECT_EQ(info["streams"][0]["nb_read_frames"].asString(), std::to_string(decoded.size()));
    }
    EXPECT_TRUE(src.stop("0000004321"));
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, RtpSendEs,
    ::testing::Values(EsCase{"h264_udp", testutil::h264AacTs, false, CodecH264, "udp"},
                      EsCase{"aac_udp", testutil::h264AacTs, true, CodecAAC, "udp"},
                      EsCase{"h265_tcp_passive", testutil::h265G711Mkv, false, CodecH265, "tcp-passive"},
                      EsCase{"g711_tcp_active", testutil::h265G711Mkv, true, CodecG711A, "tcp-active"}),
    [](const auto &info) { return std::string(info.param.name); });
