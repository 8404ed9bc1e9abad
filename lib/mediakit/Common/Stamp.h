#pragma once
// Rewrites the stamps of one track so they start at 0 and never jump: a step back, or forward by
// more than kMaxStepMS, continues from the last stamp plus the last regular step.

#include "mediakit/Extension/Frame.h"

namespace mediakit {

class StampKeeper {
public:
    static constexpr uint64_t kMaxStepMS = 5000;
    // New dts and pts for a frame's stamps.
    void revise(uint64_t dts, uint64_t pts, uint64_t &out_dts, uint64_t &out_pts);

private:
    bool _started = false;
    int64_t _offset = 0; // added to the input stamps
    uint64_t _last_in = 0;
    uint64_t _last_out = 0;
    uint64_t _step = 40;
};

// A frame with other stamps over the same bytes.
class FrameStamp : public Frame {
public:
    FrameStamp(Frame::Ptr frame, uint64_t dts, uint64_t pts) : _frame(std::move(frame)), _dts(dts), _pts(pts) {}
    CodecId getCodecId() const override { return _frame->getCodecId(); }
    uint64_t dts() const override { return _dts; }
    uint64_t pts() const override { return _pts; }
    char *data() const override { return _frame->data(); }
    size_t size() const override { return _frame->size(); }
    size_t prefixSize() const override { return _frame->prefixSize(); }
    bool keyFrame() const override { return _frame->keyFrame(); }
    bool configFrame() const override { return _frame->configFrame(); }
    bool cacheAble() const override { return _frame->cacheAble(); }
    bool dropAble() const override { return _frame->dropAble(); }

private:
    Frame::Ptr _frame;
    uint64_t _dts;
    uint64_t _pts;
};

} // namespace mediakit
