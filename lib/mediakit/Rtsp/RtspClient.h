#pragma once
// RTSP client (RFC 2326): DESCRIBE, SETUP and PLAY to pull a stream (RTP interleaved on the
// connection, or over UDP), or ANNOUNCE, SETUP and RECORD to push the packets of a local "rtsp"
// source (interleaved on the connection). One session per object.
#include "mediakit/Common/MediaClient.h"
#include "mediakit/Common/RingSource.h"
#include "mediakit/Rtsp/RtspDemuxer.h"
#include "mediakit/Rtsp/RtspFormat.h"
#include "mediakit/Server/Parser.h"
#include "mediakit/Server/RingPlayer.h"
#include "toolkit/Network/TcpClient.h"
#include "toolkit/Network/UdpSocket.h"
#include "toolkit/Poller/Timer.h"
#include "toolkit/Util/TimeTicker.h"

namespace mediakit {

class RtspClient : public toolkit::TcpClient, public MediaClient {
public:
    using Ptr = std::shared_ptr<RtspClient>;
    // Largest answer body (the SDP).
    static constexpr size_t kMaxBodySize = 64 * 1024;

    explicit RtspClient(const toolkit::EventPoller::Ptr &poller = nullptr);
    ~RtspClient() override;

    // Pushes this source instead of playing (set it before start).
    void setPublishSource(const RingSource<RtspFrame::Ptr>::Ptr &src) {
        _source = src;
        _publish = true;
    }

    // rtsp://host[:port]/path
    void start(const std::string &url) override;
    void teardown() override;

private:
    enum class Step { Describe, Announce, Setup, Play, Record, Live, KeepAlive };
    struct TrackState {
        std::string control_url;
        int interleaved = -1;
        toolkit::UdpSocket::Ptr rtp_sock, rtcp_sock;
    };

    void onConnect(const toolkit::SockException &ex) override;
    void onRecv(const toolkit::Buffer::Ptr &buf) override;
    void onError(const toolkit::SockException &ex) override;
    void onFlush() override { _player.onFlush(); }

    void fail(const toolkit::SockException &ex);
    void sendRequest(const std::string &method, const std::string &url, StrCaseMap headers = {},
                     const std::string &body = "");
    void onResponse(const std::string &body);
    void onDescribed(const std::string &sdp);
    void setupNext();
    void onSetup();
    void startLive();
    bool onTick();

    std::string _url;
    std::string _base;
    int _cseq = 0;
    Step _step = Step::Describe;
    std::string _session;
    std::string _recv;
    Parser _parser;
    std::vector<TrackState> _tracks;
    size_t _setup_index = 0;
    std::unique_ptr<RtspDemuxer> _demuxer;
    toolkit::Ticker _alive;
    toolkit::Ticker _keep_alive;
    std::shared_ptr<toolkit::Timer> _timer;

    bool _publish = false;
    // not owned: the end of the source must reach the reader
    std::weak_ptr<RingSource<RtspFrame::Ptr>> _source;
    RingPlayer<RtspFrame::Ptr> _player;
};

}  // namespace mediakit
