// Archived playlists (text on disk), compact request times and request paths: outside input.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "common/utils.h"
#include "record/KyRecord.h"
#include "record/VodPlaylist.h"

// Feeds the same bytes to each parser in turn. A broken rule ends in __builtin_trap(), a crash the
// fuzzer reports along with the input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    struct tm date {};
    date.tm_year = 124;
    date.tm_mday = 1;
    for (bool drop : {false, true}) {
        VodPlaylist playlist;
        std::istringstream text(input);
        playlist.add_playlist(text, date, "/base", drop, 0, 4102444800);
        std::string out = playlist.text();
        // Whatever the input, even none, the playlist must start with its header and contain the
        // end mark.
        if (out.rfind("#EXTM3U\n", 0) != 0 || out.find("#EXT-X-ENDLIST\n") == std::string::npos) __builtin_trap();
    }
    std::string datetime = KyRecord::compact_to_datetime(input);
    if (!datetime.empty() && datetime.size() < 19) __builtin_trap();
    if (is_contained_path(input) && (input.find("/../") != std::string::npos || input == "..")) __builtin_trap();
    // The result is ignored: any answer will do as long as the call returns.
    KyRecord::valid_remove_period(input);
    return 0;
}
