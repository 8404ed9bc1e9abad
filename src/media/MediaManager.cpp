#include "media/MediaManager.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <limits>

#include <glog/logging.h>

#include "common/ExitGuard.h"
#include "common/ky_response.h"
#include "common/qv_request_param.h"
#include "common/run_in_bthread.h"
#include "config/flags.h"
#include "log/KyLog_Utiles.h"
#include "media/RtpServerRegistry.h"
#include "media/WebHook/WebHook.h"
#include "mediakit/Common/config.h"
#include "mediakit/Http/HttpSession.h"
#include "mediakit/Outputs.h"
#include "mediakit/Rtmp/RtmpSession.h"
#include "mediakit/Rtsp/RtspSession.h"
#include "mediakit/Rtp/RtpSelector.h"
#include "rpc/closure_guard.h"
#include "toolkit/Util/Config.h"
#include "toolkit/Util/NoticeCenter.h"
#include "toolkit/Util/mini.h"

namespace {

bool validate_port_flag(const char* /*name*/, uint32_t value) { return value <= 65535; }

}  // namespace

DEFINE_bool(single_port_mode, false, "enable single port mode for receiving GB streams");
DEFINE_uint32(rtp_proxy_port, 0, "RTP代理端口");
DEFINE_validator(rtp_proxy_port, &validate_port_flag);

namespace {

// Engine settings this host owns, put into the configuration store before main runs.
const bool g_defaults_registered = [] {
    auto& ini = toolkit::mINI::Instance();
    ini.setDefault("http.port", 80);
    ini.setDefault("http.sslport", 443);
    ini.setDefault("shell.port", 9000);
    ini.setDefault("rtsp.port", 554);
    ini.setDefault("rtsp.sslport", 332);
    ini.setDefault("rtmp.port", 1935);
    ini.setDefault("rtmp.sslport", 19350);
    ini.setDefault("rtp_proxy.port", 10000);
    return true;
}();

// A port flag or setting: valid when it fits 16 bits.
bool to_port(int64_t value, uint16_t* port) {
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
    std::string text = "[" + (ctx._flag.empty() ? logger.getName() : ctx._flag) + "] ";
    text += "[" + std::to_string(getpid()) + "-" + ctx._thread_name + "] ";
    text += ctx._file + ":" + std::to_string(ctx._line) + " " + ctx._function + " | ";
    text += ctx.str();
    if (ctx._repeat > 1) {
        text += "\r\n    Last message repeated " + std::to_string(ctx._repeat) + " times";
    }
    return text;
}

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

bool MediaManager::WaitTuple::operator==(const WaitTuple& other) const {
    return schema == other.schema && vhost == other.vhost && app == other.app && stream == other.stream &&
           response == other.response && done == other.done;
}

// The engine's listeners reach the host through this gate, never directly: an event emitted while
// the host ends (or after) finds the gate closed and does nothing, and the host's end waits for
// the listeners already inside.
class MediaManager::EventGate {
public:
    explicit EventGate(MediaManager* host) : _host(host) {}

    // Runs fn with the host unless the gate is closed.
    template <typename Fn>
    void pass(Fn&& fn) {
        MediaManager* host = nullptr;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (_host == nullptr) {
                return;
            }
            host = _host;
            ++_inside;
        }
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
        pass([&fn](MediaManager& host) {
            if (auto* sink = host._event_sink.load()) {
                fn(*sink);
            }
        });
    }

    void close() {
        std::unique_lock<std::mutex> lock(_mutex);
        _host = nullptr;
        _idle.wait(lock, [this] { return _inside == 0; });
    }

private:
    std::mutex _mutex;
    std::condition_variable _idle;
    MediaManager* _host;
    int _inside = 0;
};

MediaManager::MediaManager() : _events(std::make_shared<EventGate>(this)) { (void)g_defaults_registered; }

MediaManager::~MediaManager() {
    toolkit::NoticeCenter::Instance().delListener(this);
    _events->close();
}

SStatus MediaManager::init() {
    toolkit::Logger::Instance().add(std::make_shared<MyLogChannel>());
    toolkit::Logger::Instance().setWriter(std::make_shared<toolkit::AsyncLogWriter>());

    toolkit::loadIniConfig(FLAGS_config + "media-config.ini");

    uint16_t http_port = 0;
    uint16_t rtsp_port = 0;
    uint16_t rtmp_port = 0;
    if (!to_port(FLAGS_media_http_port, &http_port) || !to_port(FLAGS_media_rtsp_port, &rtsp_port) ||
        !to_port(FLAGS_media_rtmp_port, &rtmp_port)) {
        LOG(ERROR) << "media port out of range";
        return SStatus(2, "init meidia fail");
    }
    uint16_t rtp_port = 0;
    if (FLAGS_single_port_mode) {
        int64_t wanted = FLAGS_rtp_proxy_port;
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
        if (rtp_port != 0) {
            _rtp_server = std::make_shared<mediakit::RtpServer>();
            _rtp_server->start(rtp_port, "", mediakit::RtpServer::PASSIVE, "::", true, 0, false);
        }
    } catch (const std::exception& ex) {
        LOG(ERROR) << "端口占用或无权限:" << ex.what();
        LOG(ERROR) << "程序启动失败，请修改配置文件中端口号后重试!";
        return SStatus(2, "init meidia fail");
    }

    installHook();
    register_this(1000);
    return SStatus();
}

void MediaManager::release() {
    clearRtpServerRegistry();
    mediakit::RtpSelector::Instance().clear();
    teardownWebHook();
    toolkit::Logger::Instance().del("media");
}

void MediaManager::on_timer() { _check_wait_timeout(); }

void MediaManager::config_operation(const qv::media::ConfigOpRequest* request, qv::media::ConfigOpResponse* response) {
    const auto& config = request->config();
    auto& ini = toolkit::mINI::Instance();
    try {
        // New servers first: a failure leaves the running ones untouched.
        auto start_if_changed = [&ini](int32_t wanted, const char* key, auto session_tag) -> toolkit::TcpServer::Ptr {
            uint16_t port = 0;
            if (wanted < 1 || !to_port(wanted, &port) || port == ini.get(key).as<uint16_t>()) {
                return nullptr;
            }
            auto server = std::make_shared<toolkit::TcpServer>();
            server->start<typename decltype(session_tag)::type>(port, "::", 1024);
            return server;
        };
        auto http = start_if_changed(config.http_port(), "http.port", std::type_identity<mediakit::HttpSession>{});
        auto rtmp = start_if_changed(config.rtmp_port(), "rtmp.port", std::type_identity<mediakit::RtmpSession>{});
        auto rtsp = start_if_changed(config.rtsp_port(), "rtsp.port", std::type_identity<mediakit::RtspSession>{});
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
            std::lock_guard<std::mutex> lock(_wan_mutex);
            _wan_ip = config.wan_ip();
        }
        *response->mutable_config() = config;
        ky_set_error(response->mutable_context(), SStatus());
    } catch (const std::exception& ex) {
        ky_set_error(response->mutable_context(), SStatus(300, ex.what()));
    }
}

void MediaManager::query_config(const qv::media::ConfigOpRequest*, qv::media::ConfigOpResponse* response) {
    auto& ini = toolkit::mINI::Instance();
    auto* config = response->mutable_config();
    config->set_http_port(ini.get("http.port").as<uint16_t>());
    config->set_rtmp_port(ini.get("rtmp.port").as<uint16_t>());
    config->set_rtsp_port(ini.get("rtsp.port").as<uint16_t>());
}

uint16_t MediaManager::single_port() const { return _rtp_server ? _rtp_server->getPort() : 0; }

uint16_t MediaManager::rtsp_port() const { return _rtsp_server ? _rtsp_server->getPort() : 0; }

uint16_t MediaManager::rtmp_port() const { return _rtmp_server ? _rtmp_server->getPort() : 0; }

uint16_t MediaManager::http_port() const { return _http_server ? _http_server->getPort() : 0; }

void MediaManager::installHook() {
    auto& center = toolkit::NoticeCenter::Instance();
    auto gate = _events;
    center.addListener(this, mediakit::kBroadcastNotFoundStream,
                       [gate](const mediakit::MediaInfo& info, toolkit::SockInfo& peer,
                              const std::function<void()>& close_player) {
                           gate->to_sink([&](MediaEvent& sink) { sink.on_media_not_found(info, peer, close_player); });
                       });
    center.addListener(this, mediakit::kBroadcastStreamNoneReader, [gate](mediakit::MediaSource& source) {
        gate->to_sink([&](MediaEvent& sink) { sink.on_media_no_reader(source); });
    });
    center.addListener(this, mediakit::kBroadcastMediaChanged, [gate](bool registered, mediakit::MediaSource& source) {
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
    try {
        auto server = openRegisteredRtpServer(0, stream_id, tcp_mode, "::", true, ssrc, only_audio);
        if (!server) {
            return 0;
        }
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
    std::vector<mediakit::MediaSource::Ptr> found;
    mediakit::MediaSource::for_each_media([&found](const mediakit::MediaSource::Ptr& src) { found.push_back(src); },
                                          schema, vhost, app, stream);
    int count_closed = 0;
    for (auto& src : found) {
        if (src->close(force)) {
            ++count_closed;
        }
    }
    KYLOG_INFO << "[close streams] hit: " << found.size() << ", closed: " << count_closed << ", [app: " << app
               << ", stream: " << stream << ", schema: " << schema << ", vhost: " << vhost << "]";
    if (hit != nullptr) {
        *hit = static_cast<int>(found.size());
    }
    if (closed != nullptr) {
        *closed = count_closed;
    }
}

void MediaManager::start_send_rtp(const std::string& app, const std::string& stream,
                                  const mediakit::MediaSourceEvent::SendRtpArgs& args,
                                  const std::function<void(uint16_t)>& cb) {
    auto source = mediakit::MediaSource::find("", app, stream);
    if (!source) {
        LOG(ERROR) << "startSendRtp fail, can not find the source stream, " << app << "/" << stream;
        cb(0);
        return;
    }
    source->getOwnerPoller()->async([source, args, app, stream, cb]() {
        source->startSendRtp(args, [app, stream, cb](uint16_t local_port, const toolkit::SockException& ex) {
            if (ex) {
                LOG(ERROR) << "startSendRtp fail, " << app << "/" << stream;
            }
            cb(local_port);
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
    source->getOwnerPoller()->async([source, app, stream, ssrc]() {
        KYLOG_INFO << "stopSendRtp, " << app << "/" << stream << ", ssrc: " << ssrc;
        source->stopSendRtp(ssrc);
    });
}

// ---------------------------------------------------------------------------------------------------
// Stream lists with waiting

void MediaManager::get_media_list(const qv::media::GetMediaListRequest* request,
                                  qv::media::GetMediaListResponse* response, google::protobuf::Closure* done) {
    rpc::ClosureGuard guard(done);
    const auto& params = request->param();
    std::string schema = ParamHelper::get_value(params, "schema");
    std::string vhost = ParamHelper::get_value(params, "vhost");
    std::string app = ParamHelper::get_value(params, "app");
    std::string stream = ParamHelper::get_value(params, "stream");
    const long wait_ms = std::min(ParamHelper::get_long(params, "wait_ready_ms", 0), kMaxWaitReadyMs);

    if (schema.empty() || app.empty() || stream.empty()) {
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
        _answer_on_poller(source, response, guard.release());
        return;
    }
    WaitTuple entry(std::move(schema), std::move(vhost), std::move(app), std::move(stream), response, guard.release(),
                    wait_ms);
    if (!_add_wait_ready(entry)) {
        _find_media(entry);
        return;
    }
    auto source = mediakit::MediaSource::find(entry.schema, entry.vhost, entry.app, entry.stream);
    if (source && _remove_wait_ready(entry)) {
        _answer_on_poller(source, entry.response, entry.done);
    }
}

void MediaManager::_answer_on_poller(const mediakit::MediaSource::Ptr& source,
                                     qv::media::GetMediaListResponse* response, google::protobuf::Closure* done) {
    source->getOwnerPoller()->async([source, response, done]() {
        media_info(source, response->add_media());
        ky_set_error(response->mutable_context(), SStatus());
        done->Run();
    });
}

bool MediaManager::_add_wait_ready(const WaitTuple& entry) {
    KYLOG_INFO << "add wait ready: [" << entry.app << "/" << entry.stream << "]";
    std::lock_guard<std::recursive_mutex> lock(_wait_ready_mutex);
    if (_waits_ended) {
        return false;
    }
    _wait_ready.push_back(entry);
    return true;
}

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
    for (auto& entry : woken) {
        run_in_bthread([entry]() { _find_media(entry); });
    }
}

void MediaManager::_check_wait_timeout() {
    for (auto& entry : _take_expired_waits(false)) {
        run_in_bthread([entry]() { _find_media(entry); });
    }
}

void MediaManager::end_waits() {
    {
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
    info->set_bytesspeed(static_cast<uint32_t>(std::max(0, source->getBytesSpeed(mediakit::TrackInvalid))));
    info->set_readercount(source->readerCount());
    info->set_totalreadercount(source->totalReaderCount());
    info->set_origintype(static_cast<int32_t>(source->getOriginType()));
    info->set_origintypestr(mediakit::getOriginTypeString(source->getOriginType()));
    info->set_originurl(source->getOriginUrl());
    info->set_isrecordingmp4(source->isRecording(1));
    info->set_isrecordinghls(source->isRecording(0));
    info->set_currenttimestamp(source->getTimeStamp(mediakit::TrackVideo));
    if (auto sock = source->getOriginSock()) {
        auto* origin = info->mutable_originsock();
        origin->set_peer_ip(sock->get_peer_ip());
        origin->set_peer_port(sock->get_peer_port());
        origin->set_local_ip(sock->get_local_ip());
        origin->set_local_port(sock->get_local_port());
        origin->set_identifier(sock->getIdentifier());
    }

    bool on_poller = false;
    try {
        on_poller = source->getOwnerPoller()->isCurrentThread();
    } catch (...) {
        on_poller = false;
    }
    float last_loss = -1;
    for (const auto& track : source->getTracks(false)) {
        auto* entry = info->add_tracks();
        entry->set_codec_id(track->getCodecId());
        entry->set_codec_id_name(track->getCodecName());
        entry->set_ready(track->ready());
        entry->set_codec_type(track->getTrackType());
        entry->set_frames(track->getFrames());
        if (on_poller) {
            float loss = source->getLossRate(track->getTrackType());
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
