/*
 * Plays the signalling platform: it invites a node over SIP to take a camera's stream and runs a
 * gb-device process as that camera. call() creates the entry for a stream, posts the INVITE and
 * waits on _changed, while the session callbacks find the entry by call id and move it to up,
 * failed or gone. With tcp-active the camera starts before the INVITE, otherwise once the node's
 * offer tells where to send. _mutex guards the call table and the entries in it, and onTerminated
 * stops the camera.
 */
#include "SignallingService.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <semaphore>
#include <sstream>
#include <thread>
#include <vector>

#include "sip/InviteSession.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// A camera process: SIGINT and SIGTERM as by default, whatever this process does with them.
pid_t spawn(const std::vector<std::string>& argv) {
    // The pointers refer to the strings in argv, which outlive the spawn, and the list ends with a
    // null as exec requires. The first entry must be a path, since posix_spawn does not search
    // PATH.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&none);
    // Ignored signals and the signal mask are inherited across exec. Without this reset a camera
    // could start deaf to the SIGTERM that stop_camera sends.
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], nullptr, &attr, args.data(), environ) != 0) pid = -1;
    posix_spawnattr_destroy(&attr);
    return pid;
}

// Ends a camera process and reaps it: SIGTERM, then SIGKILL after two seconds.
void stop_camera(pid_t pid) {
    // A pid of 0 or -1 would make kill() signal a whole process group or every process it may
    // reach.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        // Nonzero means either reaped or no such child; both leave nothing to wait for. 100 rounds
        // of 20 ms make the two seconds.
        if (waitpid(pid, nullptr, WNOHANG) != 0) return;
        std::this_thread::sleep_for(20ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// A loopback TCP port that was free a moment ago.
uint16_t free_tcp_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    uint16_t port = 0;
    // The port in addr is 0, so the kernel picks one and getsockname reads it back. On failure the
    // result is 0.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    close(fd);
    return port;
}

// Whether some socket listens on the TCP port (IPv4), read from the kernel's socket table.
bool tcp_port_listens(uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const auto colon = local.find(':');
        // State 0A is LISTEN, and the port follows the colon in hexadecimal: 5060 appears as 13C4.
        // The address before the colon is not compared.
        if (colon != std::string::npos && state == "0A" && std::stoul(local.substr(colon + 1), nullptr, 16) == port) {
            return true;
        }
    }
    return false;
}

// Lets the destructor block until the shutdown is reported. The semaphore remembers a release that
// comes before the acquire.
class ShutdownWaiter : public sip::DumShutdownHandler {
public:
    void onDumCanBeDeleted() override { done.release(); }
    std::binary_semaphore done{0};
};

const char* reason_text(sip::InviteSessionHandler::TerminatedReason reason) {
    switch (reason) {
        case sip::InviteSessionHandler::Timeout:
            return "no answer from the node";
        case sip::InviteSessionHandler::Rejected:
            return "rejected by the node";
        case sip::InviteSessionHandler::RemoteBye:
            return "ended by the node";
        default:
            return "ended";
    }
}

}  // namespace

SignallingService::SignallingService(Options options) : _options(std::move(options)), _dum(_stack) {
    auto profile = std::make_shared<sip::MasterProfile>();
    profile->setUserAgent("platform-sim");
    profile->setDefaultStaleCallTime(10);
    profile->setDefaultFrom(sip::NameAddr("sip:" + _options.own_id + "@" + _options.realm));
    _dum.setMasterProfile(profile);
    _dum.setInviteSessionHandler(this);
}

SignallingService::~SignallingService() {
    // Without a successful start() no shutdown would be reported, and the wait below would not
    // end.
    if (!_started) return;
    ShutdownWaiter waiter;
    _dum.forceShutdown(&waiter);  // BYE for every call that is up, CANCEL for those being set up
    waiter.done.acquire();
    // Time for the node to take the BYEs before the transport closes.
    std::this_thread::sleep_for(300ms);
    _stack.shutdownAndJoinThreads();
    std::lock_guard<std::mutex> lock(_mutex);
    // Cameras that onTerminated has already taken over are gone from the table or marked -1, which
    // stop_camera skips.
    for (auto& [stream, call] : _calls) stop_camera(call.camera);
}

bool SignallingService::start(std::string* error) {
    try {
        _stack.addTransport(sip::UDP, 0);
    } catch (const sip::TransportException& e) {
        *error = e.what();
        // _started stays false here, so the destructor leaves the stack and its threads alone.
        return false;
    }
    sip::DumThread thread(_dum);
    thread.run();
    _stack.run();
    _started = true;
    return true;
}

// Call with _mutex held, as the serial is shared. For the realm 3402000000 and serial 12 the
// result is 0200000012; after 9999 the serial wraps to 0000, so it keeps its four digits.
std::string SignallingService::next_ssrc() {
    // Live: '0', the 4th to 8th digits of the domain, then a serial of four digits.
    std::string domain = _options.realm.size() >= 8 ? _options.realm.substr(3, 5) : "00000";
    char serial[8];
    std::snprintf(serial, sizeof(serial), "%04u", ++_ssrc_serial % 10000);
    return "0" + domain + serial;
}

// Returns an empty string on success, else the reason. A stream that is up or still being set up
// is not invited again: the caller joins the wait for it. A failed entry is replaced by a fresh
// one with a new SSRC.
std::string SignallingService::call(const std::string& device, const std::string& channel,
                                    std::chrono::milliseconds wait) {
    const std::string stream = device + "_" + channel;
    std::unique_lock<std::mutex> lock(_mutex);
    auto it = _calls.find(stream);
    if (it == _calls.end() || !it->second.failure.empty()) {
        Call fresh;
        fresh.stream = stream;
        fresh.device = device;
        fresh.channel = channel;
        fresh.ssrc = next_ssrc();
        it = _calls.insert_or_assign(stream, std::move(fresh)).first;
        Call& call = it->second;
        if (_options.transport == "tcp-active") {
            // The node connects to the camera after the ACK: the camera listens before the INVITE.
            call.camera_port = free_tcp_port();
            start_camera(call, "127.0.0.1", call.camera_port);
            if (!call.failure.empty()) return call.failure;
            // Waits at most 250 times 20 ms, five seconds, and then sends the INVITE regardless.
            for (int i = 0; i < 250 && call.camera > 0 && !tcp_port_listens(call.camera_port); ++i) {
                std::this_thread::sleep_for(20ms);
            }
        }
        sip::NameAddr target("sip:" + _options.node_id + "@" + _options.node_host + ":" +
                             std::to_string(_options.node_port));
        std::string subject = channel + ":" + call.ssrc + "," + _options.own_id + ":0";
        // Everything about this call is captured by value, because call() may have returned by the
        // time the task runs. The entry is looked up again by key for the same reason.
        _dum.post([this, target, subject, stream, device, channel] {
            // No SDP is passed in: the offer comes from the node, and onOffer answers it.
            auto invite = _dum.makeInviteSession(target, nullptr);
            invite->setHeader("Subject", subject);
            invite->addHeader(sip::ExtensionHeader("Stream-ID"), "stream:" + device + ":" + channel);
            if (_options.transport != "udp") {
                invite->addHeader(sip::ExtensionHeader("Transport"), "TCP");
                invite->addHeader(sip::ExtensionHeader("TransportMode"),
                                  _options.transport == "tcp-active" ? "active" : "passive");
            }
            {
                std::lock_guard<std::mutex> guard(_mutex);
                auto it = _calls.find(stream);
                if (it == _calls.end() || !it->second.call_id.empty()) return;
                // Stored before the INVITE is sent, since callbacks recognise their call by this
                // id. A reply arriving earlier would match no entry.
                it->second.call_id = invite->callId();
            }
            _dum.send(invite);
        });
    }
    // The wait releases the mutex so that callbacks can change the entry. They may also erase it,
    // so the condition searches by key rather than through the old iterator.
    _changed.wait_for(lock, wait, [&] {
        auto now = _calls.find(stream);
        return now == _calls.end() || now->second.up || !now->second.failure.empty();
    });
    it = _calls.find(stream);
    // An entry disappears when a call that was up terminates, so a missing one means the call came
    // and went during the wait.
    if (it == _calls.end()) return "ended";
    if (!it->second.failure.empty()) return it->second.failure;
    // With a wait of zero the caller just wants the call started, and a pending one counts as
    // success.
    if (!it->second.up && wait.count() > 0) return "no answer from the node yet";
    return "";
}

// Call with _mutex held; the pointer is good only until the mutex is released or the entry erased.
// Null means the session is gone or belongs to no entry.
SignallingService::Call* SignallingService::find(const sip::InviteSessionHandle& h) {
    auto session = h.lock();
    if (!session) return nullptr;
    for (auto& [stream, call] : _calls) {
        if (call.call_id == session->getCallId()) return &call;
    }
    return nullptr;
}

std::string SignallingService::answer_sdp(const Call& call, const sip::SdpContents& offer) const {
    const bool tcp = _options.transport != "udp";
    // The camera's port: where it listens for the node (TCP active), else nothing to connect to.
    const uint16_t port = call.camera_port != 0 ? call.camera_port : 9;
    // With tcp-active and port 40000 the media line reads "m=video 40000 TCP/RTP/AVP 96"; with udp
    // it is "m=video 9 RTP/AVP 96".
    std::string sdp = "v=0\r\no=" + call.channel + " 0 0 IN IP4 127.0.0.1\r\ns=" + offer.session().name +
                      "\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=video " + std::to_string(port) + (tcp ? " TCP/" : " ") +
                      "RTP/AVP 96\r\na=sendonly\r\na=rtpmap:96 PS/90000\r\n";
    if (tcp) {
        // The transport is named from the node's side and a=setup from the camera's, so the two
        // words are opposite.
        sdp += _options.transport == "tcp-active" ? "a=setup:passive\r\n" : "a=setup:active\r\n";
        sdp += "a=connection:new\r\n";
    }
    // The y line carries the SSRC the camera is started with, so the node can match the stream to
    // this answer.
    return sdp + "y=" + call.ssrc + "\r\n";
}

// Call with _mutex held. The picture size and rate get a length of 60 seconds, for example
// 640x480@25:60, and loop 0 repeats it endlessly, so the camera runs until it is stopped. A failed
// spawn is recorded in the entry.
void SignallingService::start_camera(Call& call, const std::string& host, uint32_t port) {
    call.camera =
        spawn({_options.gb_device, "--generate", _options.picture + ":60", "--loop", "0", "--bitrate", "1000", "--host",
               host, "--port", std::to_string(port), "--ssrc", call.ssrc, "--transport", _options.transport});
    if (call.camera <= 0) call.failure = "cannot run " + _options.gb_device;
}

void SignallingService::onNewSession(sip::ClientInviteSessionHandle, OfferAnswerType, const sip::SipMessage&) {}

void SignallingService::onOffer(sip::InviteSessionHandle h, const sip::SipMessage&, const sip::SdpContents& offer) {
    std::lock_guard<std::mutex> lock(_mutex);
    Call* call = find(h);
    if (call == nullptr) return;
    const auto& media = offer.session().media;
    // SDP uses port 0 for a refused medium, and a larger value than 65535 would not fit a port.
    if (media.empty() || media.front().port == 0 || media.front().port > 65535) {
        call->failure = "the node's offer has no media port";
        h->end();
        return;
    }
    h->provideAnswer(sip::SdpContents(answer_sdp(*call, offer)));
    if (_options.transport != "tcp-active") {
        std::string host = media.front().connectionAddress;
        // A connection address on the medium takes precedence; the session's one is the fallback.
        if (host.empty()) host = offer.session().connectionAddress;
        start_camera(*call, host, media.front().port);
    }
}

void SignallingService::onConnected(sip::ClientInviteSessionHandle h, const sip::SipMessage&) {
    std::lock_guard<std::mutex> lock(_mutex);
    // A call that has already failed is not marked up, so its reason survives for the waiting
    // caller.
    if (Call* call = find(h); call != nullptr && call->failure.empty()) {
        call->up = true;
        std::cout << "camera call up: stream " << call->stream << ", ssrc " << call->ssrc << std::endl;
    }
    _changed.notify_all();
}

void SignallingService::onFailure(sip::ClientInviteSessionHandle h, const sip::SipMessage& msg) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (Call* call = find(h); call != nullptr && call->failure.empty()) {
        // onTerminated fills in a reason only where none is set, so this more exact text is kept.
        call->failure = "the node answered " + std::to_string(msg.statusCode()) + " " + msg.header("Warning");
    }
}

void SignallingService::onTerminated(sip::InviteSessionHandle h, TerminatedReason reason, const sip::SipMessage*) {
    pid_t camera = -1;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        Call* call = find(h);
        if (call == nullptr) return;
        // The pid is copied out because the entry may be erased below, and stopping can take two
        // seconds, too long to hold the mutex that callers and callbacks need.
        camera = call->camera;
        std::cout << "camera call " << reason_text(reason) << ": stream " << call->stream << std::endl;
        if (call->up) {
            // With the entry gone, the next call() for this stream sends a new INVITE.
            _calls.erase(call->stream);
        } else {
            // A call that never came up keeps why, for the caller that waits.
            if (call->failure.empty()) call->failure = reason_text(reason);
            // The process is reaped below and its pid may be reused, so the entry must not keep it
            // for the destructor to signal.
            call->camera = -1;
        }
        _changed.notify_all();
    }
    stop_camera(camera);
}
