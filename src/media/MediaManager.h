#pragma once
// Host of the media engine: start-up from "media-config.ini", the engine-log bridge, the playback
// servers, engine events forwarded to one MediaEvent listener, RTP receive ports and sending,
// closing streams, and stream lists that can wait for a stream to register.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <google/protobuf/stubs/callback.h>

#include "common/SStatus.h"
#include "common/Singleton.h"
#include "common/TimerManager.h"
#include "media/MediaEvent.h"
#include "mediakit/Common/MediaSource.h"
#include "mediakit/Rtp/RtpServer.h"
#include "qv_gbs_media.pb.h"
#include "toolkit/Network/TcpServer.h"
#include "toolkit/Util/logger.h"

DECLARE_bool(single_port_mode);
DECLARE_uint32(rtp_proxy_port);

// Longest wait a stream-list request may ask for ("wait_ready_ms" above it is cut to this).
constexpr long kMaxWaitReadyMs = 30000;

// Bridges the engine's log lines into glog (channel "media").
class MyLogChannel : public toolkit::LogChannel {
public:
    MyLogChannel();
    void write(const toolkit::Logger& logger, const toolkit::LogContext::Ptr& ctx) override;
    // The glog text of one engine record.
    static std::string render(const toolkit::Logger& logger, toolkit::LogContext& ctx);
};

class MediaManager : public SingleT<MediaManager>, public TimerBase {
public:
    // One waiting stream-list request.
    struct WaitTuple {
        WaitTuple(std::string schema, std::string vhost, std::string app, std::string stream,
                  qv::media::GetMediaListResponse* response, google::protobuf::Closure* done, long wait_ms);
        bool operator==(const WaitTuple& other) const;

        std::string schema;
        std::string vhost;
        std::string app;
        std::string stream;
        qv::media::GetMediaListResponse* response;
        google::protobuf::Closure* done;
        std::chrono::steady_clock::time_point deadline;
    };

    MediaManager();
    ~MediaManager() override;

    SStatus init();
    void release();
    void on_timer() override;

    void set_media_event(MediaEvent* listener) { _event_sink.store(listener); }

    // RTP receive ports (0 on any failure). opened, when given, names the server that was opened, so
    // that the caller can later close that one and no other.
    uint16_t open_rtp_server(const std::string& stream_id, mediakit::RtpServer::TcpMode tcp_mode, uint32_t ssrc,
                             bool only_audio, std::weak_ptr<mediakit::RtpServer>* opened = nullptr);
    void close_rtp_server(const std::string& stream_id);
    void close_rtp_server(const std::string& stream_id, const std::weak_ptr<mediakit::RtpServer>& opened);
    void connect_rtp(const std::string& stream_id, const std::string& host, uint16_t port,
                     const std::function<void(const SStatus&)>& cb);
    // Stops the no-data time-out of a stream id's RTP process (downloads may pause), or starts it
    // again; nothing when the stream id has no process.
    void pause_rtp_check(const std::string& stream_id);
    void resume_rtp_check(const std::string& stream_id);

    void close_streams(const std::string& app, const std::string& stream, const std::string& schema,
                       const std::string& vhost, bool force, int* hit, int* closed);
    void start_send_rtp(const std::string& app, const std::string& stream,
                        const mediakit::MediaSourceEvent::SendRtpArgs& args, const std::function<void(uint16_t)>& cb);
    void stop_send_rtp(const std::string& app, const std::string& stream, const std::string& ssrc);

    // The node is quitting: every waiting stream-list request gets its time-out answer now, and no
    // later request waits.
    void end_waits();

    // Answers asynchronously; done runs exactly once.
    void get_media_list(const qv::media::GetMediaListRequest* request, qv::media::GetMediaListResponse* response,
                        google::protobuf::Closure* done);
    static void media_info(const mediakit::MediaSource::Ptr& source, qv::media::MediaInfo* info);

    // Moves the playback servers to the requested ports (each at least 1 and different from its
    // setting); all or nothing. Stores the WAN address.
    void config_operation(const qv::media::ConfigOpRequest* request, qv::media::ConfigOpResponse* response);
    // The port settings "http.port", "rtmp.port" and "rtsp.port".
    void query_config(const qv::media::ConfigOpRequest* request, qv::media::ConfigOpResponse* response);

    // Shared receive port of single-port mode (0 otherwise).
    uint16_t single_port() const;
    // Bound ports of the playback servers (0 when not started).
    uint16_t rtsp_port() const;
    uint16_t rtmp_port() const;
    uint16_t http_port() const;

private:
    // Shared with the engine listeners, which reach the host only through it.
    class EventGate;

    void installHook();
    void _handle_media_changed(bool registered, mediakit::MediaSource& source);
    // False once the waits have ended: the caller answers the entry itself.
    bool _add_wait_ready(const WaitTuple& entry);
    bool _remove_wait_ready(const WaitTuple& entry);
    static void _find_media(const WaitTuple& entry);
    void _check_wait_timeout();
    // Takes out the entries whose deadline has passed (every entry with all); each is then owed one
    // last lookup.
    std::vector<WaitTuple> _take_expired_waits(bool all);
    static void _answer_on_poller(const mediakit::MediaSource::Ptr& source,
                                  qv::media::GetMediaListResponse* response, google::protobuf::Closure* done);

    std::shared_ptr<EventGate> _events;
    std::recursive_mutex _wait_ready_mutex;
    std::vector<WaitTuple> _wait_ready;
    bool _waits_ended = false;
    std::atomic<MediaEvent*> _event_sink{nullptr};
    toolkit::TcpServer::Ptr _rtsp_server;
    toolkit::TcpServer::Ptr _rtmp_server;
    toolkit::TcpServer::Ptr _http_server;
    mediakit::RtpServer::Ptr _rtp_server;
    std::mutex _wan_mutex;
    std::string _wan_ip;
};
