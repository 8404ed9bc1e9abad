#pragma once
// Decoding stamps for video that arrives with presentation stamps only (RTP). Pictures are held
// for a few pictures of look-ahead; each leaves with dts = the n-th smallest pts minus the reorder
// delay seen so far, never decreasing and never after its pts.
#include "mediakit/Extension/Frame.h"

#include <deque>
#include <functional>
#include <set>

namespace mediakit {

class DtsGenerator {
public:
    static constexpr size_t kLookAhead = 8;
    using Output = std::function<void(const FrameImp::Ptr &frame)>;
    explicit DtsGenerator(Output out) : _out(std::move(out)) {}

    // A picture in decoding order; its dts is overwritten.
    void input(const FrameImp::Ptr &frame);
    void flush();

private:
    void pop();

    Output _out;
    std::deque<FrameImp::Ptr> _queue;
    std::multiset<uint64_t> _pts;
    uint64_t _delay = 0;
    uint64_t _last_dts = 0;
};

} // namespace mediakit
