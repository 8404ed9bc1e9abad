#pragma once
// What both ends of an RTMP connection (the server session and the client) share above the
// handshake: the chunk stream in, the acknowledgement window the peer asked for, the dispatch of
// messages, and control messages and AMF0 commands out.
#include "mediakit/Flv/Amf.h"
#include "mediakit/Rtmp/RtmpChunk.h"

#include <string>
#include <vector>

namespace mediakit {

class RtmpEndpoint {
protected:
    static constexpr uint32_t kControlCsid = 2, kCommandCsid = 3;
    // The chunk size of either direction until one is announced.
    static constexpr size_t kDefaultChunkSize = 128;

    // out_chunk_size: the chunk size messages leave with until setChunkSize.
    explicit RtmpEndpoint(size_t out_chunk_size);
    virtual ~RtmpEndpoint() = default;

    // Takes received bytes: the handshake, then the chunk stream, whose messages reach onCommand
    // and onMedia; acknowledges each window of bytes the peer asked for. Throws on a protocol
    // error (bad chunk, bad handshake, bad AMF).
    void inputRtmp(const char *data, size_t size);

    void sendMessage(uint32_t csid, uint8_t type, uint32_t stream_id, const std::string &body);
    // A protocol control message with one 32-bit value (a peer bandwidth gets the dynamic limit).
    void sendControl(uint8_t type, uint32_t value);
    void sendCommand(const std::vector<AmfValue> &values, uint32_t stream_id = 0);
    // Announces the chunk size of what this end sends from now on.
    void setChunkSize(uint32_t size);

    // The handshake: takes what it can of data, returns the bytes used.
    virtual size_t inputHandshake(const uint8_t *data, size_t size) = 0;
    virtual bool handshakeDone() const = 0;
    // A command (AMF0, or AMF3 with its format byte) of at least a name.
    virtual void onCommand(const std::string &name, double txn, const std::vector<AmfValue> &args) = 0;
    // Audio, video and AMF0 data messages.
    virtual void onMedia(RtmpMessage &&msg) = 0;
    // Puts bytes on the wire.
    virtual void sendRtmp(std::string &&bytes) = 0;

private:
    void onMessage(RtmpMessage &&msg);
    void decodeCommand(const RtmpMessage &msg);

    std::string _recv;
    RtmpChunkReader _reader;
    size_t _out_chunk_size;
    uint32_t _peer_window = 0;
    uint64_t _received = 0;
    uint64_t _acked = 0;
};

}  // namespace mediakit
