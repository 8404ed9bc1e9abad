/*
 * Muxes each frame into an HTTP chunk and passes it to the source's ring. A track reset also
 * clears the source's cache, so old and new tracks do not mix there.
 */
#include "mediakit/Ts/TsMediaSourceMuxer.h"

#include "mediakit/Common/HttpChunkBuffer.h"

namespace mediakit {

TsMediaSourceMuxer::TsMediaSourceMuxer(const MediaTuple &tuple, const ProtocolOption &option)
    : SourceOutput(tuple, option.ts_demand) {}

void TsMediaSourceMuxer::addTrackCompleted() {
    _source->regist();
}

void TsMediaSourceMuxer::resetTracks() {
    _muxer.resetTracks();
    _source->clearCache();
}

bool TsMediaSourceMuxer::inputFrame(const Frame::Ptr &frame) {
    if (!isEnabled()) {
        return false;
    }
    // the packets are written straight into the chunk the readers get
    auto chunk = std::make_shared<HttpChunkBuffer>(TsMuxer::maxOutputSize(frame->size()));
    // The size is taken before muxing and again before seal(), so only TS packets are counted and
    // not the chunk's own framing.
    size_t head = chunk->body().size();
    bool key = false;
    if (!_muxer.inputFrame(*frame, chunk->body(), key)) {
        return false;
    }
    size_t bytes = chunk->body().size() - head;
    chunk->seal();
    _source->write(std::move(chunk), bytes, key);
    return true;
}

} // namespace mediakit
