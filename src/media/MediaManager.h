#pragma once
// Host of the media engine: start-up from "media-config.ini", the engine-log bridge, the playback
// servers, engine events forwarded to one MediaEvent listener, RTP receive ports and sending,
// closing streams, stream lists that can wait for a stream to register, snapshots, and the download
// of a download call's MP4 record with its clean-up.

#include <atomic>
#include <chrono>
#include <deque>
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
#include "media/BthreadCond.h"
#include "media/MediaEvent.h"
#include "mediakit/Common/RecordInfo.h"
#include "mediakit/Http/HttpResponseInvoker.h"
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

    // A JPEG of the stream's HTTP-FLV output on the node's own HTTP server, taken by ffmpeg within
    // timeout_sec; answers asynchronously, done runs exactly once.
    void get_snap(const std::string& stream_id, int timeout_sec, qv::media::SnapResponse* response,
                  google::protobuf::Closure* done);

    // MP4 record download. The file below the MP4 root ("protocol.mp4_save_path") that a URL path
    // names; ".." never leaves the root, and "" for a path holding a NUL.
    static std::string get_record_absolute_path(const std::string& url_path);
    // The newest MP4 of today below the source's MP4 directory, as "record/app/stream/date/name"
    // (a file still being written under its final name); "" when there is none.
    static std::string first_record_url(const mediakit::MediaSource& source);
    // Stops the MP4 recording of the "rtp" stream and waits (at most kRecordWaitMs) for the finished
    // file's report. False when the stream has no source or refuses.
    bool stop_rtp_record(const std::string& stream_id);
    // The MP4 directory of a download stream goes now, or 10 s later. Only a stream id that is one
    // safe name, whose directory lies below the MP4 root, is touched.
    void clean_download_record(const std::string& stream_id, bool now);
    // Longest wait for a finished MP4 report.
    static constexpr int kRecordWaitMs = 15000;

    // Moves the playback servers to the requested ports (each at least 1 and different from its
    // setting); all or nothing. Stores the WAN address.
    void config_operation(const qv::media::ConfigOpRequest* request, qv::media::ConfigOpResponse* response);
    // The port settings "http.port", "rtmp.port" and "rtsp.port".
    void query_config(const qv::media::ConfigOpRequest* request, qv::media::ConfigOpResponse* response);

    // The file the HTTP API saves a changed configuration to: empty, so changes last until the
    // process ends and media-config.ini stays as the operator wrote it.
    static const std::string& ini_save_path();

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

    struct DownloadRecordExpiry {
        std::string path;
        std::chrono::steady_clock::time_point deadline;
    };
    void _handle_http_request(const mediakit::Parser& request, const mediakit::HttpResponseInvokerImp& invoker,
                              bool& consumed);
    // Ends the download call behind a file still being written, waits for the finished file, then
    // answers with it (a background task).
    void _finish_and_send_record(const qv::media::MediaTuple& tuple, const std::string& stream_id,
                                 const std::string& hidden, const std::string& file,
                                 const mediakit::StrCaseMap& request_headers,
                                 const mediakit::HttpResponseInvokerImp& invoker);
    void _handle_record_mp4(const mediakit::RecordInfo& info);
    void _add_record_wait(const WaitTuple& entry);
    bool _remove_record_wait(const WaitTuple& entry);
    // Waits for the report an entry of the record-wait table is owed: at most timeout_ms, and no
    // longer than the hidden file (when given) exists; then takes the entry out.
    void _await_record(const WaitTuple& entry, WaitClosure& done, const std::string& hidden, int timeout_ms);
    void _remove_expired_download();

    std::shared_ptr<EventGate> _events;
    std::recursive_mutex _record_wait_mutex;
    std::vector<WaitTuple> _record_wait;
    std::recursive_mutex _download_clean_mutex;
    std::deque<DownloadRecordExpiry> _download_clean;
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
