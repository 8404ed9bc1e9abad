/*
 * Turns frames into 188-byte TS packets appended to a string. inputFrame picks the stream, decides
 * whether the output may start at this frame, writes the tables if so, then writePes cuts the
 * frame into packets. Each pid has its own continuity counter, advanced once per packet, so
 * packets must reach the reader in the order they were written.
 */
#include "mediakit/Ts/TsMuxer.h"

#include "mediakit/Util/Crc32.h"
#include "mediakit/Extension/MpegCommon.h"
#include "mediakit/Util/BufferPool.h"

#include <cstring>

namespace mediakit {

namespace {
constexpr uint16_t kPmtPid = 0x1000;
constexpr uint16_t kVideoPid = 0x100;
constexpr uint16_t kAudioPid = 0x101;
constexpr size_t kTsSize = 188;

// The checksum covers what the section holds so far, so this comes last; its bytes go out most
// significant first.
void putCrc(std::string &section) {
    auto crc = crc32Mpeg(reinterpret_cast<const uint8_t *>(section.data()), section.size());
    for (int i = 3; i >= 0; --i) {
        section.push_back(char((crc >> (i * 8)) & 0xff));
    }
}
} // namespace

bool TsMuxer::addTrack(const Track::Ptr &track) {
    auto type = mpegStreamType(track->getCodecId());
    // stream types from 0x80 on are user private
    if (!type || (_carries == Carries::StandardTypes && type >= 0x80) || _stream_count >= 2) {
        return false;
    }
    bool video = track->getTrackType() == TrackVideo;
    if ((video && _video) || (!video && _audio)) {
        return false;
    }
    // _video and _audio point into this fixed array, so entries must stay in place while tracks
    // are in use.
    auto &st = _streams[_stream_count++];
    st = Stream{track->getCodecId(), video ? kVideoPid : kAudioPid, type, 0};
    (video ? _video : _audio) = &st;
    // The tables no longer match the tracks, so the next frame that is muxed writes them again.
    _tables_written = false;
    return true;
}

// The PAT and PMT counters are left running, so table packets stay continuous across a change of
// tracks.
void TsMuxer::resetTracks() {
    _video = _audio = nullptr;
    _stream_count = 0;
    _tables_written = false;
    _frames = 0;
}

// The section must fit one packet: 188 bytes less 4 of header and the pointer field leave 183, and
// resize would cut a longer one. The largest PMT here, with two streams, takes 26.
void TsMuxer::writeSection(std::string &out, uint16_t pid, uint8_t &cc, const std::string &section) {
    size_t start = out.size();
    out.push_back(0x47);
    out.push_back(char(0x40 | ((pid >> 8) & 0x1f)));
    out.push_back(char(pid & 0xff));
    out.push_back(char(0x10 | (cc++ & 0x0f)));
    out.push_back(0); // pointer field
    out.append(section);
    out.resize(start + kTsSize, char(0xff));
}

void TsMuxer::writeTables(std::string &out) {
    std::string pat;
    pat.push_back(0x00); // table id
    pat.push_back(char(0xb0));
    // Bytes after the length field: 5 of header, 4 for the one program and 4 of CRC.
    pat.push_back(13);
    pat += std::string("\x00\x01", 2); // transport stream id
    pat.push_back(char(0xc1));
    pat.push_back(0);
    pat.push_back(0);
    pat += std::string("\x00\x01", 2); // program 1
    pat.push_back(char(0xe0 | (kPmtPid >> 8)));
    pat.push_back(char(kPmtPid & 0xff));
    putCrc(pat);
    writeSection(out, 0, _pat_cc, pat);

    // Must name the stream for which writePes sets is_pcr; 0x1fff means that no stream carries a
    // PCR.
    uint16_t pcr_pid = _video ? _video->pid : (_audio ? _audio->pid : 0x1fff);
    std::string pmt;
    pmt.push_back(0x02);
    // Counts 9 fixed bytes and 4 of CRC besides 5 per stream, so two streams give 23.
    size_t len = 13 + 5 * _stream_count;
    pmt.push_back(char(0xb0 | ((len >> 8) & 0x0f)));
    pmt.push_back(char(len & 0xff));
    pmt += std::string("\x00\x01", 2);
    pmt.push_back(char(0xc1));
    pmt.push_back(0);
    pmt.push_back(0);
    pmt.push_back(char(0xe0 | (pcr_pid >> 8)));
    pmt.push_back(char(pcr_pid & 0xff));
    pmt.push_back(char(0xf0));
    pmt.push_back(0);
    for (size_t i = 0; i < _stream_count; ++i) {
        auto &st = _streams[i];
        pmt.push_back(char(st.stream_type));
        pmt.push_back(char(0xe0 | (st.pid >> 8)));
        pmt.push_back(char(st.pid & 0xff));
        pmt.push_back(char(0xf0));
        pmt.push_back(0);
    }
    putCrc(pmt);
    writeSection(out, kPmtPid, _pmt_cc, pmt);
}

void TsMuxer::writePes(std::string &out, Stream &st, const Frame &frame, bool key) {
    // Milliseconds become 90 kHz ticks: 40 ms is 3600.
    uint64_t pts = frame.pts() * 90, dts = frame.dts() * 90;
    bool video = &st == _video;
    // the PES is the header followed by the frame; both are copied straight into the packets
    char pes[kMaxPesHeader];
    const size_t pes_size = writePesHeader(pes, video ? 0xe0 : 0xc0, frame.size(), pts, dts, video);
    const char *data = frame.data();
    const size_t total = pes_size + frame.size();
    // the packets are written in place: room for all of them first, the unused tail cut at the end
    const size_t start = out.size();
    // The PCR's adaptation field takes 8 bytes from the first packet, leaving 176. A total of 367
    // then goes out as 176 + 184 + 7, three packets, which is just 367 / 184 + 2.
    const size_t most = (total / 184 + 2) * kTsSize;
    out.reserve(roundedCapacity(start + most));
    out.resize(start + most);
    // Taken after the resize, which may move the string's memory.
    char *packet = out.data() + start;

    bool is_pcr = (_video ? _video : _audio) == &st;
    size_t pos = 0;
    bool first = true;
    while (pos < total) {
        // packet header and adaptation field
        packet[0] = 0x47;
        packet[1] = char((first ? 0x40 : 0) | ((st.pid >> 8) & 0x1f));
        packet[2] = char(st.pid & 0xff);
        char *af = packet + 5; // adaptation field body, after its length byte
        size_t af_len = 0;
        bool has_af = first && (is_pcr || key);
        if (has_af) {
            af[af_len++] = char((key ? 0x40 : 0) | (is_pcr ? 0x10 : 0));
            if (is_pcr) {
                uint64_t base = dts;
                // The low 33 bits of the clock are spread over five bytes: the last bit shares its
                // byte with six reserved bits, and the 9-bit extension stays zero.
                af[af_len++] = char((base >> 25) & 0xff);
                af[af_len++] = char((base >> 17) & 0xff);
                af[af_len++] = char((base >> 9) & 0xff);
                af[af_len++] = char((base >> 1) & 0xff);
                af[af_len++] = char(((base & 1) << 7) | 0x7e);
                af[af_len++] = 0;
            }
        }
        size_t room = kTsSize - 4 - (has_af ? 1 + af_len : 0);
        size_t left = total - pos;
        if (left < room) {
            // stuff the adaptation field so the payload fills the packet exactly
            size_t stuffing = room - left;
            if (!has_af) {
                has_af = true;
                // With 100 bytes left of 184, 84 must be filled: the length byte (83), a zero
                // flags byte and 82 bytes of 0xff. The flags byte is needed as soon as the length
                // is not zero.
                if (stuffing > 1) {
                    af[af_len++] = 0;
                    memset(af + af_len, 0xff, stuffing - 2);
                    af_len += stuffing - 2;
                } // one byte: an empty adaptation field (its length byte alone)
            } else {
                memset(af + af_len, 0xff, stuffing);
                af_len += stuffing;
            }
            room = left;
        }
        packet[3] = char((has_af ? 0x30 : 0x10) | (st.cc++ & 0x0f));
        char *payload = packet + 4;
        if (has_af) {
            packet[4] = char(af_len);
            payload += 1 + af_len;
        }
        size_t n = std::min(room, left);
        if (pos < pes_size) {
            // The header's end and the frame's start may share a packet; when the header fills it,
            // the second copy has length zero.
            size_t h = std::min(n, pes_size - pos);
            memcpy(payload, pes + pos, h);
            memcpy(payload + h, data, n - h);
        } else {
            memcpy(payload, data + (pos - pes_size), n);
        }
        pos += n;
        first = false;
        packet += kTsSize;
    }
    out.resize(size_t(packet - out.data()));
}

// The callback's data lies in _buf, which the next frame overwrites, so a receiver that keeps it
// must copy it.
bool TsMuxer::inputFrame(const Frame::Ptr &frame) {
    _buf.clear();
    bool key = false;
    if (!inputFrame(*frame, _buf, key)) {
        return false;
    }
    if (_cb) {
        _cb(_buf.data(), _buf.size(), frame->dts(), key);
    }
    return true;
}

bool TsMuxer::inputFrame(const Frame &frame, std::string &out, bool &key) {
    Stream *st = frame.getTrackType() == TrackVideo ? _video : _audio;
    if (!st || st->codec != frame.getCodecId() || !frame.size()) {
        return false;
    }
    // With video, audio frames are never starting points. Without it, muxed frames 0, 40, 80 and
    // so on are.
    key = _video ? (st == _video && frame.keyFrame()) : (_frames % 40 == 0);
    // This holds back audio too, since its key is false while there is a video track.
    if (_video && !_tables_written && !key) {
        return false; // wait for the first key frame
    }
    ++_frames;
    if (key || !_tables_written) {
        writeTables(out);
        _tables_written = true;
    }
    writePes(out, *st, frame, key);
    return true;
}

// Must stay at or above what writeTables and writePes append together; the extra two packets are
// those of writePes's own estimate.
size_t TsMuxer::maxOutputSize(size_t frame_size) {
    // PAT and PMT, then the PES in 184-byte payloads, the last one stuffed
    return (2 + (kMaxPesHeader + frame_size) / 184 + 2) * kTsSize;
}

} // namespace mediakit
