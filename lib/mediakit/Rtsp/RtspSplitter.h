#pragma once
// Cuts what arrives on an RTSP connection (either end) into messages, a head and a body of
// Content-Length bytes, and the RTP and RTCP packets interleaved between them ('$', channel,
// 16-bit length, packet).
#include "mediakit/Server/Parser.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace mediakit {

struct RtspPiece {
    enum Kind { None, Interleaved, Message, TooLarge };
    // None: nothing whole yet. TooLarge: a body over the limit, left where it is.
    Kind kind = None;
    // Interleaved: the channel and the packet, valid until the splitter is called again.
    uint8_t channel = 0;
    const uint8_t *data = nullptr;
    size_t size = 0;
    // Message: the body (the head is in the parser).
    std::string body;
};

class RtspSplitter {
public:
    explicit RtspSplitter(size_t max_body) : _max_body(max_body) {}

    void input(const char *data, size_t size);
    // Cuts the next whole piece off the front; a message's head goes into parser. Throws
    // std::invalid_argument for a malformed head.
    RtspPiece next(Parser &parser);
    // Drops what was received and not yet taken.
    void clear();

private:
    void dropTaken();

    size_t _max_body;
    std::string _buf;
    size_t _taken = 0;  // bytes at the front already handed out
};

}  // namespace mediakit
