/*
 * Keeps the latest playlist text under a mutex; while registration fails nothing is stored, and
 * the next call tries to register again.
 */
#include "mediakit/Common/HlsMediaSource.h"

namespace mediakit {

bool HlsMediaSource::setIndexFile(std::string text) {
    std::lock_guard<std::mutex> lck(_mtx);
    if (!_registered) {
        if (!registIfAbsent()) {
            return false;
        }
        _registered = true;
    }
    _index = std::move(text);
    return true;
}

std::string HlsMediaSource::getIndexFile() const {
    std::lock_guard<std::mutex> lck(_mtx);
    return _index;
}

} // namespace mediakit
