/*
 * Received bytes gather in one buffer, and next() hands out the whole piece at its front, or None
 * until more input completes one. An interleaved piece points into that buffer, so its bytes are
 * marked in _taken and erased only when input() or next() is called again.
 */
#include "mediakit/Rtsp/RtspSplitter.h"

#include <cstdlib>

namespace mediakit {

void RtspSplitter::input(const char *data, size_t size) {
    dropTaken();
    _buf.append(data, size);
}

void RtspSplitter::clear() {
    _buf.clear();
    _taken = 0;
}

void RtspSplitter::dropTaken() {
    _buf.erase(0, _taken);
    _taken = 0;
}

RtspPiece RtspSplitter::next(Parser &parser) {
    dropTaken();
    RtspPiece piece;
    if (_buf.empty()) return piece;
    if (_buf[0] == '$') {
        if (_buf.size() < 4) return piece;
        // The length is big-endian: bytes 0x05 0xDC give 5 * 256 + 220 = 1500, so the piece is
        // whole at 1504 bytes.
        size_t len = (size_t(uint8_t(_buf[2])) << 8) | uint8_t(_buf[3]);
        if (_buf.size() < 4 + len) return piece;
        piece.kind = RtspPiece::Interleaved;
        piece.channel = uint8_t(_buf[1]);
        piece.data = reinterpret_cast<const uint8_t *>(_buf.data()) + 4;
        piece.size = len;
        _taken = 4 + len;
        return piece;
    }
    size_t head = parser.parse(_buf.data(), _buf.size());
    if (!head) return piece;
    auto &len_text = parser["Content-Length"];
    size_t body_len = len_text.empty() ? 0 : size_t(strtoull(len_text.c_str(), nullptr, 10));
    if (body_len > _max_body) {
        piece.kind = RtspPiece::TooLarge;
        return piece;
    }
    if (_buf.size() < head + body_len) return piece;
    piece.kind = RtspPiece::Message;
    piece.body = _buf.substr(head, body_len);
    _taken = head + body_len;
    return piece;
}

}  // namespace mediakit
