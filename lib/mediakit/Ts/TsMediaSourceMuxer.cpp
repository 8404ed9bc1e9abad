#include "mediakit/Ts/TsMediaSourceMuxer.h"

namespace mediakit {

TsMediaSourceMuxer::TsMediaSourceMuxer(const MediaTuple &tuple, const ProtocolOption &option)
    : _option(option), _source(TsMediaSource::create(tuple)) {
    std::weak_ptr<TsMediaSource> weak = _source;
    _muxer.setOnWrite([weak](const char *data, size_t len, uint64_t, bool key) {
        if (auto src = weak.lock()) {
            src->write(std::make_shared<toolkit::BufferLikeString>(data, len), key);
        }
    });
}

TsMediaSourceMuxer::~TsMediaSourceMuxer() {
    _source->unregist();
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
