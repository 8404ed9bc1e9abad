// The archive segmenter without files: cut rule, playlist rule and text, naming by the clock.
#include "mediakit/Record/KyMaker.h"
#include "toolkit/Util/mini.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <set>
#include <sstream>

using namespace mediakit;

namespace {

// Runs during static initialisation, before any test. The expected names below are wall-clock
// times in UTC, so the local zone of the machine must not enter into them.
const bool kUtc = (setenv("TZ", "UTC", 1), tzset(), true);

// std::tm counts years from 1900 and months from 0, so June 2025 is stored as 125 and 5. timegm
// reads the fields as UTC.
time_t utc(int y, int mo, int d, int h, int mi, int s) {
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return timegm(&t);
}

// The last state of one playlist: each write replaces text and total, and writes counts how often
// that happened.
struct Playlist {
    std::string text;
    float total = 0;
    int writes = 0;
};

// Records what the maker asks of its files; the wall clock follows the stamps from `start`.
class TestMaker : public KyMaker {
public:
    explicit TestMaker(uint32_t seg_number = 0, bool keep = true, float seg_dur = 10)
        : KyMaker(seg_dur, seg_number, keep, 1200) {
        // The clock captures this, so a TestMaker must stay where it was built and not be copied.
        setClock([this] { return now; });
    }
    void feed(uint64_t stamp, bool key) {
        // The clock is set before the chunk goes in, so a segment opened by this chunk is named by
        // its own time. Stamps are cut to whole seconds: 10000 ms gives 13:25:20, while 9960 ms
        // still gives 13:25:19.
        now = start + time_t(stamp / 1000);
        // Each chunk is one byte long, which lets the byte counts double as chunk counts.
        inputData("x", 1, stamp, key);
    }
    // A null pointer with length zero is how the maker is told that the stream has ended.
    void close() { inputData(nullptr, 0, 0, false); }

    time_t start = utc(2025, 6, 27, 13, 25, 10);
    // Initialised from start, which therefore has to be declared first.
    time_t now = start;
    std::vector<std::string> opened;
    std::vector<size_t> bytes;  // per opened segment
    std::vector<uint64_t> flushed;
    std::vector<uint64_t> removed;
    std::map<std::string, Playlist> playlists;
    std::vector<std::string> playlist_order;
    std::set<std::string> taken;

protected:
    std::string onOpenSegment(uint64_t index) override {
        opened.push_back(segmentName(cutTime(), index));
        // opened and bytes grow together, so the same position in both belongs to the same
        // segment.
        bytes.push_back(0);
        return opened.back();
    }
    void onRemoveSegment(uint64_t index) override { removed.push_back(index); }
    // Data goes to the newest segment, so one must have been opened before the first chunk is
    // written.
    void onSegmentData(const char *, size_t len) override { bytes.back() += len; }
    void onWriteHls(const std::string &text, const std::string &name, float duration) override {
        auto &p = playlists[name];
        // The old count is zero only on the first write of a name, so playlist_order holds each
        // name once, in order of first appearance.
        if (!p.writes++) {
            playlist_order.push_back(name);
        }
        p.text = text;
        p.total = duration;
    }
    void onFlushLastSegment(uint64_t duration_ms) override { flushed.push_back(duration_ms); }
    // False tells the maker that the name is in use and it has to try another.
    bool claimPlaylistName(const std::string &name) override { return !taken.count(name); }
};

std::vector<std::string> entries(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != '#') {
            out.push_back(line);
        }
    }
    return out;
}

// Gives the rest of the line after the first occurrence of the tag, or an empty string if there is
// none. For EXTINF the closing comma is still part of the value.
std::string header(const std::string &text, const std::string &tag) {
    auto pos = text.find(tag);
    if (pos == std::string::npos) {
        return "";
    }
    pos += tag.size();
    return text.substr(pos, text.find('\n', pos) - pos);
}

// A stream of 40 ms frames with a key frame every gop_ms, over [from, to).
void stream(TestMaker &m, uint64_t from, uint64_t to, uint64_t gop_ms) {
    // The last stamp is 40 ms before `to`. Key frames fall on multiples of gop_ms counted from
    // zero, not from `from`, so a stream opens with a key only if `from` is such a multiple.
    for (uint64_t t = from; t < to; t += 40) {
        m.feed(t, t % gop_ms == 0);
    }
}

}  // namespace

TEST(KyMaker, PlaylistTextByteForByte) {
    KyMaker::SegmentList list = {{10000, "2025-06-27/13/25-10_120.ts"},
                                 {10040, "2025-06-27/13/25-20_121.ts"},
                                 {9960, "2025-06-27/13/25-30_122.ts"}};
    float total = 0;
    EXPECT_EQ(KyMaker::renderPlaylist(120, list, total),
              "#EXTM3U\n#EXT-X-PLAYLIST-TYPE:EVENT\n#EXT-X-VERSION:4\n#EXT-X-TARGETDURATION:11\n"
              "#EXT-X-MEDIA-SEQUENCE:120\n#EXTINF:10.000,\n13/25-10_120.ts\n#EXTINF:10.040,\n13/25-20_121.ts\n"
              "#EXTINF:9.960,\n13/25-30_122.ts\n#EXT-X-ENDLIST\n");
    // 10.000 + 10.040 + 9.960 seconds.
    EXPECT_FLOAT_EQ(total, 30.0f);
}

TEST(KyMaker, TargetDurationAndEntries) {
    struct Case {
        KyMaker::SegmentList list;
        std::string target;
        std::string first_extinf;
    } cases[] = {
        {{{10040, "a/1.ts"}, {10000, "a/2.ts"}, {9960, "a/3.ts"}}, "11", "10.040"},
        {{{10000, "a/1.ts"}, {9000, "a/2.ts"}}, "10", "10.000"},
        {{{100, "a/1.ts"}}, "1", "0.100"},
        {{{INT32_MAX, "a/1.ts"}}, "2147484", "2147483.647"},
        {{}, "0", ""},
    };
    // The target is the longest entry rounded up to whole seconds: 10040 ms gives 11, 10000 ms
    // stays 10, and 100 ms gives 1. An empty list has target 0 and no EXTINF line.
    for (auto &c : cases) {
        float total = 0;
        auto text = KyMaker::renderPlaylist(0, c.list, total);
        EXPECT_EQ(header(text, "#EXT-X-TARGETDURATION:"), c.target) << text;
        EXPECT_EQ(header(text, "#EXTINF:"), c.first_extinf.empty() ? "" : c.first_extinf + ",") << text;
    }
    // a name longer than any fixed line buffer is listed whole
    std::string longname = "d/" + std::string(3000, 'n') + ".ts";
    float total = 0;
    // The leading "d/" is left out because an entry is listed without its first directory.
    EXPECT_NE(KyMaker::renderPlaylist(0, {{1000, longname}}, total).find(longname.substr(2) + "\n"), std::string::npos);
}

TEST(KyMaker, Names) {
    std::tm t{};
    t.tm_year = 125, t.tm_mon = 5, t.tm_mday = 27, t.tm_hour = 13, t.tm_min = 5, t.tm_sec = 9;
    EXPECT_EQ(KyMaker::segmentName(t, 42), "2025-06-27/13/05-09_42.ts");
    EXPECT_EQ(KyMaker::playlistName(t), "2025-06-27/13-05-09.m3u8");
    // Only the first directory is taken off and the parameters stay. A leading slash has no name
    // before it, so "/x.ts" remains whole.
    EXPECT_EQ(KyMaker::entryName("2025-06-27/13/05-09_42.ts?vhost=east"), "13/05-09_42.ts?vhost=east");
    EXPECT_EQ(KyMaker::entryName("/x.ts"), "/x.ts");
    EXPECT_EQ(KyMaker::entryName("x.ts"), "x.ts");
    t.tm_hour = 23, t.tm_min = 59, t.tm_sec = 59;
    auto n = KyMaker::nextSecondOfDay(t);
    // The second after 23:59:59 wraps to midnight of the same date, so a playlist looking for a
    // free name never leaves its date directory.
    EXPECT_EQ(KyMaker::playlistName(n), "2025-06-27/00-00-00.m3u8");
}

// Listed durations for fed chunks: (stamp, key) pairs, "close" as stamp UINT64_MAX.
TEST(KyMaker, CutRuleAndDurations) {
    // Stands for a close in the feeds, as no chunk there carries this stamp.
    const uint64_t C = UINT64_MAX;
    // A segment is measured from the last stamp accepted before it opened to its own last stamp.
    // With a key at 10000 after a chunk at 5000, the first lists 5000 and the second 12000 - 5000
    // = 7000. The same holds over a close: 160 - 40 = 120, as the dropped chunk at 80 does not
    // count. When stamps go back from 50000 to 1000, measuring starts again at 1000, so a last
    // stamp of 3000 lists 2000.
    struct Case {
        const char *name;
        std::vector<std::pair<uint64_t, bool>> feed;
        std::vector<uint64_t> durations;
    } cases[] = {
        {"key 9.99 s after the start keeps", {{0, true}, {5000, false}, {9990, true}, {12000, false}, {C, 0}}, {12000}},
        {"key 10.0 s after the start cuts",
         {{0, true}, {5000, false}, {10000, true}, {12000, false}, {C, 0}},
         {5000, 7000}},
        {"no advance lists 100 ms", {{5000, true}, {C, 0}}, {100}},
        {"stamp reduce rebases the open segment",
         {{0, true}, {50000, false}, {1000, false}, {3000, false}, {C, 0}},
         {2000}},
        {"a key going back never cuts", {{0, true}, {50000, false}, {1000, true}, {3000, false}, {C, 0}}, {2000}},
        {"a forward jump lengthens the receiving segment",
         {{0, true}, {9960, false}, {10000, true}, {70000, false}, {C, 0}},
         {9960, 60040}},
        {"chunks before the first key are dropped", {{0, false}, {40, false}, {80, true}, {120, false}, {C, 0}}, {40}},
        {"after a close only a key reopens",
         {{0, true}, {40, false}, {C, 0}, {80, false}, {120, true}, {160, false}, {C, 0}},
         {40, 120}},
        {"a jump above INT32_MAX ms lists INT32_MAX", {{0, true}, {3000000000ULL, false}, {C, 0}}, {INT32_MAX}},
        {"stop twice closes once", {{0, true}, {400, false}, {C, 0}, {C, 0}}, {400}},
    };
    for (auto &c : cases) {
        TestMaker m;
        for (auto &f : c.feed) {
            f.first == C ? m.close() : m.feed(f.first, f.second);
        }
        EXPECT_EQ(m.flushed, c.durations) << c.name;
        // Stops the test if there is no playlist, as begin() is dereferenced next.
        ASSERT_EQ(m.playlists.size(), 1u) << c.name;
        auto &p = m.playlists.begin()->second;
        EXPECT_EQ(entries(p.text).size(), c.durations.size()) << c.name;
        double sum = 0;
        for (auto d : c.durations) {
            sum += d / 1000.0;
        }
        // The relative part is for the INT32_MAX case: near 2147483 seconds neighbouring floats
        // are 0.25 apart, and the allowance grows to about 2.1.
        EXPECT_NEAR(p.total, sum, 1e-3 + sum * 1e-6) << c.name;  // a float total
    }
}

TEST(KyMaker, TwentyMinutePlaylists) {
    TestMaker m;
    // Keys come every 2 s, so cuts fall exactly every 10 s and 1230 s make 123 segments: 120 in
    // the first playlist and 3 in the second.
    stream(m, 0, 1200000 + 30000, 2000);
    m.close();
    // the first playlist is written when segment 0 closes, about ten seconds in
    ASSERT_EQ(m.playlist_order.size(), 2u);
    auto &first = m.playlists[m.playlist_order[0]];
    auto &second = m.playlists[m.playlist_order[1]];
    EXPECT_EQ(m.playlist_order[0], "2025-06-27/13-25-10.m3u8");
    EXPECT_EQ(m.playlist_order[1], "2025-06-27/13-45-10.m3u8");
    EXPECT_EQ(header(first.text, "#EXT-X-MEDIA-SEQUENCE:"), "0");
    EXPECT_EQ(header(second.text, "#EXT-X-MEDIA-SEQUENCE:"), "120");
    EXPECT_EQ(entries(first.text).size(), 120u);
    // The playlist is written again each time one of its segments closes, hence one write per
    // entry.
    EXPECT_EQ(first.writes, 120);
    EXPECT_EQ(entries(first.text).back(), "13/45-00_119.ts");
    EXPECT_EQ(entries(second.text).front(), "13/45-10_120.ts");
    // Segment 0 has no earlier stamp to count from, so it runs from 0 to its last chunk at 9960;
    // the following ones get the full 10 s.
    EXPECT_EQ(header(first.text, "#EXTINF:"), "9.960,");
    // every segment is listed once, in a playlist of its own date directory, and no byte is lost
    std::multiset<std::string> listed;
    // Entries are listed without their date, so it is put back from the playlist's own name. A
    // multiset is used because a set would hide a segment listed twice.
    for (auto &[name, p] : m.playlists) {
        for (auto &e : entries(p.text)) {
            listed.insert(name.substr(0, name.find('/')) + "/" + e);
        }
    }
    EXPECT_EQ(listed, std::multiset<std::string>(m.opened.begin(), m.opened.end()));
    size_t bytes = 0;
    for (auto b : m.bytes) {
        bytes += b;
    }
    // One byte per chunk, 30750 in all.
    EXPECT_EQ(bytes, (1200000 + 30000) / 40u);
    EXPECT_NEAR(first.total + second.total, (1230000 - 40) / 1000.0, 5e-2);
}

TEST(KyMaker, HourAndMidnightCrossings) {
    struct Case {
        time_t start;
        size_t playlists;
    } cases[] = {
        {utc(2025, 6, 27, 12, 59, 35), 1},  // hour directories change, the playlist does not
        {utc(2025, 6, 27, 23, 59, 35), 2},  // a new date begins a new playlist
    };
    for (auto &c : cases) {
        TestMaker m;
        m.start = c.start;
        // Segments start at 35, 45 and 55 seconds and then 5 seconds past the hour. The one open
        // at midnight stays whole under the old date; the new date begins with the next cut.
        stream(m, 0, 60000, 2000);
        m.close();
        EXPECT_EQ(m.playlists.size(), c.playlists);
        std::set<std::string> opened(m.opened.begin(), m.opened.end());
        for (auto &[name, p] : m.playlists) {
            for (auto &e : entries(p.text)) {
                // An entry must lead to an opened segment when resolved against the date directory
                // of the playlist that lists it.
                EXPECT_TRUE(opened.count(name.substr(0, name.find('/')) + "/" + e)) << name << " lists " << e;
            }
        }
    }
}

TEST(KyMaker, TakenPlaylistNameMovesToTheNextFreeSecond) {
    TestMaker m;
    // The start time and the second after it are refused, so the playlist lands on 13-25-12. The
    // segment name does not move with it and still carries 13:25:10.
    m.taken = {"2025-06-27/13-25-10.m3u8", "2025-06-27/13-25-11.m3u8"};
    stream(m, 0, 12000, 2000);
    m.close();
    ASSERT_EQ(m.playlist_order.size(), 1u);
    EXPECT_EQ(m.playlist_order[0], "2025-06-27/13-25-12.m3u8");
    EXPECT_EQ(m.opened[0], "2025-06-27/13/25-10_0.ts");
}

TEST(KyMaker, RollingWindow) {
    toolkit::mINI::Instance().set("hls.segRetain", "1");
    struct Case {
        bool keep;
        std::vector<uint64_t> removed;
    } cases[] = {{false, {0, 1, 2, 3, 4, 5}}, {true, {}}};
    for (auto &c : cases) {
        // Ten segments of 2 s, 0 to 9, go through a window of three. The playlist ends with 7, 8
        // and 9, segment 6 is the one retained behind the window, and 0 to 5 are removed. With
        // keep set the playlist rolls just the same, but nothing is removed.
        TestMaker m(3, c.keep, 2);
        EXPECT_TRUE(m.isRolling());
        stream(m, 0, 20000, 2000);
        m.close();
        auto &p = m.playlists.begin()->second;
        EXPECT_EQ(entries(p.text), (std::vector<std::string>{"13/25-24_7.ts", "13/25-26_8.ts", "13/25-28_9.ts"}));
        EXPECT_EQ(header(p.text, "#EXT-X-MEDIA-SEQUENCE:"), "7");
        EXPECT_EQ(m.removed, c.removed);
    }
}

TEST(KyMaker, ClearRestartsTheIndex) {
    TestMaker m;
    stream(m, 0, 12000, 2000);
    m.clear();
    // The default segment number is 0, which means no rolling window.
    EXPECT_FALSE(m.isRolling());
    // 20000 is a multiple of the key interval, so the first chunk opens a segment at once. Its
    // index is 0 again, while its time, 13:25:30, still follows the stamp.
    stream(m, 20000, 22000, 2000);
    EXPECT_EQ(m.opened.back(), "2025-06-27/13/25-30_0.ts");
}
