// RTMP chunk stream after the handshake as either end takes it (chunks, acknowledgement window,
// message dispatch, AMF0 and AMF3 commands) and the AMF0 values of its data messages.
#include "mediakit/Flv/Amf.h"
#include "mediakit/Rtmp/RtmpEndpoint.h"

#include <cstdint>
#include <stdexcept>

namespace {
class Endpoint : public mediakit::RtmpEndpoint {
public:
    Endpoint() : RtmpEndpoint(kDefaultChunkSize) {}
    using RtmpEndpoint::inputRtmp;

private:
    size_t inputHandshake(const uint8_t *, size_t) override { return 0; }
    bool handshakeDone() const override { return true; }
    void onCommand(const std::string &, double, const std::vector<mediakit::AmfValue> &args) override {
        for (auto &a : args) (void)a["code"].str();
    }
    void onMedia(mediakit::RtmpMessage &&msg) override {
        if (msg.type != mediakit::kRtmpDataAmf0) return;
        mediakit::AmfDecoder dec(reinterpret_cast<const uint8_t *>(msg.body.data()), msg.body.size());
        while (!dec.done()) dec.load();
    }
    void sendRtmp(std::string &&) override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    try {
        // in two pieces, as a socket would deliver them
        Endpoint endpoint;
        size_t half = size / 2;
        endpoint.inputRtmp(reinterpret_cast<const char *>(data), half);
        endpoint.inputRtmp(reinterpret_cast<const char *>(data) + half, size - half);
    } catch (const std::invalid_argument &) {
    }
    try {
        mediakit::AmfDecoder dec(data, size);
        while (!dec.done()) dec.load();
    } catch (const std::invalid_argument &) {
    }
    return 0;
}
