/*
 * Carries H.264 and H.265 frames over RTP. The encoder splits a frame into NAL units, gathers
 * small neighbours into aggregates, sends middling ones as they are and cuts large ones into
 * fragments. The decoder reverses this, collecting units with start codes in _frame until a marker
 * or a new timestamp ends the frame. Both sides depend on packet order: the encoder keeps the
 * units in sequence, and the decoder gives up a fragmented unit when a sequence number is missing.
 */
#include "mediakit/Rtp/NalRtp.h"

#include "mediakit/Extension/Annexb.h"

namespace mediakit {

namespace {
constexpr int kStapA = 24, kFuA = 28; // H.264
constexpr int kAp = 48, kFu = 49;     // H.265
const char kStartCode[4] = {0, 0, 0, 1};
} // namespace

int nalType(NalCodec codec, uint8_t b) { return codec == NalCodec::H264 ? (b & 0x1F) : ((b >> 1) & 0x3F); }

// H.264 has one IDR slice type; the H.265 range covers the BLA, IDR and CRA pictures, at which
// decoding can start.
bool isKeyNal(NalCodec codec, int type) { return codec == NalCodec::H264 ? type == 5 : (type >= 16 && type <= 21); }

// SPS and PPS in H.264; VPS, SPS and PPS in H.265.
bool isConfigNal(NalCodec codec, int type) {
    return codec == NalCodec::H264 ? (type == 7 || type == 8) : (type >= 32 && type <= 34);
}

NalRtpEncoder::NalRtpEncoder(NalCodec codec, uint32_t ssrc, uint8_t pt, size_t max_payload)
    : RtpEncoder(ssrc, pt, 90000, max_payload), _codec(codec), _hdr(codec == NalCodec::H264 ? 1 : 2) {}

void NalRtpEncoder::inputFrame(const uint8_t *annexb, size_t size, uint64_t pts, bool key) {
    _units.clear();
    forEachNal(reinterpret_cast<const char *>(annexb), size,
               [this](const char *n, size_t s, size_t prefix) { addUnit(n, s, prefix); });
    sendUnits(pts, key);
}

void NalRtpEncoder::inputFrame(const Frame &frame) {
    _units.clear();
    forEachNal(frame, [this](const char *n, size_t s, size_t prefix) { addUnit(n, s, prefix); });
    sendUnits(frame.pts(), frame.keyFrame());
}

void NalRtpEncoder::addUnit(const char *nal, size_t size, size_t prefix) {
    // Units with nothing after their NAL header are skipped, so sendNal can read the full header
    // and has a body to cut. The entries point into the caller's frame and are valid only during
    // this inputFrame call.
    if (size > prefix + _hdr) {
        _units.emplace_back(reinterpret_cast<const uint8_t *>(nal) + prefix, size - prefix);
    }
}

void NalRtpEncoder::sendUnits(uint64_t pts, bool key) {
    for (size_t i = 0; i < _units.size(); ++i) {
        bool last = i + 1 == _units.size();
        auto [n, s] = _units[i];
        // aggregate units that fit together with the next one
        size_t agg_hdr = _agg.empty() ? _hdr : 0;
        bool fits_now = agg_hdr + _agg.size() + 2 + s <= maxPayload();
        // Counts the aggregate header and a two-byte length for each unit: H.264 units of 20 and 8
        // bytes need 33.
        bool could_join = !last && s + 2 + _hdr + 2 + _units[i + 1].second <= maxPayload();
        // An aggregate is opened only if the next unit can join it; an open one takes whatever
        // still fits.
        if (fits_now && (_agg_count > 0 || could_join)) {
            if (_agg.empty()) {
                _agg_nri = 0;
            }
            _agg.push_back(char(s >> 8));
            _agg.push_back(char(s));
            _agg.append(reinterpret_cast<const char *>(n), s);
            // The aggregate header carries the highest NRI of its units: 0x67 with 0x06 gives
            // 0x60, hence a header byte of 0x78. H.265 doesn't use the value.
            _agg_nri = std::max<uint8_t>(_agg_nri, n[0] & 0x60);
            ++_agg_count;
            if (last) {
                flushAggregate(pts, true, key);
            }
            continue;
        }
        // Earlier units leave first to keep decoding order, and without the last flag, because
        // this unit still follows.
        flushAggregate(pts, false, key);
        sendNal(n, s, pts, last, key);
    }
}

void NalRtpEncoder::flushAggregate(uint64_t pts, bool last, bool key) {
    if (_agg_count == 0) {
        return;
    }
    if (_agg_count == 1) {
        // a single unit is sent as it is
        std::string one(_agg.data() + 2, _agg.size() - 2);
        _agg.clear();
        _agg_count = 0;
        sendNal(reinterpret_cast<const uint8_t *>(one.data()), one.size(), pts, last, key);
        return;
    }
    uint8_t hdr[2];
    if (_codec == NalCodec::H264) {
        hdr[0] = uint8_t(_agg_nri | kStapA);
    } else {
        hdr[0] = uint8_t(kAp << 1);
        hdr[1] = 1; // layer 0, TID 1
    }
    emit(hdr, _hdr, reinterpret_cast<const uint8_t *>(_agg.data()), _agg.size(), pts, last, key);
    _agg.clear();
    _agg_count = 0;
}

void NalRtpEncoder::sendNal(const uint8_t *n, size_t s, uint64_t pts, bool last, bool key) {
    if (s <= maxPayload()) {
        emit(nullptr, 0, n, s, pts, last, key);
        return;
    }
    int type = nalType(_codec, n[0]);
    uint8_t prefix[3];
    size_t prefix_size;
    if (_codec == NalCodec::H264) {
        // Keeps the F and NRI bits and replaces the type: 0x65 becomes 0x7C, and the real type
        // moves to the fragment header.
        prefix[0] = uint8_t((n[0] & 0xE0) | kFuA);
        prefix[1] = uint8_t(type);
        prefix_size = 2;
    } else {
        prefix[0] = uint8_t((n[0] & 0x81) | (kFu << 1));
        prefix[1] = n[1];
        prefix[2] = uint8_t(type);
        prefix_size = 3;
    }
    // The NAL header is not sent as such; the decoder rebuilds it from the prefix.
    const uint8_t *p = n + _hdr;
    size_t left = s - _hdr;
    size_t chunk = maxPayload() - prefix_size;
    bool first = true;
    while (left) {
        size_t len = std::min(chunk, left);
        bool end = len == left;
        uint8_t &fu = prefix[prefix_size - 1];
        // Start and end bits around the type: for type 5 the first fragment has 0x85, middle ones
        // 0x05 and the last 0x45. A unit over maxPayload() always needs two fragments or more, so
        // both bits never meet in one packet.
        fu = uint8_t(type | (first ? 0x80 : 0) | (end ? 0x40 : 0));
        emit(prefix, prefix_size, p, len, pts, last && end, key);
        p += len;
        left -= len;
        first = false;
    }
}

NalRtpDecoder::NalRtpDecoder(NalCodec codec, uint32_t clock_rate) : _codec(codec), _clock_rate(clock_rate) {}

void NalRtpDecoder::addNal(const uint8_t *nal, size_t size) {
    if (!size) {
        return;
    }
    _frame.append(kStartCode, 4);
    _frame.append(reinterpret_cast<const char *>(nal), size);
    // One key unit makes the whole frame a key frame.
    if (isKeyNal(_codec, nalType(_codec, nal[0]))) {
        _frame_key = true;
    }
}

void NalRtpDecoder::flush() {
    if (!_frame.empty() && _out) {
        // _ext_stamp must still be that of the collected frame, which is why inputRtp flushes
        // before advancing it. At a 90000 Hz clock, 3600 ticks are 40 ms.
        _out(std::move(_frame), _ext_stamp * 1000 / _clock_rate, _frame_key);
    }
    _frame.clear();
    _frame_key = false;
}

void NalRtpDecoder::inputRtp(const RtpInfo &rtp) {
    bool gap = _have_seq && rtp.seq != _next_seq;
    _have_seq = true;
    // The cast wraps the expected number, so 0 after 65535 is no gap.
    _next_seq = uint16_t(rtp.seq + 1);
    // A changed timestamp ends the previous frame even if its marker packet was lost.
    if (!_have_stamp || rtp.stamp != _stamp) {
        flush();
        if (_have_stamp) {
            // The signed step extends the time across the 32-bit wrap.
            _ext_stamp += int32_t(rtp.stamp - _stamp);
        } else {
            _ext_stamp = rtp.stamp;
        }
        _stamp = rtp.stamp;
        _have_stamp = true;
    }
    // Only an open fragmented unit is given up on a gap; units already in _frame stay and are
    // still delivered.
    if (gap && _in_fu) {
        _in_fu = false; // a fragment went missing: the unit is lost
        ++_dropped;
    }
    auto *p = reinterpret_cast<const uint8_t *>(rtp.payload);
    size_t n = rtp.payload_size;
    const size_t hdr = _codec == NalCodec::H264 ? 1 : 2;
    if (n <= hdr) {
        ++_dropped;
        return;
    }
    int type = nalType(_codec, p[0]);
    bool agg = _codec == NalCodec::H264 ? type == kStapA : type == kAp;
    bool fu = _codec == NalCodec::H264 ? type == kFuA : type == kFu;
    if (agg) {
        size_t off = hdr;
        while (off + 2 <= n) {
            size_t len = (size_t(p[off]) << 8) | p[off + 1];
            off += 2;
            // A bad length makes the rest of the payload unreadable, so parsing stops there; units
            // added before it are kept.
            if (len == 0 || off + len > n) {
                ++_dropped;
                break;
            }
            addNal(p + off, len);
            off += len;
        }
    } else if (fu) {
        // A fragment needs its header byte and at least one byte of data.
        if (n < hdr + 2) {
            ++_dropped;
            return;
        }
        uint8_t fu_hdr = p[hdr];
        bool start = fu_hdr & 0x80, end = fu_hdr & 0x40;
        int orig = fu_hdr & (_codec == NalCodec::H264 ? 0x1F : 0x3F);
        if (start) {
            _fu.clear();
            if (_codec == NalCodec::H264) {
                // Reverses the encoder's split: 0x7C with fragment header 0x85 gives 0x65 again.
                _fu.push_back(char((p[0] & 0xE0) | orig));
            } else {
                _fu.push_back(char((p[0] & 0x81) | (orig << 1)));
                _fu.push_back(char(p[1]));
            }
            _in_fu = true;
        } else if (!_in_fu) {
            ++_dropped;
            return;
        }
        _fu.append(reinterpret_cast<const char *>(p + hdr + 1), n - hdr - 1);
        if (end) {
            _in_fu = false;
            addNal(reinterpret_cast<const uint8_t *>(_fu.data()), _fu.size());
            _fu.clear();
        }
    } else if (_codec == NalCodec::H264 ? (type >= 1 && type <= 23) : (type < 48)) {
        addNal(p, n);
    } else {
        ++_dropped;
        return;
    }
    // The marker delivers the frame at once instead of waiting for the next timestamp.
    if (rtp.marker) {
        flush();
    }
}

} // namespace mediakit
