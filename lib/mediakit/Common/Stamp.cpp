/*
 * Maps input stamps to output stamps by adding an offset, which is recomputed on a jump: dts 1000,
 * 1040, 90000 come out as 0, 40, 80.
 */
#include "mediakit/Common/Stamp.h"

namespace mediakit {

void StampKeeper::revise(uint64_t dts, uint64_t pts, uint64_t &out_dts, uint64_t &out_pts) {
    if (!_started) {
        _started = true;
        _offset = -int64_t(dts);
    } else if (dts < _last_in || dts - _last_in > kMaxStepMS) {
        // a jump: go on from where we were
        _offset = int64_t(_last_out + _step) - int64_t(dts);
    } else if (dts > _last_in) {
        // Equal stamps do not get here, so the step is never set to 0.
        _step = dts - _last_in;
    }
    _last_in = dts;
    out_dts = uint64_t(int64_t(dts) + _offset);
    _last_out = out_dts;
    int64_t p = int64_t(pts) + _offset;
    out_pts = p < int64_t(out_dts) ? out_dts : uint64_t(p);
}

} // namespace mediakit
