/*
 * Reads an m3u8 playlist line by line into a list of TS segments, taking each start time from the
 * segment's path and its length from the last #EXTINF. When proper() holds, segments outside the
 * window from _start to _end are left out, and those crossing an edge get offsets and a shorter
 * counted length. parse() does not clear the list, so a further call adds to it.
 */
#include "media/TsSegmentList.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "common/utils.h"
#include "log/KyLog_Utiles.h"

bool TsSegmentList::parse(const std::string& play_url, const std::string& text) {
    KyLog_Utiles::cvlog(__FILE__, __LINE__, __FUNCTION__, 3, "[解析m3u8]:%s", play_url.c_str());
    // base: the URL up to its last "/"; dir: from the "/" before that one (the date directory)
    std::string base = play_url;
    std::string dir;
    // For "a/b/2024-05-06/x.m3u8" this leaves base "a/b" and dir "/2024-05-06/", so that dir plus
    // a playlist line gives the path the sscanf below reads.
    if (const size_t last = base.rfind('/'); last != std::string::npos) {
        base.erase(last + 1);
        if (last > 0) {
            if (const size_t before = base.rfind('/', last - 1); before != std::string::npos) {
                dir = base.substr(before);
                base.erase(before);
            }
        }
    }

    // Carried from line to line: a segment without its own #EXTINF takes the previous length, or 0
    // before the first one.
    double duration = 0;
    bool duration_valid = true;  // a segment whose #EXTINF is refused is left out
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        std::string line = text.substr(pos, eol - pos);
        pos = eol + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        if (line.empty()) {
            continue;
        }
        if (line.rfind("#EXTINF:", 0) == 0) {
            duration_valid = parse_segment_duration(line.c_str() + 8, &duration);
            continue;
        }
        if (line[0] == '#') {
            continue;
        }
        if (!duration_valid) {
            KYLOG_ERROR << "skip ts segment: " << line << " because its #EXTINF is not a duration";
            continue;
        }

        TsSegment seg;
        const std::string name = dir + line;
        seg.duration = duration;
        seg.url = base + name;
        struct tm tm {};
        uint64_t index = 0;
        // "/2024-05-06/10/20-30_5.ts" gives 10:20:30 and index 5. A name lacking one of the seven
        // numbers ends the whole parse, while segments added before it stay in the list.
        if (std::sscanf(name.c_str(), "/%d-%d-%d/%d/%d-%d_%" SCNu64 ".ts", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                        &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &index) != 7) {
            return false;
        }
        tm.tm_year -= 1900;
        tm.tm_mon -= 1;
        tm.tm_isdst = -1;  // as the local clock read then, summer time or not
        seg.start_time = std::mktime(&tm);
        seg.index = index;
        const int64_t seg_end = seg.start_time + static_cast<int64_t>(duration);

        double counted = duration;
        // Both offsets count seconds from the segment's start. With a window of 100 to 200, a 10 s
        // segment starting at 95 gets start_offset 5 and counted 5; one starting at 195 gets
        // stop_offset 5 and counted 5.
        if (proper()) {
            if (seg.start_time < _start) {
                counted -= static_cast<double>(_start - seg.start_time);
                seg.start_offset = static_cast<int>(_start - seg.start_time);
            }
            if (seg_end > _end) {
                counted -= static_cast<double>(seg_end - _end);
                seg.stop_offset = static_cast<int>(_end - seg.start_time);
            }
            // A segment that only touches an edge is kept. For one wholly outside, counted may be
            // negative by now, so it must be dropped before _total is changed.
            if (seg_end < _start || _end < seg.start_time) {
                KYLOG_ERROR << "skip ts segment: " << seg.url << " because offset not in range [" << _start << ", "
                            << _end << "], _tsSegStart: " << seg.start_time << ", _tsSegEnd: " << seg_end;
                continue;
            }
        }
        KYLOG_DEBUG << "ts segment: " << seg.url << " offset [" << _start << ", " << _end
                    << "], _tsSegStart: " << seg.start_time << ", _tsSegEnd: " << seg_end;
        seg.counted = counted;
        _total += counted;
        // A repeated URL replaces the earlier entry and moves to the end of the list; taking off
        // the old counted length keeps _total from including it twice.
        for (auto it = _segments.begin(); it != _segments.end();) {
            if (it->url == seg.url) {
                KY_CGLOG(KyLog_Utiles::ERROR, "[ts文件重复]:%s", seg.url.c_str());
                _total -= it->counted;
                it = _segments.erase(it);
            } else {
                ++it;
            }
        }
        KyLog_Utiles::cvlog(__FILE__, __LINE__, __FUNCTION__, 3, "[添加ts]:%s", seg.url.c_str());
        _segments.push_back(std::move(seg));
    }
    return true;
}
