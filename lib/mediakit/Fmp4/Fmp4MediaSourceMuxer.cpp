#include "mediakit/Fmp4/Fmp4MediaSourceMuxer.h"

namespace mediakit {

bool Fmp4MediaSourceMuxer::addTrack(const Track::Ptr &track) {
    if (!_muxer.addTrack(track)) return false;
    _has_video = _has_video || track->getTrackType() == TrackVideo;
    return true;
}

void Fmp4MediaSourceMuxer::addTrackCompleted() {
    _source->setInitSegment(_muxer.initSegment());
    _source->regist();
}

void Fmp4MediaSourceMuxer::resetTracks() {
    _muxer = Fmp4Muxer();
    _has_video = false;
    _source->clearCache();
}

bool Fmp4MediaSourceMuxer::inputFrame(const Frame::Ptr &frame) {
    if (!isEnabled()) return false;
    bool video = frame->getTrackType() == TrackVideo;
    // a fragment is the frame's bytes plus small boxes (start codes become 4-byte sizes)
    auto chunk = std::make_shared<HttpChunkBuffer>(frame->size() + 256);
    if (!_muxer.fragment(*frame, chunk->body(), 2)) return false;
    chunk->seal();
    // without video every audio fragment is a place to start
    _source->write(std::move(chunk), video ? frame->keyFrame() : !_has_video);
    return true;
}

} // namespace mediakit
