/*
 * Maps stream ids to RTP processes, with one mutex held around every lookup, insertion and
 * removal. Callers get shared pointers, so a process taken out of the table lives on for as long
 * as someone still holds it.
 */
#include "mediakit/Rtp/RtpSelector.h"

#include "toolkit/Poller/TaskExecutor.h"

namespace mediakit {

RtpSelector &RtpSelector::Instance() {
    static RtpSelector instance;
    return instance;
}

RtpProcess::Ptr RtpSelector::getProcess(const std::string &stream_id, bool create, const toolkit::EventPoller::Ptr &poller) {
    std::lock_guard<std::recursive_mutex> lck(_mtx);
    auto it = _map.find(stream_id);
    if (it != _map.end()) {
        return it->second;
    }
    if (!create) {
        return nullptr;
    }
    auto process = RtpProcess::create(stream_id, poller ? poller : toolkit::EventPollerPool::Instance().getPoller());
    _map.emplace(stream_id, process);
    return process;
}

void RtpSelector::addProcess(const std::string &stream_id, const RtpProcess::Ptr &process) {
    // Declared before the lock guard and so destroyed after it: if this was the last reference,
    // the process is torn down with the mutex already released.
    RtpProcess::Ptr old;
    std::lock_guard<std::recursive_mutex> lck(_mtx);
    auto &slot = _map[stream_id];
    old = std::move(slot);
    slot = process;
}

// Comparing the pointer keeps a late removal by an old process from erasing a newer one registered
// under the same id.
void RtpSelector::delProcess(const std::string &stream_id, const RtpProcess *ptr) {
    RtpProcess::Ptr gone;
    std::lock_guard<std::recursive_mutex> lck(_mtx);
    auto it = _map.find(stream_id);
    if (it != _map.end() && it->second.get() == ptr) {
        gone = std::move(it->second);
        _map.erase(it);
    }
}

void RtpSelector::clear() {
    std::unordered_map<std::string, RtpProcess::Ptr> gone;
    std::lock_guard<std::recursive_mutex> lck(_mtx);
    gone.swap(_map);
}

size_t RtpSelector::size() {
    std::lock_guard<std::recursive_mutex> lck(_mtx);
    return _map.size();
}

} // namespace mediakit
