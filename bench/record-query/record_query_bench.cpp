// Record-archive manager on a large archive: record queries and VOD playlist builds against a plain
// recursive listing of the date directories they cover, and MP4 downloads (fetched into a file by
// this process) against the same ffmpeg merge run directly plus a copy of its output.
//
//   bench-record-query [--dir DIR] [--segments N] [--keep]
//
// The archive tree (N empty segments, ten seconds each, in twenty-minute playlists with
// "user.duration") is made below DIR and removed at the end unless --keep; a kept tree is reused.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gflags/gflags.h>

#include "bench/support/keep_alive_client.h"
#include "common/utils.h"
#include "config/flags.h"
#include "ky_record.pb.h"
#include "record/ArchiveLayout.h"
#include "record/KyRecord.h"
#include "record/KyRecordFile.h"
#include "record/VodPlaylist.h"
#include "rpc/base/command.h"
#include "rpc/controller.h"
#include "rpc/server.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// At ten seconds a segment this makes 1200 s, the twenty minutes between two playlist names.
constexpr int kSegmentsPerPlaylist = 120;
// The archive begins here (local time) and runs on without gaps.
constexpr int kYear = 2024, kMonth = 1, kDay = 1;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The local date as text. Zero padding keeps such dates in time order when compared as strings,
// which covered_dates relies on.
std::string date_of(time_t t) {
    char text[16];
    strftime(text, sizeof(text), "%Y-%m-%d", std::localtime(&t));
    return text;
}

// Ten-second empty segments in playlists of 120, named by their local time as the recorder names them.
bool make_tree(const std::string& stream_dir, long segments) {
    const time_t start = archive::local_time(kYear, kMonth, kDay, 0, 0, 0);
    std::string text;
    std::string playlist_path;
    for (long i = 0; i < segments; ++i) {
        // Time is counted in epoch seconds and turned into local time for each segment, so the
        // names follow the local calendar across hours and days.
        const time_t t = start + 10 * i;
        struct tm tm {};
        localtime_r(&t, &tm);
        char dir[64], name[64];
        strftime(dir, sizeof(dir), "/%Y-%m-%d/%H", &tm);
        strftime(name, sizeof(name), "%H/%M-%S", &tm);
        // The entry is relative to the date directory, where the playlist lies: segment 7 starts
        // at 00:01:10 and becomes "00/01-10_7.ts". Since dir already ends in the hour, the first
        // three characters are dropped again when the file's own path is built.
        const std::string entry = std::string(name) + "_" + std::to_string(i) + ".ts";
        // A new playlist starts at segments 0, 120, 240 and so on, and takes its name from its
        // first segment: number 120 opens "00-20-00.m3u8" with media sequence 120. The text
        // gathers in memory until the playlist is complete.
        if (i % kSegmentsPerPlaylist == 0) {
            char playlist[64];
            strftime(playlist, sizeof(playlist), "/%Y-%m-%d/%H-%M-%S.m3u8", &tm);
            playlist_path = stream_dir + playlist;
            text =
                "#EXTM3U\n#EXT-X-PLAYLIST-TYPE:EVENT\n#EXT-X-VERSION:4\n#EXT-X-TARGETDURATION:10\n"
                "#EXT-X-MEDIA-SEQUENCE:" +
                std::to_string(i) + "\n";
        }
        // The error code isn't looked at, because a directory that could not be made shows up as a
        // failed open just below. Passing it keeps create_directories from throwing.
        std::error_code ec;
        fs::create_directories(stream_dir + dir, ec);
        // The file lies in its own date directory, as the recorder writes it.
        const std::string segment = stream_dir + dir + "/" + (entry.c_str() + 3);
        int fd = open(segment.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0) {
            perror(segment.c_str());
            return false;
        }
        close(fd);
        text += "#EXTINF:10.000,\n" + entry + "\n";
        // The last playlist may be short, so the end of the archive closes it too. With 1000000
        // segments it holds 40 entries and its duration is 400, against 1200 for a full one.
        if (i % kSegmentsPerPlaylist == kSegmentsPerPlaylist - 1 || i == segments - 1) {
            std::ofstream(playlist_path) << text << "#EXT-X-ENDLIST\n";
            const std::string duration = std::to_string(10 * (i % kSegmentsPerPlaylist + 1));
            // The attribute is set by path, so the playlist has to exist first. The temporary
            // stream above is closed at the end of its own statement, which ensures that.
            setxattr(playlist_path.c_str(), "user.duration", duration.data(), duration.size(), 0);
        }
    }
    return true;
}

// Entries below a directory, recursively, by readdir alone.
long list_recursive(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    // A directory that can't be opened counts as empty, so a date without a directory adds nothing
    // to the listing.
    if (d == nullptr) return 0;
    long n = 0;
    while (struct dirent* e = readdir(d)) {
        // "." and ".." must be passed over, or the recursion would never end. Other names that
        // begin with a dot are counted.
        if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) continue;
        ++n;
        // The type comes with the directory entry itself, so no stat call adds to the listing's
        // time.
        if (e->d_type == DT_DIR) n += list_recursive(dir + "/" + e->d_name);
    }
    closedir(d);
    return n;
}

// Both figures are in milliseconds.
struct Stats {
    double median, p99;
};

// Runs fn one call after another and takes both figures from the sorted times. runs must be above
// zero, since the vector is indexed without a check for empty. With 50 runs the median is element
// 25 and the p99 element 49, which is the slowest run.
Stats measure(int runs, const std::function<void()>& fn) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        fn();
        ms.push_back(ms_since(start));
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

// The ids match the stream directory dev1_ch1_0 that main fills, so the query falls on the
// generated tree. Times travel as text, and merge_directly parses them back from the request.
ky::record::QueryRecordRequest range_request(time_t start, time_t end) {
    ky::record::QueryRecordRequest request;
    request.mutable_query()->set_device_id("dev1");
    request.mutable_query()->set_channel_id("ch1");
    request.mutable_query()->set_start_time(FormattedTime(start, ' ').datetime());
    request.mutable_query()->set_end_time(FormattedTime(end, ' ').datetime());
    return request;
}

// The date directories a query of [start, end) reads: the day before the start to the end's day.
std::vector<std::string> covered_dates(const std::string& stream_dir, time_t start, time_t end) {
    std::vector<std::string> dirs;
    // Dates are compared as text, which works because year, month and day stand in that order with
    // leading zeros. The end's own day is included.
    for (std::string d = archive::date_plus_days(start, -1), last = archive::date_plus_days(end, 0); d <= last;) {
        dirs.push_back(stream_dir + "/" + d);
        struct tm tm {};
        // The struct serves merely as three integers here: it holds the full year and a month
        // counted from 1, the form archive::local_time takes, not the offsets that mktime expects.
        sscanf(d.c_str(), "%d-%d-%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday);
        // Adding one to the day may give January 32, and the loop relies on local_time carrying
        // that into February. Noon keeps the result on the intended date even where clocks change
        // around midnight.
        d = date_of(archive::local_time(tm.tm_year, tm.tm_mon, tm.tm_mday + 1, 12, 0, 0));
    }
    return dirs;
}

// A service that hands downloads to a manager.
class DownloadService : public ky::record::RecordService {
public:
    // The manager is borrowed, so it must outlive the service. In main it is declared before the
    // server that owns this object, and is therefore destroyed after it.
    explicit DownloadService(KyRecord* manager) : manager_(manager) {}
    void DownloadRecord(google::protobuf::RpcController* cntl, const ky::record::HttpRequest*,
                        ky::record::HttpResponse*, google::protobuf::Closure* done) override {
        // Responsibility for running done passes to the manager together with the controller;
        // nothing here runs it. The cast is unchecked, so the controller passed in has to be an
        // rpc::Controller.
        manager_->_download_record(static_cast<rpc::Controller*>(cntl), done);
    }

private:
    KyRecord* manager_;
};

// A real archive of `seconds` of 320x240 H.264 and AAC in ten-second segments; false when ffmpeg fails.
bool make_media_archive(const std::string& root, int seconds, long* segment_bytes) {
    // The work directory lies below root so that the finished segments can be renamed into place;
    // a rename doesn't work across file systems.
    const std::string work = root + "/.work";
    fs::create_directories(work);
    std::string out;
    // A group of 50 frames at 25 frames a second puts a key frame at least every two seconds. The
    // segmenter cuts at key frames, so the ten-second cuts can fall where they are asked for.
    // ffmpeg's error output is merged into out for the message below, and the run may take ten
    // minutes.
    if (rpc::read_command_output(&out,
                                 {"ffmpeg",
                                  "-nostdin",
                                  "-loglevel",
                                  "error",
                                  "-y",
                                  "-f",
                                  "lavfi",
                                  "-i",
                                  "testsrc=size=640x360:rate=25",
                                  "-f",
                                  "lavfi",
                                  "-i",
                                  "sine=frequency=440:sample_rate=44100",
                                  "-t",
                                  std::to_string(seconds),
                                  "-c:v",
                                  "libx264",
                                  "-b:v",
                                  "2M",
                                  "-g",
                                  "50",
                                  "-pix_fmt",
                                  "yuv420p",
                                  "-c:a",
                                  "aac",
                                  "-f",
                                  "segment",
                                  "-segment_time",
                                  "10",
                                  "-segment_format",
                                  "mpegts",
                                  work + "/%d.ts"},
                                 {.merge_stderr = true, .timeout_ms = 600000}) != 0) {
        fprintf(stderr, "ffmpeg failed: %s\n", out.c_str());
        return false;
    }
    const std::string date_dir = root + "/media_ch1/2024-01-01";
    std::string text =
        "#EXTM3U\n#EXT-X-PLAYLIST-TYPE:EVENT\n#EXT-X-VERSION:4\n#EXT-X-TARGETDURATION:10\n"
        "#EXT-X-MEDIA-SEQUENCE:0\n";
    *segment_bytes = 0;
    // ffmpeg numbers its segments from 0 without gaps, so the first missing number marks the end.
    for (int i = 0; fs::exists(work + "/" + std::to_string(i) + ".ts"); ++i) {
        char entry[64];
        // Segment 7 starts 70 s into the hour and becomes "10/01-10_7.ts". The hour is fixed at
        // 10, so the names are proper times for archives of up to one hour.
        snprintf(entry, sizeof(entry), "10/%02d-%02d_%d.ts", (10 * i) / 60, (10 * i) % 60, i);
        fs::create_directories(date_dir + "/10");
        fs::rename(work + "/" + std::to_string(i) + ".ts", date_dir + "/" + entry);
        *segment_bytes += static_cast<long>(fs::file_size(date_dir + "/" + entry));
        text += std::string("#EXTINF:10.000,\n") + entry + "\n";
    }
    // The name says that the recording starts at 10:00:00, which is where the download's range in
    // main begins.
    std::ofstream(date_dir + "/10-00-00.m3u8") << text << "#EXT-X-ENDLIST\n";
    const std::string duration = std::to_string(seconds);
    setxattr((date_dir + "/10-00-00.m3u8").c_str(), "user.duration", duration.data(), duration.size(), 0);
    fs::remove_all(work);
    return true;
}

// Copies a file into a new one, as a client that downloads it writes it.
void copy_file(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    std::vector<char> buffer(1 << 20);
    // The final read usually comes up short and fails, yet gcount still tells how many bytes
    // arrived, so the tail isn't lost. A file of 2.5 MiB takes two full reads and one of half a
    // MiB; the next gets nothing and ends the loop.
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
        out.write(buffer.data(), in.gcount());
    }
    out.flush();
}

// GETs path from the loopback port into target as an HTTP client saving to a file would, in this
// process, so that no client's start-up counts as the node's. The status code (0 when the answer
// was cut short); *bytes the body's size, *first_byte_ms when its first byte came.
int download(int port, const std::string& path, const std::string& target, long* bytes, double* first_byte_ms) {
    // The clock starts before the connection is made, so the time to the first byte includes
    // connecting.
    const auto start = Clock::now();
    const int fd = bench_support::connect_nodelay(port);
    *bytes = 0;
    int status = 0;
    if (bench_support::send_all(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) {
        std::vector<char> buf(1 << 20);
        std::string head;
        size_t end = std::string::npos;
        ssize_t n = 0;
        // Reads until the blank line that ends the headers. The whole text is searched after each
        // read, so a terminator split between two reads is still found. The first-byte time is
        // taken once, while head is still empty.
        while (end == std::string::npos && (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0) {
            if (head.empty()) *first_byte_ms = ms_since(start);
            head.append(buf.data(), size_t(n));
            end = head.find("\r\n\r\n");
        }
        size_t cl = head.find("Content-Length: ");
        if (cl == std::string::npos) cl = head.find("content-length: ");
        // A length that stands after the end of the headers would belong to the body, so it isn't
        // accepted. Without a length the status stays 0.
        if (end != std::string::npos && cl != std::string::npos && cl < end) {
            // The header's name, its colon and the space make 16 characters in either spelling, so
            // the number begins there.
            const long length = std::strtol(head.c_str() + cl + 16, nullptr, 10);
            const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // The last header read may have brought part of the body along. With the blank line at
            // offset 200 and 1000 bytes received, 796 bytes of body are already here and must go
            // to the file first.
            long got = long(head.size() - end - 4);
            bool written = out >= 0 && ::write(out, head.data() + end + 4, size_t(got)) == got;
            // The loop ends when the announced length has arrived, when the connection closes or
            // fails, or when a write comes up short.
            while (written && got < length && (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0) {
                written = ::write(out, buf.data(), size_t(n)) == n;
                got += n;
            }
            if (out >= 0) ::close(out);
            *bytes = got;
            // "HTTP/1.1 " has nine characters, so the code starts at offset 9. It is set just for
            // a body that arrived and was stored in full, which lets the caller treat 200 as a
            // complete download.
            if (written && got == length) status = std::atoi(head.c_str() + 9);
        }
    }
    ::close(fd);
    return status;
}

// The download's merge run directly: the range's segments in a playlist of absolute paths, ffmpeg
// copying them into an MP4 file, and that file copied to target. False when ffmpeg fails.
bool merge_directly(KyRecord& manager, const ky::record::QueryRecordRequest& request, const std::string& work,
                    const std::string& target) {
    ky::record::QueryRecordResponse response;
    // The caller times this whole function, so the query counts towards the direct side as well.
    manager.query_record(&request, &response);
    VodPlaylist playlist;
    const time_t start = ParsedDateTime(request.query().start_time()).time();
    const time_t end = ParsedDateTime(request.query().end_time()).time();
    for (const auto& record : response.record()) {
        std::ifstream in(record.path());
        // ffmpeg resolves relative entries against the playlist's own place. This one is written
        // to the work directory, so the segments need the absolute path of the date directory they
        // lie in.
        const std::string dir = fs::canonical(fs::path(record.path()).parent_path()).string();
        playlist.add_playlist(in, ParsedDateTime(record.start_time()).tm(), dir, true, start, end);
    }
    const std::string input = work + "/input.m3u8", output = work + "/output.mp4";
    std::ofstream(input, std::ios::binary | std::ios::trunc) << playlist.text();
    std::string out;
    // "-c copy" repacks the streams without encoding them again, so the run is mostly reading,
    // repacking and writing.
    if (rpc::read_command_output(&out, {"ffmpeg", "-loglevel", "error", "-y", "-i", input, "-c", "copy", output},
                                 {.merge_stderr = true, .timeout_ms = 600000}) != 0) {
        fprintf(stderr, "ffmpeg failed: %s\n", out.c_str());
        return false;
    }
    copy_file(output, target);
    // Removing the output lets the next run create its file anew, as this one did.
    fs::remove(output);
    return true;
}

}  // namespace

DEFINE_string(dir, "", "where the archive tree is made (default: the temp directory)");
DEFINE_int64(segments, 1000000, "segments in the archive tree");
DEFINE_bool(keep, false, "keep the tree for the next run");
DEFINE_int32(media_seconds, 300, "seconds of real media for the download figure");

int main(int argc, char* argv[]) {
    gflags::ParseCommandLineFlags(&argc, &argv, true);
    const std::string base =
        FLAGS_dir.empty() ? (fs::temp_directory_path() / "bench-record-query").string() : FLAGS_dir;
    const std::string root = base + "/record";
    const std::string stream_dir = root + "/dev1_ch1_0";
    // The count is part of the name, so a tree made for another number of segments isn't taken for
    // this one.
    const std::string marker = base + "/tree-" + std::to_string(FLAGS_segments);
    FLAGS_recorder_directory = root;
    if (!fs::exists(marker)) {
        // Everything below base goes, including what an earlier run left, so --dir must name a
        // directory given over to this bench.
        fs::remove_all(base);
        fs::create_directories(stream_dir);
        auto start = Clock::now();
        if (!make_tree(stream_dir, FLAGS_segments)) return 1;
        // Written after make_tree has succeeded: an interrupted build leaves no marker, and the
        // next run starts afresh.
        std::ofstream(marker) << "";
        fprintf(stderr, "made %ld segments in %.1f s\n", static_cast<long>(FLAGS_segments), ms_since(start) / 1000);
    }
    KyRecord manager;

    // Ranges in the middle of the archive.
    const time_t archive_start = archive::local_time(kYear, kMonth, kDay, 0, 0, 0);
    // A million segments span 10000000 s, so the middle lies 5000000 s in, on 27 February at about
    // 20:53. The day's range fits into the second half from 17280 segments upwards.
    const time_t middle = archive_start + 10 * FLAGS_segments / 2;
    struct Range {
        const char* name;
        time_t seconds;
    } ranges[] = {{"hour", 3600}, {"day", 86400}};
    for (const Range& r : ranges) {
        ky::record::QueryRecordRequest request = range_request(middle, middle + r.seconds);
        size_t found = 0;
        Stats query = measure(50, [&] {
            ky::record::QueryRecordResponse response;
            manager.query_record(&request, &response);
            found = static_cast<size_t>(response.record_size());
        });
        // For the default archive the hour covers 26 and 27 February, and the day 26 to 28
        // February.
        std::vector<std::string> dates = covered_dates(stream_dir, middle, middle + r.seconds);
        long listed = 0;
        Stats listing = measure(50, [&] {
            // Reset in each run, so the count reported is that of one listing and not the sum of
            // 50.
            listed = 0;
            for (const std::string& d : dates) listed += list_recursive(d);
        });
        fprintf(stderr, "%s: %zu playlists found, %ld entries listed; query p99 %.3f ms, listing p99 %.3f ms\n", r.name,
                found, listed, query.p99, listing.p99);
        // The listing's time is divided by the query's, so a ratio above 1 means that the query is
        // the faster: 6 ms of listing against 3 ms of query gives 2.
        printf("RESULT record_query_latency_%s value=%.3f unit=ms ratio=%.3f target=1\n", r.name, query.median,
               listing.median / query.median);
        printf("RESULT record_query_latency_%s_p99 value=%.3f unit=ms ratio=%.3f target=1\n", r.name, query.p99,
               listing.p99 / query.p99);
        if (std::string(r.name) == "hour") {
            std::string text;
            // The query is part of the timed work here, followed by reading the found playlists
            // and joining their entries. The text is kept outside so that its size can be
            // reported.
            Stats vod = measure(50, [&] {
                ky::record::QueryRecordResponse response;
                manager.query_record(&request, &response);
                VodPlaylist playlist;
                for (const auto& record : response.record()) {
                    ParsedDateTime begin(record.start_time());
                    std::ifstream in(record.path());
                    playlist.add_playlist(in, begin.tm(), "/ky/play/dev1_ch1_0", false, middle, middle + r.seconds);
                }
                text = playlist.text();
            });
            fprintf(stderr, "vod: %zu bytes, p99 %.3f ms\n", text.size(), vod.p99);
            printf("RESULT record_vod_build_hour value=%.3f unit=ms ratio=%.3f target=1\n", vod.median,
                   listing.median / vod.median);
        }
    }

    // MP4 download through HTTP against the same merge run directly: the node adds the query, its
    // ffmpeg probe and the transfer. The runs take turns, and the figure is the fastest run of each
    // side: on a shared machine one ffmpeg run in two or three took some 80 ms more CPU (230 against
    // 310 ms, on either side at random), which moved the median of one side and not the other's.
    long segment_bytes = 0;
    // Made in each run, even over a kept tree, and in its own stream directory, so the listings
    // above never walk it.
    if (!make_media_archive(root, FLAGS_media_seconds, &segment_bytes)) return 1;
    rpc::Server server;
    server.AddService(new DownloadService(&manager), rpc::SERVER_OWNS_SERVICE, "/ky/record/download => DownloadRecord");
    server.AddService(new KyRecordFile(), rpc::SERVER_OWNS_SERVICE, KyRecordFile::mapping("/ky/play"));
    // Port 0 lets the system choose a free one, which listen_port then reports.
    if (server.Start(0, nullptr) != 0) return 1;
    // Builds the end as digits of hour, minute and second: 300 s gives 100500, or 10:05:00, and 90
    // s gives 100130. Minutes don't carry into the hour, so this holds for less than 3600 s.
    const int end_hms = 100000 + (FLAGS_media_seconds / 60) * 100 + FLAGS_media_seconds % 60;
    const std::string path = "/ky/record/download?device_id=media&channel_id=ch1&start_time=20240101100000"
                            "&end_time=20240101" +
                            std::to_string(end_hms);
    // The same stream and range as in the download's path, so both sides merge the same segments.
    ky::record::QueryRecordRequest direct_request;
    direct_request.mutable_query()->set_device_id("media");
    direct_request.mutable_query()->set_channel_id("ch1");
    direct_request.mutable_query()->set_start_time(KyRecord::compact_to_datetime("20240101100000"));
    direct_request.mutable_query()->set_end_time(KyRecord::compact_to_datetime("20240101" + std::to_string(end_hms)));
    const std::string work = base + "/direct";
    fs::create_directories(work);
    const std::string target = base + "/out.mp4";
    bool failed = false;
    long bytes = 0, direct_bytes = 0;
    int code = 0;
    double first_byte_ms = 0;
    std::vector<double> ours_ms, direct_ms;
    // A failure on either side ends the rounds, because the figures would no longer compare equal
    // work.
    for (int i = 0; i < 15 && !failed; ++i) {
        auto start = Clock::now();
        failed = !merge_directly(manager, direct_request, work, target);
        direct_ms.push_back(ms_since(start));
        direct_bytes = failed ? 0 : static_cast<long>(fs::file_size(target));
        // The target is removed between the two sides, so both pay for creating a new file.
        fs::remove(target);
        start = Clock::now();
        code = download(server.listen_port(), path, target, &bytes, &first_byte_ms);
        ours_ms.push_back(ms_since(start));
        // A download that was cut short reports 0, so it counts as failed here even if its headers
        // said 200.
        failed = failed || code != 200;
        fs::remove(target);
    }
    if (failed) {
        fprintf(stderr, "download failed: status %d after %ld bytes\n", code, bytes);
        return 1;
    }
    std::sort(ours_ms.begin(), ours_ms.end());
    std::sort(direct_ms.begin(), direct_ms.end());
    const double download_ms = ours_ms.front(), merge_ms = direct_ms.front();
    fprintf(stderr,
            "download: %ld bytes of MP4 from %ld segment bytes in %.0f ms (median %.0f, slowest %.0f; the last's "
            "first byte at %.0f ms); direct merge and copy: %ld bytes in %.0f ms (median %.0f, slowest %.0f)\n",
            bytes, segment_bytes, download_ms, ours_ms[ours_ms.size() / 2], ours_ms.back(), first_byte_ms,
            direct_bytes, merge_ms, direct_ms[direct_ms.size() / 2], direct_ms.back());
    // The direct time is divided by the download's, so 0.83 allows a download to take about 1.2
    // times as long: 500 ms against 600 ms gives 0.833.
    printf("RESULT record_download_vs_ffmpeg value=%.0f unit=ms ratio=%.3f target=0.83\n", download_ms,
           merge_ms / download_ms);
    // The server is stopped and joined before the files go, so no request is still reading them.
    server.Stop(0);
    server.Join();

    // Removed even with --keep, since the next run makes its media anew, perhaps with another
    // length.
    fs::remove_all(root + "/media_ch1");
    if (!FLAGS_keep) fs::remove_all(base);
    return 0;
}
