#pragma once
// HTTP/1.1 server connection. Every complete request first raises kBroadcastHttpRequest; a request
// nobody consumed is served here:
//   /app/stream.flv, /app/stream.live.flv   HTTP-FLV of the "rtmp" source
//   /app/stream.ts,  /app/stream.live.ts    HTTP-TS of the "ts" source
//   /app/stream.mp4, /app/stream.live.mp4   fragmented MP4 of the "fmp4" source (a file of that
//                                           name below the root wins)
//   anything else                           a file below http.rootPath (HLS playlists and segments
//                                           are files there), with byte ranges and HEAD, once
//                                           kBroadcastHttpAccess granted it
// A request not arrived whole within 10 s gets 408, a consumed request its listener has not answered
// within 120 s gets 500; both close the connection.
#include "mediakit/Common/MediaSource.h"
#include "mediakit/Common/RingSource.h"
#include "mediakit/Http/HttpBody.h"
#include "mediakit/Http/HttpResponseInvoker.h"
#include "mediakit/Server/Parser.h"
#include "mediakit/Server/RingPlayer.h"
#include "toolkit/Network/Session.h"
#include "toolkit/Util/TimeTicker.h"

#include <map>
#include <memory>

namespace mediakit {

class HttpSession : public toolkit::Session {
public:
    explicit HttpSession(const toolkit::Socket::Ptr &sock);
    ~HttpSession() override;

    void onRecv(const toolkit::Buffer::Ptr &buf) override;
    void onError(const toolkit::SockException &err) override;
    void onManager() override;
    void onFlush() override;
    // The forwarded address when http.forwarded_ip_header names a header the request carries.
    std::string get_peer_ip() override;

private:
    struct Imp;
    void parseInput();
    void onRequest();
    bool tryLiveStream();
    // Asks kBroadcastHttpAccess (unless a grant covers the path), then serves the file.
    void serveFile();
    void serveGranted(const std::string &file);
    void sendFile(const std::string &file);
    // Answers with the playlist once it exists, or 404 after general.maxStreamWaitMS.
    void waitForPlaylist(const std::string &file, uint64_t deadline_ms);
    void sendResponse(int code, const StrCaseMap &headers, const HttpBody::Ptr &body);
    std::string makeHead(int code, StrCaseMap headers, int64_t content_length, bool keep_alive);
    void pumpBody();
    void finishResponse();
    void sendError(int code, bool close);
    template <typename Packet> void startLive(const std::shared_ptr<RingSource<Packet>> &src, const char *content_type);

    std::unique_ptr<Imp> _imp;
    std::string _recv;
    Parser _parser;
    std::string _forwarded_ip;
    bool _busy = false;       // a response is under way; input waits
    bool _answered = false;   // the response of the current request has begun
    bool _receiving = false;  // part of a request has arrived
    bool _keep_alive = false;
    bool _live = false;       // streaming a live stream until the connection ends
    HttpBody::Ptr _body;
    uint64_t _sent = 0;
    MediaInfo _info;
    toolkit::Ticker _alive;
    toolkit::Ticker _life;
    toolkit::Ticker _request;            // since the first byte of the request being received, then since it was whole
    std::unique_ptr<LivePlayer> _player; // of the live stream
    std::map<std::string, uint64_t> _grants;  // URL path prefix -> end of its access grant (ms)
};

} // namespace mediakit
