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
    // Stays 0 when the bind fails, which udpPair() takes as a sign to try again. An adopted socket
    // leaves it at 0 too.
    uint16_t port = 0;
    // With want_port 0 the kernel picks a free port, and getsockname() reads back which one it
    // was.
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
        // Asks for a large buffer so that a burst of packets can wait in the socket while the test
        // is busy elsewhere; the kernel may grant less.
        int size = 8 * 1024 * 1024;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        setTimeout(1000);
    }
    // takes a connected TCP socket
    struct Adopt {
        // Wraps the descriptor in a type of its own, because a plain int would select the
        // constructor that takes a socket type.
        int fd;
    };
    explicit Sock(Adopt a) : fd(a.fd) { setTimeout(1000); }
    ~Sock() { close(fd); }
    void setTimeout(int ms) {
        // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000.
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
        // A time-out, an error, a closed connection and an empty datagram all come out as "", so
        // receive loops can end on any of them.
        return n > 0 ? std::string(buf, size_t(n)) : std::string();
    }
};

// Two UDP sockets on neighbouring ports (RTP, RTCP).
std::pair<std::unique_ptr<Sock>, std::unique_ptr<Sock>> udpPair() {
    // The first port is the kernel's choice, so its neighbour may be in use. Then rtcp->port is 0,
    // both sockets close, and another pair is tried; after 50 failures the caller gets two null
    // pointers.
    for (int i = 0; i < 50; ++i) {
        auto rtp = std::make_unique<Sock>(SOCK_DGRAM);
        auto rtcp = std::make_unique<Sock>(SOCK_DGRAM, uint16_t(rtp->port + 1));
        if (rtcp->port) {
            return {std::move(rtp), std::move(rtcp)};
        }
    }
    return {};
}

// A live stream made of a fixture file's frames.
struct Source {
    std::shared_ptr<DevChannel> dev;
    std::vector<Frame::Ptr> frames;
    // Index of the next frame to send. The constructor and the feedRest() thread both advance it
    // without a lock, so nothing else may feed until that thread is joined.
    size_t fed = 0;

    // Adds one track for each codec in the order of first appearance, closes the track list, then
    // feeds ten frames and waits for the "ts" source to register. The wait's result is not checked
    // here.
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
    // upto is a position and not an amount: after feed(10), feed(15) sends five more frames. Going
    // past the end is harmless, as the loop also stops at the last frame.
    void feed(size_t upto) {
        for (; fed < upto && fed < frames.size(); ++fed) {
            dev->inputFrame(frames[fed]);
        }
    }
    // The rest of the frames, a few at a time, on a thread of its own.
    std::thread feedRest() {
        // The thread uses this object through the captured pointer, so the caller must join it
        // before the Source is destroyed.
        return std::thread([this] {
            while (fed < frames.size()) {
                feed(fed + 5);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    // Starts a sending on the device's own poller and blocks until its callback reports, returning
    // the local port and the error text, "" for success. Calling it on that poller would deadlock.
    // The references captured by the lambdas stay valid because get() keeps this frame alive.
    std::pair<uint16_t, std::string> start(const MediaSourceEvent::SendRtpArgs &args) {
        std::promise<std::pair<uint16_t, std::string>> p;
        dev->getOwnerPoller()->async([&]() {
            dev->startSendRtp(args, [&](uint16_t port, const SockException &ex) { p.set_value({port, ex ? ex.what() : ""}); });
        });
        return p.get_future().get();
    }
    // Works like start(): the call is made on the owner poller while this thread waits. The result
    // is false when stopSendRtp() does not accept the SSRC.
    bool stop(const std::string &ssrc) {
        std::promise<bool> p;
        dev->getOwnerPoller()->async([&]() { p.set_value(dev->stopSendRtp(ssrc)); });
        return p.get_future().get();
    }
};

// Records kBroadcastSendRtpStopped and kBroadcastMediaChanged of app "rtp" for a test.
struct Events {
    // Guards the containers below, which the listeners fill while the test thread reads them.
    std::mutex mtx;
    std::vector<std::string> stopped; // stream/ssrc
    std::vector<std::string> reasons;
    std::map<std::string, int> registered;            // stream -> registrations minus unregistrations
    std::map<std::string, MediaOriginType> origin;
    // Its address is the key under which both listeners are registered, and with which the
    // destructor removes them.
    int tag = 0;
    Events() {
        NoticeCenter::Instance().addListener(&tag, kBroadcastSendRtpStopped,
                                             [this](MultiMediaSourceMuxer &m, const std::string &ssrc, const SockException &ex) {
                                                 std::lock_guard<std::mutex> lck(mtx);
                                                 stopped.push_back(m.getId() + "/" + ssrc);
                                                 reasons.push_back(ex.what());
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
    // The listeners capture this, so they have to be gone before the members are destroyed.
    ~Events() { NoticeCenter::Instance().delListener(&tag); }
    size_t stops() {
        std::lock_guard<std::mutex> lck(mtx);
        return stopped.size();
    }
    int live(const std::string &stream) {
        std::lock_guard<std::mutex> lck(mtx);
        // operator[] adds a zero entry for an unknown stream, so even this read changes the map
        // and needs the lock.
        return registered[stream];
    }
};

// VCL NAL units of an access unit (parameter sets may be added in front of key pictures on the way).
std::vector<std::string> vclNals(CodecId codec, const char *data, size_t size) {
    std::vector<std::string> out;
    auto nc = codec == CodecH264 ? NalCodec::H264 : NalCodec::H265;
    splitH264(data, size, [&](const char *p, size_t n, size_t prefix) {
        // The reported length includes the start code, so a unit no longer than its prefix has no
        // header byte to read.
        if (n <= prefix) {
            return;
        }
        int type = nalType(nc, uint8_t(p[prefix]));
        // Slices are types 1 to 5 in H.264 and types below 32 in H.265. An H.264 SPS (7) or an
        // H.265 VPS (32) is thus left out.
        bool vcl = codec == CodecH264 ? (type >= 1 && type <= 5) : type < 32;
        if (vcl) {
            out.emplace_back(p + prefix, n - prefix);
        }
    });
    return out;
}

// The common form in which sent and received frames are compared, free of start codes, parameter
// sets and audio headers that may change on the way.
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
            // Drops the frame's prefix, such as a 7-byte ADTS header, because the depacketiser
            // hands out raw audio.
            out.push_back({std::string(f->data() + f->prefixSize(), f->size() - f->prefixSize()), f->pts()});
        }
    }
    return out;
}

struct EsCase {
    const char *name;
    // A function and not a path, so the fixture is asked for when the test runs and not while the
    // parameter table is built.
    std::string (*fixture)();
    // Has to agree with codec: true for the audio cases, false for the video ones, since it
    // selects the track that is sent.
    bool only_audio;
    CodecId codec;
    const char *transport; // "udp", "tcp-passive" (we listen), "tcp-active" (we connect)
};

class RtpSendEs : public ::testing::TestWithParam<EsCase> {};

} // namespace

// Starts a one-track sending over the case's transport, feeds the rest of the stream, collects
// packets until the peer falls silent, depacketises them and lines the result up with the source
// frames.
TEST_P(RtpSendEs, OneTrackInItsPayloadFormat) {
    auto &c = GetParam();
    std::string stream = std::string("es_") + c.name;
    Source src(stream, c.fixture());
    MediaSourceEvent::SendRtpArgs args;
    args.use_ps = false;
    args.only_audio = c.only_audio;
    args.pt = 100;
    // Each packet must carry this as the number 4321, while stop() at the end names the sending by
    // the same ten-digit string.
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
        // An unbound socket is enough here, because this side connects to the port that start()
        // returned.
        peer = std::make_unique<Sock>(Sock::Adopt{socket(AF_INET, SOCK_STREAM, 0)});
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(res.first);
        ASSERT_EQ(connect(peer->fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the sender takes the peer on its poller
        // a second connection coming and going leaves the peer's sending alone
        Sock other(Sock::Adopt{socket(AF_INET, SOCK_STREAM, 0)});
        // This connection closes at the end of the block, before the remaining frames are fed, so
        // the packets collected later show whether the first peer was left alone.
        ASSERT_EQ(connect(other.fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    } else {
        Sock listener(SOCK_STREAM);
        // Listening before start() lets the kernel complete the sender's connection in the
        // backlog, so accept() can follow afterwards.
        ASSERT_EQ(listen(listener.fd, 1), 0);
        args.is_udp = false;
        args.dst_port = listener.port;
        ASSERT_EQ(src.start(args).second, "");
        peer = std::make_unique<Sock>(Sock::Adopt{accept(listener.fd, nullptr, nullptr)});
    }
    // Begins once the peer is in place; otherwise frames could pass before anyone could receive
    // them. No assertion may return between here and the join, as destroying a running thread ends
    // the process.
    auto feeder = src.feedRest();
    std::vector<std::string> packets;
    RtpTcpFramer framer([&](const char *p, size_t n) { packets.emplace_back(p, n); });
    // Ends after one second without data, far longer than the 5 ms pauses of the feeder. A
    // datagram is one packet, whereas TCP reads may cut packets anywhere and go through the
    // framer.
    for (std::string got; !(got = peer->recv()).empty();) {
        transport == "udp" ? packets.push_back(got) : framer.input(got.data(), got.size());
    }
    feeder.join();

    std::vector<Decoded> decoded;
    // Audio codecs also end up with H265 here, which has no effect because the video decoder then
    // gets no packets.
    auto nc = c.codec == CodecH264 ? NalCodec::H264 : NalCodec::H265;
    NalRtpDecoder video(nc);
    std::string annexb;
    video.setOutput([&](std::string au, uint64_t pts, bool) {
        std::string joined;
        for (auto &n : vclNals(c.codec, au.data(), au.size())) {
            joined += n;
        }
        decoded.push_back({joined, pts});
        // Keeps the access units with start codes and parameter sets, which the probe of the
        // written file needs; the joined slices above serve the comparison alone.
        annexb += au;
    });
    // The clock rate turns RTP stamps into the stamps compared below, so it has to match the rate
    // the sender used for the fixture's audio.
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
    // At least a third of the frames must arrive: 25 of 75, for instance. With three or more
    // expected frames this also ensures that decoded[0] exists.
    ASSERT_GE(decoded.size(), want.size() / 3);
    size_t first = 0;
    // Finds the source frame at which the received run begins; reaching the end means that the
    // first payload matches no source frame.
    while (first < want.size() && want[first].payload != decoded[0].payload) {
        ++first;
    }
    ASSERT_LT(first, want.size());
    // Allows up to two frames to be missing at the end: with 100 expected and a start at 20, 78
    // are enough.
    ASSERT_GE(decoded.size() + first + 2, want.size());
    for (size_t i = 0; i < decoded.size() && first + i < want.size(); ++i) {
        ASSERT_EQ(decoded[i].payload, want[first + i].payload) << i;
        // Compares distances from the first frame, because the received stamps need not start at
        // the same value as the source's.
        EXPECT_EQ(decoded[i].pts - decoded[0].pts, want[first + i].pts - want[first].pts) << i;
    }
    if (getTrackType(c.codec) == TrackVideo) {
        auto path = testutil::tempPath(stream + (c.codec == CodecH264 ? ".h264" : ".h265"));
        testutil::writeFile(path, annexb);
        auto info = testutil::probe(path);
        ASSERT_EQ(info["streams"].size(), 1u);
        EXPECT_EQ(info["streams"][0]["codec_name"].asString(), c.codec == CodecH264 ? "h264" : "hevc");
        EXPECT_EQ(info["streams"][0]["width"].asInt(), 320);
        // The probe has to decode exactly as many pictures as access units were received, so a
        // unit split in two or merged with another would show.
        EXPECT_EQ(info["streams"][0]["nb_read_frames"].asString(), std::to_string(decoded.size()));
    }
    EXPECT_TRUE(src.stop("0000004321"));
}

// Test names may hold letters, digits and underscores, so each case has a name apart from its
// transport, which contains hyphens.
INSTANTIATE_TEST_SUITE_P(
    Codecs, RtpSendEs,
    ::testing::Values(EsCase{"h264_udp", testutil::h264AacTs, false, CodecH264, "udp"},
                      EsCase{"aac_udp", testutil::h264AacTs, true, CodecAAC, "udp"},
                      EsCase{"h265_tcp_passive", testutil::h265G711Mkv, false, CodecH265, "tcp-passive"},
                      EsCase{"g711_tcp_active", testutil::h265G711Mkv, true, CodecG711A, "tcp-active"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- RTP received back on the sending connection ----

namespace {

std::string gbDevice(const std::string &args) {
    return std::string(GB_DEVICE) + " --input " + testutil::h264AacTs() + " " + args;
}

// PS over RTP packets of a fixture's frames, as a device sends them.
std::vector<std::string> devicePackets(uint32_t ssrc, const std::vector<Frame::Ptr> &frames) {
    // Both tracks are declared before the first frame, and packets are kept in sending order, so
    // callers can leave out a chosen one by index.
    std::vector<std::string> out;
    PsRtpPacker packer(ssrc, 96, [&](std::string &&pkt, bool) { out.push_back(std::move(pkt)); });
    packer.addTrack(makeTrack(CodecH264));
    packer.addTrack(makeTrack(CodecAAC));
    for (auto &f : frames) {
        packer.inputFrame(f);
    }
    return out;
}

// Returns 0 when no process has this id. Otherwise the counter is read on the process's own poller
// while the caller waits, so this must not run on that poller.
uint64_t processBytes(const std::string &id) {
    auto process = RtpSelector::Instance().getProcess(id, false);
    if (!process) {
        return 0;
    }
    std::promise<uint64_t> p;
    process->getPoller()->async([&] { p.set_value(process->totalBytes()); });
    return p.get_future().get();
}

struct TwoWayCase {
    const char *name;
    const char *transport;
};

class RtpTwoWay : public ::testing::TestWithParam<TwoWayCase> {};

} // namespace

// Sends a stream to a peer that sends RTP back on the same connection, and expects the returned
// RTP as a stream of app "rtp" named by recv_stream_id. In the UDP case stop() ends it; in the TCP
// cases the device hanging up does.
TEST_P(RtpTwoWay, PeerRtpBecomesAStreamUntilTheSendingStops) {
    Events ev;
    std::string transport = GetParam().transport;
    std::string id = std::string("talk_") + GetParam().name;
    Source src(std::string("twoway_") + GetParam().name, testutil::h264AacTs());
    MediaSourceEvent::SendRtpArgs args;
    args.use_ps = transport != "tcp-active"; // one case sends a single track
    args.ssrc = "7";
    args.dst_url = "127.0.0.1";
    args.recv_stream_id = id;
    // Valid in the TCP cases alone, which is how the second half tells them from UDP. A future
    // from std::async also waits for its task when destroyed, so the device run cannot outlast the
    // test.
    std::future<int> device;
    if (transport == "udp") {
        Sock peer(SOCK_DGRAM), stranger(SOCK_DGRAM);
        args.dst_port = peer.port;
        auto res = src.start(args);
        ASSERT_EQ(res.second, "");
        // the device's audio and video, and packets of someone else that must not count
        uint64_t bytes = 0;
        // The device uses an SSRC of its own, 77, unrelated to the 7 of our sending.
        auto packets = devicePackets(77, src.frames);
        for (size_t i = 0; i < packets.size(); ++i) {
            peer.sendTo(packets[i], res.first);
            bytes += packets[i].size();
            // Every tenth packet is repeated from a second port, and the short pause keeps the
            // burst from overrunning the receiver.
            if (i % 10 == 0) {
                stranger.sendTo(packets[i], res.first);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        ASSERT_TRUE(waitFor([&] { return ev.live(id) > 0; }));
        // Equality checks both directions: a lost packet leaves the count too low, and one
        // accepted from the stranger makes it too high.
        EXPECT_TRUE(waitFor([&] { return processBytes(id) == bytes; }, 2000)) << processBytes(id) << " != " << bytes;
        EXPECT_TRUE(src.stop("7"));
    } else if (transport == "tcp-passive") {
        args.is_udp = false;
        args.passive = true;
        auto res = src.start(args);
        ASSERT_EQ(res.second, "");
        device = std::async(std::launch::async, [port = res.first] {
            return testutil::run(gbDevice("--transport tcp-passive --speed 1 --port " + std::to_string(port)));
        });
    } else {
        Sock probe(SOCK_STREAM); // a free port for the device to listen on
        uint16_t port = probe.port;
        close(probe.fd);
        // Keeps the destructor from closing the same number again, which by then could belong to a
        // descriptor opened on another thread.
        probe.fd = -1;
        device = std::async(std::launch::async, [port] {
            return testutil::run(gbDevice("--transport tcp-active --speed 1 --port " + std::to_string(port)));
        });
        args.is_udp = false;
        args.dst_port = port;
        // Any non-empty text will do, as the loop runs while there is an error.
        std::string err = "not tried";
        // The device needs time to start listening, so refused connections are retried, up to 50
        // times with 100 ms between them.
        for (int i = 0; i < 50 && !err.empty(); ++i) {
            err = src.start(args).second;
            if (!err.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        ASSERT_EQ(err, "");
    }
    if (device.valid()) {
        ASSERT_TRUE(waitFor([&] { return ev.live(id) > 0; }));
        auto found = MediaSource::find("ts", kDefaultVhost, "rtp", id);
        ASSERT_TRUE(found);
        auto tracks = found->getTracks(true);
        // The device sends video and audio back even in the case where our side sends a single
        // track.
        ASSERT_EQ(tracks.size(), 2u);
        EXPECT_EQ(std::dynamic_pointer_cast<VideoTrack>(tracks[0])->getVideoWidth(), 320);
        // Lets go of the source before the device ends, so the test itself does not keep the
        // received stream alive.
        found.reset();
        EXPECT_EQ(device.get(), 0);
        // the device hung up: the sending stops and takes the received stream with it
        EXPECT_TRUE(waitFor([&] { return ev.stops() == 1; }));
    }
    {
        // The lock is confined to this block because live() below takes the same mutex, which is
        // not recursive.
        std::lock_guard<std::mutex> lck(ev.mtx);
        EXPECT_EQ(ev.origin[id], MediaOriginType::rtp_push);
    }
    EXPECT_TRUE(waitFor([&] { return ev.live(id) == 0; }, 3000));
    EXPECT_FALSE(RtpSelector::Instance().getProcess(id, false));
}

INSTANTIATE_TEST_SUITE_P(Transports, RtpTwoWay,
                         ::testing::Values(TwoWayCase{"udp", "udp"}, TwoWayCase{"tcp_passive", "tcp-passive"},
                                           TwoWayCase{"tcp_active", "tcp-active"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(RtpTwoWayIds, UnsafeOrTakenStreamIdIsRefused) {
    Source src("twoway_ids", testutil::h264AacTs());
    auto server = std::make_shared<RtpServer>();
    // Port 0 lets the system choose; what matters is that the id "taken" now belongs to a running
    // server.
    server->start(0, "taken", RtpServer::NONE);
    for (const char *id : {"../x", "taken"}) {
        MediaSourceEvent::SendRtpArgs args;
        args.ssrc = "8";
        args.dst_url = "127.0.0.1";
        args.dst_port = 9;
        args.recv_stream_id = id;
        auto res = src.start(args);
        // A refusal shows as port 0 with an error text.
        EXPECT_EQ(res.first, 0) << id;
        EXPECT_NE(res.second, "") << id;
    }
    // The refused attempt must leave the server's own process registered under the id.
    EXPECT_EQ(RtpSelector::Instance().getProcess("taken", false), server->getProcess());
}

// ---- RTCP ----

namespace {

// What tshark reads in one RTCP datagram (a capture file of raw IPv4 made here): the fields asked
// for, "|"-separated, and "malformed" when its dissector finds a fault.
std::string tsharkRtcp(const std::string &datagram, const std::string &fields) {
    // Writes network byte order: 5001 is 0x1389 and becomes the bytes 0x13, 0x89.
    auto put16 = [](std::string &o, uint16_t v) { o.push_back(char(v >> 8)), o.push_back(char(v)); };
    std::string udp, ip;
    put16(udp, 4000);
    // The destination port has to match the -d option below, which makes tshark read this port as
    // RTCP.
    put16(udp, 5001);
    // The UDP length includes its own 8 header bytes, so a 28-byte datagram gives 36. The zero
    // after it means that no checksum was computed.
    put16(udp, uint16_t(8 + datagram.size()));
    put16(udp, 0);
    udp += datagram;
    // Version 4 with a header of five words, 20 bytes. The strings are built with explicit lengths
    // because they contain zero bytes; 0x11 further on is the protocol number of UDP.
    ip = std::string("\x45\x00", 2);
    put16(ip, uint16_t(20 + udp.size()));
    ip += std::string("\0\0\0\0\x40\x11\0\0\x7f\0\0\x01\x7f\0\0\x01", 16);
    ip += udp;
    uint32_t head[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 101}; // pcap, raw IPv4 link type
    // Zero time stamp, then the captured and the original length, equal because nothing is cut
    // off.
    uint32_t rec[4] = {0, 0, uint32_t(ip.size()), uint32_t(ip.size())};
    std::string pcap(reinterpret_cast<char *>(head), sizeof(head));
    pcap.append(reinterpret_cast<char *>(rec), sizeof(rec)).append(ip);
    auto path = testutil::tempPath("rtcp.pcap");
    testutil::writeFile(path, pcap);
    std::string out;
    testutil::run("tshark -r " + path + " -d udp.port==5001,rtcp -T fields -E separator='|' " + fields +
                      " -e _ws.malformed",
                  &out);
    // Strips the line end and the separator left by an empty malformed field, so a sound packet
    // compares equal to the requested fields alone.
    while (!out.empty() && (out.back() == '\n' || out.back() == '|')) {
        out.pop_back();
    }
    return out.find("_ws.malformed") == std::string::npos ? out : out + " malformed";
}

} // namespace


TEST(Rtcp, ReportsRoundTripAndMalformedPacketsAreRefused) {
    auto sr = makeRtcpSr(0x01020304, 0x1122334455667788ull, 9000, 10, 12000, "cname");
    RtcpInfo info;
    ASSERT_TRUE(parseRtcp(sr.data(), sr.size(), info));
    EXPECT_TRUE(info.has_sr);
    EXPECT_EQ(info.sr_ssrc, 0x01020304u);
    EXPECT_EQ(info.ntp, 0x1122334455667788ull);
    EXPECT_EQ(info.rtp_stamp, 9000u);
    EXPECT_EQ(info.packet_count, 10u);
    EXPECT_EQ(info.octet_count, 12000u);
    // The middle 32 of the 64 bits: 0x1122334455667788 gives 0x33445566, the form a report block
    // carries as lsr.
    EXPECT_EQ(ntpMiddle(info.ntp), 0x33445566u);

    // The loss count is a signed 24-bit field: -5 needs its sign extended on reading, and 0x7fffff
    // is the largest value that fits.
    for (int32_t lost : {-5, 3, 0x7fffff}) {
        RtcpReportBlock b{42, 64, lost, 70000, 12, 0x33445566, 32768};
        auto rr = makeRtcpRr(7, b, "x");
        ASSERT_TRUE(parseRtcp(rr.data(), rr.size(), info));
        ASSERT_TRUE(info.has_rr);
        ASSERT_EQ(info.blocks.size(), 1u);
        auto &g = info.blocks[0];
        EXPECT_EQ(std::make_tuple(info.rr_ssrc, g.ssrc, g.fraction_lost, g.cumulative_lost, g.highest_seq, g.jitter, g.lsr, g.dlsr),
                  std::make_tuple(7u, 42u, uint8_t(64), lost, 70000u, 12u, 0x33445566u, 32768u));
    }
    RtcpReportBlock huge{};
    // One bit beyond the field. Cutting it to 24 bits would report 0, so the writer has to clamp
    // it to 0x7fffff.
    huge.cumulative_lost = 0x1000000;
    auto rr = makeRtcpRr(7, huge, "x");
    ASSERT_TRUE(parseRtcp(rr.data(), rr.size(), info));
    EXPECT_EQ(info.blocks[0].cumulative_lost, 0x7fffff);

    // An SR without report blocks takes 28 bytes, so this leaves the SDES packet in front, where a
    // compound packet needs a report.
    auto sdes_first = sr.substr(28);
    auto padded = sr;
    padded[0] = char(padded[0] | 0x20); // padding flag on a packet that is not the last
    auto v1 = sr;
    // Keeps the low six bits and sets the version to 1 instead of 2.
    v1[0] = char((v1[0] & 0x3f) | 0x40);
    auto long_len = sr;
    // The length field counts words minus one: 0x40 claims 65 words, or 260 bytes, more than the
    // datagram holds.
    long_len[3] = char(0x40);
    auto short_sr = sr;
    short_sr[3] = 1; // an SR of two words
    const std::string bad[] = {"", std::string("\x80\xc8", 2), sdes_first, padded, v1, long_len, short_sr,
                               sr + std::string(2, '\0'), std::string(32, '\xff')};
    for (auto &b : bad) {
        EXPECT_FALSE(parseRtcp(b.data(), b.size(), info)) << testing::PrintToString(b);
    }
}

TEST(Rtcp, ReceiveStatsCountLossJitterAndReportDelay) {
    RtpReceiveStats stats(90000);
    EXPECT_TRUE(stats.empty());
    // 16 packets across the sequence wrap, two of them lost, evenly paced
    uint64_t t = 1000000;
    // The 18 numbers run from 65530 to 65535 and then from 0 to 11, which makes the highest
    // extended number 0x10000 + 11.
    uint16_t seq = 65530;
    for (int i = 0; i < 18; ++i, ++seq, t += 40000) {
        if (i != 3 && i != 10) {
            // At 90000 Hz, 3600 units are 40 ms, the same as the step of t, so the transit time is
            // constant and the jitter stays 0.
            stats.onRtp(seq, uint32_t(i * 3600), t);
        }
    }
    stats.onSenderReport(0xAAAABBBBCCCCDDDDull, t);
    // Half a second after the sender report, which in units of 1/65536 second is the 32768
    // expected as dlsr.
    auto b = stats.makeReportBlock(5, t + 500000);
    EXPECT_EQ(b.ssrc, 5u);
    EXPECT_EQ(b.cumulative_lost, 2);
    // The fraction is in 256ths of the packets expected: 2 * 256 / 18 = 28.
    EXPECT_EQ(b.fraction_lost, 2 * 256 / 18);
    EXPECT_EQ(b.highest_seq, 0x10000u + 11);
    EXPECT_EQ(b.jitter, 0u);
    EXPECT_EQ(b.lsr, 0xBBBBCCCCu);
    EXPECT_EQ(b.dlsr, 32768u);
    // late and uneven packets: no new loss, some jitter; a duplicate does not hide a loss
    for (int i = 18; i < 30; ++i, ++seq) {
        // Every second packet arrives 20 ms late, 1800 clock units, which has to show up as
        // jitter.
        stats.onRtp(seq, uint32_t(i * 3600), t + uint64_t(i % 2) * 20000);
        t += 40000;
    }
    stats.onRtp(uint16_t(seq - 1), uint32_t(29 * 3600), t);
    b = stats.makeReportBlock(5, t);
    // In this interval 12 packets were expected and 13 came, counting the duplicate, so the loss
    // is negative and the fraction stops at 0.
    EXPECT_EQ(b.fraction_lost, 0);
    EXPECT_EQ(b.cumulative_lost, 1); // the duplicate counts as received
    EXPECT_GT(b.jitter, 0u);
}

// Plays a device that sends PS over RTP with one packet missing, then checks that sender reports
// draw a receiver report stating that loss.
TEST(Rtcp, ServerAnswersSenderReportsWithReceiverReports) {
    auto server = std::make_shared<RtpServer>();
    // a port of its own and an SSRC check: other test processes may send to re-used ports
    server->start(0, "rtcp_rx", RtpServer::NONE, "::", false, 4242);
    Sock device(SOCK_DGRAM);
    device.setTimeout(500);
    auto frames = testutil::readFrames(testutil::h264AacTs());
    frames.resize(20);
    auto packets = devicePackets(4242, frames);
    ASSERT_GT(packets.size(), 5u);
    RtpHeader last;
    for (size_t i = 0; i < packets.size(); ++i) {
        // Leaves out one packet in the middle, so the gap is visible from the numbers around it.
        if (i != 2) {
            device.sendTo(packets[i], server->getPort());
        }
    }
    ASSERT_TRUE(parseRtp(packets.back().data(), packets.back().size(), last));
    // Gives the server time to count the RTP packets before a report asks for the figures.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // malformed RTCP is ignored
    device.sendTo(std::string(40, '\x81'), uint16_t(server->getPort() + 1));
    auto sr = makeRtcpSr(4242, ntpNow(), 1, 2, 3, "device");
    // Twenty bytes cut the SR inside its 28-byte packet.
    device.sendTo(sr.substr(0, 20), uint16_t(server->getPort() + 1));
    // Silence for 500 ms shows that neither packet was answered; the proper report sent next still
    // gets its answer.
    EXPECT_EQ(device.recv(), "");
    device.sendTo(sr, uint16_t(server->getPort() + 1));
    uint16_t from = 0;
    auto answer = device.recv(&from);
    RtcpInfo info, sent;
    ASSERT_TRUE(parseRtcp(answer.data(), answer.size(), info));
    ASSERT_TRUE(parseRtcp(sr.data(), sr.size(), sent));
    EXPECT_EQ(from, server->getPort() + 1);
    ASSERT_TRUE(info.has_rr);
    ASSERT_EQ(info.blocks.size(), 1u);
    EXPECT_EQ(info.blocks[0].ssrc, 4242u);
    EXPECT_EQ(info.blocks[0].cumulative_lost, 1);
    // The upper 16 bits count sequence wraps, so just the lower half compares with the packet's
    // own number.
    EXPECT_EQ(info.blocks[0].highest_seq & 0xffff, last.seq);
    EXPECT_EQ(info.blocks[0].lsr, ntpMiddle(sent.ntp));
    char ids[32];
    // 0x1092 is 4242, the SSRC reported on.
    snprintf(ids, sizeof(ids), "0x00001092,0x%08x", info.rr_ssrc); // the block's and the SDES chunk's
    // Types 201 and 202 are the receiver report and the SDES packet; the 1 is the lost packet.
    EXPECT_EQ(tsharkRtcp(answer, "-e rtcp.pt -e rtcp.ssrc.identifier -e rtcp.ssrc.cum_nr -e rtcp.ssrc.lsr"),
              "201,202|" + std::string(ids) + "|1|" + std::to_string(ntpMiddle(sent.ntp)));
    // at most one answer every few seconds
    device.sendTo(sr, uint16_t(server->getPort() + 1));
    EXPECT_EQ(device.recv(), "");
}

TEST(Rtcp, UdpSenderReportsAndStopsWhenThePeerGoesQuiet) {
    // A process-wide setting: one second keeps the test short, and the last line sets 15 for
    // whatever runs next.
    mINI::Instance().set(RtpProxy::kTimeoutSec, "1");
    Events ev;
    Source src("rtcp_tx", testutil::h264AacTs());
    // The sender's reports go to the port after dst_port, so the peer needs two neighbouring
    // sockets.
    auto [rtp, rtcp] = udpPair();
    ASSERT_TRUE(rtp && rtcp);
    Sock other(SOCK_DGRAM);
    MediaSourceEvent::SendRtpArgs args;
    args.ssrc = "31";
    args.dst_url = "127.0.0.1";
    args.dst_port = rtp->port;
    args.udp_rtcp_timeout = true;
    auto res = src.start(args);
    ASSERT_EQ(res.second, "");
    MediaSourceEvent::SendRtpArgs plain = args; // no RTCP check: keeps sending
    plain.ssrc = "32";
    plain.dst_port = other.port;
    plain.udp_rtcp_timeout = false;
    ASSERT_EQ(src.start(plain).second, "");
    auto feeder = src.feedRest();
    feeder.join();
    rtcp->setTimeout(3000);
    uint16_t from = 0;
    auto report = rtcp->recv(&from);
    RtcpInfo info;
    ASSERT_TRUE(parseRtcp(report.data(), report.size(), info));
    ASSERT_TRUE(info.has_sr);
    EXPECT_EQ(info.sr_ssrc, 31u);
    EXPECT_GT(info.packet_count, 10u);
    // The octet count has to average more than 100 bytes a packet, which tells it apart from a
    // second packet count.
    EXPECT_GT(info.octet_count, info.packet_count * 100);
    // The upper 32 bits of an NTP stamp are whole seconds, so the shift leaves the report's age in
    // seconds. A stamp ahead of the clock would wrap to a huge value and fail too.
    EXPECT_LT((ntpNow() - info.ntp) >> 32, 5u);
    EXPECT_EQ(from, res.first + 1);
    // 0x1f is 31, and the SDES text repeats the SSRC as the sender's name.
    EXPECT_EQ(tsharkRtcp(report, "-e rtcp.pt -e rtcp.senderssrc -e rtcp.sender.packetcount -e rtcp.sdes.text"),
              "200,202|0x0000001f|" + std::to_string(info.packet_count) + "|31");
    // answered for a while: the sending goes on
    RtcpReportBlock block;
    block.ssrc = 31;
    // Eight reports 300 ms apart span 2.4 seconds, more than twice the limit, so the sending
    // survives because it is being answered.
    for (int i = 0; i < 8; ++i) {
        rtcp->sendTo(makeRtcpRr(99, block, "peer"), from);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_EQ(ev.stops(), 0u) << testing::PrintToString(ev.stopped) << testing::PrintToString(ev.reasons);
    // then only junk: it stops
    for (int i = 0; i < 10 && !ev.stops(); ++i) {
        // These bytes have the right version bits but claim a length far beyond the datagram, so
        // they must not count as an answer.
        rtcp->sendTo(std::string(28, '\x81'), from);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_TRUE(waitFor([&] { return ev.stops() == 1; }, 2000));
    // Leaves time for a second stop event, which the comparison below would reveal.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    {
        std::lock_guard<std::mutex> lck(ev.mtx);
        EXPECT_EQ(ev.stopped, std::vector<std::string>{"rtcp_tx/31"});
    }
    // Succeeds because the sending without the RTCP check is still running.
    EXPECT_TRUE(src.stop("32"));
    mINI::Instance().set(RtpProxy::kTimeoutSec, "15");
}
