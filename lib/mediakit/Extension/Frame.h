#pragma once
// Media frames, codec ids and the frame-writer interfaces every track, muxer and sink shares.

#include "mediakit/Util/RelaxedAtomic.h"
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "toolkit/Util/util.h"

namespace mediakit {

class BufferPool;

enum TrackType { TrackInvalid = -1, TrackVideo = 0, TrackAudio = 1, TrackTitle = 2, TrackMax = 3 };

enum CodecId {
    CodecInvalid = -1,
    CodecH264 = 0,
    CodecH265 = 1,
    CodecAAC = 2,
    CodecG711A = 3,
    CodecG711U = 4,
    CodecMax
};

// "H264", "H265", "mpeg4-generic", "PCMA", "PCMU"; "invalid" otherwise.
const char *getCodecName(CodecId codec);
TrackType getTrackType(CodecId codec);
const char *getTrackString(TrackType type); // "video", "audio", "title", "invalid"

// Where the NAL units of an Annex-B frame begin, when the frame's maker knows: each unit is a
// four-byte start code and its bytes, and runs to the next unit or to the end of the frame.
struct NalIndex {
    static constexpr size_t kMaxUnits = 16;
    uint32_t starts[kMaxUnits];
    uint8_t count = 0;
};

class CodecInfo {
public:
    virtual ~CodecInfo() = default;
    virtual CodecId getCodecId() const = 0;
    TrackType getTrackType() const { return mediakit::getTrackType(getCodecId()); }
    const char *getCodecName() const { return mediakit::getCodecName(getCodecId()); }
};

// One media frame. Video frames after a track are whole access units in Annex-B form (all NAL units of
// one picture, each with a start code; key access units carry their parameter sets in front); AAC
// frames carry their ADTS header; G.711 frames are raw samples. Stamps are in milliseconds.
class Frame : public CodecInfo {
public:
    using Ptr = std::shared_ptr<Frame>;

    virtual uint64_t dts() const = 0;
    virtual uint64_t pts() const { return dts(); }
    virtual char *data() const = 0;
    virtual size_t size() const = 0;
    // Bytes at the front of data() that are not payload (start code, ADTS header).
    virtual size_t prefixSize() const = 0;
    virtual bool keyFrame() const = 0;
    // A frame made only of parameter sets (SPS, PPS, VPS).
    virtual bool configFrame() const = 0;
    // True when the frame owns its bytes and may be kept after the call that handed it over.
    virtual bool cacheAble() const { return false; }
    // Frames that may be dropped without breaking decoding (SEI, AUD).
    virtual bool dropAble() const { return false; }
    // The frame's NAL units, or null when they have to be found by their start codes.
    virtual const NalIndex *nalIndex() const { return nullptr; }

    // A frame that owns a copy of the bytes (the same frame when it already is cacheable).
    static Ptr getCacheAbleFrame(const Ptr &frame);

private:
    toolkit::ObjectStatistic<Frame> _statistic;
};

// A frame that owns its bytes.
class FrameImp : public Frame {
public:
    using Ptr = std::shared_ptr<FrameImp>;

    static Ptr create() { return std::make_shared<FrameImp>(); }
    static Ptr create(CodecId codec, std::string data, uint64_t dts, uint64_t pts, size_t prefix_size);
    // A frame whose buffer is taken from the pool and goes back to it when the frame is released.
    static Ptr create(const std::shared_ptr<BufferPool> &pool);

    CodecId getCodecId() const override { return _codec_id; }
    uint64_t dts() const override { return _dts; }
    uint64_t pts() const override { return _pts ? _pts : _dts; }
    char *data() const override { return const_cast<char *>(_buffer.data()); }
    size_t size() const override { return _buffer.size(); }
    size_t prefixSize() const override { return _prefix_size; }
    bool keyFrame() const override { return _key; }
    bool configFrame() const override { return _config; }
    bool cacheAble() const override { return true; }
    bool dropAble() const override { return _drop_able; }
    const NalIndex *nalIndex() const override { return _nal_index.count ? &_nal_index : nullptr; }

    CodecId _codec_id = CodecInvalid;
    uint64_t _dts = 0;
    uint64_t _pts = 0;
    size_t _prefix_size = 0;
    bool _key = false;
    bool _config = false;
    bool _drop_able = false;
    NalIndex _nal_index; // left empty when not known
    std::string _buffer;

private:
    toolkit::ObjectStatistic<FrameImp> _statistic;
};

// A frame that points into memory owned by someone else; valid only during the call it is passed to.
class FrameFromPtr : public Frame {
public:
    FrameFromPtr(CodecId codec, char *ptr, size_t size, uint64_t dts, uint64_t pts = 0, size_t prefix_size = 0,
                 bool key = false, bool config = false)
        : _codec_id(codec), _ptr(ptr), _size(size), _dts(dts), _pts(pts ? pts : dts), _prefix_size(prefix_size),
          _key(key), _config(config) {}

    CodecId getCodecId() const override { return _codec_id; }
    uint64_t dts() const override { return _dts; }
    uint64_t pts() const override { return _pts; }
    char *data() const override { return _ptr; }
    size_t size() const override { return _size; }
    size_t prefixSize() const override { return _prefix_size; }
    bool keyFrame() const override { return _key; }
    bool configFrame() const override { return _config; }

private:
    CodecId _codec_id;
    char *_ptr;
    size_t _size;
    uint64_t _dts;
    uint64_t _pts;
    size_t _prefix_size;
    bool _key;
    bool _config;
};

// Anything that takes frames.
class FrameWriterInterface {
public:
    using Ptr = std::shared_ptr<FrameWriterInterface>;
    virtual ~FrameWriterInterface() = default;
    // Returns true when the frame was taken.
    virtual bool inputFrame(const Frame::Ptr &frame) = 0;
    // Hands on anything held back (a pending access unit).
    virtual void flush() {}
};

class FrameWriterInterfaceHelper : public FrameWriterInterface {
public:
    using onWriteFrame = std::function<bool(const Frame::Ptr &)>;
    explicit FrameWriterInterfaceHelper(onWriteFrame cb) : _cb(std::move(cb)) {}
    bool inputFrame(const Frame::Ptr &frame) override { return _cb(frame); }

private:
    onWriteFrame _cb;
};

// Hands every frame to its delegates and keeps figures on what passed.
class FrameDispatcher : public FrameWriterInterface {
public:
    using Ptr = std::shared_ptr<FrameDispatcher>;

    FrameDispatcher() = default;
    // A copy keeps the figures, not the delegates (clones of tracks start without listeners).
    FrameDispatcher(const FrameDispatcher &that) : FrameWriterInterface() { copyFigures(that); }
    FrameDispatcher &operator=(const FrameDispatcher &) = delete;

    FrameWriterInterface *addDelegate(FrameWriterInterface::Ptr delegate);
    FrameWriterInterface *addDelegate(std::function<bool(const Frame::Ptr &)> cb);
    void delDelegate(FrameWriterInterface *ptr);
    size_t sizeOfDelegate() const;

    bool inputFrame(const Frame::Ptr &frame) override;

    uint64_t getFrames() const { return _frames; }
    uint64_t getVideoKeyFrames() const { return _video_key_frames; }
    // Frames in the last complete group of pictures and its length in milliseconds.
    size_t getVideoGopSize() const { return _gop_size; }
    size_t getVideoGopInterval() const { return _gop_interval_ms; }
    // Copies the figures of another dispatcher (used when a track is replaced by its clone).
    void copyFigures(const FrameDispatcher &that);

protected:
    void countFrame(const Frame &frame);

private:
    mutable std::mutex _mtx;
    std::map<FrameWriterInterface *, FrameWriterInterface::Ptr> _delegates;
    // written by the thread that feeds frames, read from any
    RelaxedAtomic<uint64_t> _frames;
    RelaxedAtomic<uint64_t> _video_key_frames;
    RelaxedAtomic<size_t> _gop_size;
    RelaxedAtomic<size_t> _gop_interval_ms;
    size_t _frames_since_key = 0;
    uint64_t _last_key_dts = 0;
};

} // namespace mediakit
