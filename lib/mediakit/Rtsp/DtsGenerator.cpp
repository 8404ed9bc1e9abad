#include "mediakit/Rtsp/DtsGenerator.h"

namespace mediakit {

void DtsGenerator::input(const FrameImp::Ptr &frame) {
    _queue.push_back(frame);
    _pts.insert(frame->_pts);
    if (_queue.size() > kLookAhead) pop();
}

void DtsGenerator::flush() {
    while (!_queue.empty()) pop();
}

void DtsGenerator::pop() {
    // reorder delay: how far the i-th smallest pts of the window runs ahead of the i-th picture
    auto sorted = _pts.begin();
    for (auto &f : _queue) {
        if (*sorted > f->_pts) _delay = std::max(_delay, *sorted - f->_pts);
        ++sorted;
    }
    auto frame = _queue.front();
    _queue.pop_front();
    uint64_t smallest = *_pts.begin();
    _pts.erase(_pts.begin());
    uint64_t dts = smallest > _delay ? smallest - _delay : 0;
    dts = std::min(std::max(dts, _last_dts), frame->_pts);
    _last_dts = dts;
    frame->_dts = dts;
    _out(frame);
}

} // namespace mediakit
