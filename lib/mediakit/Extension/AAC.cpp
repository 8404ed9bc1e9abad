/*
 * Converts between the two-byte AudioSpecificConfig and ADTS headers, and turns track input into
 * single ADTS frames. AACTrack::inputFrame splits ADTS input by the lengths in its headers and
 * learns the config from a frame if none is set; raw payloads get a header built from that config,
 * so they are refused until one is known.
 */
#include "mediakit/Extension/AAC.h"

namespace mediakit {

namespace {
// The position of a rate is the index that both header formats store, so the order must not
// change.
const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};

int rateIndex(int rate) {
    for (int i = 0; i < 13; ++i) {
        if (kRates[i] == rate) {
            return i;
        }
    }
    return -1;
}
} // namespace

bool parseAacConfig(const std::string &config, AacConfig &out) {
    if (config.size() < 2) {
        return false;
    }
    auto b0 = uint8_t(config[0]), b1 = uint8_t(config[1]);
    // The four index bits straddle the two bytes: 0x12 0x10 gives index 4 (44100 Hz), object type
    // 2 and 2 channels.
    int index = ((b0 & 0x07) << 1) | (b1 >> 7);
    if (index >= 13) {
        return false;
    }
    out.object_type = b0 >> 3;
    out.sample_rate = kRates[index];
    out.channels = (b1 >> 3) & 0x0f;
    return out.object_type > 0;
}

std::string makeAacConfig(const AacConfig &cfg) {
    int index = rateIndex(cfg.sample_rate);
    if (index < 0) {
        return {};
    }
    std::string out(2, '\0');
    out[0] = char((cfg.object_type << 3) | (index >> 1));
    out[1] = char(((index & 1) << 7) | ((cfg.channels & 0x0f) << 3));
    return out;
}

size_t adtsFrameLength(const char *ptr, size_t size) {
    // The mask skips the MPEG version and CRC bits, so both variants pass while a non-zero layer
    // fails.
    if (size < 7 || uint8_t(ptr[0]) != 0xff || (uint8_t(ptr[1]) & 0xf6) != 0xf0) {
        return 0;
    }
    size_t len = ((size_t(uint8_t(ptr[3])) & 0x03) << 11) | (size_t(uint8_t(ptr[4])) << 3) | (uint8_t(ptr[5]) >> 5);
    size_t header = (ptr[1] & 0x01) ? 7 : 9;
    // Refusing a length no longer than the header also means that each frame inputFrame splits off
    // carries payload.
    if (len <= header || len > size) {
        return 0;
    }
    return len;
}

std::string aacConfigFromAdts(const char *adts, size_t size) {
    if (size < 7 || uint8_t(adts[0]) != 0xff || (uint8_t(adts[1]) & 0xf6) != 0xf0) {
        return {};
    }
    AacConfig cfg;
    // ADTS stores the object type minus one.
    cfg.object_type = ((uint8_t(adts[2]) >> 6) & 0x03) + 1;
    int index = (uint8_t(adts[2]) >> 2) & 0x0f;
    if (index >= 13) {
        return {};
    }
    cfg.sample_rate = kRates[index];
    cfg.channels = ((uint8_t(adts[2]) & 0x01) << 2) | (uint8_t(adts[3]) >> 6);
    return makeAacConfig(cfg);
}

std::string makeAdtsHeader(const std::string &config, size_t payload_size) {
    AacConfig cfg;
    if (!parseAacConfig(config, cfg)) {
        return {};
    }
    size_t len = payload_size + 7;
    int index = rateIndex(cfg.sample_rate);
    std::string h(7, '\0');
    h[0] = char(0xff);
    h[1] = char(0xf1); // MPEG-4, layer 0, no CRC
    h[2] = char((((cfg.object_type - 1) & 0x03) << 6) | (index << 2) | ((cfg.channels >> 2) & 0x01));
    h[3] = char(((cfg.channels & 0x03) << 6) | ((len >> 11) & 0x03));
    // For a payload of 100 bytes len is 107: 13 goes here and the low three bits, 3, into the next
    // byte.
    h[4] = char((len >> 3) & 0xff);
    h[5] = char(((len & 0x07) << 5) | 0x1f);
    h[6] = char(0xfc);
    return h;
}

AACTrack::AACTrack(const std::string &config) {
    setConfig(config);
}

// A config that does not parse leaves the former one in force. Bytes after the second are dropped.
void AACTrack::setConfig(const std::string &config) {
    AacConfig cfg;
    if (parseAacConfig(config, cfg)) {
        _config = config.substr(0, 2);
        _cfg = cfg;
        _sample_rate = cfg.sample_rate;
        _channels = cfg.channels;
        _ready = true;
    }
}

bool AACTrack::inputFrame(const Frame::Ptr &frame) {
    const char *p = frame->data();
    size_t left = frame->size();
    if (!adtsFrameLength(p, left)) {
        // raw payload: needs a known config to become ADTS
        if (_config.empty() || !left) {
            return false;
        }
        auto out = FrameImp::create(CodecAAC, makeAdtsHeader(_config, left), frame->dts(), frame->pts(), 7);
        out->_buffer.append(p, left);
        out->_key = true;
        return FrameDispatcher::inputFrame(out);
    }
    uint64_t dts = frame->dts();
    uint64_t n = 0;
    bool taken = false;
    while (size_t len = adtsFrameLength(p, left)) {
        if (_config.empty()) {
            setConfig(aacConfigFromAdts(p, len));
        }
        // Computed from the frame count rather than summed, so rounding does not build up: at
        // 48000 Hz the fourth frame is offset by 64 ms, not 3 * 21 = 63.
        uint64_t offset = _cfg.sample_rate ? n * 1024 * 1000 / uint64_t(_cfg.sample_rate) : 0;
        auto out = FrameImp::create(CodecAAC, std::string(p, len), dts + offset, dts + offset, (p[1] & 0x01) ? 7 : 9);
        out->_key = true;
        // The dispatch stands first so that || cannot skip it once an earlier frame was taken.
        taken = FrameDispatcher::inputFrame(out) || taken;
        p += len;
        left -= len;
        ++n;
    }
    return taken;
}

} // namespace mediakit
