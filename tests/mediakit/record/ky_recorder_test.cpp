// The archive recorder on disk: ffmpeg-made streams demuxed with libavformat are fed into
// KyRecorder faster than real time, then ffprobe and ffmpeg read every segment and playlist.
#include "ArchiveCheck.h"

#include "TestUtil.h"
#include "mediakit/Common/RecordInfo.h"
#include "mediakit/Common/config.h"
#include "mediakit/Common/Stamp.h"
#include "mediakit/Server/ServerConfig.h"
#include "MediaReader.h"
#include "toolkit/Util/Config.h"
#include "mediakit/Common/Recorder.h"
#include "mediakit/Record/KyRecorder.h"
#include "toolkit/Util/util.h"
#include "toolkit/Util/NoticeCenter.h"
#include "toolkit/Util/logger.h"
#include "toolkit/Util/mini.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>

using namespace mediakit;
using namespace archivecheck;
namespace fs = std::filesystem;

namespace {

const bool kUtc = (setenv("TZ", "UTC", 1), tzset(), true);

// An ffmpeg-made file as frames from stamp 0.
struct Clip {
    std::vector<CodecId> codecs;
    std::vector<Frame::Ptr> frames;
};

Clip loadClip(const std::string &path) {
    gbdevice::MediaReader reader(path);
    Clip clip;
    clip.codecs = reader.codecs();
    std::vector<Frame::Ptr> raw;
    while (auto f = reader.next()) {
        raw.push_back(f);
    }
    uint64_t first = UINT64_MAX;
    for (auto &f : raw) {
        first = std::min(first, f->dts());
    }
    for (auto &f : raw) {
        clip.frames.push_back(std::make_shared<FrameStamp>(f, f->dts() - first, f->pts() - first));
    }
    // a live stream's frames come in stamp order
    std::stable_sort(clip.frames.begin(), clip.frames.end(),
                     [](const Frame::Ptr &a, const Frame::Ptr &b) { return a->dts() < b->dts(); });
    return clip;
}

std::string clipArgs(const std::string &video, const std::string &audio, int seconds) {
    std::string args = "-f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=frequency=440:sample_rate=8000 -t " +
                       std::to_string(seconds) + " ";
    args += video.empty() ? "-vn " : video + " -pix_fmt yuv420p -crf 35 ";
    args += audio.empty() ? "-an " : audio + " -ar 8000 -ac 1 ";
    return args;
}

const std::string kX264 = "-c:v libx264 -bf 0 -g 50";
const std::string kAac = "-c:a aac";

// One recorder of stream `id` below `root`, fed clips with the naming clock following the stamps.
class Archive {
public:
    Archive(const std::string &root, const std::string &id, const std::string &params = "") : dir(root + "/" + id) {
        rec = std::make_shared<KyRecorder>(dir, params);
        rec->setMediaSource(MediaTuple{kDefaultVhost, "rtp", id, ""});
        rec->getMaker()->setClock([this] { return start + time_t(stamp / 1000); });
    }
    void tracks(const Clip &clip) {
        for (auto c : clip.codecs) {
            rec->addTrack(makeTrack(c, 8000, 1));
        }
    }
    // Plays the clip `loops` times, each loop `period_ms` after the one before.
    void feed(const Clip &clip, int loops = 1, uint64_t period_ms = 0) {
        for (int i = 0; i < loops; ++i) {
            for (auto &f : clip.frames) {
                if (period_ms && f->dts() >= period_ms) {
                    continue;  // the next loop takes over
                }
                bool video = f->getTrackType() == TrackVideo;
                uint64_t lead = video ? 0 : audio_lead_ms;
                stamp = f->dts() + offset + lead;
                auto frame = std::make_shared<FrameStamp>(f, stamp, f->pts() + offset + lead);
                seen_key = seen_key || (video && f->keyFrame()) || !has_video(clip);
                if (rec->inputFrame(frame) && seen_key) {
                    ++(video ? video_frames : audio_frames);
                }
            }
            offset += period_ms;
        }
    }
    static bool has_video(const Clip &clip) {
        return std::any_of(clip.codecs.begin(), clip.codecs.end(),
                           [](CodecId c) { return c == CodecH264 || c == CodecH265; });
    }

    std::string dir;
    KyRecorder::Ptr rec;
    time_t start = 1751030310;  // 2025-06-27 13:18:30 UTC
    uint64_t stamp = 0;
    uint64_t offset = 0;
    uint64_t audio_lead_ms = 0;  // audio stamps run ahead of the video they come between
    bool seen_key = false;
    size_t video_frames = 0, audio_frames = 0;
};

// The archives of this run go when it ends.
class RemoveArchives : public ::testing::Environment {
public:
    void TearDown() override {
        for (auto &e : fs::directory_iterator(fs::path(testutil::tempPath("x")).parent_path())) {
            if (e.path().filename().string().rfind("dir_", 0) == 0) {
                fs::remove_all(e.path());
            }
        }
    }
};
const auto *kRemoveArchives = ::testing::AddGlobalTestEnvironment(new RemoveArchives);

std::string root(const std::string &name) {
    auto dir = testutil::tempPath("dir_" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

}  // namespace

// Every codec pair a camera sends: each segment and playlist reads back whole, no frame lost or
// doubled at the cuts, each entry names a file.
TEST(KyRecorder, CodecPairsReadBack) {
    struct Case {
        const char *name;
        std::string args;
        const char *container;
        size_t min_segments;
        uint64_t audio_lead_ms = 0;
    } cases[] = {
        {"h264_aac", clipArgs(kX264, kAac, 25), "mpegts", 3},
        {"h264", clipArgs(kX264, "", 25), "mpegts", 3},
        {"aac", clipArgs("", kAac, 25), "mpegts", 3},
        {"h264_gop4s", clipArgs("-c:v libx264 -bf 0 -g 100", kAac, 25), "mpegts", 2},
        {"h265_g711a", clipArgs("-c:v libx265 -x265-params keyint=50:bframes=0:log-level=error", "-c:a pcm_alaw", 25),
         "matroska", 3},
        {"h264_g711u", clipArgs(kX264, "-c:a pcm_mulaw", 25), "matroska", 3},
        // as pushed streams interleave them: the cuts still follow the video
        {"h264_aac", clipArgs(kX264, kAac, 25), "mpegts", 3, 60},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto clip = loadClip(testutil::fixture(std::string("archive_") + c.name, c.args + " -f " + c.container));
        auto dir = root(c.name);
        Archive a(dir, "cam");
        a.audio_lead_ms = c.audio_lead_ms;
        a.tracks(clip);
        a.feed(clip);
        a.rec.reset();

        auto segs = files(a.dir, ".ts");
        EXPECT_GE(segs.size(), c.min_segments);
        for (auto &seg : segs) {
            checkSegment(seg, Archive::has_video(clip));
        }
        auto lists = files(a.dir, ".m3u8");
        ASSERT_EQ(lists.size(), 1u);
        auto list = checkPlaylist(lists[0]);
        EXPECT_EQ(list.entries.size(), segs.size());
        auto counted = countPackets(lists[0], Archive::has_video(clip) ? "v:0" : "a:0");
        EXPECT_EQ(counted, Archive::has_video(clip) ? a.video_frames : a.audio_frames);
        // the playlist lasts as long as its entries say
        EXPECT_NEAR(probeDuration(lists[0]), list.extinf_sum, 0.5);
    }
}

// Twenty minutes recorded in seconds: the period starts a second playlist whose media sequence
// runs on, and the first playlist's attribute holds its whole seconds.
TEST(KyRecorder, TwentyMinutePlaylists) {
    auto clip = loadClip(testutil::fixture("archive_10s", clipArgs(kX264, kAac, 10) + " -f mpegts"));
    auto dir = root("twenty");
    Archive a(dir, "cam");
    a.tracks(clip);
    a.feed(clip, 123, 10000);
    a.rec.reset();
    auto lists = files(a.dir, ".m3u8");
    ASSERT_EQ(lists.size(), 2u);
    auto first = checkPlaylist(lists[0]);
    auto second = checkPlaylist(lists[1]);
    EXPECT_EQ(first.sequence, 0u);
    EXPECT_EQ(first.entries.size(), 120u);
    EXPECT_EQ(second.sequence, 120u);
    EXPECT_EQ(fs::path(lists[0]).filename(), "13-18-30.m3u8");
    EXPECT_EQ(fs::path(lists[1]).filename(), "13-38-30.m3u8");
    EXPECT_EQ(files(a.dir, ".ts").size(), first.entries.size() + second.entries.size());
    if (!xattrSupported(dir)) {
        GTEST_SKIP() << "the temporary directory's file system keeps no user extended attributes";
    }
    std::string attr;
    EXPECT_EQ(testutil::run("getfattr --only-values -n user.duration " + lists[0], &attr), 0);
    EXPECT_EQ(attr, "1199");
}

// Segments and playlists follow the clock across an hour and a date; every entry names a file.
TEST(KyRecorder, MidnightBeginsAPlaylistInTheNewDate) {
    auto clip = loadClip(testutil::fixture("archive_10s", clipArgs(kX264, kAac, 10) + " -f mpegts"));
    auto dir = root("midnight");
    Archive a(dir, "cam");
    a.start = 1751068755;  // 2025-06-27 23:59:15 UTC
    a.tracks(clip);
    a.feed(clip, 9, 10000);
    a.rec.reset();
    auto lists = files(a.dir, ".m3u8");
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_NE(lists[0].find("/2025-06-27/23-59-15.m3u8"), std::string::npos);
    EXPECT_NE(lists[1].find("/2025-06-28/00-00-"), std::string::npos);
    size_t listed = 0;
    for (auto &l : lists) {
        listed += checkPlaylist(l).entries.size();  // checks that each entry names a file
    }
    EXPECT_EQ(listed, files(a.dir, ".ts").size());
}

// A stop in the middle of a segment lists it with its time so far; a track reset closes the open
// segment and the next key frame opens a new one.
TEST(KyRecorder, StopAndTrackResetCloseTheSegment) {
    auto clip = loadClip(testutil::fixture("archive_h264_aac", clipArgs(kX264, kAac, 25) + " -f mpegts"));
    std::vector<Frame::Ptr> half(clip.frames.begin(), clip.frames.begin() + clip.frames.size() / 2);
    auto dir = root("reset");
    Archive a(dir, "cam");
    a.tracks(clip);
    a.feed(Clip{clip.codecs, half});
    auto before = files(a.dir, ".ts").size();
    a.rec->resetTracks();
    a.tracks(clip);
    a.offset = 20000;
    a.feed(clip);
    a.rec.reset();
    auto list = checkPlaylist(files(a.dir, ".m3u8")[0]);
    EXPECT_EQ(list.entries.size(), files(a.dir, ".ts").size());
    EXPECT_GT(files(a.dir, ".ts").size(), before + 2);
    for (auto &seg : files(a.dir, ".ts")) {
        checkSegment(seg, true);
    }
}

// Files of an earlier recorder are never overwritten: a restart within the same second and two
// recorders of one stream id write beside them.
TEST(KyRecorder, EarlierFilesAreKept) {
    auto clip = loadClip(testutil::fixture("archive_10s", clipArgs(kX264, kAac, 10) + " -f mpegts"));
    auto dir = root("collide");
    LogCapture capture;
    {
        Archive a(dir, "cam"), b(dir, "cam");
        a.tracks(clip), b.tracks(clip);
        a.feed(clip, 2, 10000);
        b.feed(clip, 2, 10000);
    }
    Archive c(dir, "cam");
    c.tracks(clip);
    c.feed(clip, 2, 10000);
    c.rec.reset();
    auto lists = files(dir + "/cam", ".m3u8");
    ASSERT_EQ(lists.size(), 3u);
    size_t listed = 0;
    for (auto &l : lists) {
        listed += checkPlaylist(l).entries.size();
    }
    EXPECT_EQ(listed, files(dir + "/cam", ".ts").size());
    EXPECT_GT(capture.count("segment "), 0u);
    EXPECT_GT(capture.count("playlist "), 0u);
}

// Failures are logged once and recording goes on: a root below a regular file.
TEST(KyRecorder, UnwritableRootLogsAndGoesOn) {
    auto clip = loadClip(testutil::fixture("archive_h264_aac", clipArgs(kX264, kAac, 25) + " -f mpegts"));
    auto dir = root("notdir");
    testutil::writeFile(dir + "/file", "x");
    LogCapture capture;
    Archive a(dir + "/file", "cam");
    a.tracks(clip);
    a.feed(clip);
    EXPECT_GT(a.video_frames, 0u);  // frames are still taken
    a.rec.reset();
    EXPECT_GE(capture.count("create file failed," + dir + "/file/cam/"), 3u);
    EXPECT_GE(capture.count("create hls file failed," + dir + "/file/cam/"), 3u);
}

// A full disk (the file size limit of a child process) fails the writes: each failing segment logs
// once, and the last whole playlist stays, never a part of one or its temporary file.
TEST(KyRecorder, FullDiskKeepsThePreviousPlaylist) {
    auto dir = root("full");
    auto self = fs::read_symlink("/proc/self/exe").string();
    std::string out;  // through a pipe: the child's file size limit does not cut it
    ASSERT_EQ(testutil::run("(KY_ARCHIVE_CHILD_DIR=" + dir + " " + self +
                                " --gtest_filter=KyRecorderChild.RecordsUnderAFileSizeLimit 2>&1)",
                            &out),
              0)
        << out;
    auto lists = files(dir + "/cam", ".m3u8");
    ASSERT_EQ(lists.size(), 1u);
    auto text = testutil::readFile(lists[0]);
    EXPECT_LE(text.size(), 400u);
    EXPECT_EQ(text.rfind("#EXT-X-ENDLIST\n"), text.size() - 15);
    auto list = checkPlaylist(lists[0]);
    EXPECT_GT(list.entries.size(), 3u);
    EXPECT_LT(list.entries.size(), files(dir + "/cam", ".ts").size());
    EXPECT_TRUE(files(dir + "/cam", ".tmp").empty());
    // one line per failing segment, not per write
    auto failures = size_t(std::count(out.begin(), out.end(), '\n'));
    EXPECT_NE(out.find("write file failed,"), std::string::npos) << out;
    EXPECT_LT(failures, 200u) << out;
}

TEST(KyRecorderChild, RecordsUnderAFileSizeLimit) {
    auto dir = getenv("KY_ARCHIVE_CHILD_DIR");
    if (!dir) {
        GTEST_SKIP() << "runs as the child of FullDiskKeepsThePreviousPlaylist";
    }
    auto clip = loadClip(testutil::fixture("archive_10s", clipArgs(kX264, kAac, 10) + " -f mpegts"));
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{400, 400};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    toolkit::Logger::Instance().add(std::make_shared<toolkit::ConsoleChannel>("stderr", toolkit::LWarn));
    Archive a(dir, "cam");
    a.tracks(clip);
    a.feed(clip, 20, 10000);
}

// With hls.broadcastRecordTs each closed segment is announced, before the playlist lists it.
TEST(KyRecorder, RecordEventBeforeThePlaylistRewrite) {
    auto clip = loadClip(testutil::fixture("archive_h264_aac", clipArgs(kX264, kAac, 25) + " -f mpegts"));
    auto dir = root("event");
    toolkit::mINI::Instance().set(Hls::kBroadcastRecordTs, "1");
    toolkit::NoticeCenter::Instance().emitEvent(toolkit::kBroadcastReloadConfig);
    std::vector<RecordInfo> infos;
    std::vector<bool> listed_before;
    int tag;
    toolkit::NoticeCenter::Instance().addListener(&tag, kBroadcastRecordTs, [&](const RecordInfo &info) {
        infos.push_back(info);
        auto lists = files(info.folder, ".m3u8");
        listed_before.push_back(!lists.empty() &&
                                testutil::readFile(lists[0]).find(info.file_name.substr(11)) != std::string::npos);
    });
    {
        Archive a(dir, "cam");
        a.tracks(clip);
        a.feed(clip);
    }
    toolkit::NoticeCenter::Instance().delListener(&tag);
    toolkit::mINI::Instance().set(Hls::kBroadcastRecordTs, "0");
    toolkit::NoticeCenter::Instance().emitEvent(toolkit::kBroadcastReloadConfig);
    auto segs = files(dir + "/cam", ".ts");
    ASSERT_EQ(infos.size(), segs.size());
    double total = 0;
    for (size_t i = 0; i < infos.size(); ++i) {
        auto &info = infos[i];
        EXPECT_FALSE(listed_before[i]);
        EXPECT_EQ(info.folder, dir + "/cam");
        EXPECT_EQ(info.file_path, dir + "/cam/" + info.file_name);
        EXPECT_EQ(info.file_size, fs::file_size(info.file_path));
        EXPECT_EQ(info.url, "rtp/cam/" + info.file_name);
        EXPECT_EQ(info.app, "rtp");
        EXPECT_EQ(info.stream, "cam");
        EXPECT_EQ(info.vhost, kDefaultVhost);
        EXPECT_TRUE(std::regex_match(info.file_name, std::regex(R"(\d{4}-\d\d-\d\d/\d\d/\d\d-\d\d_\d+\.ts)")));
        EXPECT_GT(info.time_len, 0);
        total += info.time_len;
    }
    EXPECT_NEAR(total, checkPlaylist(files(dir + "/cam", ".m3u8")[0]).extinf_sum, 0.01);
}

// The archive registers no "hls" source: its playlists play through the archive route, and a listed
// "hls" address would answer 404.
TEST(KyRecorder, RegistersNoHlsSource) {
    auto clip = loadClip(testutil::fixture("archive_h264_aac", clipArgs(kX264, kAac, 25) + " -f mpegts"));
    auto dir = root("no_hls_source");
    Archive a(dir, "cam");
    a.tracks(clip);
    a.feed(clip);
    ASSERT_GE(checkPlaylist(files(a.dir, ".m3u8")[0]).entries.size(), 1u);  // playlists were written
    int listed = 0;
    MediaSource::for_each_media([&](const MediaSource::Ptr &) { ++listed; }, "", kDefaultVhost, "rtp", "cam");
    EXPECT_EQ(listed, 0);
    EXPECT_FALSE(MediaSource::find("hls", kDefaultVhost, "rtp", "cam"));
}

// Parameters ride behind every entry; the files carry none.
TEST(KyRecorder, ParamsOnEntriesOnly) {
    auto clip = loadClip(testutil::fixture("archive_h264_aac", clipArgs(kX264, kAac, 25) + " -f mpegts"));
    auto dir = root("params");
    Archive a(dir, "cam", "vhost=east");
    a.tracks(clip);
    a.feed(clip);
    a.rec.reset();
    auto text = testutil::readFile(files(a.dir, ".m3u8")[0]);
    auto list = parsePlaylist(text);
    for (auto &e : list.entries) {
        EXPECT_EQ(e.substr(e.size() - 14), ".ts?vhost=east") << e;
    }
    for (auto &f : files(a.dir, ".ts")) {
        EXPECT_EQ(f.find('?'), std::string::npos);
    }
}

// A maker with a segment limit keeps a window of files and removes its directory when cleared.
TEST(KyMakerImp, RollingWindowRemovesFiles) {
    toolkit::mINI::Instance().set(Hls::kSegmentRetain, "1");
    toolkit::mINI::Instance().set(Hls::kDeleteDelaySec, "0");
    toolkit::NoticeCenter::Instance().emitEvent(toolkit::kBroadcastReloadConfig);
    auto dir = root("rolling") + "/cam";
    {
        KyMakerImp maker(dir, "", 4096, 2, 3, false);
        std::string chunk(188, 'x');
        for (uint64_t t = 0; t < 20000; t += 40) {
            maker.inputData(chunk.data(), chunk.size(), t, t % 2000 == 0);
        }
        maker.closeSegment();
        // three listed, one retained, the older ones removed
        EXPECT_EQ(files(dir, ".ts").size(), 4u);
        EXPECT_EQ(parsePlaylist(testutil::readFile(files(dir, ".m3u8")[0])).entries.size(), 3u);
        maker.clearCache(true);
        EXPECT_FALSE(fs::exists(dir));
    }
    toolkit::mINI::Instance().set(Hls::kSegmentRetain, "5");
    toolkit::mINI::Instance().set(Hls::kDeleteDelaySec, "10");
    toolkit::NoticeCenter::Instance().emitEvent(toolkit::kBroadcastReloadConfig);
}

// Where kind 99 writes, and which stream ids get an archive at all.
TEST(KyRecorder, RootsAndRefusedStreamIds) {
    auto exe = toolkit::exeDir();
    exe += exe.back() == '/' ? "" : "/";
    struct Case {
        MediaTuple tuple;
        std::string custom;
        std::string root;  // "" when no recorder is made
    } cases[] = {
        {{kDefaultVhost, "rtp", "cam01", ""}, "/record", "/record/cam01"},
        {{"east", "live", "cam01", ""}, "/record/", "/record/cam01"},  // vhost and app play no part
        {{kDefaultVhost, "rtp", "cam01", ""}, "", exe + "www/cam01"},
        {{kDefaultVhost, "rtp", "cam01", ""}, "./ky", exe + "ky/cam01"},
        {{kDefaultVhost, "rtp", "", ""}, "/record", ""},
        {{kDefaultVhost, "rtp", "..", ""}, "/record", ""},
        {{kDefaultVhost, "rtp", "a/b", ""}, "/record", ""},
        {{kDefaultVhost, "rtp", std::string("a\0b", 3), ""}, "/record", ""},
    };
    for (auto &c : cases) {
        ProtocolOption option;
        option.ky_save_path = c.custom;
        auto rec = KyRecorder::create(c.tuple, option);
        EXPECT_EQ(bool(rec), !c.root.empty()) << c.tuple.stream;
        if (rec) {
            EXPECT_EQ(Recorder::getRecordPath(Recorder::type_ky, c.tuple, c.custom), c.root);
        }
    }
}

// With vhosts on, every entry carries the stream's vhost as a parameter.
TEST(KyRecorder, VhostParameterWithVhostsOn) {
    auto clip = loadClip(testutil::fixture("archive_h264_aac", clipArgs(kX264, kAac, 25) + " -f mpegts"));
    auto dir = root("vhost");
    toolkit::mINI::Instance().set(General::kEnableVhost, "1");
    toolkit::NoticeCenter::Instance().emitEvent(toolkit::kBroadcastReloadConfig);
    ProtocolOption option;
    option.ky_save_path = dir;
    auto rec = KyRecorder::create(MediaTuple{kDefaultVhost, "rtp", "cam", ""}, option);
    toolkit::mINI::Instance().set(General::kEnableVhost, "0");
    toolkit::NoticeCenter::Instance().emitEvent(toolkit::kBroadcastReloadConfig);
    for (auto c : clip.codecs) {
        rec->addTrack(makeTrack(c, 8000, 1));
    }
    for (auto &f : clip.frames) {
        rec->inputFrame(f);
    }
    rec.reset();
    auto list = checkPlaylist(files(dir + "/cam", ".m3u8")[0]);
    ASSERT_FALSE(list.entries.empty());
    for (auto &e : list.entries) {
        EXPECT_NE(e.find(".ts?vhost=__defaultVhost__"), std::string::npos) << e;
    }
}
