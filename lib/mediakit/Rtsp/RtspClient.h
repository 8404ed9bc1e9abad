#pragma once
// RTSP client (RFC 2326): DESCRIBE, SETUP and PLAY to pull a stream (RTP interleaved on the
// connection, or over UDP), or ANNOUNCE, SETUP and RECORD to push the packets of a local "rtsp"
// source (interleaved on the connection). One session per object.
#include "mediakit/Rtsp/RtspDemuxer.h"
#include "mediakit/Rtsp/RtspFormat.h"
#include "mediakit/Rtsp/RtspSplitter.h"
#include "mediakit/Server/Parser.h"
#include "mediakit/Server/TcpMediaClient.h"
#include "toolkit/Network/UdpSocket.h"
#include "toolkit/Util/TimeTicker.h"

namespace mediakit {

class RtspClient : public TcpMediaClient<RtspFrame::Ptr> {
public:
    using Ptr = std::shared_ptr<RtspClient>;
    // Largest answer body (the SDP).
    static constexpr size_t kMaxBodySize = 64 * 1024;

    explicit RtspClient(const toolkit::EventPoller::Ptr &poller = nullptr);
    ~RtspClient() override;

    // rtsp://host[:port]/path
    void start(const std::string &url) override;

private:
    enum class Step { Describe, Announce, Setup, Play, Record, Live, KeepAlive };
    struct TrackState {
        std::string control_url;
        int interleaved = -1;
        toolkit::UdpSocket::Ptr rtp_sock, rtcp_sock;
    };

    void onConnected() override;
    void onRecv(const toolkit::Buffer::Ptr &buf) override;
    void onError(const toolkit::SockException &ex) override;
    bool onTick() override;
    void onTeardown() override;

    void sendRequest(const std::string &method, const std::string &url, StrCaseMap headers = {},
                     const std::string &body = "");
    void onResponse(const std::string &body);
    void onDescribed(const std::string &sdp);
    void setupNext();
    void onSetup();
    void startLive();

    std::string _url;
    std::string _base;
    int _cseq = 0;
    Step _step = Step::Describe;
    std::string _session;
    RtspSplitter _splitter;
    Parser _parser;
    std::vector<TrackState> _tracks;
    size_t _setup_index = 0;
    std::unique_ptr<RtspDemuxer> _demuxer;
    toolkit::Ticker _keep_alive;
};

}  // namespace mediakit
