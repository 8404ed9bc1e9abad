// gb-device: sends a media file as PS over RTP the way a GB/T 28181 device does.
//
//   gb-device (--input FILE | --generate WxH@FPS:SECONDS [--bitrate KBPS]) --port N[,N...] [--host 127.0.0.1]
//             [--transport udp|tcp-passive|tcp-active]
//             [--ssrc DECIMAL[,DECIMAL...]] [--pt 96] [--speed 1] [--loop 1 (0: endless)] [--threads 1]
//             [--loss PCT] [--reorder PCT] [--dup PCT] [--garbage PCT] [--wrong-ssrc PCT] [--seed N]
//             [--damage KIND [--damage-at MS,MS...] [--damage-span MS]] [--digest-out FILE]
//
// Transports name the server's side: udp; tcp-passive (the server listens: we connect to host:port);
// tcp-active (the server connects: we listen on host:port). --speed 1 sends in real time, 0 as fast
// as possible. Several ports (tcp-active only, one SSRC each) make one device per port in this
// process, served by --threads threads from frames read once; faults do not apply there. Fault
// injection works on RTP packets (loss, reorder, duplicates, a copy with a wrong
// SSRC) and on the PS byte stream (garbage before a pack). --damage sets one field of one layer
// wrong (--damage list names them) in windows of media time starting at --damage-at (default 1000)
// and lasting --damage-span ms (default 400). --digest-out writes one line per frame sent: track
// letter, dts in ms, content digest. With --damage, "gb-device: damage over" goes to standard error
// once the first key frame after the last window and the frame after it are sent.

#include "CommandLine.h"
#include "Damage.h"
#include "Fleet.h"
#include "FrameDigest.h"
#include "Generator.h"
#include "MediaReader.h"
#include "mediakit/Extension/Track.h"
#include "mediakit/Rtp/PsRtpPacker.h"
#include "mediakit/Rtp/RtpSender.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace mediakit;

namespace {

struct Options {
    std::string input;
    std::string generate;
    int bitrate = 2000;
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    std::vector<uint16_t> ports;
    std::string transport = "udp";
    std::string ssrc = "0000000001";
    std::vector<std::string> ssrcs{ssrc};
    int threads = 1;
    int pt = 96;
    double speed = 1;
    int loop = 1;
    double loss = 0, reorder = 0, dup = 0, garbage = 0, wrong_ssrc = 0;
    unsigned seed = 1;
    std::string digest_out;
    std::string damage;
    std::vector<uint64_t> damage_at{1000};
    uint64_t damage_span = 400;
};

const char *const kUsage =
    "usage: gb-device (--input FILE | --generate WxH@FPS:SECONDS [--bitrate KBPS]) --port N[,N...] [--host H]\n"
    "  [--transport udp|tcp-passive|tcp-active]\n"
    "  [--ssrc DECIMAL[,DECIMAL...]] [--pt N] [--speed X] [--loop N (0: endless)] [--threads N]\n"
    "  [--loss P] [--reorder P] [--dup P]\n"
    "  [--garbage P] [--wrong-ssrc P] [--seed N] [--digest-out FILE]\n"
    "  [--damage KIND|list [--damage-at MS,MS... (1000)] [--damage-span MS (400)]]\n"
    "Sends the media as PS over RTP the way a GB/T 28181 device does. The transport names the\n"
    "server's side: tcp-passive connects to host:port, tcp-active listens there. Several ports\n"
    "(tcp-active, one SSRC each) are several devices in this process, on --threads threads.\n";

const gbdevice::CommandLine kCommandLine("gb-device", kUsage);

std::vector<std::string> splitCommas(const std::string &v) {
    std::vector<std::string> out;
    for (size_t pos = 0; pos <= v.size();) {
        auto comma = v.find(',', pos);
        out.push_back(v.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
        pos = comma == std::string::npos ? v.size() + 1 : comma + 1;
    }
    return out;
}

Options parse(int argc, char **argv) {
    Options o;
    kCommandLine.parse(argc, argv, [&](const std::string &k, const std::string &v) {
        if (k == "--damage" && v == "list") {
            for (auto &[name, what] : gbdevice::Damage::kinds()) {
                printf("%-22s %s\n", name.c_str(), what.c_str());
            }
            exit(0);
        }
        if (k == "--input") o.input = v;
        else if (k == "--generate") o.generate = v;
        else if (k == "--bitrate") o.bitrate = std::stoi(v);
        else if (k == "--host") o.host = v;
        else if (k == "--port") {
            o.ports.clear();
            for (auto &p : splitCommas(v)) {
                o.ports.push_back(uint16_t(std::stoi(p)));
            }
        }
        else if (k == "--transport") o.transport = v;
        else if (k == "--ssrc") o.ssrcs = splitCommas(v);
        else if (k == "--threads") o.threads = std::stoi(v);
        else if (k == "--pt") o.pt = std::stoi(v);
        else if (k == "--speed") o.speed = std::stod(v);
        else if (k == "--loop") o.loop = std::stoi(v);
        else if (k == "--loss") o.loss = std::stod(v);
        else if (k == "--reorder") o.reorder = std::stod(v);
        else if (k == "--dup") o.dup = std::stod(v);
        else if (k == "--garbage") o.garbage = std::stod(v);
        else if (k == "--wrong-ssrc") o.wrong_ssrc = std::stod(v);
        else if (k == "--seed") o.seed = unsigned(std::stoul(v));
        else if (k == "--digest-out") o.digest_out = v;
        else if (k == "--damage") o.damage = v;
        else if (k == "--damage-span") o.damage_span = std::stoull(v);
        else if (k == "--damage-at") {
            o.damage_at.clear();
            for (auto &at : splitCommas(v)) {
                o.damage_at.push_back(std::stoull(at));
            }
        }
        else kCommandLine.fail("unknown option " + k);
    });
    if (o.input.empty() == o.generate.empty() || o.ports.empty() ||
        std::find(o.ports.begin(), o.ports.end(), 0) != o.ports.end()) {
        kCommandLine.fail("--port and one of --input and --generate are required");
    }
    if (o.ssrcs.size() != o.ports.size()) {
        kCommandLine.fail("one --ssrc for each port");
    }
    if (o.ports.size() > 1 &&
        (o.transport != "tcp-active" || o.loss || o.reorder || o.dup || o.garbage || o.wrong_ssrc ||
         !o.damage.empty() || !o.digest_out.empty())) {
        kCommandLine.fail("several ports take tcp-active and no faults, damage or digest");
    }
    o.port = o.ports.front();
    o.ssrc = o.ssrcs.front();
    if (o.transport != "udp" && o.transport != "tcp-passive" && o.transport != "tcp-active") {
        kCommandLine.fail("bad --transport");
    }
    return o;
}

sockaddr_storage resolve(const std::string &host, uint16_t port, socklen_t &len) {
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_UNSPEC;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res) {
        kCommandLine.fail("can not resolve " + host);
    }
    sockaddr_storage ss{};
    memcpy(&ss, res->ai_addr, res->ai_addrlen);
    len = res->ai_addrlen;
    freeaddrinfo(res);
    return ss;
}

class Link {
public:
    explicit Link(const Options &o) : _udp(o.transport == "udp") {
        socklen_t len;
        auto addr = resolve(o.host, o.port, len);
        if (_udp) {
            _fd = socket(addr.ss_family, SOCK_DGRAM, 0);
            int size = 4 * 1024 * 1024;
            setsockopt(_fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
            if (connect(_fd, reinterpret_cast<sockaddr *>(&addr), len) != 0) {
                kCommandLine.fail("udp connect failed");
            }
        } else if (o.transport == "tcp-passive") {
            _fd = socket(addr.ss_family, SOCK_STREAM, 0);
            if (connect(_fd, reinterpret_cast<sockaddr *>(&addr), len) != 0) {
                kCommandLine.fail("tcp connect failed");
            }
        } else {
            int lfd = socket(addr.ss_family, SOCK_STREAM, 0);
            int on = 1;
            setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
            if (bind(lfd, reinterpret_cast<sockaddr *>(&addr), len) != 0 || listen(lfd, 1) != 0) {
                kCommandLine.fail("tcp listen failed");
            }
            fprintf(stderr, "gb-device: listening on %s:%u\n", o.host.c_str(), o.port);
            _fd = accept(lfd, nullptr, nullptr);
            ::close(lfd);
            if (_fd < 0) {
                kCommandLine.fail("accept failed");
            }
        }
    }
    ~Link() { ::close(_fd); }

    // length: the RFC 4571 length to write on TCP (the packet's own size unless damaged)
    bool send(const std::string &pkt, size_t length) {
        if (_udp) {
            return ::send(_fd, pkt.data(), pkt.size(), 0) == ssize_t(pkt.size());
        }
        std::string framed(2, '\0');
        framed[0] = char(length >> 8);
        framed[1] = char(length & 0xff);
        framed += pkt;
        size_t off = 0;
        while (off < framed.size()) {
            auto n = ::send(_fd, framed.data() + off, framed.size() - off, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            off += size_t(n);
        }
        return true;
    }

private:
    bool _udp;
    int _fd = -1;
};

// Several devices in this process: the frames of one pass are read once for all of them.
int runFleet(const Options &o) {
    gbdevice::FleetOptions f;
    f.host = o.host;
    f.address = resolve(o.host, 0, f.address_len);
    f.ports = o.ports;
    for (auto &text : o.ssrcs) {
        uint32_t ssrc = 0;
        if (!parseSsrc(text, ssrc)) {
            kCommandLine.fail("--ssrc must be decimal numbers of at most 32 bits");
        }
        f.ssrcs.push_back(ssrc);
    }
    f.pt = uint8_t(o.pt);
    f.speed = o.speed;
    f.loop = o.loop;
    f.threads = o.threads;
    std::vector<CodecId> codecs;
    std::vector<Frame::Ptr> frames;
    try {
        if (o.generate.empty()) {
            gbdevice::MediaReader reader(o.input);
            codecs = reader.codecs();
            while (auto frame = reader.next()) {
                frames.push_back(frame);
            }
        } else {
            gbdevice::Generator generator(o.generate, o.bitrate);
            codecs = generator.codecs();
            while (auto frame = generator.next()) {
                frames.push_back(frame);
            }
        }
    } catch (std::exception &ex) {
        kCommandLine.fail(ex.what());
    }
    return gbdevice::runFleet(f, codecs, frames);
}

} // namespace

int main(int argc, char **argv) {
    auto o = parse(argc, argv);
    if (o.ports.size() > 1) {
        return runFleet(o);
    }
    uint32_t ssrc = 0;
    if (!parseSsrc(o.ssrc, ssrc)) {
        kCommandLine.fail("--ssrc must be a decimal number of at most 32 bits");
    }
    std::mt19937 rng(o.seed);
    std::uniform_real_distribution<double> pct(0, 100);
    auto chance = [&](double p) { return p > 0 && pct(rng) < p; };

    // The source is opened before the link, so a listening device sends as soon as it is connected.
    std::unique_ptr<gbdevice::MediaReader> reader;
    std::unique_ptr<gbdevice::Generator> generator;
    auto open_source = [&]() {
        try {
            if (o.generate.empty()) {
                reader = std::make_unique<gbdevice::MediaReader>(o.input);
            } else {
                generator = std::make_unique<gbdevice::Generator>(o.generate, o.bitrate);
            }
        } catch (std::exception &ex) {
            kCommandLine.fail(ex.what());
        }
    };
    open_source();
    std::unique_ptr<gbdevice::Damage> damage;
    try {
        damage = std::make_unique<gbdevice::Damage>(o.damage, o.damage_at, o.damage_span, o.seed);
    } catch (std::exception &ex) {
        kCommandLine.fail(ex.what());
    }
    Link link(o);
    uint64_t packets = 0, bytes = 0, frames = 0, failed = 0;
    std::string held; // a packet kept back to swap with the next one
    bool first_of_pack = false;
    auto emit = [&](const std::string &pkt) {
        if (!link.send(pkt, damage->tcpLength(pkt.size()))) {
            ++failed;
        }
        ++packets;
        bytes += pkt.size();
    };
    std::function<void(std::string)> send_faulty = [&](std::string pkt) {
        if (chance(o.loss)) {
            return;
        }
        if (chance(o.wrong_ssrc)) {
            auto bad = pkt;
            bad[8] = char(bad[8] ^ 0x5a);
            emit(bad);
        }
        if (!held.empty()) {
            emit(pkt);
            emit(held);
            held.clear();
        } else if (chance(o.reorder)) {
            held = std::move(pkt);
            return;
        } else {
            emit(pkt);
        }
        if (chance(o.dup)) {
            emit(pkt.empty() ? held : pkt);
        }
    };
    PsRtpPacker packer(ssrc, uint8_t(o.pt), [&](std::string &&whole, bool) {
        bool first = first_of_pack;
        first_of_pack = false;
        damage->packet(std::move(whole), first, send_faulty);
    });

    std::ofstream digest;
    if (!o.digest_out.empty()) {
        digest.open(o.digest_out);
    }
    auto start = std::chrono::steady_clock::now();
    uint64_t loop_offset = 0, last_dts = 0;
    const uint64_t damage_end = o.damage_at.empty() ? 0 : *std::max_element(o.damage_at.begin(), o.damage_at.end()) + o.damage_span;
    enum { Damaging, CleanKeySent, Announced } damage_state = o.damage.empty() ? Announced : Damaging;
    for (int l = 0; o.loop == 0 || l < o.loop; ++l) {
        if (l > 0) {
            open_source();
        }
        auto next = [&]() { return reader ? reader->next() : generator->next(); };
        if (l == 0) {
            for (auto codec : reader ? reader->codecs() : generator->codecs()) {
                packer.addTrack(makeTrack(codec));
            }
        }
        uint64_t first = UINT64_MAX;
        while (auto frame = next()) {
            if (first == UINT64_MAX) {
                first = frame->dts();
            }
            // stamps may be negative numbers in unsigned form (decode delay); the difference is taken
            // modulo 2^64 and read as signed, and a frame stamped before the first one (audio ahead of
            // video) starts the loop too
            auto rebase = [&](uint64_t stamp) { return uint64_t(std::max<int64_t>(0, int64_t(stamp - first))) + loop_offset; };
            auto f = std::static_pointer_cast<FrameImp>(frame);
            f->_dts = rebase(f->_dts);
            f->_pts = rebase(f->_pts);
            last_dts = std::max(last_dts, f->_dts);
            if (o.speed > 0) {
                auto due = start + std::chrono::microseconds(uint64_t(double(f->_dts) * 1000.0 / o.speed));
                std::this_thread::sleep_until(due);
            }
            if (chance(o.garbage)) {
                std::string junk(1 + rng() % 64, '\0');
                for (auto &c : junk) {
                    c = char(0x80 | (rng() & 0x7f)); // never a start code
                }
                packer.injectBytes(junk);
            }
            damage->setTime(f->_dts);
            first_of_pack = true;
            if (packer.inputFrame(damage->frame(frame))) {
                ++frames;
                // the key frame's pack is complete once the next one starts
                if (damage_state == CleanKeySent) {
                    fprintf(stderr, "gb-device: damage over\n");
                    fflush(stderr);
                    damage_state = Announced;
                } else if (damage_state == Damaging && f->getTrackType() == TrackVideo && f->keyFrame() &&
                           f->_dts >= damage_end) {
                    damage_state = CleanKeySent;
                }
                if (digest.is_open()) {
                    digest << (frame->getTrackType() == TrackVideo ? 'v' : 'a') << ' ' << frame->dts() << ' ' << std::hex
                           << gbdevice::frameDigest(*frame) << std::dec << '\n';
                }
            }
        }
        loop_offset = last_dts + 40;
    }
    if (!held.empty()) {
        emit(held);
    }
    printf("sent frames=%llu packets=%llu bytes=%llu failed=%llu\n", (unsigned long long)frames,
           (unsigned long long)packets, (unsigned long long)bytes, (unsigned long long)failed);
    return failed ? 1 : 0;
}
