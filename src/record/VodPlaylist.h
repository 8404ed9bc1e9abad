#pragma once
// A VOD playlist made of the archived segments that fall into a time range, taken from the
// archive's own playlists.

#include <cstdint>
#include <ctime>
#include <istream>
#include <string>
#include <vector>

class VodPlaylist {
public:
    struct Segment {
        std::string address;
        double duration;  // seconds
    };

    // Takes the segments of one archived playlist whose time reaches into [start, end). `date` is the
    // playlist's start (only its date counts; each segment's time of day is in its name, and a segment
    // whose hour is below the previous one's belongs to the next day). Addresses are `base`, "/" and the
    // entry; `drop_params` cuts an entry's "?..." tail (files on disk have none).
    void add_playlist(std::istream& text, const struct tm& date, const std::string& base, bool drop_params,
                      time_t start, time_t end);

    bool empty() const { return _segments.empty(); }
    const std::vector<Segment>& segments() const { return _segments; }
    double total_duration() const;
    std::string text() const;

private:
    std::vector<Segment> _segments;
    double _max_duration = 0;
    uint64_t _media_sequence = 0;
};
