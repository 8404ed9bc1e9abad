/*
 * Splits an MPEG transport stream into frames for a sink. Input is cut into 188-byte packets,
 * which are routed by PID: the PAT names the PMT's PID, the PMT names the streams, and the payload
 * of those streams is gathered into PES packets that become frames. Stream payload arriving before
 * a PMT has listed its PID is ignored. The end of the input needs a flush, because a PES without a
 * length is otherwise held until the next one starts.
 */
#include "mediakit/Ts/DecoderImp.h"

#include "mediakit/Extension/Track.h"
#include "mediakit/Util/Crc32.h"
#include "mediakit/Extension/MpegCommon.h"

#include <cstring>

namespace mediakit {

namespace {

constexpr size_t kTsSize = 188;
constexpr uint8_t kSync = 0x47;
constexpr size_t kMaxPes = 8 * 1024 * 1024;
constexpr size_t kMaxSection = 4096;

}  // namespace

DecoderImp::Ptr DecoderImp::createDecoder(Type, MediaSinkInterface *sink) { return Ptr(new DecoderImp(sink)); }

// Chunks may have any size: of 400 bytes in sync, two packets are used and 24 bytes wait in _buf
// for the next call.
size_t DecoderImp::input(const uint8_t *data, size_t bytes) {
    _buf.append(reinterpret_cast<const char *>(data), bytes);
    size_t pos = 0;
    while (_buf.size() - pos >= kTsSize) {
        auto p = reinterpret_cast<const uint8_t *>(_buf.data()) + pos;
        if (p[0] != kSync) {
            // lost sync: the next byte where a packet starts and the one after it would too
            size_t skip = 1;
            while (pos + skip < _buf.size()) {
                auto q = reinterpret_cast<const uint8_t *>(_buf.data()) + pos + skip;
                // Near the end of the buffer the following sync byte has not arrived yet, so a
                // single 0x47 is enough there.
                if (q[0] == kSync && (pos + skip + kTsSize >= _buf.size() || q[kTsSize] == kSync)) {
                    break;
                }
                ++skip;
            }
            // One loss of sync counts once, however many bytes are skipped.
            ++_dropped;
            pos += skip;
            continue;
        }
        pos += kTsSize;
        onPacket(p);
    }
    _buf.erase(0, pos);
    return bytes;
}

void DecoderImp::onPacket(const uint8_t *p) {
    if (p[1] & 0x80) {
        ++_dropped;  // transport error indicator
        return;
    }
    const bool start = p[1] & 0x40;
    // The PID has 13 bits: p[1] = 0x41 and p[2] = 0x00 give PID 256 with the start flag set.
    const uint16_t pid = uint16_t(((p[1] & 0x1f) << 8) | p[2]);
    const uint8_t afc = (p[3] >> 4) & 0x03;
    const int cc = p[3] & 0x0f;
    size_t offset = 4;
    if (afc == 0) {
        ++_dropped;
        return;
    }
    if (afc & 0x02) {
        // The adaptation field is its length byte plus that many more: p[4] = 7 moves the payload
        // to offset 12, leaving 176 bytes. A packet that claims a payload but has no room for it
        // is dropped, so n is at least 1 below.
        offset += 1 + p[4];
        if (offset > kTsSize || (afc == 0x03 && offset == kTsSize)) {
            ++_dropped;
            return;
        }
    }
    if (!(afc & 0x01)) {
        return;  // adaptation field only
    }
    const uint8_t *payload = p + offset;
    const size_t n = kTsSize - offset;
    if (pid == 0 || int(pid) == _pmt_pid) {
        onSection(pid, payload, n, start);
        return;
    }
    auto it = _pes.find(pid);
    if (it == _pes.end()) {
        return;  // not a stream of the program
    }
    Pes &pes = it->second;
    // A negative cc accepts whatever counter comes first. After that the 4-bit counter must rise
    // by one, with 0 following 15. After a gap, the rest of the broken PES is ignored until a
    // packet with the start flag.
    if (pes.cc >= 0 && cc != ((pes.cc + 1) & 0x0f)) {
        if (cc == pes.cc) {
            return;  // a duplicate packet
        }
        // a packet is missing: the PES in progress is broken
        if (pes.collecting) {
            ++_dropped;
            pes.collecting = false;
            pes.data.clear();
        }
    }
    pes.cc = cc;
    onPesPayload(pid, pes, payload, n, start);
}

void DecoderImp::onSection(uint16_t pid, const uint8_t *payload, size_t n, bool start) {
    std::string &sec = _sections[pid];
    if (start) {
        // The first payload byte counts the bytes to skip before the new section begins.
        const size_t pointer = payload[0];
        if (1 + pointer > n) {
            ++_dropped;
            sec.clear();
            return;
        }
        sec.assign(reinterpret_cast<const char *>(payload) + 1 + pointer, n - 1 - pointer);
    } else if (!sec.empty()) {
        sec.append(reinterpret_cast<const char *>(payload), n);
    } else {
        return;
    }
    if (sec.size() < 3) {
        return;
    }
    auto s = reinterpret_cast<const uint8_t *>(sec.data());
    // The 12-bit length counts what follows the first three bytes: 0xb0 0x0d gives 3 + 13 = 16
    // bytes, a PAT with one program.
    const size_t len = 3 + (size_t(s[1] & 0x0f) << 8 | s[2]);
    if (len > kMaxSection) {
        ++_dropped;
        sec.clear();
        return;
    }
    if (sec.size() < len) {
        return;
    }
    // Twelve bytes are the eight of the header and the four of the CRC, so the parsers can
    // subtract 4 from the length. The CRC taken over a whole section, its own CRC included, is 0
    // when intact.
    if (len < 12 || crc32Mpeg(s, len) != 0) {
        ++_dropped;  // a section whose CRC does not check out
    } else if (pid == 0) {
        onPat(s, len);
    } else {
        onPmt(s, len);
    }
    sec.clear();
}

void DecoderImp::onPat(const uint8_t *s, size_t n) {
    if (s[0] != 0x00) {
        return;
    }
    // Stops before the CRC and takes the first program; number 0 points to the network table
    // instead.
    for (size_t pos = 8; pos + 4 <= n - 4; pos += 4) {
        const uint16_t program = uint16_t(s[pos] << 8 | s[pos + 1]);
        const uint16_t pid = uint16_t((s[pos + 2] & 0x1f) << 8 | s[pos + 3]);
        if (program != 0) {
            _pmt_pid = pid;
            return;
        }
    }
}

void DecoderImp::onPmt(const uint8_t *s, size_t n) {
    if (s[0] != 0x02) {
        return;
    }
    const size_t info_len = size_t(s[10] & 0x0f) << 8 | s[11];
    std::map<uint16_t, CodecId> streams;
    std::string signature;
    // An entry is five bytes plus its descriptors. With no descriptors at all, one stream makes a
    // 21-byte section: 12 + 5 <= 21 - 4 just lets it in.
    for (size_t pos = 12 + info_len; pos + 5 <= n - 4;) {
        const uint8_t type = s[pos];
        const uint16_t pid = uint16_t((s[pos + 1] & 0x1f) << 8 | s[pos + 2]);
        const size_t es_info = size_t(s[pos + 3] & 0x0f) << 8 | s[pos + 4];
        const CodecId codec = mpegCodec(type);
        if (codec != CodecInvalid && pid != 0 && int(pid) != _pmt_pid) {
            // one track of each kind
            bool taken = false;
            for (auto &kv : streams) {
                taken = taken || getTrackType(kv.second) == getTrackType(codec);
            }
            if (!taken) {
                streams[pid] = codec;
                signature += std::to_string(type) + ":" + std::to_string(pid) + ";";
            }
        }
        pos += 5 + es_info;
    }
    // The PMT is repeated throughout a stream, and an unchanged one must not add the tracks again.
    // Type 27 on PID 256 contributes "27:256;"; streams passed over above do not count as a
    // change.
    if (signature == _pmt_signature || streams.empty()) {
        return;
    }
    if (!_pmt_signature.empty()) {
        flush();
        _sink->resetTracks();
    }
    _pmt_signature = signature;
    _pes.clear();
    for (auto &kv : streams) {
        _pes[kv.first].codec = kv.second;
        if (auto track = makeTrack(kv.second)) {
            _sink->addTrack(track);
        }
    }
    _sink->addTrackCompleted();
}

void DecoderImp::onPesPayload(uint16_t, Pes &pes, const uint8_t *payload, size_t n, bool start) {
    if (start) {
        if (pes.collecting && !pes.data.empty() && pes.expected == 0) {
            emit(pes);  // an unbounded PES ends where the next begins
        }
        pes.data.assign(reinterpret_cast<const char *>(payload), n);
        pes.collecting = true;
        pes.expected = 0;
        if (n >= 6) {
            // A length of 100 makes the whole PES 106 bytes, as the field leaves out the six bytes
            // up to its own end. Zero means unbounded.
            const size_t len = size_t(payload[4]) << 8 | payload[5];
            pes.expected = len ? 6 + len : 0;
        }
    } else if (pes.collecting) {
        pes.data.append(reinterpret_cast<const char *>(payload), n);
    } else {
        return;
    }
    // Bounds the memory a PES can take when no new start ever ends it.
    if (pes.data.size() > kMaxPes) {
        ++_dropped;
        pes.collecting = false;
        pes.data.clear();
        return;
    }
    if (pes.expected && pes.data.size() >= pes.expected) {
        pes.data.resize(pes.expected);
        emit(pes);
    }
}

void DecoderImp::emit(Pes &pes) {
    std::string data;
    // Taking the data out first leaves pes ready for the next start, whichever return is taken
    // below.
    data.swap(pes.data);
    pes.collecting = false;
    auto u = reinterpret_cast<const uint8_t *>(data.data());
    const size_t n = data.size();
    PesHeader header;
    if (!parsePesHeader(u, n, header)) {
        ++_dropped;
        return;
    }
    uint64_t dts = pes.last_dts, pts = pes.last_dts;
    if (header.has_pts) {
        const uint64_t pts90 = pes.unwrap(header.pts);
        // Stamps tick at 90 kHz and frames carry milliseconds: 180000 becomes 2000.
        pts = pts90 / 90;
        dts = header.has_dts ? PesStampUnwrap::dtsBefore(pts90, header.dts) / 90 : pts;
        pes.has_stamp = true;
    }
    // Nothing can be dated before the first stamp, so such data is dropped; later, a PES without a
    // stamp reuses the last dts for both times.
    if (!pes.has_stamp || header.payload == n) {
        return;
    }
    pes.last_dts = dts;
    size_t prefix = 0;
    const char *es = data.data() + header.payload;
    const size_t es_size = n - header.payload;
    if (getTrackType(pes.codec) == TrackVideo && es_size >= 4 && es[0] == 0 && es[1] == 0) {
        // The prefix is the start code's length: 3 for 00 00 01, 4 for 00 00 00 01, otherwise 0.
        prefix = es[2] == 1 ? 3 : (es[2] == 0 && es[3] == 1 ? 4 : 0);
    }
    auto frame = FrameImp::create(pes.codec, std::string(es, es_size), dts, pts, prefix);
    _sink->inputFrame(frame);
}

// Also passes on a PES still short of its announced length, with what has arrived; partial
// sections and leftover bytes are discarded.
void DecoderImp::flush() {
    for (auto &kv : _pes) {
        Pes &pes = kv.second;
        pes.cc = -1; // what follows may be another file: its counters start anew
        if (pes.collecting && !pes.data.empty()) {
            emit(pes);
        }
    }
    _sections.clear();
    _buf.clear();
}

}  // namespace mediakit
