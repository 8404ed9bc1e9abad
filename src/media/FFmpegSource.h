#pragma once
// A stream made by an external ffmpeg: it pulls a source URL and pushes it to a destination URL,
// normally the node's own RTMP or RTSP server. Once the pushed stream registers, this object stands
// in front of the stream's listener, so the stream reports itself as an ffmpeg pull of the source
// URL and a close request reaches the owner's close handler, whichever schema of the stream it names.
// A one-second watch restarts ffmpeg when the stream or the child goes away (a child that ended waits
// 1 s, 2 s, 4 s, ... up to 60 s before it is started again), and every "ffmpeg.restart_sec" seconds
// when that is set. The log files of the newest three runs stay.

#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "common/Process.h"
#include "mediakit/Common/MediaSource.h"
#include "toolkit/Network/SockException.h"
#include "toolkit/Poller/EventPoller.h"
#include "toolkit/Poller/Timer.h"
#include "toolkit/Util/TimeTicker.h"

// True for "127.0.0.1", "localhost" and the address of any interface of this machine.
bool isLocalHost(const std::string& host);

class FFmpegSource : public std::enable_shared_from_this<FFmpegSource>, public mediakit::MediaSourceEventInterceptor {
public:
    using Ptr = std::shared_ptr<FFmpegSource>;
    using onPlay = std::function<void(const toolkit::SockException& ex)>;

    // Runs on the calling thread's poller, or on one of the pool.
    FFmpegSource();
    ~FFmpegSource() override;

    // Starts ffmpeg and reports once whether the pushed stream came up (code 0), or why not (code
    // 255 and a text). cb may run before play returns.
    void play(const std::string& ffmpeg_cmd_key, const std::string& src_url, const std::string& dst_url, int timeout_ms,
              const onPlay& cb);
    // HLS and MP4 recording of the pushed stream, switched on when it is adopted.
    void setRecordFlags(bool enable_hls, bool enable_mp4);
    // Runs when the pushed stream is asked to close.
    void setCloseHandler(std::function<void()> handler);

    mediakit::MediaOriginType getOriginType(mediakit::MediaSource& sender) const override;
    std::string getOriginUrl(mediakit::MediaSource& sender) const override;
    std::shared_ptr<toolkit::SockInfo> getOriginSock(mediakit::MediaSource& sender) const override;
    bool close(mediakit::MediaSource& sender) override;

private:
    void playOnPoller(const std::string& ffmpeg_cmd_key, const std::string& src_url, const std::string& dst_url,
                      int timeout_ms, const onPlay& cb);
    // cb gets the destination stream once it is registered, or null after max_wait_ms.
    void findAsync(int max_wait_ms, const std::function<void(const mediakit::MediaSource::Ptr&)>& cb);
    void stopFinding();
    void startTimer(int timeout_ms);
    bool onTick(int timeout_ms);
    void restartChild();
    // Whether an ended child has waited out its back-off (counted from the first tick that saw it ended).
    bool backoffOver();
    // Remembers a run's log file and removes those of older runs beyond the newest few.
    void keepLog(const std::string& path);
    void adoptSource(const mediakit::MediaSource::Ptr& source);

    bool _enable_hls = false;
    bool _enable_mp4 = false;
    Process _process;
    // The child could not be started: the watch tries again at its next tick.
    bool _run_failed = false;
    std::shared_ptr<toolkit::Timer> _timer;
    toolkit::EventPoller::Ptr _poller;
    mediakit::MediaInfo _media_info;
    bool _local_destination = false;
    std::string _src_url;
    std::string _dst_url;
    std::string _ffmpeg_cmd_key;
    std::function<void()> _on_close;
    toolkit::Ticker _replay_ticker;
    toolkit::Ticker _run_ticker;   // since the child started
    toolkit::Ticker _exit_ticker;  // since a tick saw it ended
    bool _exit_seen = false;
    uint64_t _backoff_ms = 0;
    std::deque<std::string> _logs;
    toolkit::DelayTask::Ptr _find_timeout;
};
