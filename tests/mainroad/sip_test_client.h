/*
 * Plays the signalling side of a device call over loopback UDP, and builds and reads the SIP text
 * for it. A test opens a SipClient towards the server's port, sends the text from invite() and
 * collects the reply with wait_for(). to_tag() and media_port() pick the dialog tag and the video
 * port out of that reply, and in_dialog() needs the tag for later requests. Both builders derive
 * the From tag from the call id, so one call id must be kept through a call.
 */
#pragma once
// A UDP SIP peer playing the signalling service in device-call tests.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>

namespace sip_test {

using namespace std::chrono_literals;

// RTP ports are opened with port re-use, so two test processes on one range would share ports and
// split each other's packets: every test process takes its own range, away from the default one
// and below the kernel's ephemeral ports, which a busy machine's connections may all hold.
inline std::string private_rtp_port_range() {
    // Ranges start 50 ports apart and span 49, so neighbouring ones never overlap. Pid 1234 gives
    // 1234 % 190 = 94, hence 24700-24748; the highest possible range is 29450-29498.
    const int base = 20000 + (static_cast<int>(getpid()) % 190) * 50;
    return std::to_string(base) + "-" + std::to_string(base + 48);
}

class SipClient {
public:
    explicit SipClient(int server_port) : _server_port(server_port) {
        _fd = socket(AF_INET, SOCK_DGRAM, 0);
        // The port stays 0, so the kernel picks a free one; getsockname() reads it back because
        // Via and Contact must name it.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(_fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
        socklen_t len = sizeof(local);
        getsockname(_fd, reinterpret_cast<sockaddr*>(&local), &len);
        _port = ntohs(local.sin_port);
        // recv() gives up after 200 ms, which lets wait_for() look at its deadline even when
        // nothing arrives.
        timeval tv{0, 200 * 1000};
        setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    ~SipClient() { close(_fd); }

    void send(const std::string& text) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(_server_port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(_fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
    // Next message whose first line matches; "" after the time limit.
    std::string wait_for(const std::string& first_line, std::chrono::milliseconds limit = 3s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        char buf[8192];
        while (std::chrono::steady_clock::now() < end) {
            ssize_t n = recv(_fd, buf, sizeof(buf), 0);
            if (n <= 0) continue;
            std::string msg(buf, static_cast<size_t>(n));
            // A prefix test: rfind() from position 0 can match only at the start. Messages that do
            // not match are dropped, so a later call cannot find them.
            if (msg.rfind(first_line, 0) == 0) return msg;
            // A BYE nobody waits for is answered here; one that is waited for is returned above,
            // and answering it is left to the caller.
            if (msg.rfind("BYE ", 0) == 0) answer_ok(msg);
        }
        return "";
    }
    // 200 to a request from the node.
    void answer_ok(const std::string& request) {
        std::string resp = "SIP/2.0 200 OK\r\n";
        // The node matches a response to its request by these headers, so they are copied back
        // unchanged.
        for (const char* h : {"Via", "From", "To", "Call-ID", "CSeq"}) resp += header_line(request, h);
        send(resp + "Content-Length: 0\r\n\r\n");
    }
    static std::string header_line(const std::string& msg, const std::string& name) {
        std::smatch m;
        // The leading line break keeps the start line from matching. The name is case-sensitive,
        // and only the first such header is returned.
        if (std::regex_search(msg, m, std::regex("\r\n(" + name + ":[^\r]*)\r\n"))) return m[1].str() + "\r\n";
        return "";
    }
    uint16_t port() const { return _port; }

    int server_port() const { return _server_port; }

private:
    int _server_port;
    int _fd;
    uint16_t _port = 0;
};


// The extra text must be whole header lines, each ended by CRLF, because Content-Length follows it
// directly.
inline std::string invite(SipClient& c, const std::string& call_id, const std::string& extra) {
    return "INVITE sip:34020000001320000001@127.0.0.1:" + std::to_string(c.server_port()) +
           " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(c.port()) + ";rport;branch=z9hG4bK" + call_id +
           "\r\nFrom: <sip:34020000002000000001@3402000000>;tag=f" + call_id +
           "\r\nTo: <sip:34020000001320000001@3402000000>\r\nCall-ID: " + call_id +
           "\r\nCSeq: 1 INVITE\r\nContact: <sip:34020000002000000001@127.0.0.1:" + std::to_string(c.port()) +
           ">\r\nMax-Forwards: 70\r\n" + extra + "Content-Length: 0\r\n\r\n";
}

// The method is part of the branch, so a BYE is not taken for a repeat of the INVITE.
inline std::string in_dialog(SipClient& c, const std::string& method, int cseq, const std::string& call_id,
                      const std::string& to_tag) {
    return method + " sip:34020000001320000001@127.0.0.1:" + std::to_string(c.server_port()) +
           " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(c.port()) + ";rport;branch=z9hG4bK" + method +
           call_id + "\r\nFrom: <sip:34020000002000000001@3402000000>;tag=f" + call_id +
           "\r\nTo: <sip:34020000001320000001@3402000000>;tag=" + to_tag + "\r\nCall-ID: " + call_id +
           "\r\nCSeq: " + std::to_string(cseq) + " " + method + "\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}

// The tag ends at the next parameter or the line end: "To: <sip:a@b>;tag=77;x=1" gives "77".
// Without a tag the result is empty.
inline std::string to_tag(const std::string& response) {
    std::smatch m;
    return std::regex_search(response, m, std::regex("\r\nTo:[^\r]*;tag=([^;\r]+)")) ? m[1].str() : "";
}

// "m=video 24700 RTP/AVP 96" gives 24700; an answer without a video line gives 0.
inline int media_port(const std::string& response) {
    std::smatch m;
    return std::regex_search(response, m, std::regex("m=video (\\d+) ")) ? std::stoi(m[1].str()) : 0;
}

}  // namespace sip_test
