#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "media/TsSegmentList.h"

namespace {

const std::string kUrl = "http://127.0.0.1:8080/ky/play/s1/2025-06-27/12-00-00.m3u8";

// Local time in a zone with summer time, so a wrong DST rule shows.
class SegmentList : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
    }
    static int64_t local(int y, int mo, int d, int h, int mi, int s) {
        struct tm tm {};
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        tm.tm_sec = s;
        tm.tm_isdst = -1;
        return mktime(&tm);
    }
    static std::string playlist(std::initializer_list<const char*> lines) {
        std::string text = "#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:0\n";
        for (const char* line : lines) text += std::string("#EXTINF:10.000,\n") + line + "\n";
        return text + "#EXT-X-ENDLIST\n";
    }
};

TEST_F(SegmentList, SegmentUrlsIndexAndLocalStart) {
    TsSegmentList list(0, 0);
    ASSERT_TRUE(list.parse(kUrl, playlist({"12/00-10_3.ts", "12/00-20_4.ts?token=a%20b"})));
    ASSERT_EQ(list.segments().size(), 2u);
    const TsSegment& first = list.segments()[0];
    EXPECT_EQ(first.url, "http://127.0.0.1:8080/ky/play/s1/2025-06-27/12/00-10_3.ts");
    EXPECT_EQ(first.index, 3u);
    EXPECT_EQ(first.start_time, local(2025, 6, 27, 12, 0, 10));  // summer time read as such
    EXPECT_FLOAT_EQ(first.duration, 10.0f);
    EXPECT_EQ(list.segments()[1].url, "http://127.0.0.1:8080/ky/play/s1/2025-06-27/12/00-20_4.ts?token=a%20b");
    EXPECT_DOUBLE_EQ(list.total(), 20.0);
}

TEST_F(SegmentList, RangeTrimsTheEndsAndSkipsWhatLiesOutside) {
    const struct {
        const char* name;
        int64_t start, end;
        std::vector<int> offsets;  // start and stop offset of each kept segment
        double total;
    } cases[] = {
        {"inside", local(2025, 6, 27, 12, 0, 5), local(2025, 6, 27, 12, 0, 25), {5, -1, -1, -1, -1, 5}, 20},
        {"ends at a segment start", local(2025, 6, 27, 12, 0, 0), local(2025, 6, 27, 12, 0, 30),
         {-1, -1, -1, -1, -1, -1, -1, 0}, 30},
        {"start 0 keeps all", 0, local(2025, 6, 27, 12, 0, 25), {-1, -1, -1, -1, -1, -1, -1, -1}, 40},
        {"end before start keeps all", local(2025, 6, 27, 12, 0, 25), local(2025, 6, 27, 12, 0, 5),
         {-1, -1, -1, -1, -1, -1, -1, -1}, 40},
    };
    for (const auto& c : cases) {
        TsSegmentList list(c.start, c.end);
        ASSERT_TRUE(list.parse(kUrl, playlist({"12/00-00_1.ts", "12/00-10_2.ts", "12/00-20_3.ts", "12/00-30_4.ts"})))
            << c.name;
        std::vector<int> offsets;
        for (const auto& s : list.segments()) offsets.insert(offsets.end(), {s.start_offset, s.stop_offset});
        EXPECT_EQ(offsets, c.offsets) << c.name;
        EXPECT_DOUBLE_EQ(list.total(), c.total) << c.name;
    }
}

TEST_F(SegmentList, LinesAndDuplicates) {
    // Blank lines and CR LF ends are no segments; "#" lines add nothing.
    TsSegmentList list(0, 0);
    ASSERT_TRUE(list.parse(kUrl, "#EXTM3U\r\n\r\n#EXTINF:10.000,\r\n12/00-00_1.ts\r\n\r\n#EXT-X-ENDLIST\r\n"));
    EXPECT_EQ(list.segments().size(), 1u);
    EXPECT_TRUE(list.parse(kUrl, "#EXTM3U\n#X\n"));
    EXPECT_EQ(list.segments().size(), 1u);

    // A segment whose #EXTINF is no usable duration is left out; the playlist still parses.
    TsSegmentList refused(local(2025, 6, 27, 12, 0, 0), local(2025, 6, 27, 13, 0, 0));
    ASSERT_TRUE(refused.parse(kUrl, "#EXTINF:inf,\n12/00-00_1.ts\n#EXTINF:1e24,\n12/00-10_2.ts\n"
                                    "#EXTINF:10.000,\n12/00-20_3.ts\n"));
    ASSERT_EQ(refused.segments().size(), 1u);
    EXPECT_EQ(refused.segments()[0].index, 3u);
    EXPECT_DOUBLE_EQ(refused.total(), 10);

    // A segment in two playlists plays once, where it came last, and counts once.
    TsSegmentList range(local(2025, 6, 27, 12, 0, 5), local(2025, 6, 27, 12, 1, 0));
    ASSERT_TRUE(range.parse(kUrl, playlist({"12/00-00_1.ts", "12/00-10_2.ts"})));
    ASSERT_TRUE(range.parse("http://127.0.0.1:8080/ky/play/s1/2025-06-27/12-00-10.m3u8",
                            playlist({"12/00-00_1.ts", "12/00-20_3.ts"})));
    ASSERT_EQ(range.segments().size(), 3u);
    EXPECT_EQ(range.segments()[1].index, 1u);
    EXPECT_DOUBLE_EQ(range.total(), 5 + 10 + 10);

    // A line that names no segment fails the playlist; what came before stays.
    for (const char* bad : {"12/00-10.ts", "index.ts", "../../x_1.ts", "12/00-10_x.ts"}) {
        TsSegmentList failing(0, 0);
        EXPECT_FALSE(failing.parse(kUrl, playlist({"12/00-00_1.ts", bad}))) << bad;
        EXPECT_EQ(failing.segments().size(), 1u) << bad;
    }
    // A URL without a date directory gives segment names that do not match.
    TsSegmentList flat(0, 0);
    EXPECT_FALSE(flat.parse("http://h/12-00-00.m3u8", playlist({"12/00-00_1.ts"})));
}

}  // namespace
