#pragma once
// RTSP server connection (RFC 2326): OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN,
// GET_PARAMETER / SET_PARAMETER keep-alive; ANNOUNCE and RECORD for publishers. RTP goes
// interleaved on the connection or over UDP.
#include "mediakit/Common/MediaSource.h"
#include "mediakit/Common/MultiMediaSourceMuxer.h"
#include "mediakit/Common/RingSource.h"
#include "mediakit/Server/Parser.h"
#include "mediakit/Server/PublisherEvent.h"
#include "mediakit/Server/RingPlayer.h"
#include "mediakit/Rtp/RtpEncoder.h"
#include "mediakit/Rtsp/RtspDemuxer.h"
#include "mediakit/Rtsp/RtspFormat.h"
#include "mediakit/Rtsp/RtspSplitter.h"
#include "mediakit/Rtsp/Sdp.h"
#include "toolkit/Network/Session.h"
#include "toolkit/Network/UdpSocket.h"
#include "toolkit/Util/TimeTicker.h"

#include <functional>

namespace mediakit {

class RtspSession : public toolkit::Session, public PublisherEvent {
public:
    // Largest request body (SDP of ANNOUNCE, parameters).
    static constexpr size_t kMaxBodySize = 64 * 1024;

    explicit RtspSession(const toolkit::Socket::Ptr &sock);
    ~RtspSession() override;

    void onRecv(const toolkit::Buffer::Ptr &buf) override;
    void onError(const toolkit::SockException &err) override;
    void onManager() override;
    void onFlush() override { _player.onFlush(); }

    MediaOriginType getOriginType(MediaSource &) const override { return MediaOriginType::rtsp_push; }
    std::string getOriginUrl(MediaSource &) const override { return _info.full_url; }

private:
    struct TrackState {
        SdpTrack sdp;
        bool setup = false;
        int interleaved = -1;  // RTP channel on the connection, -1 for UDP
        toolkit::UdpSocket::Ptr rtp_sock, rtcp_sock;
        uint16_t peer_rtp_port = 0, peer_rtcp_port = 0;
    };

    void onRequest(const std::string &body);
    void reply(int code, const StrCaseMap &headers = {}, const std::string &body = "");
    void handleDescribe();
    // Asks for the credentials of the realm in a 401 answer (a fresh nonce for Digest).
    void challenge();
    // Checks the request's Authorization against the password the listeners give for the realm.
    void authenticate();
    // The play check, then the stream's description.
    void admitPlayer();
    // Takes the next request after an asynchronous step.
    void resumeInput();
    void handleAnnounce(const std::string &body);
    void handleSetup();
    void handlePlay();
    void handleRecord();
    bool parseUrl(const std::string &url);
    int trackOfUrl(const std::string &url) const;
    void startPlay();
    // Puts a frame's packets of the tracks set up on the connection into out; UDP tracks send theirs.
    void addFrame(const RtspFrame &frame, std::vector<toolkit::Buffer::Ptr> &out);
    void onRtp(size_t track, const uint8_t *data, size_t size);
    void onRtcp(size_t track, const uint8_t *data, size_t size);

    RtspSplitter _splitter;
    Parser _parser;
    std::string _cseq;
    std::string _session_id;
    MediaInfo _info;
    std::string _content_base;
    std::vector<TrackState> _tracks;
    toolkit::Ticker _alive;
    toolkit::Ticker _life;
    uint64_t _bytes = 0;

    std::weak_ptr<RingSource<RtspFrame::Ptr>> _play_src;  // not owned: its end must reach the reader
    RingPlayer<RtspFrame::Ptr> _player;
    uint32_t _tcp_mask = 0;  // tracks set up on the connection with the channels the source frames with
    std::string _peer_ip;
    bool _playing = false;

    std::unique_ptr<RtspDemuxer> _demuxer;  // of a publisher
    bool _publishing = false;
    bool _recording = false;
    bool _waiting = false;  // an asynchronous step (auth, stream lookup) is under way
    std::string _realm;     // of the stream being described; empty: no authentication
    std::string _nonce;     // of the last Digest challenge
};

}  // namespace mediakit
