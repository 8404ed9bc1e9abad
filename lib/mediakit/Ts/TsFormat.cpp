#include "mediakit/Ts/TsFormat.h"

#include "mediakit/Common/HttpChunkBuffer.h"

namespace mediakit {

size_t TsFormat::inputFrame(const Frame::Ptr &frame, Packet &packet, bool &opens) {
    // the packets are written straight into the chunk the readers get
    auto chunk = std::make_shared<HttpChunkBuffer>(TsMuxer::maxOutputSize(frame->size()));
    size_t head = chunk->body().size();
    bool tables = false;
    if (!_muxer.inputFrame(*frame, chunk->body(), tables)) {
        return 0;
    }
    size_t bytes = chunk->body().size() - head;
    chunk->seal();
    opens = tables;
    packet = std::move(chunk);
    return bytes;
}

}  // namespace mediakit
