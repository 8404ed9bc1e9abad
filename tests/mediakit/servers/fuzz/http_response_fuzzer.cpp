// The HTTP client's response reader: any bytes, fed in two pieces, end in a head and body within
// the limit, a need for more, or an error; the body never exceeds the limit.
#include "mediakit/Http/HttpClient.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    constexpr uint64_t kMaxBody = 4096;
    std::string input(reinterpret_cast<const char *>(data), size);
    uint64_t body = 0;
    bool head = false;
    mediakit::HttpResponseReader reader(
        size % 2 == 1, kMaxBody, [&](const std::string &, const mediakit::StrCaseMap &) { head = true; },
        [&](const char *, size_t n) {
            if (!head) abort();
            body += n;
        });
    std::string first = input.substr(0, size / 2), second = input.substr(size / 2);
    auto state = reader.input(first, nullptr);
    if (state == mediakit::HttpResponseReader::State::kNeedMore) {
        second = first + second;
        state = reader.input(second, nullptr);
    }
    if (state == mediakit::HttpResponseReader::State::kNeedMore) state = reader.inputEof();
    if (state == mediakit::HttpResponseReader::State::kDone && !head) abort();
    if (body > kMaxBody) abort();
    return 0;
}
