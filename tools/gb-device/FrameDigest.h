#pragma once
// A digest of a frame's media content that does not depend on how it was carried: for video the
// slice NAL units (start codes, parameter sets, delimiters and SEI left out), for AAC the payload
// without its ADTS header, for G.711 the samples. Sender and receiver compare these.

#include "mediakit/Extension/AAC.h"
#include "mediakit/Extension/Annexb.h"
#include "mediakit/Extension/Frame.h"

#include <cstdint>
#include <string>

namespace gbdevice {

inline uint64_t fnv1a(const char *p, size_t n, uint64_t h = 1469598103934665603ull) {
    for (size_t i = 0; i < n; ++i) {
        h ^= uint8_t(p[i]);
        h *= 1099511628211ull;
    }
    return h;
}

inline uint64_t frameDigest(const mediakit::Frame &frame) {
    using namespace mediakit;
    uint64_t h = 1469598103934665603ull;
    switch (frame.getCodecId()) {
    case CodecH264:
    case CodecH265: {
        bool h265 = frame.getCodecId() == CodecH265;
        splitH264(frame.data(), frame.size(), [&](const char *nal, size_t n, size_t prefix) {
            if (n <= prefix) {
                return;
            }
            auto b = uint8_t(nal[prefix]);
            bool vcl = h265 ? ((b >> 1) & 0x3f) < 32 : ((b & 0x1f) >= 1 && (b & 0x1f) <= 5);
            if (vcl) {
                h = fnv1a(nal + prefix, n - prefix, h);
            }
        });
        return h;
    }
    case CodecAAC: {
        const char *p = frame.data();
        size_t left = frame.size();
        while (size_t len = adtsFrameLength(p, left)) {
            size_t header = (p[1] & 0x01) ? 7 : 9;
            h = fnv1a(p + header, len - header, h);
            p += len;
            left -= len;
        }
        return h;
    }
    default: return fnv1a(frame.data(), frame.size(), h);
    }
}

} // namespace gbdevice
