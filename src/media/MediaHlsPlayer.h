#pragma once
// Replays archived HLS recordings as a live engine source: downloads the playlists of its records,
// keeps the TS segments within the requested range, registers a replay source (RTSP only of its
// own), and downloads the segments one after another on a thread of its own into the TS decoder,
// whose frames the pacer (MediaHlsDemuxer) hands to the source at the chosen speed. Seek, pause,
// speed and stop work while it runs. Three callbacks, each called at most once: play result (the
// source registered), shutdown (stopped, or a segment failed) and end (the last segment played).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/SStatus.h"
#include "media/TsSegmentList.h"
#include "mediakit/Common/MediaSource.h"
#include "qv_gbs_media.pb.h"

namespace httplib {
class Client;
}
namespace mediakit {
class DecoderImp;
class DevChannel;
}  // namespace mediakit
class MediaHlsDemuxer;

class MediaHlsPlayer : public std::enable_shared_from_this<MediaHlsPlayer> {
public:
    using Ptr = std::shared_ptr<MediaHlsPlayer>;

    // keep_stamps: the source gets the recorded stamps whatever the speed (downloads).
    explicit MediaHlsPlayer(const mediakit::MediaTuple& tuple, bool keep_stamps = false);
    // Stops the download without reporting and leaves the engine's events.
    ~MediaHlsPlayer();

    void setOnPlayResult(std::function<void(const SStatus&)> cb);
    void setOnShutdown(std::function<void(const SStatus&)> cb);
    void setOnEnd(std::function<void()> cb);

    // Blocks while the playlists download. Ok once the replay runs, else 2 "get m3u8 fail" or
    // "parse m3u8 fail". Called once.
    SStatus play(const std::vector<qv::media::Record>& records, int64_t start, int64_t end, float speed);
    // Frames go to the source from now on; the owner calls it once its sender reads the source
    // (until then the replay waits, so no frame is lost to a sender still starting).
    void startPacing();
    // Goes on at the start of the segment that holds start + offset seconds (or the next one).
    // False, changing nothing, when no segment reaches that far.
    bool seekTo(uint64_t offset);
    bool pause(bool pause);
    bool speed(float speed);
    // Ends the download (a transfer in progress is aborted), waits for the thread, and reports
    // shutdown with an ok status, also while paused.
    void stop();

    // TS packets the decoder dropped as damaged.
    size_t droppedPackets() const;

private:
    // Ends the download (a transfer in progress is aborted) and waits for the thread; false when
    // called on the download thread, which cannot wait for itself.
    bool endDownload();
    void runloop(std::shared_ptr<mediakit::DecoderImp> decoder);
    size_t next(const std::shared_ptr<mediakit::DecoderImp>& decoder);
    bool fetchSegment(size_t index, const std::shared_ptr<mediakit::DecoderImp>& decoder);
    void cutPackets(const std::shared_ptr<mediakit::DecoderImp>& decoder);
    void onPacket(const std::shared_ptr<mediakit::DecoderImp>& decoder, const char* data, size_t size);
    void onPlayResult(const SStatus& status);
    // Through the pacer when there is one (after the frames queued before, or at once when
    // drop_queued), then finishShutdown. decoder_idle: no download feeds the decoder now.
    void onShutdown(const SStatus& status, bool drop_queued, bool decoder_idle);
    // Lets go of the decoder, pacer and source, and reports.
    void finishShutdown(const SStatus& status);
    void onEnd();
    std::shared_ptr<MediaHlsDemuxer> demuxer() const;
    std::shared_ptr<httplib::Client> client(const std::string& host, int port);

    const mediakit::MediaTuple _tuple;
    const bool _keep_stamps;
    std::mutex _join_mutex;  // _thread
    std::thread _thread;
    std::atomic<bool> _quit{false};
    std::atomic<bool> _result_reported{false};
    // The decoder is let go by a report; the download thread then feeds nothing more.
    std::atomic<bool> _decoder_released{false};
    std::atomic<size_t> _dropped_before{0};
    std::atomic<uint64_t> _seeks{0};  // an end report queued before a seek is void

    mutable std::mutex _mutex;  // the fields below
    std::shared_ptr<mediakit::DecoderImp> _decoder;
    std::shared_ptr<MediaHlsDemuxer> _demuxer;
    std::shared_ptr<mediakit::DevChannel> _muxer;
    std::map<std::string, std::shared_ptr<httplib::Client>> _clients;
    std::shared_ptr<httplib::Client> _current;
    int64_t _start_time = 0;
    int64_t _end_time = 0;
    std::vector<TsSegment> _segments;
    size_t _next_index = 0;
    bool _seeking = false;
    std::function<void(const SStatus&)> _on_play_result;
    std::function<void(const SStatus&)> _on_shutdown;
    std::function<void()> _on_end;

    // Download thread only.
    std::string _buffer;
};
