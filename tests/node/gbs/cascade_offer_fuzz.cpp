// An upper platform's INVITE: the first line is the Subject, the second the Stream-ID (an empty
// line: absent), the rest the SDP offer. The checks either accept it or name a Warning; an
// accepted offer has a peer the node can use, and its answer parses back as SDP.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "gbs/CascadeOffer.h"
#include "sip/SdpContents.h"

namespace {
std::optional<std::string> next_line(std::string& text) {
    const size_t end = text.find('\n');
    std::string line = text.substr(0, end);
    text.erase(0, end == std::string::npos ? text.size() : end + 1);
    return line.empty() ? std::nullopt : std::optional<std::string>(line);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    CascadeHeaders headers;
    headers.subject = next_line(text);
    headers.stream_id = next_line(text);
    try {
        const sip::SdpContents sdp(text);
        CascadeOffer offer;
        if (!offer.parse(headers, sdp).empty()) {
            return 0;
        }
        if (!offer.passive() && (offer.peer_address.empty() || offer.peer_port == 0)) std::abort();
        if (offer.history && offer.download_speed <= 0) std::abort();
        const sip::SdpContents answer(offer.build_answer("34020000002000000001", "127.0.0.1", 30000));
        if (answer.session().media.empty()) std::abort();
    } catch (const sip::ParseException&) {
    }
    return 0;
}
