/*
 * Runs the media engine inside this process: init() loads the settings, fixes the record folders,
 * opens the ports and hooks the engine's events, and release() closes the recordings and takes the
 * interfaces down. Events reach the manager and its sink through an EventGate, which the
 * destructor closes. Requests that wait for a stream or for a finished MP4 put an entry into a
 * locked list; whoever takes the entry out decides how that wait ends, so its closure runs at most
 * once. on_timer() serves expired stream waits and due folder deletions.
 */
#include "media/MediaManager.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <limits>

#include <gflags/gflags.h>
#include <glog/logging.h>

#include "common/ExitGuard.h"
#include "common/ky_response.h"
#include "common/qv_request_param.h"
#include "common/run_in_bthread.h"
#include "common/utils.h"
#include "config/flags.h"
#include "log/KyLog_Utiles.h"
#include "media/FFmpegCommand.h"
#include "media/FFmpegSnap.h"
#include "media/RtpServerRegistry.h"
#include "media/WebApi/WebApi.h"
#include "media/WebHook/WebHook.h"
#include "mediakit/Common/Recorder.h"
#include "mediakit/Common/config.h"
#include "mediakit/Http/HttpBody.h"
#include "mediakit/Http/HttpSession.h"
#include "mediakit/Outputs.h"
#include "mediakit/Record/MP4Recorder.h"
#include "mediakit/Server/ServerConfig.h"
#include "mediakit/Rtmp/RtmpSession.h"
#include "mediakit/Rtsp/RtspSession.h"
#include "mediakit/Rtp/RtpSelector.h"
#include "rpc/closure_guard.h"
#include "toolkit/Util/Config.h"
#include "toolkit/Util/File.h"
#include "toolkit/Util/NoticeCenter.h"
#include "toolkit/Util/mini.h"

namespace {

// gflags refuses a value for which this returns false, on the command line as well as through
// SetCommandLineOption; a direct assignment to the flag is not checked.
bool validate_port_flag(const char* /*name*/, uint32_t value) { return value <= 65535; }

}  // namespace

// When set, init() also opens one RTP server on a fixed port. Otherwise _rtp_server stays null and
// single_port() returns 0.
DEFINE_bool(single_port_mode, false, "enable single port mode for receiving GB streams");
// 0 leaves the choice to the rtp_proxy.port setting; init() writes the port it settled on back
// into this flag.
DEFINE_uint32(rtp_proxy_port, 0, "RTP代理端口");
DEFINE_validator(rtp_proxy_port, &validate_port_flag);

namespace {

// Engine settings this host owns, put into the configuration store before main runs.
const bool g_defaults_registered = [] {
    // The lambda runs while static objects are initialised, and its result merely gives that run a
    // variable to fill.
    auto& ini = toolkit::mINI::Instance();
    ini.setDefault("http.port", 80);
    ini.setDefault("http.sslport", 443);
    ini.setDefault("shell.port", 9000);
    ini.setDefault("rtsp.port", 554);
    ini.setDefault("rtsp.sslport", 332);
    ini.setDefault("rtmp.port", 1935);
    ini.setDefault("rtmp.sslport", 19350);
    ini.setDefault("rtp_proxy.port", 10000);
    ffmpeg_command::register_defaults();
    return true;
}();

// A port flag or setting: valid when it fits 16 bits.
bool to_port(int64_t value, uint16_t* port) {
    // The parameter is 64 bits wide so that the range is checked before narrowing: 65536 would
    // turn into 0, which init() reads as off. On false, the caller's port stays as it was.
    if (value < 0 || value > 65535) {
        return false;
    }
    *port = static_cast<uint16_t>(value);
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// MyLogChannel

MyLogChannel::MyLogChannel() : toolkit::LogChannel("media", toolkit::LTrace) {}

std::string MyLogChannel::render(const toolkit::Logger& logger, toolkit::LogContext& ctx) {
    // The line reads [flag] [pid-thread] file:line function | message. A flag set on the context
    // takes the place of the logger's name.
    std::string text = "[" + (ctx._flag.empty() ? logger.getName() : ctx._flag) + "] ";
    text += "[" + std::to_string(getpid()) + "-" + ctx._thread_name + "] ";
    text += ctx._file + ":" + std::to_string(ctx._line) + " " + ctx._function + " | ";
    text += ctx.str();
    // A count of 1 is the message itself, so the note starts at 2.
    if (ctx._repeat > 1) {
        text += "\r\n    Last message repeated " + std::to_string(ctx._repeat) + " times";
    }
    return text;
}

// Maps the engine's levels to glog. Trace goes to VLOG(2) and levels without a case of their own
// go to VLOG(1), so at glog's default verbosity of 0 neither is printed.
void MyLogChannel::write(const toolkit::Logger& logger, const toolkit::LogContext::Ptr& ctx) {
    const std::string text = render(logger, *ctx);
    switch (ctx->_level) {
        case toolkit::LTrace:
            VLOG(2) << text;
            break;
        case toolkit::LInfo:
            LOG(INFO) << text;
            break;
        case toolkit::LWarn:
            LOG(WARNING) << text;
            break;
        case toolkit::LError:
            LOG(ERROR) << text;
            break;
        default:
            VLOG(1) << text;
            break;
    }
}

// ---------------------------------------------------------------------------------------------------
// MediaManager

MediaManager::WaitTuple::WaitTuple(std::string schema_, std::string vhost_, std::string app_, std::string stream_,
                                   qv::media::GetMediaListResponse* response_, google::protobuf::Closure* done_,
                                   long wait_ms)
    : schema(std::move(schema_)),
      vhost(std::move(vhost_)),
      app(std::move(app_)),
      stream(std::move(stream_)),
      response(response_),
      done(done_),
      deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms)) {}

// The deadline is left out. The response and closure pointers tell apart two callers that wait for
// the same stream, so neither removes the other's entry.
bool MediaManager::WaitTuple::operator==(const WaitTuple& other) const {
    return schema == other.schema && vhost == other.vhost && app == other.app && stream == other.stream &&
           response == other.response && done == other.done;
}

// The engine's listeners reach the host through this gate, never directly: an event emitted while
// the host ends (or after) finds the gate closed and does nothing, and the host's end waits for
// the listeners already inside.
class MediaManager::EventGate {
public:
    // The listeners share ownership of the gate, so it can outlive the manager, to which it keeps
    // just a bare pointer.
    explicit EventGate(MediaManager* host) : _host(host) {}

    // Runs fn with the host unless the gate is closed.
    template <typename Fn>
    void pass(Fn&& fn) {
        // The lock covers the check and the count, not fn. Listeners can therefore run on several
        // threads at once, and fn may enter the gate again without a deadlock.
        MediaManager* host = nullptr;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (_host == nullptr) {
                return;
            }
            host = _host;
            ++_inside;
        }
        // The count is lowered by a guard so that it also falls when fn throws; otherwise close()
        // would wait for ever.
        ExitGuard leave([this] {
            std::lock_guard<std::mutex> lock(_mutex);
            if (--_inside == 0) {
                _idle.notify_all();
            }
        });
        fn(*host);
    }

    // Runs fn with the host's event sink, when there is one.
    template <typename Fn>
    void to_sink(Fn&& fn) {
        // The sink is loaded once inside the gate, so the null check and the call use the same
        // pointer. With no sink set, the event is dropped.
        pass([&fn](MediaManager& host) {
            if (auto* sink = host._event_sink.load()) {
                fn(*sink);
            }
        });
    }

    // Clearing the pointer first turns newcomers away, so the count can only fall during the wait.
    // Calling this from inside fn would never return, because that call is itself counted.
    void close() {
        std::unique_lock<std::mutex> lock(_mutex);
        _host = nullptr;
        _idle.wait(lock, [this] { return _inside == 0; });
    }

private:
    // Guards _host, which is null once the gate is closed, and _inside, the number of calls now
    // running fn.
    std::mutex _mutex;
    std::condition_variable _idle;
    MediaManager* _host;
    int _inside = 0;
};

DECLARE_string(recorder_directory);

namespace {

// Resolves every record root once, by one rule, so that what writes and what serves a root agree,
// and refuses a root that would hold (and serve) the node's configuration or logs.
bool settle_record_roots() {
    auto settle = [](const std::string& name, const std::string& root, std::string* resolved) {
        *resolved = resolve_record_root(root);
        // The resolved path is compared, not the configured text, since it is the one that gets
        // written to and served.
        for (const std::string& folder : {FLAGS_config, FLAGS_log_dir}) {
            if (root_exposes(*resolved, folder)) {
                LOG(ERROR) << "record root refused, " << name << ": " << *resolved << " holds " << folder;
                return false;
            }
        }
        LOG(INFO) << "record root " << name << ": " << *resolved;
        return true;
    };
    std::string resolved;
    // empty: no archive route, and the recorders fall back to protocol.ky_save_path
    if (!FLAGS_recorder_directory.empty()) {
        // The flag or setting is overwritten only after settle agreed, so a refused root keeps its
        // configured text.
        if (!settle("recorder_directory", FLAGS_recorder_directory, &resolved)) {
            return false;
        }
        FLAGS_recorder_directory = resolved;
    }
    auto& ini = toolkit::mINI::Instance();
    // Each resolved path goes back into its own key, so later readers of the settings get the path
    // that was checked. The first refusal ends the loop and makes init() fail.
    for (const char* key : {"protocol.ky_save_path", "protocol.mp4_save_path", "protocol.hls_save_path"}) {
        if (!settle(key, ini.get(key), &resolved)) {
            return false;
        }
        ini.set(key, resolved);
    }
    return true;
}

}  // namespace

// The gate gets the manager's address while the manager is still being built; nothing uses it
// until installHook() hands the gate to the listeners.
MediaManager::MediaManager() : _events(std::make_shared<EventGate>(this)) { (void)g_defaults_registered; }

// Removing the listeners stops new events, and closing the gate waits for those already running.
// This has to happen in the destructor's body, while the members those events use still exist.
MediaManager::~MediaManager() {
    toolkit::NoticeCenter::Instance().delListener(this);
    _events->close();
}

SStatus MediaManager::init() {
    // The log channel comes first, so that messages of the later steps reach glog.
    toolkit::Logger::Instance().add(std::make_shared<MyLogChannel>());
    toolkit::Logger::Instance().setWriter(std::make_shared<toolkit::AsyncLogWriter>());

    // The file name is appended directly, so FLAGS_config must end with a slash.
    toolkit::loadIniConfig(FLAGS_config + "media-config.ini");
    // Runs after the settings are loaded, because it reads the save paths from them, and before a
    // server starts that could serve those folders.
    if (!settle_record_roots()) {
        return SStatus(2, "init meidia fail");
    }

    uint16_t http_port = 0;
    uint16_t rtsp_port = 0;
    uint16_t rtmp_port = 0;
    // The three ports are checked before the first one opens. A port of 0 is valid and means that
    // this server is not started.
    if (!to_port(FLAGS_media_http_port, &http_port) || !to_port(FLAGS_media_rtsp_port, &rtsp_port) ||
        !to_port(FLAGS_media_rtmp_port, &rtmp_port)) {
        LOG(ERROR) << "media port out of range";
        return SStatus(2, "init meidia fail");
    }
    uint16_t rtp_port = 0;
    if (FLAGS_single_port_mode) {
        int64_t wanted = FLAGS_rtp_proxy_port;
        // The flag wins over the setting. Unlike the ports above, 0 is an error once both have
        // been asked, since single port mode needs a real port.
        if (wanted == 0) {
            wanted = toolkit::mINI::Instance().get("rtp_proxy.port").as<int64_t>();
        }
        if (!to_port(wanted, &rtp_port) || rtp_port == 0) {
            LOG(ERROR) << "rtp_proxy.port out of range: " << wanted;
            return SStatus(2, "init meidia fail");
        }
        google::SetCommandLineOption("rtp_proxy_port", std::to_string(rtp_port).c_str());
    }

    mediakit::installOutputs();
    _rtsp_server = std::make_shared<toolkit::TcpServer>();
    _rtmp_server = std::make_shared<toolkit::TcpServer>();
    _http_server = std::make_shared<toolkit::TcpServer>();
    // start() throws when a port cannot be bound, and one such failure makes the whole init()
    // fail.
    try {
        if (rtsp_port != 0) {
            _rtsp_server->start<mediakit::RtspSession>(rtsp_port, "::", 1024);
        }
        if (rtmp_port != 0) {
            _rtmp_server->start<mediakit::RtmpSession>(rtmp_port, "::", 1024);
        }
        if (http_port != 0) {
            _http_server->start<mediakit::HttpSession>(http_port, "::", 1024);
        }
        // rtp_port is still 0 unless single port mode has set it.
        if (rtp_port != 0) {
            _rtp_server = std::make_shared<mediakit::RtpServer>();
            _rtp_server->start(rtp_port, "", mediakit::RtpServer::PASSIVE, "::", true, 0, false);
        }
    } catch (const std::exception& ex) {
        LOG(ERROR) << "端口占用或无权限:" << ex.what();
        LOG(ERROR) << "程序启动失败，请修改配置文件中端口号后重试!";
        return SStatus(2, "init meidia fail");
    }

    installWebApi();
    LOG(INFO) << "已启动http api 接口";
    installHook();
    register_this(1000);
    return SStatus();
}

namespace {

// Every stream's archive and MP4 recorders close their files and list them: the pollers stop at exit
// without closing the streams, and a file left open there would be in no playlist (or keep its
// hidden name).
void close_recorders() {
    // Many sources can share one poller, so each poller is listed once and waited for once.
    std::vector<toolkit::EventPoller::Ptr> pollers;
    mediakit::MediaSource::for_each_media([&pollers](const mediakit::MediaSource::Ptr& source) {
        source->setupRecord(mediakit::Recorder::type_ky, false, "", 0);
        source->setupRecord(mediakit::Recorder::type_mp4, false, "", 0);
        if (auto poller = source->getOwnerPoller();
            std::find(pollers.begin(), pollers.end(), poller) == pollers.end()) {
            pollers.push_back(std::move(poller));
        }
    });
    // A poller runs its tasks in order: once a task posted after the stops ran, they ran too.
    for (const auto& poller : pollers) {
        // The promise is shared with the task because the wait below can give up first; a task
        // that runs later must still find it alive.
        auto stopped = std::make_shared<std::promise<void>>();
        poller->async([stopped] { stopped->set_value(); }, false);
        // The limit holds for each poller on its own: three stuck pollers delay the exit by up to
        // 30 s.
        if (stopped->get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            LOG(ERROR) << "recorders of a busy poller not closed at shutdown";
        }
    }
    mediakit::MP4Recorder::finishDropped();
}

}  // namespace

// The recorders close first, while the pollers that carry out their stops are still running. The
// log channel goes last, so the steps before it can still write their messages.
void MediaManager::release() {
    close_recorders();
    teardownWebApi();
    teardownWebHook();
    toolkit::Logger::Instance().del("media");
}

void MediaManager::on_timer() {
    _check_wait_timeout();
    _remove_expired_download();
}

void MediaManager::config_operation(const qv::media::ConfigOpRequest* request, qv::media::ConfigOpResponse* response) {
    const auto& config = request->config();
    auto& ini = toolkit::mINI::Instance();
    try {
        // New servers first: a failure leaves the running ones untouched.
        auto start_if_changed = [&ini](int32_t wanted, const char* key, auto session_tag) -> toolkit::TcpServer::Ptr {
            uint16_t port = 0;
            // A port that is below 1, too large or equal to the setting starts nothing. The last
            // case matters because opening a port this process already listens on would fail.
            if (wanted < 1 || !to_port(wanted, &port) || port == ini.get(key).as<uint16_t>()) {
                return nullptr;
            }
            auto server = std::make_shared<toolkit::TcpServer>();
            // The tag is an empty value whose type names the session class; this is how the class
            // gets into the generic lambda.
            server->start<typename decltype(session_tag)::type>(port, "::", 1024);
            return server;
        };
        auto http = start_if_changed(config.http_port(), "http.port", std::type_identity<mediakit::HttpSession>{});
        auto rtmp = start_if_changed(config.rtmp_port(), "rtmp.port", std::type_identity<mediakit::RtmpSession>{});
        auto rtsp = start_if_changed(config.rtsp_port(), "rtsp.port", std::type_identity<mediakit::RtspSession>{});
        // By now each new server is listening. Had the RTSP port been taken, start() would have
        // thrown, and the new HTTP and RTMP servers would have gone with their local pointers
        // before any swap.
        if (http) {
            _http_server = http;
            ini.set("http.port", std::to_string(config.http_port()));
        }
        if (rtmp) {
            _rtmp_server = rtmp;
            ini.set("rtmp.port", std::to_string(config.rtmp_port()));
        }
        if (rtsp) {
            _rtsp_server = rtsp;
            ini.set("rtsp.port", std::to_string(config.rtsp_port()));
        }
        {
            // Replaced on each successful call, whether or not a port changed, and by an empty
            // text when the request gives none.
            std::lock_guard<std::mutex> lock(_wan_mutex);
            _wan_ip = config.wan_ip();
        }
        *response->mutable_config() = config;
        ky_set_error(response->mutable_context(), SStatus());
    } catch (const std::exception& ex) {
        ky_set_error(response->mutable_context(), SStatus(300, ex.what()));
    }
}

// Answers from the settings, which config_operation keeps up to date, whereas the port getters
// below ask the servers themselves.
void MediaManager::query_config(const qv::media::ConfigOpRequest*, qv::media::ConfigOpResponse* response) {
    auto& ini = toolkit::mINI::Instance();
    auto* config = response->mutable_config();
    config->set_http_port(ini.get("http.port").as<uint16_t>());
    config->set_rtmp_port(ini.get("rtmp.port").as<uint16_t>());
    config->set_rtsp_port(ini.get("rtsp.port").as<uint16_t>());
}

const std::string& MediaManager::ini_save_path() {
    static const std::string path;
    return path;
}

uint16_t MediaManager::single_port() const { return _rtp_server ? _rtp_server->getPort() : 0; }

uint16_t MediaManager::rtsp_port() const { return _rtsp_server ? _rtsp_server->getPort() : 0; }

uint16_t MediaManager::rtmp_port() const { return _rtmp_server ? _rtmp_server->getPort() : 0; }

// 0 stands for no server; get_snap checks for it, as it reads its picture through this port.
uint16_t MediaManager::http_port() const { return _http_server ? _http_server->getPort() : 0; }

void MediaManager::installHook() {
    auto& center = toolkit::NoticeCenter::Instance();
    // The listeners capture the gate, not this; the manager's address serves them only as the key
    // under which the destructor removes them.
    auto gate = _events;
    center.addListener(this, mediakit::kBroadcastNotFoundStream,
                       [gate](const mediakit::MediaInfo& info, toolkit::SockInfo& peer,
                              const std::function<void()>& close_player) {
                           // Capturing by reference works here because the gate runs the inner
                           // lambda before it returns.
                           gate->to_sink([&](MediaEvent& sink) { sink.on_media_not_found(info, peer, close_player); });
                       });
    center.addListener(this, mediakit::kBroadcastStreamNoneReader, [gate](mediakit::MediaSource& source) {
        gate->to_sink([&](MediaEvent& sink) { sink.on_media_no_reader(source); });
    });
    center.addListener(this, mediakit::kBroadcastMediaChanged, [gate](bool registered, mediakit::MediaSource& source) {
        // The manager wakes its waiting requests before the sink hears of the change. The two
        // steps pass the gate separately, so if it closes in between, the sink's part is skipped.
        gate->pass([&](MediaManager& host) { host._handle_media_changed(registered, source); });
        gate->to_sink([&](MediaEvent& sink) { sink.on_media_changed(registered, source); });
    });
    center.addListener(this, mediakit::kBroadcastMediaPublish,
                       [gate](const mediakit::MediaOriginType& type, const mediakit::MediaInfo& info,
                              const mediakit::PublishAuthInvoker& invoker, toolkit::SockInfo& peer) {
                           gate->to_sink([&](MediaEvent& sink) { sink.on_media_publish(type, info, invoker, peer); });
                       });
    center.addListener(this, mediakit::KBroadcastRtpServerTimeout,
                       [gate](uint16_t local_port, const std::string& stream_id, int tcp_mode, bool re_use_port,
                              uint32_t ssrc) {
                           gate->to_sink([&](MediaEvent& sink) {
                               sink.on_rtp_server_timeout(local_port, stream_id, tcp_mode, re_use_port, ssrc);
                           });
                       });
    center.addListener(
        this, mediakit::kBroadcastHttpRequest,
        [gate](const mediakit::Parser& request, const mediakit::HttpResponseInvokerImp& invoker, bool& consumed,
               toolkit::SockInfo&) {
            gate->pass([&](MediaManager& host) { host._handle_http_request(request, invoker, consumed); });
        });
    center.addListener(this, mediakit::kBroadcastRecordMP4, [gate](const mediakit::RecordInfo& info) {
        gate->pass([&](MediaManager& host) { host._handle_record_mp4(info); });
    });
    center.addListener(this, mediakit::kBroadcastSendRtpStopped,
                       [gate](mediakit::MultiMediaSourceMuxer& sender, const std::string& ssrc,
                              const toolkit::SockException& ex) {
                           gate->to_sink([&](MediaEvent& sink) { sink.on_send_rtp_stopped(sender, ssrc, ex); });
                       });
}

// ---------------------------------------------------------------------------------------------------
// RTP ports, sending, closing

uint16_t MediaManager::open_rtp_server(const std::string& stream_id, mediakit::RtpServer::TcpMode tcp_mode,
                                       uint32_t ssrc, bool only_audio, std::weak_ptr<mediakit::RtpServer>* opened) {
    // Both ways to fail, a null server and an exception, come back as 0, so the caller has one
    // value to check.
    try {
        auto server = openRegisteredRtpServer(0, stream_id, tcp_mode, "::", true, ssrc, only_audio);
        if (!server) {
            return 0;
        }
        // The caller gets a weak reference, which does not keep the server open but lets the
        // second close_rtp_server below name exactly this one.
        if (opened != nullptr) {
            *opened = server;
        }
        return server->getPort();
    } catch (const std::exception& ex) {
        KYLOG_ERROR << "open rtp server fail, stream: " << stream_id << ", " << ex.what();
        return 0;
    }
}

void MediaManager::close_rtp_server(const std::string& stream_id) { unregisterRtpServer(stream_id); }

void MediaManager::close_rtp_server(const std::string& stream_id, const std::weak_ptr<mediakit::RtpServer>& opened) {
    // The pointer goes along so that a newer server under the same stream id can be told from the
    // one the caller opened. If that one is already gone, nothing is closed.
    if (auto server = opened.lock()) {
        unregisterRtpServer(stream_id, server.get());
    }
}

void MediaManager::connect_rtp(const std::string& stream_id, const std::string& host, uint16_t port,
                               const std::function<void(const SStatus&)>& cb) {
    connectRegisteredRtpServer(stream_id, host, port, [cb](const toolkit::SockException& ex) {
        cb(SStatus(ex.getErrCode(), ex.what()));
    });
}

// Pausing and resuming do nothing when the stream has no RTP process, so a call that comes too
// early is not remembered.
void MediaManager::pause_rtp_check(const std::string& stream_id) {
    if (auto process = mediakit::RtpSelector::Instance().getProcess(stream_id, false)) {
        process->setStopCheckRtp(true);
        VLOG(2) << "stop check stream: " << stream_id;
    }
}

void MediaManager::resume_rtp_check(const std::string& stream_id) {
    if (auto process = mediakit::RtpSelector::Instance().getProcess(stream_id, false)) {
        process->setStopCheckRtp(false);
    }
}

void MediaManager::close_streams(const std::string& app, const std::string& stream, const std::string& schema,
                                 const std::string& vhost, bool force, int* hit, int* closed) {
    // The sources are collected first and closed afterwards, so that closing does not change the
    // registry while it is being walked.
    std::vector<mediakit::MediaSource::Ptr> found;
    mediakit::MediaSource::for_each_media([&found](const mediakit::MediaSource::Ptr& src) { found.push_back(src); },
                                          schema, vhost, app, stream);
    int count_closed = 0;
    for (auto& src : found) {
        // A source may refuse to close, so the two counts can differ: with three matches and one
        // refusal, hit is 3 and closed is 2.
        if (src->close(force)) {
            ++count_closed;
        }
    }
    KYLOG_INFO << "[close streams] hit: " << found.size() << ", closed: " << count_closed << ", [app: " << app
               << ", stream: " << stream << ", schema: " << schema << ", vhost: " << vhost << "]";
    // Both counters are optional; null means that the caller does not want the number.
    if (hit != nullptr) {
        *hit = static_cast<int>(found.size());
    }
    if (closed != nullptr) {
        *closed = count_closed;
    }
}

namespace {

// Hands the sender's local port to a callback exactly once; 0 when the start or its answer is
// dropped without running (a poller that stops, an owner that never answers).
class SendResult {
public:
    explicit SendResult(std::function<void(uint16_t)> cb) : _cb(std::move(cb)) {}
    // The start task and the answer callback share this object. When the last of them goes without
    // having reported, the destructor answers 0 in its place.
    ~SendResult() { report(0); }
    void report(uint16_t local_port) {
        // The exchange lets the first report win, so the destructor adds nothing after a real
        // answer.
        if (!_reported.exchange(true)) {
            _cb(local_port);
        }
    }

private:
    std::function<void(uint16_t)> _cb;
    std::atomic<bool> _reported{false};
};

}  // namespace

void MediaManager::start_send_rtp(const std::string& app, const std::string& stream,
                                  const mediakit::MediaSourceEvent::SendRtpArgs& args,
                                  const std::function<void(uint16_t)>& cb) {
    // A missing stream calls cb right here, before the function returns; otherwise cb is called
    // later, usually on another thread.
    auto source = mediakit::MediaSource::find("", app, stream);
    if (!source) {
        LOG(ERROR) << "startSendRtp fail, can not find the source stream, " << app << "/" << stream;
        cb(0);
        return;
    }
    auto result = std::make_shared<SendResult>(cb);
    // The work is posted to the source's own poller. The lambda holds the source, so it still
    // exists when the task runs.
    source->getOwnerPoller()->async([source, args, app, stream, result]() {
        source->startSendRtp(args, [app, stream, result](uint16_t local_port, const toolkit::SockException& ex) {
            if (ex) {
                LOG(ERROR) << "startSendRtp fail, " << app << "/" << stream;
            }
            result->report(ex ? 0 : local_port);
        });
    });
}

void MediaManager::stop_send_rtp(const std::string& app, const std::string& stream, const std::string& ssrc) {
    auto source = mediakit::MediaSource::find("", app, stream);
    if (!source) {
        KYLOG_ERROR << "stopSendRtp fail, can not find the source stream, " << app << "/" << stream
                    << ", ssrc: " << ssrc;
        return;
    }
    // Goes through the same poller as the start. As that runs its tasks in order, a stop posted
    // after a start also runs after it.
    source->getOwnerPoller()->async([source, app, stream, ssrc]() {
        KYLOG_INFO << "stopSendRtp, " << app << "/" << stream << ", ssrc: " << ssrc;
        source->stopSendRtp(ssrc);
    });
}

// ---------------------------------------------------------------------------------------------------
// MP4 record download and clean-up

namespace {

const char* const kRecordPrefix = "/record";

std::string mp4_root() {
    static toolkit::CachedSetting<std::string> root("protocol.mp4_save_path");
    return toolkit::File::absolutePath("", root.get());
}

// The MP4 directory of an "rtp" stream, "" unless the id is one safe name whose directory lies below
// the MP4 root.
std::string download_record_dir(const std::string& stream_id) {
    // clean_download_record deletes the returned folder as a whole, so an unfit id is turned away
    // before a path is built from it.
    if (!mediakit::isSafeName(stream_id)) {
        return "";
    }
    const std::string dir = mediakit::Recorder::getRecordPath(mediakit::Recorder::type_mp4,
                                                              {mediakit::kDefaultVhost, "rtp", stream_id, ""}, "");
    std::string root = mp4_root();
    // The closing slash keeps a neighbour from matching: with the root /data/mp4, the folder
    // /data/mp4-old/x is not below it.
    if (root.empty() || root.back() != '/') {
        root += '/';
    }
    // The length has to be greater, not equal, so the root itself is not returned for deletion.
    return dir.size() > root.size() && dir.compare(0, root.size(), root) == 0 ? dir : "";
}

// A file name inside a quoted header parameter: quotes and backslashes escaped, line breaks and other
// control characters dropped.
std::string quoted_file_name(const std::string& name) {
    std::string out;
    for (char c : name) {
        // Without the cast, a signed char would make the bytes from 0x80 up negative, and names in
        // UTF-8 would lose them as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            continue;
        }
        // A name a"b is sent as a\"b, so the quote inside does not end the parameter.
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// Splits at the last slash, together with dir_name: /a/b.mp4 gives b.mp4 here and /a there.
std::string base_name(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A bare name lies in ".", while /b.mp4 gives an empty text, so that adding a slash and the name
// still builds a right path in both cases.
std::string dir_name(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// access() also fails when a folder on the way cannot be searched, so false does not prove that
// the file is missing.
bool path_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

void answer_record_file(const mediakit::HttpResponseInvokerImp& invoker, const mediakit::StrCaseMap& request_headers,
                        const std::string& file) {
    mediakit::StrCaseMap headers;
    // The attachment form makes a browser save the file under its own name instead of opening it.
    headers["Content-Disposition"] = "attachment; filename=\"" + quoted_file_name(base_name(file)) + "\"";
    headers["Content-Type"] = "application/octet-stream";
    invoker.responseFile(request_headers, headers, file, true, true);
    VLOG(2) << "download record: " << file;
}

}  // namespace

std::string MediaManager::get_record_absolute_path(const std::string& url_path) {
    // The system's file calls stop at a zero byte, so such a path would be checked as one name and
    // opened as another. The empty result fails the caller's test for .mp4.
    if (url_path.find('\0') != std::string::npos) {
        return "";
    }
    return toolkit::File::absolutePath(url_path, mp4_root(), false);
}

// Returns the path of the newest recording of today, or an empty text when the names are unfit or
// there is none yet.
std::string MediaManager::first_record_url(const mediakit::MediaSource& source) {
    static toolkit::CachedSetting<std::string> record_app("record.appName");
    if (!mediakit::isSafeName(source.getId()) || !mediakit::isSafeName(source.getApp())) {
        return "";
    }
    // Just the folder of the current day is read, so after midnight the result is empty until that
    // day's folder holds a file.
    const std::string date = FormattedTime(time(nullptr), ' ').date;
    const std::string dir =
        mediakit::Recorder::getRecordPath(mediakit::Recorder::type_mp4, source.getMediaTuple(), "") + date + "/";
    DIR* listing = opendir(dir.c_str());
    if (listing == nullptr) {
        return "";
    }
    // Names sort by start time: the greatest is the latest file, hidden while it is written.
    std::string newest;
    while (auto* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || toolkit::File::is_dir(dir + name)) {
            continue;
        }
        // The leading dot is removed before comparing, so that a file in progress sorts by its
        // time and is returned under its final name: .10-00.mp4 beside 09-00.mp4 gives 10-00.mp4.
        const std::string shown = name[0] == '.' ? name.substr(1) : name;
        if (!shown.empty() && shown > newest) {
            newest = shown;
        }
    }
    closedir(listing);
    if (newest.empty()) {
        return "";
    }
    return record_app.get() + "/" + source.getApp() + "/" + source.getId() + "/" + date + "/" + newest;
}

void MediaManager::_handle_http_request(const mediakit::Parser& request,
                                        const mediakit::HttpResponseInvokerImp& invoker, bool& consumed) {
    const std::string& url = request.url();
    // Returning with consumed untouched leaves the request to the engine's other handlers; the
    // later early returns do the same.
    if (url.compare(0, strlen(kRecordPrefix), kRecordPrefix) != 0) {
        return;
    }
    const std::string file = get_record_absolute_path(url);
    // The length is tested first because size() - 4 would wrap round to a huge number for shorter
    // texts, the empty refusal among them.
    if (file.size() < 4 || file.compare(file.size() - 4, 4, ".mp4") != 0) {
        return;
    }
    // While /x/a.mp4 is being written it is called /x/.a.mp4. If that name is absent, the file is
    // either finished or does not exist, and both cases are left to the file response.
    const std::string hidden = dir_name(file) + "/." + base_name(file);
    if (!path_exists(hidden)) {
        consumed = true;
        answer_record_file(invoker, request.getHeader(), file);
        return;
    }
    // Still being written: only a download stream's file (record/rtp/<device_channel_ssrc_1>/...).
    const auto parts = split_string(url, "/");
    std::vector<std::string> names;
    for (const auto& part : parts) {
        if (!part.empty()) {
            names.push_back(part);
        }
    }
    // Empty parts, such as the one before the leading slash, have been dropped. Five must remain:
    // record, rtp, the stream id, the date folder and the file.
    if (names.size() != 5 || names[1] != "rtp") {
        return;
    }
    std::vector<std::string> ids;
    for (const auto& part : split_string(names[2], "_")) {
        if (!part.empty()) {
            ids.push_back(part);
        }
    }
    // The id d_c_s_1 splits into device d, channel c, ssrc s and the download mark 1. An id with
    // more underscores gives more parts and is left to the engine.
    if (ids.size() != 4) {
        return;
    }
    qv::media::MediaTuple tuple;
    tuple.set_device_id(ids[0]);
    tuple.set_channel_id(ids[1]);
    tuple.set_ssrc(ids[2]);
    // Indexing the first character is allowed because empty parts were left out above.
    tuple.set_download(ids[3][0] == '1');
    // The wait for the finished file must not hold this connection's poller: a background task
    // ends the call, waits and answers.
    consumed = true;
    // The id and the headers are copied because the task below runs after this handler has
    // returned.
    const std::string stream_id = names[2];
    const mediakit::StrCaseMap headers = request.getHeader();
    // The task captures the gate instead of the manager, which may be gone by the time it starts;
    // it then does nothing. Once it is inside, the manager's destructor waits for it.
    run_in_bthread([gate = _events, tuple, stream_id, hidden, file, headers, invoker]() {
        gate->pass([&](MediaManager& host) {
            host._finish_and_send_record(tuple, stream_id, hidden, file, headers, invoker);
        });
    });
}

void MediaManager::_finish_and_send_record(const qv::media::MediaTuple& tuple, const std::string& stream_id,
                                           const std::string& hidden, const std::string& file,
                                           const mediakit::StrCaseMap& request_headers,
                                           const mediakit::HttpResponseInvokerImp& invoker) {
    KYLOG_INFO << "#### 接口控制停留, " << tuple.ShortDebugString();
    // Waits from before the BYE: the call's end may finish the file before the stop below looks.
    WaitClosure done;
    // A record wait is matched by vhost, app and stream, so the response is null and the deadline
    // has no meaning here.
    const WaitTuple entry("", mediakit::kDefaultVhost, "rtp", stream_id, nullptr, &done, 0);
    _add_record_wait(entry);
    // The sink gets the chance to end the call that feeds the recording. Without a sink, the
    // recording is still stopped below.
    if (auto* sink = _event_sink.load()) {
        sink->on_record_download(tuple);
    }
    VLOG(2) << "close media call: " << stream_id;
    // This waits with an entry of its own. One report wakes both entries, so after it the wait
    // below usually ends at once.
    stop_rtp_record(stream_id);
    VLOG(2) << "stop rtp record: " << stream_id;
    // The dotted name is passed along so that its disappearance ends the wait even if no report
    // arrives.
    _await_record(entry, done, hidden, kRecordWaitMs);
    // The answer goes out after a time-out as well, because the request was marked as consumed and
    // nobody else will answer it.
    answer_record_file(invoker, request_headers, file);
}

bool MediaManager::stop_rtp_record(const std::string& stream_id) {
    auto source = mediakit::MediaSource::find(mediakit::kDefaultVhost, "rtp", stream_id);
    if (!source) {
        return false;
    }
    // Only a running recording reports a finished file.
    const bool recording = source->isRecording(mediakit::Recorder::type_mp4);
    // The entry is added before the recording is stopped, since the report can arrive on another
    // thread before setupRecord returns.
    WaitClosure done;
    const WaitTuple entry("", mediakit::kDefaultVhost, "rtp", stream_id, nullptr, &done, 0);
    _add_record_wait(entry);
    const bool stopped = source->setupRecord(mediakit::Recorder::type_mp4, false, "", 0);
    // With no recording running, or with a refused stop, there is no report to expect and the
    // entry is withdrawn. If it is already gone, a report has taken it and is about to run the
    // closure on this stack, so the function must stay until that has happened.
    if (stopped && recording) {
        _await_record(entry, done, "", kRecordWaitMs);
    } else if (!_remove_record_wait(entry)) {
        done.wait();
    }
    return stopped;
}

void MediaManager::_await_record(const WaitTuple& entry, WaitClosure& done, const std::string& hidden, int timeout_ms) {
    constexpr int kStepMs = 100;
    // Waits in steps because the disappearance of a file wakes nobody and has to be looked for: a
    // time-out of 1000 ms gives up to ten looks. A finished closure ends the step early.
    for (int waited = 0; waited < timeout_ms; waited += kStepMs) {
        if (done.wait_for(kStepMs) || (!hidden.empty() && !path_exists(hidden))) {
            break;
        }
    }
    if (!_remove_record_wait(entry)) {
        // The report has taken the entry and is about to run its closure, which lives here.
        done.wait();
    }
}

void MediaManager::_handle_record_mp4(const mediakit::RecordInfo& info) {
    VLOG(2) << "handle record mp4: " << info.stream;
    std::vector<google::protobuf::Closure*> woken;
    {
        std::lock_guard<std::recursive_mutex> lock(_record_wait_mutex);
        // Erasing an entry under the lock settles who ends the wait: from then on
        // _remove_record_wait returns false, and the waiter knows that its closure will be run.
        for (auto it = _record_wait.begin(); it != _record_wait.end();) {
            if (it->vhost == info.vhost && it->app == info.app && it->stream == info.stream) {
                woken.push_back(it->done);
                it = _record_wait.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Each waiter stays until its closure ran (see _await_record); running it here is quick.
    for (auto* done : woken) {
        done->Run();
    }
}

void MediaManager::_add_record_wait(const WaitTuple& entry) {
    std::lock_guard<std::recursive_mutex> lock(_record_wait_mutex);
    _record_wait.push_back(entry);
}

// True means that the entry was still there and its closure will not be run, so the waiter may
// leave. False means that a report has taken it.
bool MediaManager::_remove_record_wait(const WaitTuple& entry) {
    std::lock_guard<std::recursive_mutex> lock(_record_wait_mutex);
    auto it = std::find(_record_wait.begin(), _record_wait.end(), entry);
    if (it == _record_wait.end()) {
        return false;
    }
    _record_wait.erase(it);
    return true;
}

void MediaManager::clean_download_record(const std::string& stream_id, bool now) {
    const std::string dir = download_record_dir(stream_id);
    // An empty folder name stands for an id that was refused; nothing is deleted for it.
    if (dir.empty()) {
        KYLOG_WARN << "clean download record refused, stream: " << stream_id;
        return;
    }
    KYLOG_INFO << "clean download record: " << dir << (now ? ", now" : ", in 10 s");
    if (now) {
        toolkit::File::delete_file(dir);
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(_download_clean_mutex);
    // Each entry gets the same delay and joins at the back, so the list stays sorted by deadline
    // and the clean-up needs to look at the front only.
    _download_clean.push_back({dir, std::chrono::steady_clock::now() + std::chrono::milliseconds(10000)});
}

// Takes at most one folder per call, so three that are due together need three calls. The deletion
// itself runs without the lock, so a slow disk does not hold up clean_download_record.
void MediaManager::_remove_expired_download() {
    std::string path;
    {
        std::lock_guard<std::recursive_mutex> lock(_download_clean_mutex);
        if (_download_clean.empty() || std::chrono::steady_clock::now() < _download_clean.front().deadline) {
            return;
        }
        path = _download_clean.front().path;
        _download_clean.pop_front();
    }
    toolkit::File::delete_file(path);
    LOG(INFO) << "remove download record: " << path;
}

// ---------------------------------------------------------------------------------------------------
// Snapshots

void MediaManager::get_snap(const std::string& stream_id, int timeout_sec, qv::media::SnapResponse* response,
                            google::protobuf::Closure* done) {
    // The guard runs done on the early returns. Further down, release() passes that duty to the
    // snapshot's callback, so done does not run twice.
    rpc::ClosureGuard guard(done);
    const uint16_t port = http_port();
    if (port == 0) {
        ky_set_error(response->mutable_context(), SStatus(9, "stream not exist"));
        return;
    }
    // A folder of this request alone: nobody else can name, replace or read its file.
    char dir_template[] = "/tmp/snap-XXXXXX";
    // mkdtemp writes the chosen name over the six X, which is why it gets a local array and not a
    // literal.
    if (mkdtemp(dir_template) == nullptr) {
        ky_set_error(response->mutable_context(), SStatus(2, std::string("snap fail, ") + strerror(errno)));
        return;
    }
    const std::string dir = dir_template;
    const std::string file = dir + "/snap.jpg";
    // HTTP-FLV, served by default and read at once whatever audio the camera sends (HLS is off by
    // default, and its TS keeps ffmpeg waiting for a G.711 track)
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/rtp/" + stream_id + ".live.flv";
    FFmpegSnap::makeSnap(url, file, static_cast<float>(timeout_sec),
                         [response, done = guard.release(), dir, file](bool success, const std::string& err) {
                             rpc::ClosureGuard guard(done);
                             // Declared after the guard and therefore destroyed before it: the
                             // files are removed before done runs and the response goes out. The
                             // picture is unlinked first because rmdir accepts only an empty
                             // folder.
                             ExitGuard clean([&dir, &file] {
                                 unlink(file.c_str());
                                 rmdir(dir.c_str());
                             });
                             if (!success) {
                                 ky_set_error(response->mutable_context(), SStatus(2, "snap fail, " + err));
                                 return;
                             }
                             auto* data = response->mutable_data();
                             data->set_ext("jpeg");
                             mediakit::HttpFileBody body(file, true);
                             // The remaining size is signed; a negative value cast to size_t would
                             // ask for a huge reservation, so it is raised to 0 first.
                             data->mutable_img()->reserve(static_cast<size_t>(std::max<int64_t>(body.remainSize(), 0)));
                             // Both a null chunk and an empty one end the loop. With full reads, a
                             // picture of 10000 bytes arrives as 4096, 4096 and 1808.
                             while (auto chunk = body.readData(4096)) {
                                 if (chunk->size() == 0) {
                                     break;
                                 }
                                 data->mutable_img()->append(chunk->data(), chunk->size());
                             }
                             ky_set_error(response->mutable_context(), SStatus());
                         });
}

// ---------------------------------------------------------------------------------------------------
// Stream lists with waiting

void MediaManager::get_media_list(const qv::media::GetMediaListRequest* request,
                                  qv::media::GetMediaListResponse* response, google::protobuf::Closure* done) {
    // A request takes one of three ways: without a full schema, app and stream it lists all
    // sources at once, without a waiting time it looks once, and otherwise it leaves an entry that
    // a registration, the deadline or end_waits() takes out.
    rpc::ClosureGuard guard(done);
    const auto& params = request->param();
    std::string schema = ParamHelper::get_value(params, "schema");
    std::string vhost = ParamHelper::get_value(params, "vhost");
    std::string app = ParamHelper::get_value(params, "app");
    std::string stream = ParamHelper::get_value(params, "stream");
    // A missing parameter counts as 0, which means no waiting; longer wishes are cut to
    // kMaxWaitReadyMs.
    const long wait_ms = std::min(ParamHelper::get_long(params, "wait_ready_ms", 0), kMaxWaitReadyMs);

    if (schema.empty() || app.empty() || stream.empty()) {
        // This list is built on the calling thread, so media_info leaves out the loss rate of a
        // source that belongs to another poller's thread.
        mediakit::MediaSource::for_each_media([response](const mediakit::MediaSource::Ptr& src) {
            media_info(src, response->add_media());
        });
        ky_set_error(response->mutable_context(), SStatus());
        return;
    }
    if (vhost.empty()) {
        vhost = mediakit::kDefaultVhost;
    }
    if (wait_ms <= 0) {
        auto source = mediakit::MediaSource::find(schema, vhost, app, stream);
        if (!source) {
            ky_set_error(response->mutable_context(), SStatus(9, "can not find stream"));
            return;
        }
        // Releasing the guard leaves the running of done to the task on the poller.
        _answer_on_poller(source, response, guard.release());
        return;
    }
    WaitTuple entry(std::move(schema), std::move(vhost), std::move(app), std::move(stream), response, guard.release(),
                    wait_ms);
    // False means that end_waits() has begun and nobody would serve a new entry, so the stream is
    // looked up once and answered now.
    if (!_add_wait_ready(entry)) {
        _find_media(entry);
        return;
    }
    // A source may have registered just before the entry was in the list, and its event found
    // nothing to wake; without this second look the caller would wait until the deadline. If the
    // removal fails, someone else has taken the entry and gives the answer.
    auto source = mediakit::MediaSource::find(entry.schema, entry.vhost, entry.app, entry.stream);
    if (source && _remove_wait_ready(entry)) {
        _answer_on_poller(source, entry.response, entry.done);
    }
}

void MediaManager::_answer_on_poller(const mediakit::MediaSource::Ptr& source,
                                     qv::media::GetMediaListResponse* response, google::protobuf::Closure* done) {
    // The source's own poller is used because media_info reads loss rates there only. The response
    // must stay valid until done runs, as it is filled in this task.
    source->getOwnerPoller()->async([source, response, done]() {
        media_info(source, response->add_media());
        ky_set_error(response->mutable_context(), SStatus());
        done->Run();
    });
}

bool MediaManager::_add_wait_ready(const WaitTuple& entry) {
    KYLOG_INFO << "add wait ready: [" << entry.app << "/" << entry.stream << "]";
    std::lock_guard<std::recursive_mutex> lock(_wait_ready_mutex);
    // The flag and the list share one mutex, so no entry can slip in after end_waits() has set the
    // flag and then stay unanswered.
    if (_waits_ended) {
        return false;
    }
    _wait_ready.push_back(entry);
    return true;
}

// True hands the duty to answer to the caller; on false another thread has it already. This keeps
// done from running twice.
bool MediaManager::_remove_wait_ready(const WaitTuple& entry) {
    KYLOG_INFO << "remove wait ready: [" << entry.app << "/" << entry.stream << "]";
    std::lock_guard<std::recursive_mutex> lock(_wait_ready_mutex);
    auto it = std::find(_wait_ready.begin(), _wait_ready.end(), entry);
    if (it == _wait_ready.end()) {
        return false;
    }
    _wait_ready.erase(it);
    return true;
}

// Settles one wait after its entry has left the list, with the stream if it exists now and with
// error 9 if not. A wait that timed out can therefore still succeed.
void MediaManager::_find_media(const WaitTuple& entry) {
    rpc::ClosureGuard guard(entry.done);
    auto source = mediakit::MediaSource::find(entry.schema, entry.vhost, entry.app, entry.stream);
    if (!source) {
        ky_set_error(entry.response->mutable_context(), SStatus(9, "can not find stream"));
        return;
    }
    _answer_on_poller(source, entry.response, guard.release());
}

void MediaManager::_handle_media_changed(bool registered, mediakit::MediaSource& source) {
    // A source that goes away wakes nobody, as the entries wait for one to appear.
    if (!registered) {
        return;
    }
    KYLOG_INFO << "媒体注册事件处理: [" << source.getSchema() << "/" << source.getVhost() << "/" << source.getApp()
               << "/" << source.getId() << "]";
    std::vector<WaitTuple> woken;
    {
        std::lock_guard<std::recursive_mutex> lock(_wait_ready_mutex);
        for (auto it = _wait_ready.begin(); it != _wait_ready.end();) {
            if (it->schema == source.getSchema() && it->vhost == source.getVhost() && it->app == source.getApp() &&
                it->stream == source.getId()) {
                woken.push_back(*it);
                it = _wait_ready.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The answers run as background tasks, so the engine's event is not held up by them. Each task
    // gets a copy of its entry, because this list ends with the function.
    for (auto& entry : woken) {
        run_in_bthread([entry]() { _find_media(entry); });
    }
}

// Deadlines are looked at only when the timer calls, so a wait can last somewhat longer than
// asked.
void MediaManager::_check_wait_timeout() {
    for (auto& entry : _take_expired_waits(false)) {
        run_in_bthread([entry]() { _find_media(entry); });
    }
}

void MediaManager::end_waits() {
    {
        // The flag is set before the list is emptied; in the other order an entry could be added
        // between the two steps and would be left behind.
        std::lock_guard<std::recursive_mutex> lock(_wait_ready_mutex);
        _waits_ended = true;
    }
    // Answered here, before the RPC server closes the callers' connections.
    for (auto& entry : _take_expired_waits(true)) {
        _find_media(entry);
    }
}

std::vector<MediaManager::WaitTuple> MediaManager::_take_expired_waits(bool all) {
    std::vector<WaitTuple> due;
    std::lock_guard<std::recursive_mutex> lock(_wait_ready_mutex);
    // The whole list is walked because each request brings its own waiting time, so entries are
    // not sorted by deadline. Those returned are out of the list, and the caller has to answer
    // them.
    for (auto it = _wait_ready.begin(); it != _wait_ready.end();) {
        if (all || it->deadline < std::chrono::steady_clock::now()) {
            KYLOG_INFO << "wait timeout: [" << it->app << "/" << it->stream << "]";
            due.push_back(*it);
            it = _wait_ready.erase(it);
        } else {
            ++it;
        }
    }
    return due;
}

void MediaManager::media_info(const mediakit::MediaSource::Ptr& source, qv::media::MediaInfo* info) {
    info->set_schema(source->getSchema());
    info->set_vhost(source->getVhost());
    info->set_app(source->getApp());
    info->set_stream(source->getId());
    info->set_createstamp(source->getCreateStamp());
    info->set_alivesecond(source->getAliveSecond());
    // A negative speed is raised to 0, since -1 as an unsigned 32-bit number would read as
    // 4294967295.
    info->set_bytesspeed(static_cast<uint32_t>(std::max(0, source->getBytesSpeed(mediakit::TrackInvalid))));
    info->set_readercount(source->readerCount());
    info->set_totalreadercount(source->totalReaderCount());
    info->set_origintype(static_cast<int32_t>(source->getOriginType()));
    info->set_origintypestr(mediakit::getOriginTypeString(source->getOriginType()));
    info->set_originurl(source->getOriginUrl());
    // The numbers are recorder types, 1 for MP4 and 0 for HLS.
    info->set_isrecordingmp4(source->isRecording(1));
    info->set_isrecordinghls(source->isRecording(0));
    info->set_currenttimestamp(source->getTimeStamp(mediakit::TrackVideo));
    // This can read today's record folder from disk, so a list of many streams costs one such scan
    // for each of them.
    info->set_recordpath(first_record_url(*source));
    // A source without a socket of origin leaves this part of the answer unset.
    if (auto sock = source->getOriginSock()) {
        auto* origin = info->mutable_originsock();
        origin->set_peer_ip(sock->get_peer_ip());
        origin->set_peer_port(sock->get_peer_port());
        origin->set_local_ip(sock->get_local_ip());
        origin->set_local_port(sock->get_local_port());
        origin->set_identifier(sock->getIdentifier());
    }

    // Loss rates are read only on the source's own thread. If its poller cannot be had and the
    // call throws, that counts as another thread, and the remaining fields are still filled.
    bool on_poller = false;
    try {
        on_poller = source->getOwnerPoller()->isCurrentThread();
    } catch (...) {
        on_poller = false;
    }
    float last_loss = -1;
    // The false argument asks for tracks that are not ready yet as well, which is why each entry
    // carries a ready field.
    for (const auto& track : source->getTracks(false)) {
        auto* entry = info->add_tracks();
        entry->set_codec_id(track->getCodecId());
        entry->set_codec_id_name(track->getCodecName());
        entry->set_ready(track->ready());
        entry->set_codec_type(track->getTrackType());
        entry->set_frames(track->getFrames());
        if (on_poller) {
            float loss = source->getLossRate(track->getTrackType());
            // -1 means that the loss of this track is unknown, and the last known value of an
            // earlier track stands in. Values of 0.02 and -1 are reported as 0.02 twice; a leading
            // -1 stays -1.
            if (loss == -1) {
                loss = last_loss;
            } else {
                last_loss = loss;
            }
            entry->set_loss(loss);
        }
        if (auto video = std::dynamic_pointer_cast<mediakit::VideoTrack>(track)) {
            entry->set_width(video->getVideoWidth());
            entry->set_height(video->getVideoHeight());
            entry->set_key_frames(video->getVideoKeyFrames());
            entry->set_gop_size(static_cast<int32_t>(video->getVideoGopSize()));
            entry->set_gop_interval_ms(static_cast<int32_t>(video->getVideoGopInterval()));
            float fps = video->getVideoFps();
            // A measured rate of 1 or less is replaced by one worked out from the key frame
            // distance: 50 frames in 2000 ms give 25. An interval of 0 is left out, as it would be
            // the divisor.
            if (fps <= 1 && video->getVideoGopInterval() != 0) {
                fps = static_cast<float>(1000.0 * static_cast<double>(video->getVideoGopSize()) /
                                         static_cast<double>(video->getVideoGopInterval()));
            }
            entry->set_fps(fps);
        } else if (auto audio = std::dynamic_pointer_cast<mediakit::AudioTrack>(track)) {
            entry->set_sample_rate(audio->getAudioSampleRate());
            entry->set_sample_bit(audio->getAudioSampleBit());
            entry->set_channels(audio->getAudioChannel());
        }
    }
}
