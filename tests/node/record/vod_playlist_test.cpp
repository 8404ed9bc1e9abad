// Segment selection from archived playlists and the VOD playlist text.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "record/ArchiveLayout.h"
#include "record/KyRecord.h"
#include "record/VodPlaylist.h"

namespace {

// Feeds archived playlists, written as text, to VodPlaylist and checks which segments it takes for
// a time window and what playlist it writes from them. The helpers supply the three inputs of
// add_playlist: the stream, the date the playlist belongs to, and the window's start and end.
// Segment names carry only a time of day, so the date argument decides which day they fall on. The
// last test is separate and covers a time conversion in KyRecord.
struct tm date_of(int year, int month, int day) {
    struct tm tm {};
    // struct tm counts years from 1900 and months from 0, so January 2024 is stored as 124 and 0.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    return tm;
}

// The month is fixed to January 2024, so day 1 is the date the tests give their playlists and day
// 2 is the day after.
time_t at(int day, int hour, int minute, int second) { return archive::local_time(2024, 1, day, hour, minute, second); }

// The pairs are duration and name. Durations are text, so a test can write values no recorder
// would, such as "inf". The header stays the same whatever the entries say, with target duration
// 11 and sequence 0.
std::string archived(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string text =
        "#EXTM3U\n#EXT-X-PLAYLIST-TYPE:EVENT\n#EXT-X-VERSION:4\n#EXT-X-TARGETDURATION:11\n"
        "#EXT-X-MEDIA-SEQUENCE:0\n";
    for (const auto& [duration, name] : entries) text += "#EXTINF:" + duration + ",\n" + name + "\n";
    return text + "#EXT-X-ENDLIST\n";
}

std::vector<std::string> addresses(const VodPlaylist& playlist) {
    std::vector<std::string> out;
    for (const auto& s : playlist.segments()) out.push_back(s.address);
    return out;
}

// A segment is taken when it ends after the window's start, with its length cut to whole seconds.
// 09/59-55 with 10.040 s counts as ending at 10:00:05: a window from 10:00:05 leaves it out, one
// from 10:00:04 takes it. The last segment ends at 10:00:40, so a window from that second on is
// empty. The entry whose name holds no time is skipped.
TEST(VodPlaylist, SelectsSegmentsByTheirNamedTimeAndWholeSeconds) {
    const std::string text = archived({{"10.040", "09/59-55_0.ts"},
                                       {"10.000", "10/00-00_1.ts"},
                                       {"10.000", "10/00-10_2.ts"},
                                       {"10.000", "10/00-20_3.ts"},
                                       {"10.000", "10/00-30_4.ts"},
                                       {"10.000", "not a segment"}});
    struct Case {
        time_t start, end;
        std::vector<std::string> taken;
    } cases[] = {
        {at(1, 10, 0, 5), at(1, 10, 0, 25), {"/b/10/00-00_1.ts", "/b/10/00-10_2.ts", "/b/10/00-20_3.ts"}},
        {at(1, 10, 0, 4), at(1, 10, 0, 5), {"/b/09/59-55_0.ts", "/b/10/00-00_1.ts"}},
        {at(1, 10, 0, 40), at(1, 11, 0, 0), {}},
        {at(2, 10, 0, 0), at(2, 11, 0, 0), {}},
    };
    for (const Case& c : cases) {
        // A stream can be read through only once and add_playlist adds to what the playlist holds,
        // so both are made anew for each case.
        VodPlaylist playlist;
        std::istringstream in(text);
        playlist.add_playlist(in, date_of(2024, 1, 1), "/b", false, c.start, c.end);
        EXPECT_EQ(c.taken, addresses(playlist)) << c.start;
    }
}

TEST(VodPlaylist, TextCarriesTargetDurationMediaSequenceAndEntries) {
    // The header is worked out from the segments, not copied: both inputs say target 11, yet the
    // output has the longest duration rounded up, 10.04 to 11 and 10 to 10. The media sequence
    // comes from the first segment's number, 5 for "_5.ts", with 0 written as 1. Durations lose
    // their trailing zeros.
    struct Case {
        std::vector<std::pair<std::string, std::string>> entries;
        std::string text;
    } cases[] = {
        {{{"10.040", "10/00-00_0.ts"}, {"9.960", "10/00-10_1.ts"}, {"10.000", "10/00-20_2.ts"}},
         "#EXTM3U\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-VERSION:4\n#EXT-X-TARGETDURATION:11\n#EXT-X-MEDIA-SEQUENCE:1\n"
         "#EXTINF:10.04,\n/b/10/00-00_0.ts\n#EXTINF:9.96,\n/b/10/00-10_1.ts\n#EXTINF:10,\n/b/10/00-20_2.ts\n"
         "#EXT-X-ENDLIST\n"},
        {{{"10.000", "10/00-00_5.ts"}, {"10.000", "10/00-10_6.ts"}, {"10.000", "10/00-20_7.ts"}},
         "#EXTM3U\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-VERSION:4\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:5\n"
         "#EXTINF:10,\n/b/10/00-00_5.ts\n#EXTINF:10,\n/b/10/00-10_6.ts\n#EXTINF:10,\n/b/10/00-20_7.ts\n"
         "#EXT-X-ENDLIST\n"},
    };
    for (const Case& c : cases) {
        VodPlaylist playlist;
        std::istringstream in(archived(c.entries));
        playlist.add_playlist(in, date_of(2024, 1, 1), "/b", false, at(1, 9, 0, 0), at(1, 11, 0, 0));
        EXPECT_EQ(c.text, playlist.text());
    }
}

TEST(VodPlaylist, SegmentsWithoutAUsableDurationAreLeftOut) {
    // "inf" is no finite number, and 1e41 is finite as a double but far beyond a 64-bit count of
    // seconds, so neither gives an end time. The good segments around them stay, and the total is
    // 10 + 10.
    const std::string text = archived({{"10.000", "10/00-00_0.ts"},
                                       {"inf", "10/00-10_1.ts"},
                                       {"1e41", "10/00-20_2.ts"},
                                       {"10.000", "10/00-30_3.ts"}});
    VodPlaylist playlist;
    std::istringstream in(text);
    playlist.add_playlist(in, date_of(2024, 1, 1), "/b", false, at(1, 0, 0, 0), at(2, 0, 0, 0));
    EXPECT_EQ(addresses(playlist), (std::vector<std::string>{"/b/10/00-00_0.ts", "/b/10/00-30_3.ts"}));
    EXPECT_DOUBLE_EQ(playlist.total_duration(), 20);
}

TEST(VodPlaylist, SegmentsAfterMidnightBelongToTheNextDay) {
    const std::string text = archived({{"10.000", "23/59-40_0.ts"},
                                       {"10.000", "23/59-50_1.ts"},
                                       {"10.000", "00/00-00_2.ts"},
                                       {"10.000", "00/00-10_3.ts"}});
    // The step back from 23:59 to 00:00 is the only sign of a new day. 00/00-00 therefore means 2
    // January and ends at 00:00:10, after the first window's start at 00:00:05.
    struct Case {
        time_t start, end;
        std::vector<std::string> taken;
    } cases[] = {
        {at(2, 0, 0, 5), at(2, 0, 0, 15), {"/b/00/00-00_2.ts", "/b/00/00-10_3.ts"}},
        {at(1, 0, 0, 0), at(1, 0, 10, 0), {}},  // not the playlist's own early morning
        {at(1, 23, 59, 45), at(1, 23, 59, 55), {"/b/23/59-40_0.ts", "/b/23/59-50_1.ts"}},
    };
    for (const Case& c : cases) {
        VodPlaylist playlist;
        std::istringstream in(text);
        playlist.add_playlist(in, date_of(2024, 1, 1), "/b", false, c.start, c.end);
        EXPECT_EQ(c.taken, addresses(playlist)) << c.start;
    }
}

TEST(VodPlaylist, ParametersStayForPlaybackAndGoForFiles) {
    const std::string text = archived({{"10.000", "13/05-09_42.ts?vhost=east"}});
    // The fourth argument decides about the part from "?" on: false keeps it in the address, true
    // cuts it. The time in the name, 13:05:09, is read in both cases.
    for (bool drop : {false, true}) {
        VodPlaylist playlist;
        std::istringstream in(text);
        playlist.add_playlist(in, date_of(2024, 1, 1), "/b", drop, at(1, 13, 0, 0), at(1, 14, 0, 0));
        EXPECT_EQ(std::vector<std::string>{drop ? "/b/13/05-09_42.ts" : "/b/13/05-09_42.ts?vhost=east"},
                  addresses(playlist));
    }
}

TEST(VodPlaylist, CompactTimesConvertOrGiveNothing) {
    // The fields are 4, 2, 2, 2, 2 and 2 characters wide. With 13 digits the seconds get only "0",
    // printed as "00". Text without digits gives an empty string, not a partly filled date.
    struct Case {
        const char* compact;
        const char* text;
    } cases[] = {
        {"20240101083005", "2024-01-01 08:30:05"},
        {"2024010108300", "2024-01-01 08:30:00"},  // read by widths alone
        {"", ""},
        {"abcdefghijklmn", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(c.text, KyRecord::compact_to_datetime(c.compact)) << c.compact;
}

}  // namespace
