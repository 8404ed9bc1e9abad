#pragma once
// A media node in the test process: RTSP, RTMP and HTTP servers on free ports, plus helpers that
// run ffmpeg as publisher and player.
#include "media_file.h"

#include "toolkit/Network/TcpServer.h"

#include <future>
#include <mutex>
#include <set>
#include <string>

namespace mediakit::test {

class TestServers {
public:
    TestServers();
    ~TestServers();
    uint16_t rtspPort() const { return _rtsp->getPort(); }
    uint16_t rtmpPort() const { return _rtmp->getPort(); }
    uint16_t httpPort() const { return _http->getPort(); }
    std::string rtmpUrl(const std::string &path) const;
    std::string rtspUrl(const std::string &path) const;
    std::string httpUrl(const std::string &path) const;
    const std::string &httpRoot() const { return _root; }

private:
    toolkit::TcpServer::Ptr _rtsp, _rtmp, _http;
    std::string _root;
};

// The players (one a connection) that asked for app/stream while it did not exist, and so wait for it.
// While it lives, players wait for a stream for up to two minutes, so that the first of many players
// started on a loaded machine is still waiting when the last one asks.
class WaitingPlayers {
public:
    WaitingPlayers(const std::string &app, const std::string &stream);
    ~WaitingPlayers();
    // True once n players wait; false when fewer did in the time they wait.
    bool reach(size_t n);

private:
    std::mutex _mtx;
    std::set<std::string> _players;
    std::string _old_wait_ms;
};

// Runs a command on another thread; the future holds its standard output.
std::future<std::string> runAsync(const std::string &cmd);

// The hash column of ffmpeg's framemd5 output.
std::vector<std::string> framemd5Hashes(const std::string &framemd5);

// True when got is what want holds from one of its key frames (every `gop` entries) on, with at
// most `tail` entries missing at the end.
bool matchesFromKeyFrame(const std::vector<std::string> &got, const std::vector<std::string> &want, size_t gop,
                         size_t tail = 0);

// What the kernel holds for a local port: bytes its sockets have not read yet (TCP: also connections
// not accepted yet) or that senders to it have not sent yet, datagrams dropped for want of room, and
// whether a TCP socket listens there.
struct KernelQueue {
    uint64_t waiting = 0;
    uint64_t drops = 0;
    bool listening = false;
};
KernelQueue kernelQueue(uint16_t port);

// Waits until the node has taken everything sent to a port so far: the kernel holds nothing for it
// and every poller has run what reading it queued. False when the kernel still holds some after
// 20 s.
bool nodeHasTaken(uint16_t port);

} // namespace mediakit::test
