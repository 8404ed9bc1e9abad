#include "mediakit/Util/BufferPool.h"

namespace mediakit {

std::string BufferPool::take() {
    std::string out;
    std::lock_guard<std::mutex> lck(_mtx);
    if (!_kept.empty()) {
        out.swap(_kept.back());
        _kept.pop_back();
    }
    return out;
}

void BufferPool::give(std::string &&buf) {
    if (buf.capacity() <= std::string().capacity()) {
        return;
    }
    buf.clear();
    std::lock_guard<std::mutex> lck(_mtx);
    if (_kept.size() < _max_kept) {
        _kept.push_back(std::move(buf));
    }
}

} // namespace mediakit
