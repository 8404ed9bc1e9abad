#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "rpc/baidu_std.h"
#include "rpc/base/command.h"
#include "support/net.h"

// A blocking loopback TCP client for talking to the server byte by byte. Every read waits at most
// 5 s; a signal that interrupts a read (libFuzzer's timer, for one) does not end the wait.
class RawClient {
public:
    explicit RawClient(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = test_support::loopback(static_cast<uint16_t>(port));
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        if (!connected_ && errno == EINTR) {  // the connection goes on: wait for its outcome
            int error = 0;
            socklen_t len = sizeof(error);
            connected_ = wait_for(POLLOUT) && ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
        }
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
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }

    // Reads until `n` bytes are buffered; false on EOF, error or time-out.
    bool fill(size_t n) {
        char buf[65536];
        while (buf_.size() < n) {
            ssize_t r = read_some(buf, sizeof(buf));
            if (r <= 0) return false;
            buf_.append(buf, static_cast<size_t>(r));
        }
        return true;
    }

    // True when the server closed the connection (EOF or reset) within the time-out.
    bool closed_by_peer() {
        char c;
        for (;;) {
            ssize_t r = read_some(&c, 1);
            if (r == 0) return true;
            if (r < 0) return errno == ECONNRESET;
        }
    }

    // One baidu_std frame, cut by hand from the wire layout: "PRPC", body size and meta size as
    // 32-bit big-endian numbers, then meta, payload and attachment.
    bool read_frame(rpc::baidu_std::Frame* frame) {
        if (!fill(12)) return false;
        if (buf_.compare(0, 4, "PRPC") != 0) return false;
        auto be32 = [this](size_t at) {
            const auto* u = reinterpret_cast<const unsigned char*>(buf_.data() + at);
            return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | uint32_t{u[3]};
        };
        uint32_t body = be32(4);
        uint32_t meta = be32(8);
        if (meta > body || !fill(12 + size_t{body})) return false;
        if (!frame->meta.ParseFromArray(buf_.data() + 12, static_cast<int>(meta))) return false;
        size_t att = static_cast<size_t>(frame->meta.attachment_size());
        if (att > body - meta) return false;
        frame->payload = buf_.substr(12 + meta, body - meta - att);
        frame->attachment = buf_.substr(12 + body - att, att);
        buf_.erase(0, 12 + size_t{body});
        return true;
    }

    // Everything until the peer closes (or the time-out); true when it closed.
    bool read_to_end(std::string* out) {
        char buf[65536];
        for (;;) {
            ssize_t r = read_some(buf, sizeof(buf));
            if (r <= 0) {
                *out = std::move(buf_);
                buf_.clear();
                return r == 0 || errno == ECONNRESET;
            }
            buf_.append(buf, static_cast<size_t>(r));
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
    // Waits up to 5 s for `events`; false on time-out (errno ETIMEDOUT) or error.
    bool wait_for(short events) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, events, 0};
            int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
            if (ready > 0) return true;
            if (ready == 0) {
                errno = ETIMEDOUT;
                return false;
            }
            if (errno != EINTR) return false;
        }
    }

    // One recv that waits up to 5 s for data.
    ssize_t read_some(char* buf, size_t size) {
        for (;;) {
            if (!wait_for(POLLIN)) return -1;
            ssize_t r = ::recv(fd_, buf, size, MSG_DONTWAIT);
            if (r >= 0 || (errno != EINTR && errno != EAGAIN)) return r;
        }
    }

    int fd_ = -1;
    bool connected_ = false;
    std::string buf_;
};

// Protobuf wire encoding by hand, so that the request meta's field numbers are checked too.
inline std::string pb_varint(uint64_t v) {
    std::string out;
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7f) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
    return out;
}
inline std::string pb_bytes(int field, const std::string& value) {
    return pb_varint(static_cast<uint64_t>(field) << 3 | 2) + pb_varint(value.size()) + value;
}
inline std::string pb_int(int field, uint64_t value) {
    return pb_varint(static_cast<uint64_t>(field) << 3) + pb_varint(value);
}
inline std::string be32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A baidu_std request: RpcMeta {request = 1 {service_name = 1, method_name = 2}, correlation_id = 4,
// attachment_size = 5}.
inline std::string make_request_frame(int64_t cid, const std::string& service, const std::string& method,
                                      const std::string& payload, const std::string& attachment = "") {
    std::string meta = pb_bytes(1, pb_bytes(1, service) + pb_bytes(2, method)) + pb_int(4, static_cast<uint64_t>(cid));
    if (!attachment.empty()) meta += pb_int(5, attachment.size());
    std::string body = meta + payload + attachment;
    return "PRPC" + be32(static_cast<uint32_t>(body.size())) + be32(static_cast<uint32_t>(meta.size())) + body;
}

struct CurlResult {
    int status = 0;    // HTTP status of the last response
    std::string head;  // all header blocks as received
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
