// RTP payload formats of RTSP publishers: H.264 (RFC 6184), H.265 (RFC 7798), AAC (RFC 3640) and
// G.711. The input is a run of packets, each behind a two-byte length; every packet that parses as
// RTP goes to every depacketiser.
#include "mediakit/Rtp/AudioRtp.h"
#include "mediakit/Rtp/NalRtp.h"
#include "mediakit/Rtp/RtpPacket.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace mediakit;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    NalRtpDecoder h264(NalCodec::H264), h265(NalCodec::H265);
    AacRtpDecoder aac(44100);
    G711RtpDecoder g711;
    auto annexb = [](const std::string &frame, uint64_t, bool) {
        if (frame.size() < 5 || std::memcmp(frame.data(), "\0\0\0\1", 4) != 0) abort();
    };
    h264.setOutput(annexb);
    h265.setOutput(annexb);
    aac.setOutput([](std::string raw, uint64_t) {
        if (raw.empty()) abort();
    });
    size_t pos = 0;
    while (pos + 2 <= size) {
        size_t len = size_t(data[pos]) << 8 | data[pos + 1];
        pos += 2;
        len = std::min(len, size - pos);
        RtpHeader rtp;
        if (parseRtp(reinterpret_cast<const char *>(data + pos), len, rtp)) {
            h264.inputRtp(rtp);
            h265.inputRtp(rtp);
            aac.inputRtp(rtp);
            g711.inputRtp(rtp);
        }
        pos += len;
    }
    return 0;
}
