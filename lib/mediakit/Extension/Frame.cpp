/*
 * Implements owned and pooled frames, and the dispatcher that passes each frame to its delegates.
 * Data enters through FrameDispatcher::inputFrame, which updates the counters first and then calls
 * the delegates one after another under _mtx. A delegate that wants to keep a borrowed frame past
 * that call goes through getCacheAbleFrame.
 */
#include "mediakit/Extension/Frame.h"

#include "mediakit/Util/BufferPool.h"

namespace mediakit {

namespace {

// Holds the pool weakly, so a frame may outlive it; the buffer is then simply freed with the
// frame.
class PooledFrame : public FrameImp {
public:
    explicit PooledFrame(const BufferPool::Ptr &pool) : _pool(pool) { _buffer = pool->take(); }
    ~PooledFrame() override {
        if (auto pool = _pool.lock()) {
            pool->give(std::move(_buffer));
        }
    }

private:
    std::weak_ptr<BufferPool> _pool;
};

} // namespace

const char *getCodecName(CodecId codec) {
    switch (codec) {
    case CodecH264: return "H264";
    case CodecH265: return "H265";
    case CodecAAC: return "mpeg4-generic";
    case CodecG711A: return "PCMA";
    case CodecG711U: return "PCMU";
    default: return "invalid";
    }
}

TrackType getTrackType(CodecId codec) {
    switch (codec) {
    case CodecH264:
    case CodecH265: return TrackVideo;
    case CodecAAC:
    case CodecG711A:
    case CodecG711U: return TrackAudio;
    default: return TrackInvalid;
    }
}

const char *getTrackString(TrackType type) {
    switch (type) {
    case TrackVideo: return "video";
    case TrackAudio: return "audio";
    case TrackTitle: return "title";
    default: return "invalid";
    }
}

FrameImp::Ptr FrameImp::create(CodecId codec, std::string data, uint64_t dts, uint64_t pts, size_t prefix_size) {
    auto f = create();
    f->_codec_id = codec;
    f->_buffer = std::move(data);
    f->_dts = dts;
    f->_pts = pts;
    f->_prefix_size = prefix_size;
    return f;
}

FrameImp::Ptr FrameImp::create(const std::shared_ptr<BufferPool> &pool) {
    return std::make_shared<PooledFrame>(pool);
}

Frame::Ptr Frame::getCacheAbleFrame(const Ptr &frame) {
    if (frame->cacheAble()) {
        return frame;
    }
    auto f = FrameImp::create(frame->getCodecId(), std::string(frame->data(), frame->size()), frame->dts(), frame->pts(),
                              frame->prefixSize());
    // create does not take these flags, so they are copied by hand. The NAL index is not carried
    // over, and readers of the copy find units by start codes.
    f->_key = frame->keyFrame();
    f->_config = frame->configFrame();
    f->_drop_able = frame->dropAble();
    return f;
}

FrameWriterInterface *FrameDispatcher::addDelegate(FrameWriterInterface::Ptr delegate) {
    std::lock_guard<std::mutex> lck(_mtx);
    // The raw pointer is the map key and the handle for delDelegate. Adding the same delegate
    // twice leaves one entry.
    auto ptr = delegate.get();
    _delegates.emplace(ptr, std::move(delegate));
    return ptr;
}

FrameWriterInterface *FrameDispatcher::addDelegate(std::function<bool(const Frame::Ptr &)> cb) {
    return addDelegate(std::make_shared<FrameWriterInterfaceHelper>(std::move(cb)));
}

void FrameDispatcher::delDelegate(FrameWriterInterface *ptr) {
    // Waits for a delivery running on another thread, so the delegate gets no frame after this
    // returns.
    std::lock_guard<std::mutex> lck(_mtx);
    _delegates.erase(ptr);
}

size_t FrameDispatcher::sizeOfDelegate() const {
    std::lock_guard<std::mutex> lck(_mtx);
    return _delegates.size();
}

void FrameDispatcher::countFrame(const Frame &frame) {
    ++_frames;
    if (frame.getTrackType() != TrackVideo) {
        return;
    }
    if (frame.keyFrame()) {
        // The first key frame closes no group. Later, with keys at 0 and 2000 ms and 49 frames
        // between them, the size becomes 50 and the interval 2000.
        if (_video_key_frames) {
            _gop_size = _frames_since_key;
            _gop_interval_ms = size_t(frame.dts() - _last_key_dts);
        }
        ++_video_key_frames;
        _last_key_dts = frame.dts();
        _frames_since_key = 0;
    }
    // Runs for the key frame too, so a group counts its own key.
    ++_frames_since_key;
}

void FrameDispatcher::copyFigures(const FrameDispatcher &that) {
    _frames = that._frames;
    _video_key_frames = that._video_key_frames;
    _gop_size = that._gop_size;
    _gop_interval_ms = that._gop_interval_ms;
    // The running group is copied as well, so the next key frame still closes it with the right
    // figures.
    _frames_since_key = that._frames_since_key;
    _last_key_dts = that._last_key_dts;
}

bool FrameDispatcher::inputFrame(const Frame::Ptr &frame) {
    countFrame(*frame);
    bool taken = false;
    // Held while delegates run: they must not add or remove delegates on this dispatcher from
    // inside inputFrame.
    std::lock_guard<std::mutex> lck(_mtx);
    for (auto &d : _delegates) {
        // The call stands before the || so that a delegate still gets the frame after an earlier
        // one has taken it.
        taken = d.second->inputFrame(frame) || taken;
    }
    return taken;
}

} // namespace mediakit
