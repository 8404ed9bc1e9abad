/*
 * Filters archived HLS playlists by time and merges what is left into one VOD playlist.
 * add_playlist() can be called repeatedly and appends in call order without sorting, so playlists
 * should be added in time order. text() renders the collected segments with the longest duration
 * and first sequence number seen.
 */
#include "record/VodPlaylist.h"

#include <cmath>
#include <cstdio>
#include <sstream>

#include <glog/logging.h>

#include "common/utils.h"
#include "record/ArchiveLayout.h"

void VodPlaylist::add_playlist(std::istream& text, const struct tm& date, const std::string& base, bool drop_params,
                               time_t start, time_t end) {
    double last_duration = 0;
    bool duration_valid = true;  // a segment whose #EXTINF is refused is left out
    int previous_hour = -1;
    int day_offset = 0;
    std::string line;
    while (std::getline(text, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.rfind("#EXTINF:", 0) == 0) {
            // The duration belongs to the next segment line, so it is kept until that line is
            // read.
            duration_valid = parse_segment_duration(line.c_str() + 8, &last_duration);
            continue;
        }
        if (line.empty() || line[0] == '#' || !duration_valid) {
            continue;
        }
        int hour = 0, minute = 0, second = 0;
        unsigned long index = 0;
        if (sscanf(line.c_str(), "%d/%d-%d_%lu.ts", &hour, &minute, &second, &index) < 4) {
            continue;
        }
        // Playlists begun before midnight list the next day's segments by hour alone.
        if (hour < previous_hour) {
            // Hours 22, 23, 0, 1 give day offsets 0, 0, 1, 1.
            ++day_offset;
        }
        // Updated before the range check, so segments outside the range still advance the day.
        previous_hour = hour;
        time_t t =
            archive::local_time(date.tm_year + 1900, date.tm_mon + 1, date.tm_mday + day_offset, hour, minute, second);
        // With start 100, a segment at 95 lasting 6.0 is kept (100 < 101), while one lasting 5.9
        // is floored to 5 and dropped (100 < 100 fails).
        if (!(start < t + static_cast<time_t>(std::floor(last_duration)) && t < end)) {
            continue;
        }
        std::string entry = drop_params ? line.substr(0, line.find('?')) : line;
        if (_media_sequence == 0) {
            _media_sequence = index;
        }
        _max_duration = std::max(_max_duration, last_duration);
        _segments.push_back(Segment{base + "/" + entry, last_duration});
        VLOG(1) << "add to merge, ts: " << _segments.back().address;
    }
}

double VodPlaylist::total_duration() const {
    double total = 0;
    for (const Segment& s : _segments) {
        total += s.duration;
    }
    return total;
}

std::string VodPlaylist::text() const {
    std::ostringstream out;
    out << "#EXTM3U\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-VERSION:4\n";
    // Rounded up so that no segment exceeds the target: 9.6 gives 10.
    out << "#EXT-X-TARGETDURATION:" << std::ceil(_max_duration) << "\n";
    out << "#EXT-X-MEDIA-SEQUENCE:" << _media_sequence << "\n";
    for (const Segment& s : _segments) {
        out << "#EXTINF:" << s.duration << ",\n" << s.address << "\n";
    }
    out << "#EXT-X-ENDLIST\n";
    return out.str();
}
