#include "mediakit/Util/RandomText.h"

#include <openssl/rand.h>

#include <stdexcept>

namespace mediakit {

std::string randomText(size_t size, std::string_view alphabet) {
    if (alphabet.empty() || alphabet.size() > 256) throw std::invalid_argument("bad alphabet");
    // bytes at or above the largest multiple of the alphabet's size are drawn again, so that every
    // character is equally likely
    const unsigned limit = 256 - 256 % alphabet.size();
    std::string out;
    unsigned char pool[64];
    while (out.size() < size) {
        if (RAND_bytes(pool, sizeof(pool)) != 1) throw std::runtime_error("no random bytes");
        for (unsigned char byte : pool) {
            if (byte >= limit) continue;
            out.push_back(alphabet[byte % alphabet.size()]);
            if (out.size() == size) break;
        }
    }
    return out;
}

}  // namespace mediakit
