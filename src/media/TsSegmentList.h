#pragma once
// The segments of an archive replay, read from the HLS playlists of its records and trimmed to the
// requested range.
//
// A playlist URL ends in the stream's root, a date directory and the playlist named by its start
// time (.../s1/2025-06-27/12-00-00.m3u8); each segment line is the hour directory and the segment
// named by its start and running number (12/00-10_3.ts), possibly with a query.

#include <cstdint>
#include <string>
#include <vector>

struct TsSegment {
    uint64_t index = 0;      // running number from the file name
    int64_t start_time = 0;  // local time of its path, seconds since the epoch
    std::string url;         // absolute
    float duration = 0;      // from its #EXTINF line
    int start_offset = -1;   // seconds to skip at its start (range start - start), -1 for none
    int stop_offset = -1;    // seconds after its start where the range ends, -1 for none
    double counted = 0;      // what it added to the replay's length
};

class TsSegmentList {
public:
    // The requested range, seconds since the epoch; a range that is not proper (start 0 or less,
    // end not after start) keeps every segment whole.
    TsSegmentList(int64_t start, int64_t end) : _start(start), _end(end) {}

    // Adds the segments of one playlist. False when a segment line does not name a segment; the
    // segments of the lines before it stay.
    bool parse(const std::string& play_url, const std::string& text);

    const std::vector<TsSegment>& segments() const { return _segments; }
    // Seconds of media the kept segments hold within the range.
    double total() const { return _total; }

private:
    bool proper() const { return _start > 0 && _end > _start; }

    const int64_t _start;
    const int64_t _end;
    std::vector<TsSegment> _segments;
    double _total = 0;
};
