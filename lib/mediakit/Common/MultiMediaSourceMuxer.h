#pragma once
// The muxer of one stream: takes tracks and frames once, feeds one output per enabled protocol (each
// output fans its packets out to its readers), the recorders and the RTP senders.

#include "mediakit/Common/MediaSink.h"
#include "mediakit/Common/MediaSource.h"
#include "mediakit/Common/Stamp.h"
#include "mediakit/Util/RingBuffer.h"

#include <map>
#include <mutex>
#include <unordered_map>

namespace mediakit {

class RtpSender;

class MultiMediaSourceMuxer : public MediaSourceEventInterceptor,
                              public MediaSink,
                              public std::enable_shared_from_this<MultiMediaSourceMuxer> {
public:
    using Ptr = std::shared_ptr<MultiMediaSourceMuxer>;
    // Frames for late readers: (frame, is_key) with the GOP cache of RingBuffer.
    using FrameRing = RingBuffer<Frame::Ptr>;

    // Makes one output of a protocol ("rtmp", "rtsp", "fmp4"; "ts" is built in) for a stream.
    using OutputFactory = std::function<ProtocolOutput::Ptr(const MediaTuple &tuple, const ProtocolOption &option,
                                                            float duration_sec)>;
    // Registered once at start-up by the library that provides the protocol (any thread).
    static void registerOutput(const std::string &protocol, OutputFactory factory);

    MultiMediaSourceMuxer(const MediaTuple &tuple, float duration_sec = 0, const ProtocolOption &option = ProtocolOption());
    ~MultiMediaSourceMuxer() override;

    const std::string &getVhost() const { return _tuple.vhost; }
    const std::string &getApp() const { return _tuple.app; }
    const std::string &getId() const { return _tuple.stream; }
    const MediaTuple &getMediaTuple() const { return _tuple; }
    const ProtocolOption &getOption() const { return _option; }
    // The origin URL the listener reports, else vhost/app/stream.
    std::string displayUrl() const;

    // The stream's owner (it gets every event the muxer does not handle itself).
    void setMediaListener(const std::weak_ptr<MediaSourceEvent> &listener);
    int totalReaderCount();
    // Whether any output, recorder or frame reader wants frames.
    bool isEnabled();
    // Live muxers in this process.
    static size_t liveCount();

    // The ring of frames with a GOP cache (made on first use, on the owner poller).
    FrameRing::Ptr getFrameRing();

    // MediaSourceEvent
    int totalReaderCount(MediaSource &sender) override;
    toolkit::EventPoller::Ptr getOwnerPoller(MediaSource &sender) override;
    bool setupRecord(MediaSource &sender, int type, bool start, const std::string &custom_path, size_t max_second) override;
    bool isRecording(MediaSource &sender, int type) override;
    uint64_t getTimeStamp(MediaSource &sender, TrackType type) override;
    std::vector<Track::Ptr> getMediaTracks(MediaSource &sender, bool ready = true) const override;
    void startSendRtp(MediaSource &sender, const SendRtpArgs &args, const SendRtpCB &cb) override;
    bool stopSendRtp(MediaSource &sender, const std::string &ssrc) override;

    // Sending without a registered source (same rules; call on the owner poller).
    void startSendRtp(const SendRtpArgs &args, const SendRtpCB &cb);
    bool stopSendRtp(const std::string &ssrc);
    toolkit::EventPoller::Ptr getOwnerPoller();

protected:
    bool onTrackReady(const Track::Ptr &track) override;
    void onAllTrackReady() override;
    bool onTrackFrame(const Frame::Ptr &frame) override;
    void onResetTracks() override;

private:
    struct Slot {
        std::string name;
        MediaSinkInterface::Ptr sink;
    };
    void forEachSink(const std::function<void(MediaSinkInterface &)> &fn);
    void setOutputListeners();
    MediaSinkInterface::Ptr makeRecorder(MediaSource *sender, int type);
    MediaSinkInterface::Ptr &recorderSlot(int type);
    MediaSource &placeholder();

    MediaTuple _tuple;
    ProtocolOption _option;
    bool _created_on_poller = false;
    std::mutex _poller_mtx;
    // guards the recorder slots and the frame ring against readers on other threads
    std::mutex _slots_mtx;
    toolkit::EventPoller::Ptr _poller;
    // protocol outputs in their fixed order: rtmp, rtsp, ts, fmp4
    ProtocolOutput::Ptr _rtmp, _rtsp, _ts, _fmp4;
    MediaSinkInterface::Ptr _mp4;
    MediaSinkInterface::Ptr _hls;
    MediaSinkInterface::Ptr _ky;
    std::atomic<bool> _recording[3] = {false, false, false}; // hls, mp4, ky: read from any thread
    std::map<std::string, std::shared_ptr<RtpSender>> _senders;
    FrameRing::Ptr _ring;
    uint64_t _enabled_check_ms = 0;
    bool _enabled = false;
    bool _has_video = false;
    StampKeeper _stamps[2]; // video, audio: used with modify_stamp
    std::atomic<uint64_t> _last_dts[2] = {0, 0}; // video, audio: read from any thread
    std::shared_ptr<MediaSource> _placeholder;
};

} // namespace mediakit
