#pragma once
// One received RTP stream: reorder, depacketise (PS on payload 96, H.264 on payload 98), demux into
// frames and feed a stream muxer under app "rtp". The publish event decides admission first.

#include "mediakit/Common/MultiMediaSourceMuxer.h"
#include "mediakit/Ps/PsDemuxer.h"
#include "mediakit/Rtp/NalRtp.h"
#include "mediakit/Rtp/RtpPacket.h"
#include "mediakit/Rtp/RtpReceiveStats.h"
#include "toolkit/Network/Socket.h"

#include <deque>

namespace mediakit {

class RtpProcess : public MediaSourceEvent, public std::enable_shared_from_this<RtpProcess> {
public:
    using Ptr = std::shared_ptr<RtpProcess>;
    using onDetachCB = std::function<void(const toolkit::SockException &ex)>;

    // The process lives on poller; every call below is made there.
    static Ptr create(const std::string &stream_id, const toolkit::EventPoller::Ptr &poller);
    ~RtpProcess() override;

    // One parsed RTP packet from a peer (its payload is used during the call only). Returns false when
    // it was not taken (another sender's, or the stream was refused or has ended).
    bool inputRtp(const RtpHeader &rtp, const std::shared_ptr<toolkit::SockInfo> &peer);
    // A sender report of the stream (RTCP): the receiver report to answer with, or "" when nothing
    // was received yet or the last answer went out less than 5 s ago.
    std::string onSenderReport(const RtcpInfo &sr);
    // Only audio tracks are taken.
    void setOnlyAudio(bool only_audio) { _only_audio = only_audio; }
    // true: no-data time-out off; false: on again.
    static constexpr uint64_t kPausedTimeoutFactor = 10;
    void setStopCheckRtp(bool stop) { _stop_check.store(stop); }
    // Whether data came within rtp_proxy.timeoutSec (kPausedTimeoutFactor times that while the
    // check is paused).
    bool alive();
    // Called once when the process ends by itself (closed through its source, refused publish).
    void setOnDetach(onDetachCB cb) { _on_detach = std::move(cb); }
    void onDetach(const toolkit::SockException &ex);

    const std::string &getStreamId() const { return _stream_id; }
    // The sender of the first packet, null before any (any thread).
    std::shared_ptr<toolkit::SockInfo> getPeer() const {
        std::lock_guard<std::mutex> lock(_peer_mtx);
        return _peer;
    }
    const toolkit::EventPoller::Ptr &getPoller() const { return _poller; }
    uint64_t totalBytes() const { return _total_bytes; }
    // The muxer once admitted.
    MultiMediaSourceMuxer::Ptr getMuxer() const { return _muxer; }

    // MediaSourceEvent
    MediaOriginType getOriginType(MediaSource &) const override { return MediaOriginType::rtp_push; }
    std::string getOriginUrl(MediaSource &) const override;
    std::shared_ptr<toolkit::SockInfo> getOriginSock(MediaSource &) const override { return _peer; }
    bool close(MediaSource &sender) override;
    float getLossRate(MediaSource &, TrackType type) override;
    toolkit::EventPoller::Ptr getOwnerPoller(MediaSource &) override { return _poller; }
    std::optional<bool> onOwnerPoller(MediaSource &) override { return _poller->isCurrentThread(); }

private:
    RtpProcess(const std::string &stream_id, const toolkit::EventPoller::Ptr &poller);
    void emitPublish();
    void onAdmitted(const std::string &err, const ProtocolOption &option);
    // Whether a packet comes from the sender followed (its SSRC and payload type).
    bool followsSender(const RtpHeader &rtp);
    void onOrderedRtp(const RtpHeader &rtp);
    // Media was lost before the packet in hand.
    void onLoss();
    // A picture of H.264 sent as RTP payload 98.
    void onH264Picture(std::string annexb, uint64_t pts, bool key);
    void onFrame(const Frame::Ptr &frame);
    void onTrack(CodecId codec);
    // Hands on what is still held (packets behind a hole, the unit being collected, frames the
    // tracks wait to complete), so the stream's last pictures reach its readers when it ends.
    void flushHeld();

    enum class State { Idle, Waiting, Admitted, Refused };
    std::string _stream_id;
    toolkit::EventPoller::Ptr _poller;
    // set once on the poller; other threads read it under the mutex
    mutable std::mutex _peer_mtx;
    std::shared_ptr<toolkit::SockInfo> _peer;
    State _state = State::Idle;
    std::deque<KeptRtp> _pending; // while the publish check runs
    MultiMediaSourceMuxer::Ptr _muxer;
    RtpReorder _reorder;
    // the last packet handed on in order
    bool _seq_known = false;
    uint16_t _last_seq = 0;
    bool _holding = false;
    PsDemuxer _demuxer;
    NalRtpDecoder _h264{NalCodec::H264};
    bool _h264_seen_sps = false;
    // the sender followed, and one that may take over
    bool _sender_known = false;
    uint32_t _ssrc = 0;
    uint8_t _pt = 0;
    toolkit::Ticker _sender_seen;
    uint32_t _newcomer_ssrc = 0;
    uint8_t _newcomer_pt = 0;
    uint32_t _newcomer_packets = 0;
    uint64_t _foreign_packets = 0;
    bool _only_audio = false;
    std::atomic<bool> _stop_check{false};
    toolkit::Ticker _last_data;
    uint64_t _total_bytes = 0;
    float _loss = 0;
    RtpReceiveStats _stats{90000};
    uint32_t _report_ssrc;
    uint64_t _last_report_us = 0;
    onDetachCB _on_detach;
    bool _detached = false;
};

} // namespace mediakit
