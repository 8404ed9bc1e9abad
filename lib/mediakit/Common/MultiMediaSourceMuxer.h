#pragma once
// The muxer of one stream: takes tracks and frames once, feeds one output per enabled protocol (each
// output fans its packets out to its readers), the recorders and the senders. It names no protocol:
// outputs, recorders and senders are registered at start-up (see mediakit/Outputs.h).

#include "mediakit/Common/MediaSink.h"
#include "mediakit/Common/MediaSource.h"
#include "mediakit/Common/Recorder.h"
#include "mediakit/Common/Stamp.h"
#include "mediakit/Common/StreamSender.h"
#include "mediakit/Util/RingBuffer.h"

#include <map>
#include <mutex>
#include <unordered_map>

namespace mediakit {

class MultiMediaSourceMuxer : public MediaSourceEventInterceptor,
                              public MediaSink,
                              public std::enable_shared_from_this<MultiMediaSourceMuxer> {
public:
    using Ptr = std::shared_ptr<MultiMediaSourceMuxer>;
    // Frames for late readers: (frame, is_key) with the GOP cache of RingBuffer.
    using FrameRing = RingBuffer<Frame::Ptr>;

    // Makes one output of a protocol ("rtmp", "rtsp", "ts", "fmp4") for a stream.
    using OutputFactory = std::function<ProtocolOutput::Ptr(const MediaTuple &tuple, const ProtocolOption &option,
                                                            float duration_sec)>;
    // Registered once at start-up (any thread). A stream gets the outputs its option enables
    // (ProtocolOption::enabled), in the order of their first registration; registering a protocol
    // again replaces its factory.
    static void registerOutput(const std::string &protocol, OutputFactory factory);
    // Makes the sender of startSendRtp on a poller; without one, sending fails.
    using SenderFactory = std::function<StreamSender::Ptr(const toolkit::EventPoller::Ptr &poller)>;
    static void registerSender(SenderFactory factory);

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
    // The group of pictures in progress lost frames: readers that join now, on any output, wait
    // for the next key frame (owner poller).
    void breakGroup();

    // MediaSourceEvent
    int totalReaderCount(MediaSource &sender) override;
    toolkit::EventPoller::Ptr getOwnerPoller(MediaSource &sender) override;
    std::optional<bool> onOwnerPoller(MediaSource &sender) override;
    bool setupRecord(MediaSource &sender, int type, bool start, const std::string &custom_path, size_t max_second) override;
    bool isRecording(MediaSource &sender, int type) override;
    uint64_t getTimeStamp(MediaSource &sender, TrackType type) override;
    void forEachMediaTrack(MediaSource &sender, bool ready, const TrackVisitor &visit) const override;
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
    void onLoss() override;

private:
    // A recorder kind the muxer may hold, in the order it feeds them.
    struct RecorderSlot {
        RecorderSlot(Recorder::type k) : kind(k) {}
        Recorder::type kind;
        MediaSinkInterface::Ptr sink;
        std::atomic<bool> recording{false};  // read from any thread
    };
    void forEachSink(const std::function<void(MediaSinkInterface &)> &fn);
    void setOutputListeners();
    MediaSinkInterface::Ptr makeRecorder(MediaSource *sender, Recorder::type kind);
    RecorderSlot *recorderSlot(int type);
    // Readers a recorder counts for in the stream's total.
    int recorderReaders(const RecorderSlot &slot, const MediaSinkInterface::Ptr &sink) const;
    MediaSource &placeholder();

    MediaTuple _tuple;
    ProtocolOption _option;
    bool _created_on_poller = false;
    std::mutex _poller_mtx;
    // guards the recorder slots and the frame ring against readers on other threads
    std::mutex _slots_mtx;
    toolkit::EventPoller::Ptr _poller;
    // protocol outputs in registration order, fixed after construction
    std::vector<ProtocolOutput::Ptr> _outputs;
    RecorderSlot _recorders[3] = {{Recorder::type_hls}, {Recorder::type_ky}, {Recorder::type_mp4}};
    std::map<std::string, StreamSender::Ptr> _senders;
    FrameRing::Ptr _ring;
    uint64_t _enabled_check_ms = 0;
    bool _enabled = false;
    bool _has_video = false;
    StampKeeper _stamps[2]; // video, audio: used with modify_stamp
    std::atomic<uint64_t> _last_dts[2] = {0, 0}; // video, audio: read from any thread
    std::shared_ptr<MediaSource> _placeholder;
};

} // namespace mediakit
