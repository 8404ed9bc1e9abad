#pragma once
// RTMP chunk stream: reassembles messages from chunks and cuts messages into chunks.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace mediakit {

enum RtmpMsgType : uint8_t {
    kRtmpSetChunkSize = 1,
    kRtmpAbort = 2,
    kRtmpAck = 3,
    kRtmpUserControl = 4,
    kRtmpWindowAckSize = 5,
    kRtmpSetPeerBandwidth = 6,
    kRtmpAudio = 8,
    kRtmpVideo = 9,
    kRtmpDataAmf3 = 15,
    kRtmpCommandAmf3 = 17,
    kRtmpDataAmf0 = 18,
    kRtmpCommandAmf0 = 20,
    kRtmpAggregate = 22,
};

struct RtmpMessage {
    uint32_t csid = 0;
    uint8_t type = 0;
    uint32_t stream_id = 0;
    uint32_t timestamp = 0;  // absolute, milliseconds
    std::string body;
};

class RtmpChunkReader {
public:
    static constexpr size_t kMaxMessageSize = 8 * 1024 * 1024;
    static constexpr size_t kMaxChunkStreams = 64;

    using Output = std::function<void(RtmpMessage &&msg)>;
    explicit RtmpChunkReader(Output out) : _out(std::move(out)) {}

    // Consumes as much of data as forms whole chunks and returns the bytes used. Set Chunk
    // Size and Abort are applied here and also passed on. Throws std::invalid_argument on
    // a protocol violation (bad chunk size, oversized message, unknown stream continuation).
    size_t input(const uint8_t *data, size_t size);
    uint32_t chunkSize() const { return _chunk_size; }

private:
    struct Stream {
        uint32_t timestamp = 0;
        uint32_t delta = 0;
        uint32_t length = 0;
        uint8_t type = 0;
        uint32_t stream_id = 0;
        bool extended = false;
        bool started = false;
        std::string body;
    };
    Output _out;
    uint32_t _chunk_size = 128;
    std::map<uint32_t, Stream> _streams;
};

// Cuts one message into chunks with the given chunk size: a type 0 header, then type 3
// headers (the extended time stamp is repeated in each, as readers expect).
std::string makeRtmpChunks(uint32_t csid, uint8_t type, uint32_t stream_id, uint32_t timestamp, const uint8_t *body,
                           size_t size, size_t chunk_size);
inline std::string makeRtmpChunks(const RtmpMessage &m, size_t chunk_size) {
    return makeRtmpChunks(m.csid, m.type, m.stream_id, m.timestamp, reinterpret_cast<const uint8_t *>(m.body.data()),
                          m.body.size(), chunk_size);
}

// Server side of the plain handshake: C0+C1 -> S0+S1+S2, then C2.
class RtmpHandshake {
public:
    static constexpr size_t kSize = 1536;
    // Consumes handshake bytes. Returns bytes used; `reply` receives S0+S1+S2 once C1 is in.
    // Throws std::invalid_argument for a version other than 3.
    size_t input(const uint8_t *data, size_t size, std::string &reply);
    bool done() const { return _state == Done; }

private:
    enum { WaitC0C1, WaitC2, Done } _state = WaitC0C1;
};

// Client side of the plain handshake: C0+C1 first, then S0+S1+S2 -> C2.
class RtmpClientHandshake {
public:
    // C0 and C1.
    static std::string hello();
    // Consumes handshake bytes. Returns bytes used; `reply` receives C2 once S0+S1+S2 are in.
    // Throws std::invalid_argument for a version other than 3.
    size_t input(const uint8_t *data, size_t size, std::string &reply);
    bool done() const { return _done; }

private:
    bool _done = false;
};

}  // namespace mediakit
