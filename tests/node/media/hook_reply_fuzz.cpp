// Any hook answer (status code on the first line, the body after it): the classification calls
// back once, success comes only with an object whose "code" is 0, and the reply's members become a
// publish option.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "media/WebHook/WebHook.h"
#include "mediakit/Common/ProtocolOption.h"
#include "mediakit/Server/Parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const size_t cut = text.find('\n');
    mediakit::Parser response;
    response.setUrl(text.substr(0, cut));
    response.setContent(cut == std::string::npos ? "" : text.substr(cut + 1));
    int calls = 0;
    parseHookReply(toolkit::SockException(), response, [&](const Json::Value& reply, const std::string& err, bool) {
        ++calls;
        if (err.empty() != !reply.isNull()) std::abort();
        if (err.empty()) {
            if (!reply.isObject() || !reply["code"].isInt64() || reply["code"].asInt64() != 0) std::abort();
            mediakit::ProtocolOption option(jsonToMini(reply));
            (void)option;
        }
    });
    if (calls != 1) std::abort();
    return 0;
}
