/*
 * Sends and receives SIP text over one UDP socket and builds the requests a test needs. A test
 * usually sends invite() or invite_offer(), picks the reply with wait_for(), reads its tag and
 * media port, and goes on with in_dialog(). The builders derive the From tag and the branch from
 * call_id, so requests of one call fit together without stored state.
 */
#include "support/sip_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "support/net.h"

namespace test_support {

SipClient::SipClient(int server_port) : _server_port(server_port) {
    _fd = bound_socket(SOCK_DGRAM, &_port);
    // Short receive time-outs let wait_for() look at its deadline about every 200 ms.
    set_receive_timeout(_fd, 200);
}

SipClient::~SipClient() {
    if (_fd >= 0) close(_fd);
}

void SipClient::send(const std::string& text) {
    const sockaddr_in to = loopback(static_cast<uint16_t>(_server_port));
    sendto(_fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}

std::string SipClient::wait_for(const std::string& first_line, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[8192];
    while (std::chrono::steady_clock::now() < end) {
        ssize_t n = recv(_fd, buf, sizeof(buf), 0);
        if (n <= 0) continue;
        std::string msg(buf, static_cast<size_t>(n));
        // Tested before the BYE case, so a caller waiting for "BYE " gets it unanswered and
        // replies with answer_ok(). Other messages that do not match are dropped, so waits must
        // follow the order of arrival.
        if (msg.rfind(first_line, 0) == 0) return msg;
        if (msg.rfind("BYE ", 0) == 0) answer_ok(msg);
    }
    return "";
}

void SipClient::answer_ok(const std::string& request) {
    std::string resp = "SIP/2.0 200 OK\r\n";
    // A SIP response repeats these headers of the request, which lets the sender match it to its
    // transaction.
    for (const char* h : {"Via", "From", "To", "Call-ID", "CSeq"}) resp += header_line(request, h);
    send(resp + "Content-Length: 0\r\n\r\n");
}

std::string SipClient::header_line(const std::string& msg, const std::string& name) {
    std::smatch m;
    // The leading line break ties the name to the start of a line, so "To" does not match inside
    // another header. Only the first such header is returned.
    if (std::regex_search(msg, m, std::regex("\r\n(" + name + ":[^\r]*)\r\n"))) return m[1].str() + "\r\n";
    return "";
}

std::string invite(SipClient& c, const std::string& call_id, const std::string& extra) {
    return "INVITE sip:34020000001320000001@127.0.0.1:" + std::to_string(c.server_port()) +
           " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(c.port()) + ";rport;branch=z9hG4bK" + call_id +
           "\r\nFrom: <sip:34020000002000000001@3402000000>;tag=f" + call_id +
           "\r\nTo: <sip:34020000001320000001@3402000000>\r\nCall-ID: " + call_id +
           "\r\nCSeq: 1 INVITE\r\nContact: <sip:34020000002000000001@127.0.0.1:" + std::to_string(c.port()) +
           ">\r\nMax-Forwards: 70\r\n" + extra + "Content-Length: 0\r\n\r\n";
}

std::string invite_offer(SipClient& c, const std::string& call_id, const std::string& extra, const std::string& sdp) {
    // The body can simply be appended later, because invite() ends with the blank line that closes
    // the headers.
    std::string text = invite(c, call_id, extra + "Content-Type: Application/SDP\r\n");
    // 17 is the length of "Content-Length: 0"; a 120-byte SDP turns it into "Content-Length: 120".
    text.replace(text.find("Content-Length: 0"), 17, "Content-Length: " + std::to_string(sdp.size()));
    return text + sdp;
}

std::string in_dialog(SipClient& c, const std::string& method, int cseq, const std::string& call_id,
                      const std::string& to_tag) {
    // The method is part of the branch, so an ACK and a BYE of one call differ there while keeping
    // the INVITE's From tag and Call-ID.
    return method + " sip:34020000001320000001@127.0.0.1:" + std::to_string(c.server_port()) +
           " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(c.port()) + ";rport;branch=z9hG4bK" + method +
           call_id + "\r\nFrom: <sip:34020000002000000001@3402000000>;tag=f" + call_id +
           "\r\nTo: <sip:34020000001320000001@3402000000>;tag=" + to_tag + "\r\nCall-ID: " + call_id +
           "\r\nCSeq: " + std::to_string(cseq) + " " + method + "\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}

std::string to_tag(const std::string& response) {
    std::smatch m;
    return std::regex_search(response, m, std::regex("\r\nTo:[^\r]*;tag=([^;\r]+)")) ? m[1].str() : "";
}

int media_port(const std::string& response) {
    std::smatch m;
    // "m=video 30000 RTP/AVP 96" gives 30000.
    return std::regex_search(response, m, std::regex("m=video (\\d+) ")) ? std::stoi(m[1].str()) : 0;
}

}  // namespace test_support
