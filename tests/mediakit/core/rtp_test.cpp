// RTP: packets, TCP framing, reordering; receive ports fed by gb-device over UDP and TCP; time-outs;
// PS-over-RTP sending read back by ffprobe.

#include "TestUtil.h"

#include "mediakit/Rtp/RtpPacket.h"
#include "mediakit/Rtp/RtpSender.h"

#include <gtest/gtest.h>

using namespace mediakit;

// The good cases share one fixed header, so a single set of field checks serves them both.
// Sequence 65535 is the largest 16-bit value, and the stamp 0x01020304 has four different bytes,
// so a wrong byte order shows up as a wrong number.
TEST(Rtp, HeaderParsingTable) {
    std::string basic;
    appendRtpHeader(basic, 96, true, 65535, 0x01020304, 123456789);
    basic += "payload";
    // CSRC count 1, extension of one word, two bytes of padding
    std::string full = basic.substr(0, 12);
    // 0x80 is version 2 in the top two bits, 0x30 sets the padding and extension bits, and 0x01 is
    // the CSRC count: the byte becomes 0xb1. The marker and payload type sit in the next byte and
    // stay as they were in basic.
    full[0] = char(0x80 | 0x30 | 0x01);
    // The explicit lengths are needed because these literals hold NUL bytes, at which a plain
    // conversion would stop. After the 12 fixed bytes come 4 of CSRC, 4 of extension header with a
    // length of one word, 4 of extension data, "pl", and 2 of padding whose last byte gives its
    // own count. That makes 28 bytes, and 28 - 12 - 4 - 8 - 2 leaves the 2 payload bytes.
    full += std::string("\x00\x00\x00\x07", 4) + std::string("\xbe\xde\x00\x01", 4) + std::string("\x11\x22\x33\x44", 4) +
            "pl" + std::string("\x00\x02", 2);
    // The failing rows each spoil one thing: 11 bytes are one short of the fixed header, 0x40 puts
    // 1 instead of 2 in the version bits, and 0xc8 as the second byte is 200, an RTCP packet type.
    struct Case {
        std::string pkt;
        bool ok;
        std::string payload;
    } cases[] = {
        {basic, true, "payload"},
        {full, true, "pl"},
        {basic.substr(0, 11), false, ""},
        {std::string("\x40") + basic.substr(1), false, ""},          // version 1
        {std::string("\x80\xc8", 2) + basic.substr(2), false, ""},    // RTCP sender report
        {full.substr(0, 14), false, ""},                              // extension cut short
    };
    for (auto &c : cases) {
        RtpHeader h;
        ASSERT_EQ(parseRtp(c.pkt.data(), c.pkt.size(), h), c.ok);
        if (c.ok) {
            EXPECT_EQ(std::string(h.payload, h.payload_size), c.payload);
            EXPECT_EQ(h.ssrc, 123456789u);
            EXPECT_EQ(h.seq, 65535);
            EXPECT_EQ(h.stamp, 0x01020304u);
            EXPECT_TRUE(h.marker);
            EXPECT_EQ(h.pt, 96);
        }
    }
}

namespace {
// Payload type, marker and stamp are fixed, so packets differ in number, SSRC and payload alone.
// The header takes 12 bytes: a payload of "abc" makes a packet of 15.
std::string rtpPacket(uint16_t seq, uint32_t ssrc, const std::string &payload) {
    std::string pkt;
    appendRtpHeader(pkt, 96, false, seq, 0, ssrc);
    return pkt + payload;
}
// The length is a separate argument so that a test can announce something other than the real
// size. It is written high byte first: 300 becomes 0x01 0x2c. Values above 65535 do not fit the
// two bytes, so callers must stay within that.
std::string rfc4571(const std::string &pkt, size_t length) {
    return std::string(1, char(length >> 8)) + char(length & 0xff) + pkt;
}
// A parsed packet of one payload byte.
RtpHeader headerOf(uint16_t seq) {
    RtpHeader rtp;
    rtp.seq = seq;
    // The header holds a pointer, not a copy. A string literal lives as long as the program, so
    // the pointer stays valid after this function has returned.
    rtp.payload = "x";
    rtp.payload_size = 1;
    return rtp;
}
} // namespace

TEST(Rtp, TcpFramingAcceptsBothFormsAcrossCuts) {
    auto a = rtpPacket(1, 7, "abc"), b = rtpPacket(2, 7, "de"), c = rtpPacket(3, 7, "f");
    // The first and last packets have the plain two-byte length, and the middle one has "$" and a
    // channel byte before it. The zero length between them is a frame without content, which must
    // produce no callback and must not upset what follows. In total 17 + 18 + 2 + 15 = 52 bytes.
    std::string stream = rfc4571(a, a.size()) + "$" + std::string(1, '\0') + rfc4571(b, b.size()) +
                         std::string("\x00\x00", 2) + rfc4571(c, c.size());
    // Each step size gets a new framer, as state left from one run would distort the next. Step 1
    // cuts inside every length field and header, and the last step hands over all 52 bytes in one
    // call, so several packets have to come out of a single input.
    for (size_t step = 1; step <= stream.size(); ++step) {
        std::vector<std::string> got;
        RtpTcpFramer framer([&](const char *p, size_t n) { got.emplace_back(p, n); });
        for (size_t pos = 0; pos < stream.size(); pos += step) {
            framer.input(stream.data() + pos, std::min(step, stream.size() - pos));
        }
        EXPECT_EQ(got, (std::vector<std::string>{a, b, c})) << step;
    }
}

// A wrong length loses the framing: the framer finds it again at two packets of one SSRC in a row,
// and hands on what follows.
TEST(Rtp, TcpFramingFindsItsWayBackAfterAWrongLength) {
    std::vector<std::string> pkts;
    for (uint16_t i = 0; i < 8; ++i) {
        // Each packet has its own size (312 to 319 bytes) and its own fill byte, so a packet cut
        // at the wrong place or handed on out of turn cannot compare equal to another.
        pkts.push_back(rtpPacket(i, 0x11223344, std::string(300 + i, char(0x80 | i))));
    }
    struct Case {
        const char *name;
        int delta; // added to the second packet's length
    } cases[] = {{"too long", 100}, {"too short", -100}, {"past everything", 65535}};
    for (auto &c : cases) {
        std::string stream;
        for (size_t i = 0; i < pkts.size(); ++i) {
            // Only the announced length of the second packet changes, never its bytes. It is 313
            // bytes long, so it is announced as 413, as 213, or as 65535, where the sum is capped
            // to what two bytes can hold. The sum is done in int so that the negative delta works
            // as a subtraction.
            stream += rfc4571(pkts[i], i == 1 ? std::min<size_t>(size_t(int(pkts[i].size()) + c.delta), 65535) : pkts[i].size());
        }
        std::vector<std::string> got;
        RtpTcpFramer framer([&](const char *p, size_t n) { got.emplace_back(p, n); });
        for (size_t pos = 0; pos < stream.size(); pos += 500) {
            framer.input(stream.data() + pos, std::min<size_t>(500, stream.size() - pos));
        }
        // This is the 65535 case. The whole stream is about 2540 bytes, so the announced packet
        // can never be completed, and from the framer's side nothing is wrong yet: it has one
        // packet out and keeps collecting.
        if (c.delta > 1000) {
            EXPECT_EQ(got, (std::vector<std::string>{pkts[0]})) << c.name; // waits for the bytes it was promised
            continue;
        }
        // How many packets are lost or come out damaged around the wrong length is left open, so
        // only the first and the last three are compared. This check has to come before them,
        // because front() and end() - 3 need that many elements.
        ASSERT_GE(got.size(), 4u) << c.name;
        EXPECT_EQ(got.front(), pkts[0]) << c.name;
        // the last packets are whole again
        EXPECT_EQ(std::vector<std::string>(got.end() - 3, got.end()), std::vector<std::string>(pkts.end() - 3, pkts.end()))
            << c.name;
        EXPECT_GT(framer.skipped(), 0u) << c.name;
    }
}

// A peer whose first packets are far larger than any before (nothing known of it yet): two in a
// row of one SSRC are its framing, taken as they come, and what follows is handed on.
TEST(Rtp, TcpFramingTakesLargePacketsThatOpenTheStream) {
    std::vector<std::string> pkts;
    for (uint16_t i = 0; i < 6; ++i) {
        // 65000 bytes plus the 12 of the header are 65012, still within the 65535 a length field
        // can hold. Only the first two packets are that large; the other four are 312 bytes, so
        // the framer also has to come down to ordinary sizes without losing its place.
        pkts.push_back(rtpPacket(i, 0x11223344, std::string(i < 2 ? 65000 : 300, char(0x80 | i))));
    }
    std::string stream;
    for (auto &p : pkts) stream += rfc4571(p, p.size());
    // With steps of 1400 a large packet needs dozens of inputs to complete, so the framer has to
    // hold a long partial packet. With the full size everything is there at once.
    for (size_t step : {size_t(1400), stream.size()}) {
        std::vector<std::string> got;
        RtpTcpFramer framer([&](const char *p, size_t n) { got.emplace_back(p, n); });
        for (size_t pos = 0; pos < stream.size(); pos += step) {
            framer.input(stream.data() + pos, std::min(step, stream.size() - pos));
        }
        EXPECT_EQ(got, pkts) << step;
    }
}

TEST(Rtp, ReorderWindowRestoresOrderAndCountsLoss) {
    std::vector<uint16_t> out;
    RtpReorder reorder([&](const RtpHeader &rtp) { out.push_back(rtp.seq); }, 4);
    // 65534 sets the start. 0 has to wait for 65535, which then releases both across the wrap. The
    // second 1 is a duplicate and 65533 is older than what already went out, so neither appears. 2
    // is missing, so 3 and its followers wait until the window of 4 is full; then 2 is given up
    // and they go out.
    for (uint16_t seq : {65534, 0, 65535, 1, 1, 65533, 3, 4, 5, 6, 7}) {
        reorder.input(headerOf(seq));
    }
    // Packets still waiting behind a gap come out only when the window fills or on a flush, so the
    // result is read after this call.
    reorder.flush();
    EXPECT_EQ(out, (std::vector<uint16_t>{65534, 65535, 0, 1, 3, 4, 5, 6, 7}));
    EXPECT_EQ(reorder.lost(), 1u); // seq 2 never came
}

// What moves the expected sequence number: never a stray far ahead or behind, with or without a
// loss near it; a run of packets in order after a jump (forward or back) makes a new base; a full
// window hands on its lowest run, not everything.
TEST(Rtp, ReorderFollowsRunsAndDropsStrays) {
    // The cast wraps the numbers as a sender would: seqs(65530, 20) gives 65530 to 65535 and then
    // 0 to 13.
    auto seqs = [](uint16_t from, int n) {
        std::vector<uint16_t> v;
        for (int i = 0; i < n; ++i) v.push_back(uint16_t(from + i));
        return v;
    };
    auto join = [](std::initializer_list<std::vector<uint16_t>> parts) {
        std::vector<uint16_t> v;
        for (auto &p : parts) v.insert(v.end(), p.begin(), p.end());
        return v;
    };
    // In the first row 110 never comes and 20000 must not drag the expected number along, so both
    // are absent from the output. 50000 seen from 110 is 15646 behind modulo 65536, hence a stray
    // from the past. In "restart behind" 5000 to 5009 come out twice, because the run from 4990 is
    // a new base and not a set of duplicates. "long gap" misses 110 to 149, which is 40 numbers
    // and more than the window of 32.
    struct Case {
        const char *name;
        std::vector<uint16_t> in, out;
    } cases[] = {
        {"stray ahead and one lost", join({seqs(100, 10), {20000}, seqs(111, 50)}), join({seqs(100, 10), seqs(111, 50)})},
        {"stray behind", join({seqs(100, 10), {50000}, seqs(110, 20)}), join({seqs(100, 30)})},
        {"first packet a stray", join({{9000}, seqs(100, 20)}), join({{9000}, seqs(100, 20)})},
        {"jump ahead", join({seqs(100, 10), seqs(30110, 20)}), join({seqs(100, 10), seqs(30110, 20)})},
        {"restart behind", join({seqs(5000, 10), seqs(4990, 20)}), join({seqs(5000, 10), seqs(4990, 20)})},
        {"wrap", seqs(65530, 20), seqs(65530, 20)},
        {"long gap", join({seqs(100, 10), seqs(150, 40)}), join({seqs(100, 10), seqs(150, 40)})},
    };
    for (auto &c : cases) {
        std::vector<uint16_t> out;
        // There is no flush in this loop, so the outputs must come from input() alone. A packet
        // left waiting at the end of a case would be missing from the comparison.
        RtpReorder reorder([&](const RtpHeader &rtp) { out.push_back(rtp.seq); }, 32);
        for (auto s : c.in) reorder.input(headerOf(s));
        EXPECT_EQ(out, c.out) << c.name;
    }
    // a full window: the lowest run goes out, the packets beyond the next gap keep waiting
    std::vector<uint16_t> out;
    RtpReorder reorder([&](const RtpHeader &rtp) { out.push_back(rtp.seq); }, 4);
    // 0 goes out at once and 1 is missing, so 2, 3 and the later packets queue up. When the window
    // is full, 1 is given up, which releases 2 and 3. The run ends at the gap at 4, which may
    // still arrive, so 5, 6 and 7 stay and the loss count is 1, not 2.
    for (uint16_t s : {0, 2, 3, 5, 6, 7}) reorder.input(headerOf(s));
    EXPECT_EQ(out, (std::vector<uint16_t>{0, 2, 3}));
    EXPECT_EQ(reorder.lost(), 1u);
}

TEST(Rtp, SsrcTextIsDecimal) {
    // 4294967295 is the largest 32-bit value and passes, while one more is refused instead of
    // wrapping to 0. A leading zero does not switch to octal. "-1" has to be refused explicitly by
    // any parser built on strtoul, which would accept the sign and wrap.
    struct Case {
        const char *text;
        bool ok;
        uint32_t value;
    } cases[] = {{"0100000001", true, 100000001}, {"4294967295", true, 4294967295u}, {"4294967296", false, 0},
                 {"12ab", false, 0},             {"", false, 0},                   {"-1", false, 0}};
    for (auto &c : cases) {
        uint32_t v = 0;
        EXPECT_EQ(parseSsrc(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value);
        }
    }
}

// ---- receive ports fed by gb-device ----

#include "FrameDigest.h"
#include "mediakit/Common/Device.h"
#include "mediakit/Rtp/NalRtp.h"
#include "mediakit/Rtp/RtpSelector.h"
#include "mediakit/Rtp/RtpServer.h"
#include "mediakit/Ps/PsDemuxer.h"
#include "toolkit/Network/sockutil.h"
#include "toolkit/Poller/TaskExecutor.h"
#include "toolkit/Util/NoticeCenter.h"
#include "toolkit/Util/mini.h"

#include <arpa/inet.h>
#include <future>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace toolkit;

namespace {

using testutil::waitFor;

// An output plugged in through the muxer's factory: keeps every frame of streams under app "rtp".
class CaptureOutput : public ProtocolOutput {
public:
    // One lock guards both static maps, since outputs write to them from the pollers while the
    // test thread reads. The maps are shared by all instances and are never cleared, so every test
    // needs a stream name of its own, or it would find the frames of an earlier one.
    static std::mutex mtx;
    static std::map<std::string, std::vector<Frame::Ptr>> frames;
    explicit CaptureOutput(std::string stream) : _stream(std::move(stream)) {}
    bool addTrack(const Track::Ptr &) override { return true; }
    void resetTracks() override {}
    // The frame is kept long after this call has returned, which is why the result of
    // getCacheAbleFrame is stored and not the frame as passed in.
    bool inputFrame(const Frame::Ptr &frame) override {
        std::lock_guard<std::mutex> lck(mtx);
        frames[_stream].push_back(Frame::getCacheAbleFrame(frame));
        return true;
    }
    void breakGroup() override {
        std::lock_guard<std::mutex> lck(mtx);
        // The number stored is also the index of the first frame that arrives after the break:
        // with 20 frames kept, 20 is noted and frames[20] comes next. Both maps are touched under
        // one lock, so no frame can slip in between.
        breaks[_stream].push_back(frames[_stream].size());
    }
    void setListener(const std::weak_ptr<MediaSourceEvent> &) override {}
    int readerCount() override { return 0; }
    // This returns a copy and removes nothing, so it can be polled until enough frames are there.
    // A stream without frames yields an empty list.
    static std::vector<Frame::Ptr> take(const std::string &stream) {
        std::lock_guard<std::mutex> lck(mtx);
        return frames[stream];
    }
    // Frames kept when each broken group was reported.
    static std::map<std::string, std::vector<size_t>> breaks;

private:
    std::string _stream;
};
std::mutex CaptureOutput::mtx;
std::map<std::string, std::vector<Frame::Ptr>> CaptureOutput::frames;
std::map<std::string, std::vector<size_t>> CaptureOutput::breaks;

// The registration is global to the process and is made once, however many tests ask for it. The
// capture is keyed by stream name alone, so two streams of the same name in different apps would
// be mixed.
void installCapture() {
    static std::once_flag once;
    std::call_once(once, [] {
        MultiMediaSourceMuxer::registerOutput("rtmp", [](const MediaTuple &tuple, const ProtocolOption &, float) {
            return std::make_shared<CaptureOutput>(tuple.stream);
        });
    });
}

// Keeps the lines whose first character is the wanted track type, and of those the text after the
// last space. The comparison thus rests on that last field and ignores the rest of the line.
std::vector<std::string> digestsOf(const std::vector<Frame::Ptr> &frames, char type) {
    std::vector<std::string> out;
    for (auto &line : testutil::digests(frames)) {
        if (line[0] == type) {
            out.push_back(line.substr(line.rfind(' ') + 1));
        }
    }
    return out;
}

// The frames received are the frames sent, in order; the last ones of each track may still be
// held back (a picture is handed on when the next one starts).
void expectSameFrames(const std::vector<Frame::Ptr> &sent, const std::vector<Frame::Ptr> &got) {
    // The tracks are compared apart, because how pictures and audio interleave may differ after
    // the way through PS and RTP. With 50 pictures sent, 48 to 50 received are accepted. The sent
    // list is then cut to the received length, so the frames that did arrive must match from the
    // first one on.
    for (char type : {'v', 'a'}) {
        auto s = digestsOf(sent, type), g = digestsOf(got, type);
        ASSERT_LE(g.size(), s.size()) << type;
        ASSERT_GE(g.size() + 2, s.size()) << type;
        s.resize(g.size());
        EXPECT_EQ(g, s) << type;
    }
}

// The caller's arguments follow a fixed --input, so a test that generates its stream instead
// builds the command line itself.
std::string gbDevice(const std::string &args) {
    return std::string(GB_DEVICE) + " --input " + testutil::h264AacTs() + " " + args;
}

// mode is the server's side of the connection and transport is the matching option for the device.
// name becomes part of both the test name and the stream id.
struct IngestCase {
    const char *name;
    RtpServer::TcpMode mode;
    const char *transport;
};

class RtpIngest : public ::testing::TestWithParam<IngestCase> {};

} // namespace

TEST_P(RtpIngest, DeviceStreamBecomesSourceWithTheFramesSent) {
    installCapture();
    auto sent = testutil::readFrames(testutil::h264AacTs());
    std::string stream = std::string("ingest_") + GetParam().name;
    auto server = std::make_shared<RtpServer>();
    // Port 0 lets the server pick one, which is read back with getPort(). The SSRC given here is
    // the one the device sends as 0123456789; packets with another SSRC must not get into the
    // stream, or the frames would no longer match.
    server->start(0, stream, GetParam().mode, "::", true, 123456789, false);
    ASSERT_NE(server->getPort(), 0);
    // RTP takes the even port and RTCP the odd one above it, so an odd result would break the
    // pair.
    ASSERT_EQ(server->getPort() % 2, 0);
    std::string faults = " --reorder 5 --dup 3 --wrong-ssrc 3 --garbage 10 --seed 5 --ssrc 0123456789 --speed 4";
    std::future<int> device;
    if (GetParam().mode == RtpServer::ACTIVE) {
        // the device listens; the server connects out from its own port
        uint16_t dev_port = uint16_t(server->getPort() + 1000);
        device = std::async(std::launch::async, [=] {
            return testutil::run(gbDevice("--transport tcp-active --port " + std::to_string(dev_port) + faults));
        });
        std::promise<SockException> connected;
        bool ok = false;
        // The device is a separate process that needs a moment before it listens, so early
        // connects may be refused. Up to 50 tries with 100 ms between them give it about five
        // seconds.
        for (int i = 0; i < 50 && !ok; ++i) {
            // A promise can be set once only, so every try needs its own. The callback holds a
            // reference to this local, which works because f.get() waits for the callback before
            // the loop body ends.
            std::promise<SockException> p;
            auto f = p.get_future();
            server->connectToServer("127.0.0.1", dev_port, [&p](const SockException &ex) { p.set_value(ex); });
            // A SockException converts to true when it carries an error, so the negation means the
            // connection stands.
            ok = !f.get();
            if (!ok) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        ASSERT_TRUE(ok);
    } else {
        // The lambda copies everything it uses, including the shared pointer to the server. The
        // server therefore cannot go away before the device run has ended, and the reset near the
        // end of the test takes effect only because device.get() comes first.
        device = std::async(std::launch::async, [=] {
            return testutil::run(gbDevice(std::string("--transport ") + GetParam().transport + " --port " +
                                          std::to_string(server->getPort()) + faults));
        });
    }
    ASSERT_EQ(device.get(), 0);
    ASSERT_TRUE(waitFor([&] { return bool(MediaSource::find("ts", kDefaultVhost, "rtp", stream)); }));
    auto src = MediaSource::find("ts", kDefaultVhost, "rtp", stream);
    EXPECT_EQ(src->getOriginType(), MediaOriginType::rtp_push);
    EXPECT_EQ(src->getTracks(true).size(), 2u);
    // the finished stream holds back at most three frames (the last of each track and one more)
    ASSERT_TRUE(waitFor([&] { return CaptureOutput::take(stream).size() + 3 >= sent.size(); }));
    expectSameFrames(sent, CaptureOutput::take(stream));
    // The test gives up its own reference first, so that it does not keep the source alive while
    // its disappearance is being checked.
    src.reset();
    // closing the port ends the stream at once
    server.reset();
    EXPECT_TRUE(waitFor([&] { return !MediaSource::find("ts", kDefaultVhost, "rtp", stream); }, 1000));
    // With false the selector only looks for a process and does not create one; otherwise the
    // check itself would bring the stream id back.
    EXPECT_FALSE(RtpSelector::Instance().getProcess(stream, false));
}

// One gb-device process listening on two ports is two devices: each port connected to sends its
// own SSRC from the first frame on, and each stream gets every frame sent.
TEST(RtpIngest, OneDeviceProcessFeedsEachActivePort) {
    installCapture();
    auto sent = testutil::readFrames(testutil::h264AacTs());
    struct Port {
        std::string stream;
        uint32_t ssrc;
        RtpServer::Ptr server;
        uint16_t device_port = 0;
    };
    std::vector<Port> ports{{"fleet_a", 1001, nullptr}, {"fleet_b", 1002, nullptr}};
    std::string port_list, ssrc_list;
    for (auto &p : ports) {
        // The servers start before the device, because the device's listening ports are derived
        // from theirs. The two lists are filled in the same loop, so port and SSRC at the same
        // position belong together on the command line.
        p.server = std::make_shared<RtpServer>();
        p.server->start(0, p.stream, RtpServer::ACTIVE, "::", true, p.ssrc, false);
        p.device_port = uint16_t(p.server->getPort() + 1000);
        port_list += (port_list.empty() ? "" : ",") + std::to_string(p.device_port);
        ssrc_list += (ssrc_list.empty() ? "" : ",") + std::to_string(p.ssrc);
    }
    auto device = std::async(std::launch::async, [=] {
        return testutil::run(gbDevice("--transport tcp-active --speed 4 --threads 2 --port " + port_list + " --ssrc " +
                                      ssrc_list));
    });
    for (auto &p : ports) {
        bool ok = false;
        for (int i = 0; i < 50 && !ok; ++i) {
            std::promise<SockException> done;
            auto f = done.get_future();
            p.server->connectToServer("127.0.0.1", p.device_port, [&done](const SockException &ex) { done.set_value(ex); });
            ok = !f.get();
            if (!ok) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        ASSERT_TRUE(ok) << p.stream;
    }
    ASSERT_EQ(device.get(), 0);
    for (auto &p : ports) {
        ASSERT_TRUE(waitFor([&] { return CaptureOutput::take(p.stream).size() + 3 >= sent.size(); })) << p.stream;
        // The ports are connected one after the other, and the comparison begins at the first
        // frame sent. The stream connected second would fail here if the device had one common
        // position in the file for all its connections.
        expectSameFrames(sent, CaptureOutput::take(p.stream));
    }
}

// gtest allows only letters, digits and underscores in a parameter name, so the name says
// tcp_passive where the device option is tcp-passive.
INSTANTIATE_TEST_SUITE_P(Transports, RtpIngest,
                         ::testing::Values(IngestCase{"udp", RtpServer::NONE, "udp"},
                                           IngestCase{"tcp_passive", RtpServer::PASSIVE, "tcp-passive"},
                                           IngestCase{"tcp_active", RtpServer::ACTIVE, "tcp-active"}),
                         [](const auto &info) { return std::string(info.param.name); });

// H.264 sent as RTP payload 98 (single units, aggregates, fragments) instead of PS: the pictures
// that come out are the pictures sent.
TEST(RtpIngest, H264OnPayload98BecomesThePicturesSent) {
    installCapture();
    std::vector<Frame::Ptr> sent;
    for (auto &f : testutil::readFrames(testutil::h264AacTs())) {
        if (f->getTrackType() == TrackVideo) {
            sent.push_back(f);
        }
    }
    std::vector<std::string> packets;
    NalRtpEncoder encoder(NalCodec::H264, 0x1234, 98, 1000);
    // The packets are copied here and fed later in one go, so encoding and receiving do not
    // overlap.
    encoder.setOutput([&](const char *p, size_t n, bool) { packets.emplace_back(p, n); });
    for (auto &f : sent) {
        encoder.inputFrame(*f);
    }
    // one track only, and nothing says so: take the track list as complete at once
    struct WaitAddTrack {
        // The setting has to be in place before the process is created. The destructor puts 3000
        // back on each way out of the test, including the early return of a failed ASSERT, so
        // later tests do not run with a wait of zero.
        WaitAddTrack() { mINI::Instance().set(General::kWaitAddTrackMS, "0"); }
        ~WaitAddTrack() { mINI::Instance().set(General::kWaitAddTrackMS, "3000"); }
    } wait_add_track;
    auto poller = EventPollerPool::Instance().getPoller();
    auto process = RtpProcess::create("h264_pt98", poller);
    std::promise<void> fed;
    // The packets are fed on the poller the process was created with. The lambda uses locals by
    // reference, so the test thread waits for fed before it goes on and the locals cannot
    // disappear underneath it.
    poller->async([&] {
        for (auto &p : packets) {
            RtpHeader rtp;
            if (parseRtp(p.data(), p.size(), rtp)) {
                process->inputRtp(rtp, nullptr);
            }
        }
        fed.set_value();
    });
    fed.get_future().wait();
    ASSERT_TRUE(waitFor([&] { return digestsOf(CaptureOutput::take("h264_pt98"), 'v').size() + 2 >= sent.size(); }));
    auto want = digestsOf(sent, 'v'), got = digestsOf(CaptureOutput::take("h264_pt98"), 'v');
    ASSERT_LE(got.size(), want.size());
    want.resize(got.size());
    EXPECT_EQ(got, want);
    // The reference is moved into the task so that the test's hold on the process ends on the
    // process's own poller and not on the test thread. The lambda must be mutable because reset()
    // changes the captured pointer.
    poller->async([process = std::move(process)]() mutable { process.reset(); });
}

TEST(RtpIngestFaults, LossStillRegistersAndSinglePortNamesStreamBySsrc) {
    installCapture();
    auto server = std::make_shared<RtpServer>();
    // With no stream id, the SSRC names the stream, written as eight hexadecimal digits.
    server->start(0, "", RtpServer::NONE); // single-port mode
    // real time: bursts into a loaded machine add kernel drops on top of the injected loss
    ASSERT_EQ(testutil::run(gbDevice("--loss 3 --seed 9 --ssrc 3405691582 --speed 1 --port " +
                                     std::to_string(server->getPort()))),
              0);
    // 3405691582 = 0xCAFEBABE
    ASSERT_TRUE(waitFor([&] { return bool(MediaSource::find("ts", kDefaultVhost, "rtp", "CAFEBABE")); }));
    auto got = CaptureOutput::take("CAFEBABE");
    // Loss makes the exact number of frames unpredictable, so a low bound is all that is asked.
    // The frames themselves are not compared for the same reason.
    EXPECT_GT(got.size(), 10u);
    EXPECT_TRUE(RtpSelector::Instance().getProcess("CAFEBABE", false));
    // an audio-only port keeps the audio track alone
    auto audio_only = std::make_shared<RtpServer>();
    // The last argument asks for audio only. The input also has video, so finding one track below
    // shows that the pictures were left out and not merely late.
    audio_only->start(0, "audio_only", RtpServer::NONE, "::", true, 0, true);
    ASSERT_EQ(testutil::run(gbDevice("--speed 8 --port " + std::to_string(audio_only->getPort()))), 0);
    ASSERT_TRUE(waitFor([&] { return bool(MediaSource::find("ts", kDefaultVhost, "rtp", "audio_only")); }));
    auto tracks = MediaSource::find("ts", kDefaultVhost, "rtp", "audio_only")->getTracks(false);
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0]->getCodecId(), CodecAAC);
}

// Packets dropped as damaged leave a hole in the numbering: the outputs hear that the group of
// pictures in progress is broken before any frame after the hole, and video resumes at the next key
// frame, not with the pictures whose references were lost.
TEST(RtpIngestFaults, HoleBreaksTheGroupAndVideoResumesAtAKeyFrame) {
    installCapture();
    auto sent = testutil::readFrames(testutil::h264AacTs());
    auto server = std::make_shared<RtpServer>();
    server->start(0, "hole", RtpServer::PASSIVE);
    // pictures 10 to 14 of a group of 25 are lost
    ASSERT_EQ(testutil::run(gbDevice(
                  "--transport tcp-passive --speed 4 --damage rtp-version --damage-at 400 --damage-span 200 --port " +
                  std::to_string(server->getPort()))),
              0);
    // the first ten pictures, then those from the key frame at 1 s on (the last ones may be held back)
    auto want = digestsOf(sent, 'v');
    // This removes 15 pictures, 10 to 24: the five lost ones and the ten after them in the same
    // group, which refer back to what is gone. Picture 25 at 1 s is the next key frame.
    want.erase(want.begin() + 10, want.begin() + 25);
    EXPECT_TRUE(waitFor([&] { return digestsOf(CaptureOutput::take("hole"), 'v').size() + 2 >= want.size(); }));
    server.reset();
    auto got = CaptureOutput::take("hole");
    std::vector<size_t> breaks;
    {
        // The break list is read directly and not through take(), so the lock has to be taken
        // here. The block ends it before the checks.
        std::lock_guard<std::mutex> lck(CaptureOutput::mtx);
        breaks = CaptureOutput::breaks["hole"];
    }
    ASSERT_FALSE(breaks.empty());
    // Finds the first frame of either track from 600 ms on, just behind the hole. A break count no
    // larger than its index means that the break was reported before this frame was handed over:
    // index 30 allows 30 or less, while 31 would be too late.
    auto after = std::find_if(got.begin(), got.end(), [](auto &f) { return f->dts() >= 600; });
    EXPECT_LE(breaks.front(), size_t(after - got.begin()));
    auto have = digestsOf(got, 'v');
    ASSERT_GE(have.size() + 2, want.size());
    want.resize(have.size());
    EXPECT_EQ(have, want);
}

TEST(RtpIngestFaults, GeneratedStreamRegistersWithItsSize) {
    installCapture();
    auto server = std::make_shared<RtpServer>();
    server->start(0, "generated", RtpServer::PASSIVE);
    // The command is built without gbDevice(), since that would add an input file to a run that
    // generates its own pictures and sound.
    ASSERT_EQ(testutil::run(std::string(GB_DEVICE) + " --generate 352x288@25:2 --bitrate 500 --speed 8 --transport tcp-passive --port " +
                            std::to_string(server->getPort())),
              0);
    ASSERT_TRUE(waitFor([&] { return bool(MediaSource::find("ts", kDefaultVhost, "rtp", "generated")); }));
    auto tracks = MediaSource::find("ts", kDefaultVhost, "rtp", "generated")->getTracks(true);
    ASSERT_EQ(tracks.size(), 2u);
    // The cast gives null if the first track is not video, and the ASSERT then ends the test
    // before the size is read. The order of the track list, video first and audio second, is thus
    // part of what is checked.
    auto video = std::dynamic_pointer_cast<VideoTrack>(tracks[0]);
    ASSERT_TRUE(video);
    EXPECT_EQ(video->getVideoWidth(), 352);
    EXPECT_EQ(video->getVideoHeight(), 288);
    EXPECT_EQ(tracks[1]->getCodecId(), CodecG711A);
    EXPECT_TRUE(waitFor([&] { return CaptureOutput::take("generated").size() >= 90; }));
}

TEST(RtpServerLife, TimeoutEventDetachesAndCheckCanBePaused) {
    mINI::Instance().set(RtpProxy::kTimeoutSec, "1");
    struct Seen {
        std::mutex mtx;
        std::vector<std::string> ids;
    } seen;
    // The address of this variable is the key under which the listener is added and later removed;
    // its value is never used.
    int tag;
    NoticeCenter::Instance().addListener(&tag, KBroadcastRtpServerTimeout,
                                         [&](uint16_t, const std::string &id, int mode, bool reuse, uint32_t ssrc) {
                                             std::lock_guard<std::mutex> lck(seen.mtx);
                                             // Id, mode, reuse flag and SSRC are joined into one
                                             // text, so "quiet/1/1/42" stands for a passive server
                                             // with reuse on and SSRC 42. The events can come from
                                             // other threads, hence the lock.
                                             seen.ids.push_back(id + "/" + std::to_string(mode) + "/" +
                                                                std::to_string(reuse) + "/" + std::to_string(ssrc));
                                         });
    // a stream of a shared (single-port) server that falls silent times out the same way
    auto shared = std::make_shared<RtpServer>();
    shared->start(0, "", RtpServer::NONE);
    ASSERT_EQ(testutil::run(gbDevice("--speed 8 --ssrc 3405691583 --port " + std::to_string(shared->getPort()))), 0);
    ASSERT_TRUE(waitFor([&] { return bool(RtpSelector::Instance().getProcess("CAFEBABF", false)); }));
    auto quiet = std::make_shared<RtpServer>();
    auto paused = std::make_shared<RtpServer>();
    std::atomic<int> detached{0}, paused_detached{0};
    quiet->start(0, "quiet", RtpServer::PASSIVE, "::", true, 42);
    quiet->setOnDetach([&] { ++detached; });
    paused->start(0, "paused", RtpServer::NONE);
    paused->setOnDetach([&] { ++paused_detached; });
    // The process exists as soon as the server has started with a stream id, before any packet, so
    // the pointer can be used without waiting.
    RtpSelector::Instance().getProcess("paused", false)->setStopCheckRtp(true);
    ASSERT_TRUE(waitFor([&] { return detached == 1; }, 4000));
    // This is longer than the time-out of one second. If the event were repeated, detached would
    // reach 2, and if the pause were ignored, the paused server would have been detached by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(detached, 1);
    EXPECT_EQ(paused_detached, 0);
    // a paused check still ends a peer silent for ten time-outs
    EXPECT_TRUE(waitFor([&] { return paused_detached == 1; }, 12000));
    {
        std::lock_guard<std::mutex> lck(seen.mtx);
        // The order in which the three servers report is not fixed, so the list is sorted before
        // comparing. Capital letters sort before small ones, which puts CAFEBABF first.
        std::sort(seen.ids.begin(), seen.ids.end());
        EXPECT_EQ(seen.ids,
                  (std::vector<std::string>{"CAFEBABF/0/1/3405691583", "paused/0/1/0", "quiet/1/1/42"}));
    }
    // The listener holds references to locals of this test, so it has to be gone before they are.
    NoticeCenter::Instance().delListener(&tag);
    mINI::Instance().set(RtpProxy::kTimeoutSec, "15");
    // an old server going away leaves a newer process of the same stream id alone
    auto newer = std::make_shared<RtpServer>();
    // The time-out has detached the old server, so its id is free and a new server can take it
    // while the old object still exists. Destroying the old one must not remove the id's new
    // owner, so the same process has to be found before and after.
    newer->start(0, "quiet", RtpServer::NONE);
    auto process = RtpSelector::Instance().getProcess("quiet", false);
    quiet.reset();
    EXPECT_EQ(RtpSelector::Instance().getProcess("quiet", false), process);
}

TEST(RtpServerLife, StartFailuresThrowClearText) {
    auto first = std::make_shared<RtpServer>();
    // Reuse is switched off on both servers. With it on, the system might let the second one share
    // the port, and there would be no failure to look at.
    first->start(0, "busy", RtpServer::NONE, "::", false);
    auto second = std::make_shared<RtpServer>();
    try {
        second->start(first->getPort(), "busy2", RtpServer::NONE, "::", false);
        FAIL() << "bound a busy port";
    } catch (std::runtime_error &ex) {
        // rfind with position 0 tests for a prefix. What follows the prefix in the message is not
        // fixed by the test.
        EXPECT_EQ(std::string(ex.what()).rfind("创建rtp端口 ", 0), 0u) << ex.what();
    }
    // An active server needs a stream id, as it has no single-port mode, and an id such as "../x",
    // which could lead out of a directory if used in a path, is refused.
    EXPECT_THROW(std::make_shared<RtpServer>()->start(0, "", RtpServer::ACTIVE), std::runtime_error);
    EXPECT_THROW(std::make_shared<RtpServer>()->start(0, "../x", RtpServer::NONE), std::runtime_error);
    std::promise<std::string> p;
    // Calling this on a server that is not in active mode is reported through the callback and not
    // thrown. The expected text says that only TCP active mode is supported.
    first->connectToServer("127.0.0.1", 9, [&](const SockException &ex) { p.set_value(ex.what()); });
    EXPECT_EQ(p.get_future().get(), "仅支持tcp主动模式");
}

namespace {
// True when nobody holds the TCP number or the UDP pair at port (other processes use these numbers too).
bool portsFree(uint16_t port) {
    // The socket is bound without address reuse, so anyone holding the number makes the bind fail.
    // The zeroed address is the wildcard address. If no socket can be made, the bind on -1 fails
    // too and the port counts as taken.
    auto bindable = [](int type, uint16_t p) {
        int fd = socket(AF_INET6, type, 0);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(p);
        bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
        close(fd);
        return ok;
    };
    // An RTP server needs the even UDP port and the one above it, while TCP uses the even number
    // alone.
    return bindable(SOCK_STREAM, port) && bindable(SOCK_DGRAM, port) && bindable(SOCK_DGRAM, uint16_t(port + 1));
}
} // namespace

TEST(RtpServerLife, ActivePortSkipsATcpNumberHeldByAnotherConnection) {
    // another connection has an even port as its local port (as short connections do with
    // ephemeral ports): the active server takes the next port and still connects out from it
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), len), 0);
    // The connections below are never accepted. The system completes them by itself as long as the
    // backlog has room, and 64 is more than the 40 that are tried.
    ASSERT_EQ(listen(listener, 64), 0);
    getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len);
    std::vector<int> conns;
    uint16_t held = 0;
    // Earlier connections stay open, so each new one gets another local port. The search ends at
    // the first that fits, or after 40 tries.
    while (!held && conns.size() < 40) {
        conns.push_back(socket(AF_INET, SOCK_STREAM, 0));
        ASSERT_EQ(connect(conns.back(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
        sockaddr_in local{};
        len = sizeof(local);
        getsockname(conns.back(), reinterpret_cast<sockaddr *>(&local), &len);
        // The condition covers both tests before the question mark: an odd number, or no free
        // ports two above, gives 0 and the loop goes on. 40001 is refused for being odd; 40002 is
        // taken if 40004 and 40005 are free.
        held = ntohs(local.sin_port) % 2 || !portsFree(ntohs(local.sin_port) + 2) ? 0 : ntohs(local.sin_port);
    }
    ASSERT_NE(held, 0);
    std::string range = mINI::Instance().get(RtpProxy::kPortRange);
    // The range begins at the held number and leaves room for the next even one. It is put back
    // right after start(), because the setting applies to the whole process and other tests use
    // it.
    mINI::Instance().set(RtpProxy::kPortRange, std::to_string(held) + "-" + std::to_string(held + 4));
    auto server = std::make_shared<RtpServer>();
    EXPECT_NO_THROW(server->start(0, "active_held", RtpServer::ACTIVE));
    mINI::Instance().set(RtpProxy::kPortRange, range);
    ASSERT_EQ(server->getPort(), held + 2);
    std::promise<SockException> p;
    // Getting the port is not enough: the outgoing connection uses it as its local port, so a
    // clash on the TCP number would show up only here.
    server->connectToServer("127.0.0.1", ntohs(addr.sin_port), [&p](const SockException &ex) { p.set_value(ex); });
    auto ex = p.get_future().get();
    EXPECT_FALSE(ex) << ex.what();
    // The connections are kept until the end, since closing the chosen one earlier would release
    // the number that the server is meant to skip.
    for (int fd : conns) {
        close(fd);
    }
    close(listener);
}

// ---- sending ----

namespace {

struct SendFixture {
    std::shared_ptr<DevChannel> dev;
    std::vector<Frame::Ptr> frames;
    // Index of the next frame to feed. It is not guarded by a lock, so one thread at a time may
    // feed; the tests join their feeder thread before they feed again.
    size_t fed = 0;

    explicit SendFixture(const std::string &stream) {
        frames = testutil::readFrames(testutil::h264AacTs());
        ProtocolOption opt;
        opt.add_mute_audio = false;
        dev = std::make_shared<DevChannel>(MediaTuple{kDefaultVhost, "live", stream, ""}, 0, opt);
        // Both tracks are declared before the first frame, and addTrackCompleted() says that no
        // others will follow, so the source need not wait for more.
        dev->addTrack(makeTrack(CodecH264));
        dev->addTrack(makeTrack(CodecAAC));
        dev->addTrackCompleted();
    }
    // The argument is a position in the list and not a number of frames: feed(10) followed by
    // feed(15) sends frames 10 to 14 the second time. A position already reached does nothing, and
    // one past the end stops at the last frame.
    void feed(size_t upto) {
        for (; fed < upto && fed < frames.size(); ++fed) {
            dev->inputFrame(frames[fed]);
        }
    }
    // Starts a sending on the owner poller and waits for its callback.
    std::pair<uint16_t, std::string> start(const MediaSourceEvent::SendRtpArgs &args) {
        // The task and the callback use locals by reference, which get() keeps alive by waiting
        // for the answer. This must not be called from the owner poller, which would then wait for
        // a task it cannot run. An empty text means success; otherwise it holds the error.
        std::promise<std::pair<uint16_t, std::string>> p;
        dev->getOwnerPoller()->async([&]() {
            dev->startSendRtp(args, [&](uint16_t port, const SockException &ex) { p.set_value({port, ex ? ex.what() : ""}); });
        });
        return p.get_future().get();
    }
};

// Collects RTP packets and checks the header rules on the way; returns the PS bytes.
struct RtpCheck {
    std::string ps;
    size_t packets = 0;
    // Once false it stays false, so a test reads it a single time at the end.
    bool ok = true;
    // -1 means that no packet has been seen. The 64-bit type keeps it apart from every real
    // sequence number and stamp, 0xffffffff included.
    int64_t last_seq = -1;
    int64_t last_stamp = -1;
    bool last_marker = true;
    void add(const char *data, size_t len) {
        RtpHeader h;
        if (!parseRtp(data, len, h) || h.ssrc != 123456789u || h.pt != 96) {
            ok = false;
            return;
        }
        // The cast lets 65535 be followed by 0. A single lost or swapped packet is enough to fail.
        if (last_seq >= 0 && h.seq != uint16_t(last_seq + 1)) {
            ok = false;
        }
        // a new stamp only after the marker closed the previous frame
        if (last_stamp >= 0 && (h.stamp != uint32_t(last_stamp)) != last_marker) {
            // The comparison catches both mistakes: a new stamp although the last packet had no
            // marker, and the same stamp again although it had one. Stamps 0, 0 with marker, 3600
            // pass.
            ok = false;
        }
        last_seq = h.seq;
        last_stamp = h.stamp;
        last_marker = h.marker;
        ps.append(h.payload, h.payload_size);
        ++packets;
    }
};

// Feeds the rest of the frames while reading RFC 4571 framed RTP from fd until it goes quiet.
RtpCheck receiveTcp(SendFixture &fx, int fd) {
    // The time-out ends the loop below: recv returns -1 after a second without data, or 0 if the
    // sender closes. The feeder pauses 5 ms between batches, so silence that long means that
    // sending is over.
    timeval tv{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    // Frames go in while the socket is being read, since a sender facing a reader that does not
    // read would fill the buffers. The loop starts where the fixture stopped, so nothing is fed
    // twice.
    std::thread feeder([&] {
        for (size_t i = fx.fed; i < fx.frames.size(); i += 5) {
            fx.feed(i + 5);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    RtpCheck check;
    RtpTcpFramer framer([&](const char *p, size_t n) { check.add(p, n); });
    char buf[8192];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) {
        framer.input(buf, size_t(n));
    }
    // The thread uses fx by reference and must have ended before the caller goes on; a std::thread
    // destroyed while joinable would also end the program.
    feeder.join();
    return check;
}

void expectPlayablePs(const std::string &ps, const std::string &name) {
    size_t video = 0;
    PsDemuxer demuxer;
    demuxer.setOnFrame([&](const Frame::Ptr &f) { video += f->getTrackType() == TrackVideo; });
    demuxer.input(ps.data(), ps.size());
    // The demuxer holds a picture until the next one starts, so without the flush the last one
    // would be missing and the count would differ from ffprobe's.
    demuxer.flush();
    EXPECT_GE(video, 20u); // from the first key frame after the start
    auto path = testutil::tempPath(name);
    testutil::writeFile(path, ps);
    auto info = testutil::probe(path, "-f mpeg");
    // Sorting by type makes the order of the streams irrelevant. A missing type gives an empty
    // JSON value, whose text is "" and whose number is 0, so the checks fail without a crash.
    std::map<std::string, Json::Value> by_type;
    for (auto &s : info["streams"]) {
        by_type[s["codec_type"].asString()] = s;
    }
    EXPECT_EQ(by_type["video"]["codec_name"].asString(), "h264");
    EXPECT_EQ(by_type["video"]["width"].asInt(), 320);
    // The two readers check each other: ffprobe must decode as many pictures as the project's own
    // demuxer found, whatever that number is.
    EXPECT_EQ(by_type["video"]["nb_read_frames"].asString(), std::to_string(video));
    EXPECT_EQ(by_type["audio"]["codec_name"].asString(), "aac");
}

} // namespace

TEST(RtpSend, PsOverUdpIsPlayable) {
    SendFixture fx("send_udp");
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    // Datagrams that do not fit the receive buffer are dropped, and one dropped packet breaks the
    // sequence check. The large buffer covers moments in which this thread does not get to read.
    int size = 8 * 1024 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    timeval tv{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

    fx.feed(10);
    ASSERT_TRUE(waitFor([] { return bool(MediaSource::find("ts", kDefaultVhost, "live", "send_udp")); }));
    MediaSourceEvent::SendRtpArgs args;
    // Decimal text with a leading zero. In the packets it is the number 123456789 that RtpCheck
    // expects.
    args.ssrc = "0123456789";
    args.dst_url = "127.0.0.1";
    args.dst_port = ntohs(addr.sin_port);
    auto res = fx.start(args);
    ASSERT_EQ(res.second, "");
    ASSERT_NE(res.first, 0);
    std::thread feeder([&] {
        for (size_t i = 10; i < fx.frames.size(); i += 5) {
            fx.feed(i + 5);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    RtpCheck check;
    char buf[2048];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) {
        check.add(buf, size_t(n));
    }
    feeder.join();
    close(fd);
    EXPECT_TRUE(check.ok);
    EXPECT_GT(check.packets, 20u);
    expectPlayablePs(check.ps, "sent_udp.mpg");
    // one sender per SSRC: stopping all reports that there was one
    std::promise<std::pair<bool, bool>> stopped;
    // Stopping is done on the owner poller. The empty SSRC stops all senders and returns true as
    // there was one; the second call names the same sender and returns false because it is already
    // gone.
    fx.dev->getOwnerPoller()->async([&] {
        bool first = fx.dev->stopSendRtp("");
        stopped.set_value({first, fx.dev->stopSendRtp("0123456789")});
    });
    EXPECT_EQ(stopped.get_future().get(), std::make_pair(true, false));
}

TEST(RtpSend, TcpPassiveSendsToThePeerAndReportsItsLeaving) {
    SendFixture fx("send_tcp");
    fx.feed(10);
    ASSERT_TRUE(waitFor([] { return bool(MediaSource::find("ts", kDefaultVhost, "live", "send_tcp")); }));
    std::promise<std::string> stopped_ssrc;
    // The promise may be set only once, and a second set_value would throw. exchange() lets the
    // first notification through and turns away later ones.
    std::atomic<bool> once{false};
    int tag;
    NoticeCenter::Instance().addListener(&tag, kBroadcastSendRtpStopped,
                                         [&](MultiMediaSourceMuxer &m, const std::string &ssrc, const SockException &) {
                                             // The notification goes out for all streams in the
                                             // process, so it is filtered by this test's own id.
                                             if (m.getId() == "send_tcp" && !once.exchange(true)) {
                                                 stopped_ssrc.set_value(ssrc);
                                             }
                                         });
    MediaSourceEvent::SendRtpArgs args;
    args.ssrc = "0123456789";
    args.is_udp = false;
    // In passive mode there is no destination to give. The port returned is the one on which the
    // sender listens, and the test connects to it.
    args.passive = true;
    auto res = fx.start(args);
    ASSERT_EQ(res.second, "");
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(res.first);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the sender takes the peer on its poller
    auto check = receiveTcp(fx, fd);
    EXPECT_TRUE(check.ok);
    EXPECT_GT(check.packets, 20u);
    close(fd);
    fx.feed(fx.frames.size());
    // more frames after the peer left: the sender notices and the muxer reports it
    std::thread more([&] {
        for (auto &f : fx.frames) {
            // The frames are fed a second time with their stamps moved 3000 ms on, so that they
            // continue after the first round. create() is not told about key frames, so that flag
            // is copied by hand.
            auto copy = FrameImp::create(f->getCodecId(), std::string(f->data(), f->size()), f->dts() + 3000,
                                         f->pts() + 3000, f->prefixSize());
            copy->_key = f->keyFrame();
            // The frames go straight to the device, as feed() has reached the end of its list and
            // would do nothing.
            fx.dev->inputFrame(copy);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (once) {
                break;
            }
        }
    });
    auto fut = stopped_ssrc.get_future();
    EXPECT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    more.join();
    // get() would block forever if no notification ever came, so it is called only when the flag
    // shows that there was one.
    if (fut.valid() && once) {
        EXPECT_EQ(fut.get(), "0123456789");
    }
    NoticeCenter::Instance().delListener(&tag);
}

TEST(RtpSend, TcpActiveConnectsThenSends) {
    SendFixture fx("send_active");
    fx.feed(10);
    ASSERT_TRUE(waitFor([] { return bool(MediaSource::find("ts", kDefaultVhost, "live", "send_active")); }));
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    // The socket listens before start() is called, because start() reports only after the
    // connection attempt. The system completes the connection from the backlog, so start() can
    // return before accept() is reached.
    ASSERT_EQ(listen(lfd, 1), 0);
    socklen_t len = sizeof(addr);
    getsockname(lfd, reinterpret_cast<sockaddr *>(&addr), &len);
    MediaSourceEvent::SendRtpArgs args;
    args.ssrc = "0123456789";
    args.is_udp = false;
    args.dst_url = "127.0.0.1";
    args.dst_port = ntohs(addr.sin_port);
    auto res = fx.start(args);
    ASSERT_EQ(res.second, "");
    int fd = accept(lfd, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    sockaddr_in peer{};
    len = sizeof(peer);
    getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len);
    EXPECT_EQ(ntohs(peer.sin_port), res.first); // the reported port is the connection's own
    auto check = receiveTcp(fx, fd);
    close(fd);
    close(lfd);
    EXPECT_TRUE(check.ok);
    EXPECT_GT(check.packets, 20u);
    expectPlayablePs(check.ps, "sent_tcp_active.mpg");
}

TEST(RtpSend, RefusedArgumentsAndFailedConnectAnswerWithAnError) {
    SendFixture fx("send_bad");
    fx.feed(10);
    ASSERT_TRUE(waitFor([] { return bool(MediaSource::find("ts", kDefaultVhost, "live", "send_bad")); }));
    MediaSourceEvent::SendRtpArgs bad;
    // The first request fails on its SSRC, which is not a decimal number; the second is well
    // formed and fails on the connection. fx.start() waits for the callback, so coming back at all
    // shows that each failure is answered.
    bad.ssrc = "12x";
    bad.dst_url = "127.0.0.1";
    bad.dst_port = 9;
    EXPECT_EQ(fx.start(bad).first, 0);
    MediaSourceEvent::SendRtpArgs refused;
    refused.ssrc = "1";
    refused.is_udp = false;
    refused.dst_url = "127.0.0.1";
    refused.dst_port = 1; // nothing listens there
    auto res = fx.start(refused);
    EXPECT_EQ(res.first, 0);
    EXPECT_NE(res.second, "");
}

TEST(RtpPublish, RefusedOrUnansweredPublishDetachesWithoutSource) {
    mINI::Instance().set(General::kPublishTimeoutMS, "300");
    int tag;
    std::atomic<int> asked{0};
    NoticeCenter::Instance().addListener(&tag, kBroadcastMediaPublish,
                                         [&](const MediaOriginType &type, const MediaInfo &info,
                                             const PublishAuthInvoker &invoker, SockInfo &) {
                                             ++asked;
                                             EXPECT_EQ(type, MediaOriginType::rtp_push);
                                             EXPECT_EQ(info.app, "rtp");
                                             if (info.stream == "refused") {
                                                 // A non-empty text refuses the stream. The other
                                                 // stream gets no answer and has to be ended by the
                                                 // publish time-out, set to 300 ms above.
                                                 invoker("not allowed", ProtocolOption());
                                             } // "silent" is never answered
                                         });
    for (const char *stream : {"refused", "silent"}) {
        auto server = std::make_shared<RtpServer>();
        server->start(0, stream, RtpServer::NONE);
        std::atomic<bool> detached{false};
        server->setOnDetach([&] { detached = true; });
        ASSERT_EQ(testutil::run(gbDevice("--speed 8 --port " + std::to_string(server->getPort()))), 0);
        // Three seconds are ten times the shortened time-out, so the unanswered stream has ample
        // time to be dropped, while the normal setting of 10000 ms would not end within them.
        EXPECT_TRUE(waitFor([&] { return detached.load(); }, 3000)) << stream;
        EXPECT_FALSE(MediaSource::find("ts", kDefaultVhost, "rtp", stream)) << stream;
    }
    // Many packets arrive on each port, yet the question is asked once per stream, including the
    // one that stays unanswered.
    EXPECT_EQ(asked, 2);
    NoticeCenter::Instance().delListener(&tag);
    mINI::Instance().set(General::kPublishTimeoutMS, "10000");
}
