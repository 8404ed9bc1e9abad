#pragma once
// A UDP SIP peer playing the signalling service in device-call tests and benchmarks.
#include <chrono>
#include <cstdint>
#include <string>

namespace test_support {

class SipClient {
public:
    explicit SipClient(int server_port);
    ~SipClient();
    SipClient(const SipClient&) = delete;
    SipClient& operator=(const SipClient&) = delete;

    void send(const std::string& text);
    // Next message whose first line starts with first_line; "" after the time limit. A BYE from the
    // node on the way is answered.
    std::string wait_for(const std::string& first_line,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(3000));
    // 200 to a request from the node.
    void answer_ok(const std::string& request);
    // "Name: value\r\n" of a message's header, "" when absent.
    static std::string header_line(const std::string& msg, const std::string& name);
    uint16_t port() const { return _port; }
    int server_port() const { return _server_port; }

private:
    int _server_port;
    int _fd;
    uint16_t _port = 0;
};

// An INVITE from the signalling service to the node's device channel, with extra header lines.
std::string invite(SipClient& c, const std::string& call_id, const std::string& extra);
// The same with an SDP offer as its body (an upper platform's INVITE).
std::string invite_offer(SipClient& c, const std::string& call_id, const std::string& extra, const std::string& sdp);
// A request in the dialog of call_id.
std::string in_dialog(SipClient& c, const std::string& method, int cseq, const std::string& call_id,
                      const std::string& to_tag);
// The To tag of a response.
std::string to_tag(const std::string& response);
// The video port of the SDP in a response, 0 when none.
int media_port(const std::string& response);

}  // namespace test_support
