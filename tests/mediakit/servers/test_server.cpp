/*
 * Hosts RTSP, RTMP and HTTP servers inside the test process and supplies the tools to drive and
 * observe them. Commands run on their own threads and hand back their output, from which picture
 * hashes are cut and compared with the source. Other helpers tell a test when to go on: one
 * collects not-found notices until enough players wait, another reads the kernel's socket tables
 * and then flushes the pollers. Settings and listeners are process-wide.
 */
#include "test_server.h"

#include "mediakit/Common/config.h"
#include "mediakit/Http/HttpSession.h"
#include "mediakit/Outputs.h"
#include "mediakit/Rtmp/RtmpSession.h"
#include "mediakit/Rtsp/RtspSession.h"
#include "support/wait.h"
#include "toolkit/Poller/TaskExecutor.h"
#include "toolkit/Util/mini.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace mediakit::test {

TestServers::TestServers() {
    installOutputs();
    auto &ini = toolkit::mINI::Instance();
    // The process id keeps test processes running side by side out of each other's directory.
    _root = (std::filesystem::temp_directory_path() / ("mkservers-www-" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(_root);
    ini.set("http.rootPath", _root);
    ini.set("protocol.hls_save_path", _root);
    ini.set("general.maxStreamWaitMS", "30000");
    _rtsp = std::make_shared<toolkit::TcpServer>();
    // Port 0 lets the system pick a free port; the URL builders read the real one back through
    // getPort().
    _rtsp->start<RtspSession>(0, "127.0.0.1");
    _rtmp = std::make_shared<toolkit::TcpServer>();
    _rtmp->start<RtmpSession>(0, "127.0.0.1");
    _http = std::make_shared<toolkit::TcpServer>();
    _http->start<HttpSession>(0, "127.0.0.1");
}

TestServers::~TestServers() {
    // The servers go before the directory that they serve from.
    _http.reset();
    _rtmp.reset();
    _rtsp.reset();
    std::error_code ec;
    // The error_code overload reports failure without throwing, which matters in a destructor.
    std::filesystem::remove_all(_root, ec);
}

std::string TestServers::rtmpUrl(const std::string &path) const {
    return "rtmp://127.0.0.1:" + std::to_string(rtmpPort()) + "/" + path;
}
std::string TestServers::rtspUrl(const std::string &path) const {
    return "rtsp://127.0.0.1:" + std::to_string(rtspPort()) + "/" + path;
}
std::string TestServers::httpUrl(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(httpPort()) + "/" + path;
}

std::future<std::string> runAsync(const std::string &cmd) {
    // The command is captured by value because the caller's string may be gone before the thread
    // reads it. Dropping the returned future blocks until the command ends.
    return std::async(std::launch::async, [cmd]() { return run(cmd); });
}

std::vector<std::string> framemd5Hashes(const std::string &framemd5) {
    std::vector<std::string> got;
    std::istringstream is(framemd5);
    std::string line;
    while (std::getline(is, line)) {
        if (line.empty() || line[0] == '#') continue;
        // The hash is what follows the last comma, less its leading blanks: "0, 1, 1, 1, 3110400,
        // ab12" gives "ab12".
        auto h = line.substr(line.rfind(',') + 1);
        got.push_back(h.substr(h.find_first_not_of(' ')));
    }
    return got;
}

bool matchesFromKeyFrame(const std::vector<std::string> &got, const std::vector<std::string> &want, size_t gop,
                         size_t tail) {
    // Without this, an empty result would match whenever tail covers all that remains of want.
    if (got.empty()) return false;
    for (size_t start = 0; start < want.size(); start += gop) {
        // Only a start that leaves the right number of entries is compared. With 100 wanted, gop
        // 25 and tail 0, 75 received entries can match only from entry 25. The first test also
        // keeps std::equal inside want. gop must not be zero, or the loop would not advance.
        if (got.size() > want.size() - start || got.size() + tail < want.size() - start) continue;
        if (std::equal(got.begin(), got.end(), want.begin() + long(start))) return true;
    }
    return false;
}

KernelQueue kernelQueue(uint16_t port) {
    KernelQueue q;
    for (std::string table : {"udp", "udp6", "tcp", "tcp6"}) {
        // A table that cannot be opened yields no lines and so adds nothing.
        std::ifstream in("/proc/net/" + table);
        std::string line;
        std::getline(in, line); // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, skip;
            fields >> slot >> local >> remote >> state >> queues;
            auto portOf = [](const std::string &address) {
                auto colon = address.rfind(':');
                // Addresses end in a hexadecimal port: "0100007F:1F90" gives 8080.
                return colon == std::string::npos ? 0ul : std::stoul(address.substr(colon + 1), nullptr, 16);
            };
            auto colon = queues.find(':');
            if (colon == std::string::npos) continue;
            // what a sender still has on its way to the port counts too
            if (portOf(remote) == port) q.waiting += std::stoull(queues.substr(0, colon), nullptr, 16);
            // The queues field is "unsent:unread" in hexadecimal. A loopback connection shows up
            // as two rows, one for each end: the sender's row, matched by its remote port, gave
            // its unsent half above, and the row that owns the port gives its unread half below.
            if (portOf(local) != port) continue;
            // State 0A is LISTEN; the prefix test takes in tcp6 as well.
            q.listening = q.listening || (table.rfind("tcp", 0) == 0 && state == "0A");
            q.waiting += std::stoull(queues.substr(colon + 1), nullptr, 16);
            if (table.rfind("udp", 0) == 0) {
                uint64_t drops = 0;
                for (int i = 0; i < 7; ++i) fields >> skip; // timers, retransmits, uid, time-out, inode, refs, address
                fields >> drops;
                q.drops += drops;
            }
        }
    }
    return q;
}

namespace {
constexpr uint64_t kPlayerWaitMs = 120000;
}

WaitingPlayers::WaitingPlayers(const std::string &app, const std::string &stream) {
    auto &ini = toolkit::mINI::Instance();
    _old_wait_ms = ini.get(General::kMaxStreamWaitTimeMS);
    ini.set(General::kMaxStreamWaitTimeMS, std::to_string(kPlayerWaitMs));
    toolkit::NoticeCenter::Instance().addListener(
        this, kBroadcastNotFoundStream,
        [this, app, stream](const MediaInfo &info, toolkit::SockInfo &sender, const std::function<void()> &) {
            if (info.app == app && info.stream == stream) {
                std::lock_guard<std::mutex> lck(_mtx);
                // Keyed by peer address and port, so a repeated notice from one connection counts
                // once. Entries are not removed when a player leaves.
                _players.insert(sender.get_peer_ip() + ":" + std::to_string(sender.get_peer_port()));
            }
        });
}

WaitingPlayers::~WaitingPlayers() {
    // The listener captures this, so it is removed before the members it uses are destroyed.
    toolkit::NoticeCenter::Instance().delListener(this, kBroadcastNotFoundStream);
    toolkit::mINI::Instance().set(General::kMaxStreamWaitTimeMS, _old_wait_ms);
}

bool WaitingPlayers::reach(size_t n) {
    return test_support::wait_until(
        [&] {
            std::lock_guard<std::mutex> lck(_mtx);
            return _players.size() >= n;
        },
        kPlayerWaitMs);
}

bool nodeHasTaken(uint16_t port) {
    if (!test_support::wait_until([&] { return kernelQueue(port).waiting == 0; }, 20000)) return false;
    // a TCP session hands its packets on to the port's poller: two rounds
    for (int round = 0; round < 2; ++round) {
        std::vector<std::future<void>> done;
        toolkit::EventPollerPool::Instance().for_each([&](const toolkit::EventPoller::Ptr &poller) {
            auto ran = std::make_shared<std::promise<void>>();
            done.push_back(ran->get_future());
            poller->async([ran] { ran->set_value(); }, false);
        });
        // All pollers finish a round before the next begins. If reading on poller A queues work on
        // poller B, the first round may pass B too early, but the second round's marker is queued
        // behind that work.
        for (auto &f : done) f.wait();
    }
    return true;
}

} // namespace mediakit::test
