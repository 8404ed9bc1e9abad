// Any body: the parser either fills the record or throws its parse error. Bodies built from the
// input's numbers must parse back to the same values.
#include "gbs/Mansrtsp.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        MansrtspRequest req;
        sip::ParseBuffer pb(std::string_view(reinterpret_cast<const char*>(data), size));
        try {
            parse_mansrtsp(req, pb);
        } catch (const sip::ParseException&) {
        }
    }
    if (size >= 8) {
        uint32_t cseq = 0, start = 0;
        std::memcpy(&cseq, data, 4);
        std::memcpy(&start, data + 4, 4);
        start &= 0x7fffffff;
        std::string body;
        if (!make_mansrtsp(cseq, {"PLAY", start, 1.0}, body).ok()) std::abort();
        MansrtspRequest req;
        sip::ParseBuffer pb(body);
        parse_mansrtsp(req, pb);
        if (static_cast<uint32_t>(req.cseq) != cseq || req.has_range != (start > 0) ||
            (start > 0 && req.range_start != start))
            std::abort();
    }
    return 0;
}
