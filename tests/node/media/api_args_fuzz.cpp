// Any API request (head, then the body): the argument map and every reading of it a route makes.
// A number is inside its range or refused with -300, a request never moves a save path, and a value
// setServerConfig would store holds no control character.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "media/WebApi/ApiArgs.h"
#include "media/WebApi/ApiChecks.h"
#include "toolkit/Util/mini.h"

namespace {

template <typename Fn>
void refusedOrDone(Fn&& fn) {
    try {
        fn();
    } catch (const InvalidArgsException&) {}
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    mediakit::Parser parser;
    size_t head = 0;
    try {
        head = parser.parse(text.data(), text.size());
    } catch (const std::invalid_argument&) {
        return 0;
    }
    if (head == 0) return 0;
    parser.setContent(text.substr(head));
    const ArgsMap map = getAllArgs(parser);
    const MapArgs args(parser, map);
    for (const auto& entry : map) {
        const std::string& name = entry.first;  // clang 14 captures no structured binding
        refusedOrDone([&] {
            const int64_t n = rangedArg(args, name, -1000, 65535);
            if (n < -1000 || n > 65535) std::abort();
        });
        refusedOrDone([&] {
            const double x = rangedNumberArg(args, name, 0, 60);
            if (!(x >= 0 && x <= 60)) std::abort();
        });
        std::string why;
        if (configValueAccepted(name, args.get(name), &why)) {
            for (unsigned char c : args.get(name)) {
                if (c < 0x20 || c == 0x7f) std::abort();
            }
        }
        (void)settableOverHttp(name);
    }
    refusedOrDone([&] { checkStreamNames(args); });
    refusedOrDone([&] {
        const auto option = protocolOptionFromArgs(args);
        const auto& ini = toolkit::mINI::Instance();
        if (option.mp4_save_path != std::string(ini.get("protocol.mp4_save_path")) ||
            option.hls_save_path != std::string(ini.get("protocol.hls_save_path")) || !option.ky_save_path.empty()) {
            std::abort();
        }
    });
    return 0;
}
