#include "mediakit/Ts/TsMediaSourceMuxer.h"

namespace mediakit {

TsMediaSourceMuxer::TsMediaSourceMuxer(const MediaTuple &tuple, const ProtocolOption &option)
    : SourceOutput(tuple, option.ts_demand) {
    std::weak_ptr<TsMediaSource> weak = _source;
    _muxer.setOnWrite([weak](const char *data, size_t len, uint64_t, bool key) {
        if (auto src = weak.lock()) {
            src->write(data, len, key);
        }
    });
}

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
    return _muxer.inputFrame(frame);
}

} // namespace mediakit
