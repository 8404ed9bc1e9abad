#pragma once
// The process-wide table of RTP processes by stream id.

#include "mediakit/Rtp/RtpProcess.h"

#include <mutex>
#include <unordered_map>

namespace mediakit {

class RtpSelector {
public:
    static RtpSelector &Instance();

    // The process of a stream id; with create, a new one on poller (null: one of the pool) when absent.
    RtpProcess::Ptr getProcess(const std::string &stream_id, bool create,
                               const toolkit::EventPoller::Ptr &poller = nullptr);
    // Puts a process under a stream id, replacing what was there.
    void addProcess(const std::string &stream_id, const RtpProcess::Ptr &process);
    // Removes the entry only when it still holds this process.
    void delProcess(const std::string &stream_id, const RtpProcess *ptr);
    void clear();
    size_t size();

private:
    std::recursive_mutex _mtx;
    std::unordered_map<std::string, RtpProcess::Ptr> _map;
};

} // namespace mediakit
