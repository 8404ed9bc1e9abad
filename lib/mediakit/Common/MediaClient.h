#pragma once
// What the pulling and pushing clients (RTSP, RTMP, HTTP-FLV, HLS) share: their option store, the
// first result reported once, the later end of a started session reported once, and the sink the
// pulled tracks and frames go to.
#include "mediakit/Common/MediaSink.h"
#include "toolkit/Network/SockException.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace mediakit {

class MediaClient {
public:
    using Ptr = std::shared_ptr<MediaClient>;
    using ResultCB = std::function<void(const toolkit::SockException &ex)>;
    using Options = std::map<std::string, std::string>;

    // Option keys: the RTP transport of RTSP ("0" TCP, "1" UDP) and the time allowed for the first
    // result and for a silence afterwards, in milliseconds.
    static constexpr const char *kRtpType = "rtp_type";
    static constexpr const char *kTimeoutMS = "protocol_timeout_ms";
    static constexpr uint64_t kDefaultTimeoutMS = 10000;

    virtual ~MediaClient() = default;

    void setOptions(Options options) { _options = std::move(options); }
    // The first outcome: playing or publishing (no error), or why the attempt failed.
    void setOnResult(ResultCB cb) { _on_result = std::move(cb); }
    // A session that had started ended (peer closed, silence, error).
    void setOnShutdown(ResultCB cb) { _on_shutdown = std::move(cb); }
    // Where a player puts the tracks and frames it receives.
    void setSink(MediaSinkInterface::Ptr sink) { _sink = std::move(sink); }

    // Starts the session with a peer; results come on the client's poller.
    virtual void start(const std::string &url) = 0;
    // Ends the session without reporting anything more.
    virtual void teardown() = 0;

protected:
    uint64_t timeoutMS() const {
        auto it = _options.find(kTimeoutMS);
        double ms = it == _options.end() ? 0 : atof(it->second.c_str());
        return ms >= 1 ? uint64_t(ms) : kDefaultTimeoutMS;
    }
    bool overUdp() const {
        auto it = _options.find(kRtpType);
        return it != _options.end() && atoi(it->second.c_str()) == 1;
    }
    bool started() const { return _result_sent; }
    // Reports the first outcome, or, once started, the end; later calls do nothing.
    void report(const toolkit::SockException &ex) {
        if (_ended) return;
        if (!_result_sent) {
            _result_sent = true;
            _ended = bool(ex);
            if (_on_result) _on_result(ex);
            return;
        }
        if (!ex) return;
        _ended = true;
        if (_on_shutdown) _on_shutdown(ex);
    }
    void silence() { _ended = true; }

    Options _options;
    MediaSinkInterface::Ptr _sink;

private:
    ResultCB _on_result;
    ResultCB _on_shutdown;
    bool _result_sent = false;
    bool _ended = false;
};

}  // namespace mediakit
