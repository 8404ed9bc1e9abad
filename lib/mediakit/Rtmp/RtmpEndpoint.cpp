/*
 * Buffers received bytes until they form whole handshake parts or chunks, then sorts the messages:
 * the peer's window size is kept here, commands are decoded for onCommand, and media and data go
 * to onMedia. Control values and commands leave through sendMessage, which cuts them to the
 * current outgoing chunk size for sendRtmp. The handlers run inside inputRtmp while its buffer is
 * being read, so they must not call it again.
 */
#include "mediakit/Rtmp/RtmpEndpoint.h"

namespace mediakit {

RtmpEndpoint::RtmpEndpoint(size_t out_chunk_size)
    : _reader([this](RtmpMessage &&msg) { onMessage(std::move(msg)); }), _out_chunk_size(out_chunk_size) {}

void RtmpEndpoint::inputRtmp(const char *data, size_t size) {
    _received += size;
    _recv.append(data, size);
    auto *bytes = reinterpret_cast<const uint8_t *>(_recv.data());
    size_t used = handshakeDone() ? 0 : inputHandshake(bytes, _recv.size());
    // Asked again because the handshake may just have finished with chunks already behind it in
    // the buffer.
    if (handshakeDone()) used += _reader.input(bytes + used, _recv.size() - used);
    // An exception skips this and leaves the bytes already read in _recv, so the session must end
    // after one.
    _recv.erase(0, used);
    // One acknowledgement covers all windows passed since the last one. The 64-bit total is sent
    // as its low 32 bits, and a window of 0 sends none.
    if (_peer_window && _received - _acked >= _peer_window) {
        _acked = _received;
        sendControl(kRtmpAck, uint32_t(_received));
    }
}

void RtmpEndpoint::sendMessage(uint32_t csid, uint8_t type, uint32_t stream_id, const std::string &body) {
    sendRtmp(makeRtmpChunks(csid, type, stream_id, 0, reinterpret_cast<const uint8_t *>(body.data()), body.size(),
                            _out_chunk_size));
}

void RtmpEndpoint::sendControl(uint8_t type, uint32_t value) {
    std::string body;
    for (int i = 3; i >= 0; --i) body.push_back(char(value >> (8 * i)));
    if (type == kRtmpSetPeerBandwidth) body.push_back(2);  // dynamic
    sendMessage(kControlCsid, type, 0, body);
}

void RtmpEndpoint::sendCommand(const std::vector<AmfValue> &values, uint32_t stream_id) {
    AmfEncoder enc;
    for (auto &v : values) enc << v;
    sendMessage(kCommandCsid, kRtmpCommandAmf0, stream_id, enc.data());
}

void RtmpEndpoint::setChunkSize(uint32_t size) {
    sendControl(kRtmpSetChunkSize, size);
    // Changed only after sending, since the announcement itself must still be cut to the old size.
    _out_chunk_size = size;
}

void RtmpEndpoint::onMessage(RtmpMessage &&msg) {
    switch (msg.type) {
        case kRtmpWindowAckSize:
            if (msg.body.size() >= 4) {
                auto *p = reinterpret_cast<const uint8_t *>(msg.body.data());
                _peer_window = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
            }
            break;
        case kRtmpCommandAmf0:
        case kRtmpCommandAmf3:
            decodeCommand(msg);
            break;
        case kRtmpDataAmf0:
        case kRtmpAudio:
        case kRtmpVideo:
            onMedia(std::move(msg));
            break;
        default:
            break;  // acks, user control, peer bandwidth: nothing to do
    }
}

void RtmpEndpoint::decodeCommand(const RtmpMessage &msg) {
    // AMF3 commands carry one format byte in front of AMF0 values
    size_t skip = msg.type == kRtmpCommandAmf3 && !msg.body.empty() ? 1 : 0;
    AmfDecoder dec(reinterpret_cast<const uint8_t *>(msg.body.data()) + skip, msg.body.size() - skip);
    std::vector<AmfValue> args;
    while (!dec.done()) args.push_back(dec.load());
    if (args.empty() || args[0].type() != AmfValue::String) return;
    onCommand(args[0].str(), args.size() > 1 ? args[1].number() : 0, args);
}

}  // namespace mediakit
