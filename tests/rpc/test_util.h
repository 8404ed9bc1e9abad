#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "rpc/baidu_std.h"
#include "rpc/base/command.h"

// A blocking loopback TCP client for talking to the server byte by byte.
class RawClient {
public:
    explicit RawClient(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    }
    ~RawClient() { close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    bool send(const std::string& data) {
        size_t off = 0;
        while (off < data.size()) {
            ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }

    // Reads until `n` bytes are buffered; false on EOF, error or the 5 s timeout.
    bool fill(size_t n) {
        char buf[65536];
        while (buf_.size() < n) {
            ssize_t r = ::recv(fd_, buf, sizeof(buf), 0);
            if (r <= 0) return false;
            buf_.append(buf, static_cast<size_t>(r));
        }
        return true;
    }

    // True when the server closed the connection (EOF) within the timeout.
    bool closed_by_peer() {
        char c;
        for (;;) {
            ssize_t r = ::recv(fd_, &c, 1, 0);
            if (r == 0) return true;
            if (r < 0) return errno == ECONNRESET;
        }
    }

    // One baidu_std frame.
    bool read_frame(rpc::baidu_std::Frame* frame) {
        for (;;) {
            size_t consumed = 0;
            auto cut = rpc::baidu_std::cut_frame(buf_, 1 << 30, frame, &consumed);
            if (cut == rpc::baidu_std::Cut::kOk) {
                buf_.erase(0, consumed);
                return true;
            }
            if (cut == rpc::baidu_std::Cut::kBad || !fill(buf_.size() + 1)) return false;
        }
    }

    // One HTTP response with a Content-Length body: returns status, fills head and body.
    int read_http(std::string* head, std::string* body) {
        size_t end;
        while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill(buf_.size() + 1)) return -1;
        }
        *head = buf_.substr(0, end + 4);
        buf_.erase(0, end + 4);
        size_t cl = head->find("Content-Length: ");
        size_t len = cl == std::string::npos ? 0 : std::strtoul(head->c_str() + cl + 16, nullptr, 10);
        if (!fill(len)) return -1;
        *body = buf_.substr(0, len);
        buf_.erase(0, len);
        return std::atoi(head->c_str() + 9);
    }

    int fd() const { return fd_; }

private:
    int fd_ = -1;
    bool connected_ = false;
    std::string buf_;
};

inline std::string make_request_frame(int64_t cid, const std::string& service, const std::string& method,
                                      const std::string& payload, const std::string& attachment = "") {
    rpc::wire::RpcMeta meta;
    meta.mutable_request()->set_service_name(service);
    meta.mutable_request()->set_method_name(method);
    meta.set_correlation_id(cid);
    if (!attachment.empty()) meta.set_attachment_size(static_cast<int32_t>(attachment.size()));
    return rpc::baidu_std::pack_frame(meta, payload, attachment);
}

struct CurlResult {
    int status = 0;          // HTTP status of the last response
    std::string head;        // all header blocks as received
    std::string body;
};

// Runs curl with `args` against the loopback server and splits its output.
inline CurlResult curl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"curl", "-s", "-S", "-i", "--max-time", "20"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    CurlResult r;
    if (rpc::read_command_output(&out, argv) != 0) return r;
    // Header blocks (a 100 Continue may come first) end with an empty line.
    size_t pos = 0;
    for (;;) {
        size_t end = out.find("\r\n\r\n", pos);
        if (end == std::string::npos || out.compare(pos, 5, "HTTP/") != 0) break;
        r.status = std::atoi(out.c_str() + pos + 9);
        r.head += out.substr(pos, end + 4 - pos);
        pos = end + 4;
        if (r.status != 100) break;
    }
    r.body = out.substr(pos);
    return r;
}
