// Archive queries on fixture trees: playlists in a range, dates, disk use.
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include "config/flags.h"
#include "record/KyRecord.h"
#include "archive_fixture.h"
#include "support/files.h"

namespace {

// Calls the manager directly, without a server or ffmpeg. The trees are made by hand, and the
// playlists hold no more than a header line, because queries go by directory names, file names and
// the duration attribute.
class ArchiveQueryTest : public ::testing::Test {
protected:
    // The manager is a member and thus constructed before these flags are set, so the tests rely
    // on the directory and the prefix being read when a query runs.
    void SetUp() override {
        FLAGS_recorder_directory = dir_.path() + "/record";
        FLAGS_play_prefix = "/ky/play";
        std::filesystem::create_directories(FLAGS_recorder_directory);
    }

    // A playlist file, with its duration attribute when given.
    void playlist(const std::string& relative, const std::string& duration = "") {
        const std::string path = FLAGS_recorder_directory + "/" + relative;
        test_support::write_text(path, "#EXTM3U\n");
        if (!duration.empty()) {
            // A fatal assertion leaves only this helper; the test that called it goes on, though
            // it is marked as failed.
            ASSERT_TRUE(set_duration_attribute(path, duration)) << path;
        }
    }

    // Times are in the form "2024-01-01 10:00:00" here, not in the compact form of the HTTP
    // routes.
    ky::record::QueryRecordResponse query(const std::string& start, const std::string& end,
                                          const std::string& device = "dev1", const std::string& channel = "ch1",
                                          int stream = 0) {
        ky::record::QueryRecordRequest request;
        request.mutable_query()->set_device_id(device);
        request.mutable_query()->set_channel_id(channel);
        request.mutable_query()->set_stream(stream);
        request.mutable_query()->set_start_time(start);
        request.mutable_query()->set_end_time(end);
        ky::record::QueryRecordResponse response;
        manager_.query_record(&request, &response);
        return response;
    }

    // Reduces each record to its start time and file name in the order of the response, so
    // comparing the lists checks the order too.
    static std::vector<std::string> names(const ky::record::QueryRecordResponse& r) {
        std::vector<std::string> out;
        for (const auto& record : r.record()) out.push_back(record.start_time() + " " + record.filename());
        return out;
    }

    gflags::FlagSaver saver_;
    test_support::TempDir dir_;
    KyRecord manager_;
};

TEST_F(ArchiveQueryTest, FindsPlaylistsReachingIntoTheRange) {
    SKIP_WITHOUT_USER_XATTRS(FLAGS_recorder_directory);
    // Starts at 23:50 and lasts 1200 seconds, so it reaches 00:10 of the next day. A query for
    // that day finds it only by looking into the previous date's directory as well.
    playlist("dev1_ch1_0/2023-12-31/23-50-00.m3u8", "1200");
    playlist("dev1_ch1_0/2024-01-01/10-00-00.m3u8", "600");
    // The length can also stand at the end of the name: 600 seconds from 11:00:00 reach 11:10:00.
    playlist("dev1_ch1_0/2024-01-01/11-00-00-600.m3u8");
    // Counts as zero seconds long: a range from 12:59:59 to 13:00:01 contains it, one that begins
    // at 13:00:00 does not.
    playlist("dev1_ch1_0/2024-01-01/13-00-00.m3u8");           // no duration at all
    // Gives twelve seconds, so the recording is found from 14:00:11 on but no longer from
    // 14:00:12.
    playlist("dev1_ch1_0/2024-01-01/14-00-00.m3u8", "12abc");  // read as far as it is a number
    // A directory without a stream number belongs to stream 0: the range at 12:30 finds this
    // playlist for stream 0 and nothing for stream 1.
    playlist("dev1_ch1/2024-01-01/12-00-00.m3u8", "3600");     // what the recording operation writes
    playlist("dev1_ch1_1/2024-01-01/15-00-00.m3u8", "60");
    // A segment and a hidden temporary playlist lie inside the searched tree; neither may appear
    // in a result.
    test_support::write_text(FLAGS_recorder_directory + "/dev1_ch1_0/2024-01-01/10/00-00_0.ts", "");
    test_support::write_text(FLAGS_recorder_directory + "/dev1_ch1_0/2024-01-01/.10-30-00.m3u8.tmp", "");
    struct Case {
        // A recording must end after the start of the range to count. The one ending at 11:10:00
        // is found from 11:09:59 but not from 11:10:00. Slashes and a T are accepted as separators
        // too.
        std::string start;
        std::string end;
        int stream;
        std::vector<std::string> found;
    } cases[] = {
        {"2024-01-01 00:05:00", "2024-01-01 00:10:00", 0, {"2023-12-31 23:50:00 23-50-00.m3u8"}},
        {"2024-01-01 00:10:00", "2024-01-01 00:11:00", 0, {}},
        {"2024-01-01 10:05:00", "2024-01-01 10:06:00", 0, {"2024-01-01 10:00:00 10-00-00.m3u8"}},
        {"2024/01/01T11:09:59", "2024/01/01T11:30:00", 0, {"2024-01-01 11:00:00 11-00-00-600.m3u8"}},
        {"2024-01-01 11:10:00", "2024-01-01 11:30:00", 0, {}},
        {"2024-01-01 12:30:00", "2024-01-01 12:31:00", 0, {"2024-01-01 12:00:00 12-00-00.m3u8"}},
        {"2024-01-01 12:30:00", "2024-01-01 12:31:00", 1, {}},
        {"2024-01-01 13:00:00", "2024-01-01 13:00:05", 0, {}},
        {"2024-01-01 12:59:59",
         "2024-01-01 13:00:01",
         0,
         {"2024-01-01 12:00:00 12-00-00.m3u8", "2024-01-01 13:00:00 13-00-00.m3u8"}},
        {"2024-01-01 14:00:11", "2024-01-01 14:00:12", 0, {"2024-01-01 14:00:00 14-00-00.m3u8"}},
        {"2024-01-01 14:00:12", "2024-01-01 14:00:13", 0, {}},
        {"2024-01-01 15:00:30", "2024-01-01 15:00:31", 1, {"2024-01-01 15:00:00 15-00-00.m3u8"}},
        {"2024-01-01 00:00:00",
         "2024-01-02 00:00:00",
         0,
         {"2023-12-31 23:50:00 23-50-00.m3u8", "2024-01-01 10:00:00 10-00-00.m3u8",
          "2024-01-01 11:00:00 11-00-00-600.m3u8", "2024-01-01 12:00:00 12-00-00.m3u8",
          "2024-01-01 13:00:00 13-00-00.m3u8", "2024-01-01 14:00:00 14-00-00.m3u8"}},
        {"1970-01-02 00:00:00", "2100-01-01 00:00:00", 1, {"2024-01-01 15:00:00 15-00-00.m3u8"}},
    };
    for (const Case& c : cases) {
        // No limit on the span applies here: the last case covers 1970 to 2100, while the HTTP
        // routes stop at a day or a week.
        ky::record::QueryRecordResponse r = query(c.start, c.end, "dev1", "ch1", c.stream);
        // Finding nothing is a success too, with an empty list.
        EXPECT_EQ(0, r.context().errcode()) << c.start;
        EXPECT_EQ("成功", r.context().errmsg()) << c.start;
        // Records of stream 0 come from two directories but are merged by start time: in the
        // whole-day case 12:00 from dev1_ch1 stands between 11:00 and 13:00 from dev1_ch1_0.
        EXPECT_EQ(c.found, names(r)) << c.start << " - " << c.end;
    }
    ky::record::QueryRecordResponse r = query("2024-01-01 10:05:00", "2024-01-01 10:06:00");
    ASSERT_EQ(1, r.record_size());
    EXPECT_EQ(FLAGS_recorder_directory + "/dev1_ch1_0/2024-01-01/10-00-00.m3u8", r.record(0).path());
    // The root at the front of the path is exchanged for the play prefix; the rest stays the same.
    EXPECT_EQ("/ky/play/dev1_ch1_0/2024-01-01/10-00-00.m3u8", r.record(0).play_path());
    EXPECT_EQ(600, r.record(0).duration_s());
}

TEST_F(ArchiveQueryTest, RefusesBadRequests) {
    struct Case {
        // The ids become part of a directory name, so "..", a slash or a space in them is refused.
        // Times must have the separated form, and the end must lie after the start, so equal times
        // fail as well.
        std::string device, channel, start, end;
    } cases[] = {
        {"dev1", "", "2024-01-01 10:00:00", "2024-01-01 11:00:00"},
        {"", "ch1", "2024-01-01 10:00:00", "2024-01-01 11:00:00"},
        {"dev1", "..", "2024-01-01 10:00:00", "2024-01-01 11:00:00"},
        {"dev/1", "ch1", "2024-01-01 10:00:00", "2024-01-01 11:00:00"},
        {"dev1", "ch 1", "2024-01-01 10:00:00", "2024-01-01 11:00:00"},
        {"dev1", "ch1", "", "2024-01-01 11:00:00"},
        {"dev1", "ch1", "20240101100000", "20240101110000"},
        {"dev1", "ch1", "2024-01-01 10:00:00", "2024-01-01 10:00:00"},
        {"dev1", "ch1", "2024-01-01 11:00:00", "2024-01-01 10:00:00"},
        // fields out of range, which normalisation would carry into the next field
        {"dev1", "ch1", "2024-13-01 10:00:00", "2025-01-02 11:00:00"},
        {"dev1", "ch1", "2023-12-31 25:00:00", "2024-01-02 11:00:00"},
        {"dev1", "ch1", "2023-12-31 10:00:00", "2024-02-30 11:00:00"},
        {"dev1", "ch1", "2023-12-31 10:00:00", "2023-02-29 11:00:00"},
        {"dev1", "ch1", "2024-01-01 09:60:00", "2024-01-01 11:00:00"},
    };
    // The first cases ask for 10:00 to 11:00, when this recording runs, so an empty result there
    // is due to the refusal. Its length is in the name, so no attributes are needed.
    playlist("dev1_ch1_0/2024-01-01/10-00-00-600.m3u8");
    // Carrying would make some bad times usable: 2024-13-01 would turn into 2025-01-01, still
    // before the end of its range, and 09:60 into 10:00. The order of the two times therefore
    // cannot catch them; the fields themselves have to be checked.
    for (const Case& c : cases) {
        ky::record::QueryRecordResponse r = query(c.start, c.end, c.device, c.channel);
        EXPECT_EQ(4, r.context().errcode()) << c.device << "/" << c.channel << " " << c.start;
        EXPECT_EQ("参数错误", r.context().errmsg());
        EXPECT_EQ(0, r.record_size());
    }
}

TEST_F(ArchiveQueryTest, DaysStepByTheCalendarAcrossDaylightSaving) {
    // The text is copied because setenv may invalidate the pointer, which is later just compared
    // with null to tell an unset variable from an empty one.
    const char* old_tz = getenv("TZ");
    std::string saved_tz = old_tz ? old_tz : "";
    setenv("TZ", "Europe/Berlin", 1);
    // Makes the C library read TZ again; conversions might otherwise go on with the old zone.
    tzset();
    // Clocks go forward in the night to 2024-03-31 and back in the night to 2024-10-27.
    for (const char* date : {"2024-03-30", "2024-03-31", "2024-04-01", "2024-10-26", "2024-10-27", "2024-10-28"}) {
        // Noon is far from the change of the clocks, so a wrong result can come only from how the
        // days are stepped through.
        playlist(std::string("dev1_ch1_0/") + date + "/12-00-00-600.m3u8");
    }
    std::vector<std::string> spring = names(query("2024-03-30 00:00:00", "2024-04-01 23:00:00"));
    // The 27th has 25 hours. Adding 86400 seconds to its midnight gives 23:00 on the same day, so
    // stepping by seconds would visit that directory twice.
    std::vector<std::string> autumn = names(query("2024-10-26 00:00:00", "2024-10-28 23:00:00"));
    // The zone is process-wide state, so it is restored as soon as both results are in hand,
    // before they are compared.
    if (old_tz) {
        setenv("TZ", saved_tz.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
    EXPECT_EQ(
        (std::vector<std::string>{"2024-03-30 12:00:00 12-00-00-600.m3u8", "2024-03-31 12:00:00 12-00-00-600.m3u8",
                                  "2024-04-01 12:00:00 12-00-00-600.m3u8"}),
        spring);
    EXPECT_EQ(
        (std::vector<std::string>{"2024-10-26 12:00:00 12-00-00-600.m3u8", "2024-10-27 12:00:00 12-00-00-600.m3u8",
                                  "2024-10-28 12:00:00 12-00-00-600.m3u8"}),
        autumn);
}

// Ranges are local times like the playlists' names, summer time included; the epoch is a time.
TEST_F(ArchiveQueryTest, RangesAreReadInLocalTimeLikeTheNames) {
    const char* old_tz = getenv("TZ");
    std::string saved_tz = old_tz ? old_tz : "";
    playlist("dev1_ch1_0/2024-07-01/12-00-00-600.m3u8");
    // In UTC this name stands for time 0, which must not be mistaken for a time that could not be
    // read.
    playlist("dev1_ch1_0/1970-01-01/00-00-00-600.m3u8");
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    // Berlin is two hours ahead of UTC in July. Read as winter time, 12:05 would become 13:05 on
    // the summer clock and miss the recording, which ends at 12:10.
    std::vector<std::string> summer = names(query("2024-07-01 12:05:00", "2024-07-01 12:06:00"));
    setenv("TZ", "UTC", 1);
    tzset();
    // The zone is UTC by now, so the range starts at exactly 0; it must be accepted and not
    // refused as a bad time.
    ky::record::QueryRecordResponse epoch = query("1970-01-01 00:00:00", "1970-01-01 00:05:00");
    if (old_tz) {
        setenv("TZ", saved_tz.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
    EXPECT_EQ((std::vector<std::string>{"2024-07-01 12:00:00 12-00-00-600.m3u8"}), summer);
    EXPECT_EQ(0, epoch.context().errcode()) << epoch.context().errmsg();
    EXPECT_EQ((std::vector<std::string>{"1970-01-01 00:00:00 00-00-00-600.m3u8"}), names(epoch));
}

TEST_F(ArchiveQueryTest, DatesListEveryDirectoryOfBothStreamNames) {
    std::filesystem::create_directories(FLAGS_recorder_directory + "/dev1_ch1_0/2024-01-01");
    // Not a date, yet it is expected in the answer: directories are listed whatever their name,
    // while the plain file below is left out.
    std::filesystem::create_directories(FLAGS_recorder_directory + "/dev1_ch1_0/notes");
    std::filesystem::create_directories(FLAGS_recorder_directory + "/dev1_ch1/2024-01-01");
    std::filesystem::create_directories(FLAGS_recorder_directory + "/dev1_ch1/2024-01-02");
    test_support::write_text(FLAGS_recorder_directory + "/dev1_ch1_0/file.txt", "");
    // No times are set, as this query needs just the ids and the stream.
    ky::record::QueryRecordRequest request;
    request.mutable_query()->set_device_id("dev1");
    request.mutable_query()->set_channel_id("ch1");
    ky::record::QueryRecordDateResponse response;
    manager_.query_record_date(&request, &response);
    EXPECT_EQ("成功", response.context().errmsg());
    // A multiset ignores the order but keeps duplicates, so it would show 2024-01-01 twice if the
    // two stream directories were not merged.
    std::multiset<std::string> dates(response.date().begin(), response.date().end());
    EXPECT_EQ((std::multiset<std::string>{"2024-01-01", "2024-01-02", "notes"}), dates);

    request.mutable_query()->set_stream(3);  // no such stream directory: success, nothing
    ky::record::QueryRecordDateResponse none;
    manager_.query_record_date(&request, &none);
    EXPECT_EQ(0, none.context().errcode());
    EXPECT_EQ(0, none.date_size());

    // An empty channel is an error even for listing dates, in contrast to the missing directory
    // above, which is a success without dates.
    request.mutable_query()->set_channel_id("");
    ky::record::QueryRecordDateResponse bad;
    manager_.query_record_date(&request, &bad);
    EXPECT_EQ(4, bad.context().errcode());
}

// The disk measurement is replaced to try success and failure with fixed numbers, then the real
// one runs once.
TEST(ArchiveStorageInfo, ReportsTheRootsFileSystemOrFails) {
    gflags::FlagSaver saver;
    FLAGS_recorder_directory = "/some/root";
    for (bool fails : {false, true}) {
        // Starts from the process's own environment and exchanges a single function, so the rest
        // behaves as usual.
        KyRecord::Environment env = KyRecord::Environment::process();
        env.disk_usage = [fails](const std::string& dir, long& size_mb, long& used_mb) {
            EXPECT_EQ("/some/root", dir);
            // The sizes are filled in even when the call reports failure, so the missing info
            // below must follow from the return value and not from the numbers.
            size_mb = 1000;
            used_mb = 250;
            return fails ? 1 : 0;
        };
        KyRecord manager(env);
        ky::record::StorageInfoResponse response;
        manager.get_storage_info(&response);
        // A failed measurement has its own code, 2, apart from the 4 for bad parameters.
        EXPECT_EQ(fails ? 2 : 0, response.context().errcode());
        EXPECT_EQ(fails ? "操作失败" : "成功", response.context().errmsg());
        EXPECT_EQ(!fails, response.has_info());
        if (!fails) {
            EXPECT_EQ("/some/root", response.info().directory());
            EXPECT_EQ(1000, response.info().usage().total_mb());
            EXPECT_EQ(250, response.info().usage().used_mb());
        }
    }
    // The real disk use of an existing directory.
    FLAGS_recorder_directory = "/";
    KyRecord manager;
    ky::record::StorageInfoResponse response;
    manager.get_storage_info(&response);
    EXPECT_EQ(0, response.context().errcode());
    // The size depends on the machine, so it is enough that there is one.
    EXPECT_GT(response.info().usage().total_mb(), 0);
}

}  // namespace
