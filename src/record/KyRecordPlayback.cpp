// Playback and download of a device channel's archive over a time range: a VOD playlist of the
// archive route's segments, or one MP4 file made by ffmpeg from the segments on disk.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include <glog/logging.h>

#include "common/ExitGuard.h"
#include "common/http_reply.h"
#include "common/ky_response.h"
#include "common/run_in_bthread.h"
#include "common/utils.h"
#include "config/flags.h"
#include "log/KyLog_Utiles.h"
#include "record/FileTransfer.h"
#include "record/KyRecord.h"
#include "record/VodPlaylist.h"
#include "rpc/base/command.h"
#include "rpc/closure_guard.h"
#include "rpc/controller.h"
#include "rpc/json_pb.h"

namespace {

// ffmpeg copies streams many times faster than real time; a run that does not is stuck.
constexpr int64_t kMergeBaseTimeoutMs = 60 * 1000;
// Media seconds per second of run time that a merge must reach; _merge_ts_to_mp4 derives its time
// limit from it.
constexpr double kMergeMinSpeed = 4.0;

// Longest ranges: a download is one file made and held on disk while it is sent.
constexpr time_t kMaxPlayRange = 7 * 24 * 3600;
// The comparison in _query_range is "longer than", so a range of exactly 24 hours is still
// accepted.
constexpr time_t kMaxDownloadRange = 24 * 3600;
// Merges (each an ffmpeg run and a temporary copy of its range) at once.
constexpr int kMaxMerges = 4;
// Shared by the whole process, not held per manager. It can exceed kMaxMerges for a moment while
// take_merge_slot turns a caller away.
std::atomic<int> g_merges{0};

// One of the merges allowed at once, held by a download task until it ends.
struct MergeSlot {
    // Not copyable, because the destructor of each copy would lower the count again for a single
    // increment.
    MergeSlot() = default;
    MergeSlot(const MergeSlot&) = delete;
    MergeSlot& operator=(const MergeSlot&) = delete;
    ~MergeSlot() { --g_merges; }
};

// Counts first and checks afterwards, so two callers racing for the last slot cannot both get it:
// with four merges running, the next caller sees 5, takes its increment back and gets null. On
// success the increment is undone by MergeSlot's destructor, which shared_ptr<void> still calls
// although the type is hidden.
std::shared_ptr<void> take_merge_slot() {
    if (++g_merges > kMaxMerges) {
        --g_merges;
        return nullptr;
    }
    return std::make_shared<MergeSlot>();
}

void reply_text(rpc::Controller* cntl, int status, const std::string& text) {
    http_reply(cntl, text, "text/plain", status);
}

// The directory part of a path ("." for a bare name).
std::string directory_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    // A slash at position 0 is kept as "/", since cutting before it would leave an empty path:
    // "/a.m3u8" gives "/", "/x/y/a.m3u8" gives "/x/y".
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The archive route's URL of a date directory, or the directory itself when it lies outside the root.
std::string play_base(const std::string& dir) {
    const std::string& root = FLAGS_recorder_directory;
    // A shared prefix is not enough; the match has to end at a path component. With the root
    // "/rec", "/rec/dev" lies below it but "/record/dev" does not.
    bool below_root = !root.empty() && dir.compare(0, root.size(), root) == 0 &&
                      (dir.size() == root.size() || root.back() == '/' || dir[root.size()] == '/');
    // With the root "/data/rec" and the prefix "/ky/play", "/data/rec/dev/2024-01-01" becomes
    // "/ky/play/dev/2024-01-01".
    return below_root ? FLAGS_play_prefix + dir.substr(root.size()) : dir;
}

// The segments of the records that fall into the request's range.
VodPlaylist select_segments(const ky::record::QueryRecordRequest& request,
                            const ky::record::QueryRecordResponse& response, bool for_download) {
    // Goes through the records in the order of the response, which query_record sorts by start
    // time, so the playlists are added oldest first. A record whose time or directory cannot be
    // read is skipped and the others are still used.
    VodPlaylist playlist;
    ParsedDateTime start(request.query().start_time());
    ParsedDateTime end(request.query().end_time());
    for (const ky::record::Record& record : response.record()) {
        struct tm date {};
        // The bracket parts skip the separators, so "2024-01-01 08:30:05" and
        // "2024/01/01T08:30:05" both yield six numbers.
        if (sscanf(record.start_time().c_str(), "%d%*[-/]%d%*[-/]%d%*[ T]%d:%d:%d", &date.tm_year, &date.tm_mon,
                   &date.tm_mday, &date.tm_hour, &date.tm_min, &date.tm_sec) < 6) {
            continue;
        }
        // struct tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and
        // 2.
        date.tm_year -= 1900;
        date.tm_mon -= 1;
        std::string base;
        if (for_download) {
            // ffmpeg reads the list from a temporary directory, where paths relative to the
            // process's working directory would not resolve, so the base is made absolute.
            // realpath allocates the result, hence the free below.
            char* real = realpath(directory_of(record.path()).c_str(), nullptr);
            if (real == nullptr) {
                continue;
            }
            base = real;
            free(real);
        } else {
            base = play_base(directory_of(record.path()));
        }
        std::ifstream text(record.path());
        playlist.add_playlist(text, date, base, for_download, start.time(), end.time());
    }
    return playlist;
}

int run_ffmpeg(const std::vector<std::string>& argv, int64_t timeout_ms) {
    // The joined text is for the log alone; the program gets `argv` as separate arguments, so
    // spaces in a path need no quoting.
    std::string command;
    for (const std::string& arg : argv) {
        command += (command.empty() ? "" : " ") + arg;
    }
    VLOG(1) << "run command: " << command;
    std::string output;
    int status = rpc::read_command_output(&output, argv, {.merge_stderr = true, .timeout_ms = timeout_ms});
    if (status != 0) {
        // A negative status means that running the command itself failed, so the errno text is
        // added; a positive one is explained by the captured output.
        KYLOG_ERROR << "run concat command fail, cmd: " << command
                    << ", errmsg: " << (status < 0 ? std::string(strerror(errno)) + " " : "") << output;
    }
    return status;
}

}  // namespace

std::string KyRecord::compact_to_datetime(const std::string& compact) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The widths split digits that have no separators. "202401010830" yields five numbers and so
    // "", which query_record refuses as an empty time.
    if (sscanf(compact.c_str(), "%4d%2d%2d%2d%2d%2d", &year, &month, &day, &hour, &minute, &second) != 6) {
        return "";
    }
    char text[64];
    snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour, minute, second);
    return text;
}

bool KyRecord::_query_range(rpc::Controller* cntl, ky::record::QueryRecordRequest* request,
                            ky::record::QueryRecordResponse* response, time_t max_range) {
    // a look at PATH: starting ffmpeg to ask would take longer than many a merge
    if (find_in_path("ffmpeg").empty()) {
        reply_text(cntl, 404, "ffmpeg: command not found");
        return false;
    }
    const rpc::URI& uri = cntl->http_request().uri();
    std::string values[4];
    const char* const names[4] = {"device_id", "channel_id", "start_time", "end_time"};
    for (int i = 0; i < 4; ++i) {
        const std::string* value = uri.GetQuery(names[i]);
        // A missing parameter is refused here by name. One that is present but empty passes and is
        // refused by query_record.
        if (value == nullptr) {
            reply_text(cntl, 404, std::string("url param fail, no ") + names[i]);
            return false;
        }
        values[i] = *value;
    }
    ky::record::QueryRecord* query = request->mutable_query();
    query->set_device_id(values[0]);
    query->set_channel_id(values[1]);
    query->set_start_time(compact_to_datetime(values[2]));
    query->set_end_time(compact_to_datetime(values[3]));
    const ParsedDateTime start(query->start_time());
    const ParsedDateTime end(query->end_time());
    // Checked before the query so that an overlong range costs no directory scan. If either time
    // is invalid the branch is skipped, and query_record reports the time error. For playback the
    // limit is 604800 seconds, shown as 168 hours.
    if (start.valid() && end.valid() && end.time() - start.time() > max_range) {
        ky_set_ky_record_error(response->mutable_context(),
                               SStatus(4, "time range longer than " + std::to_string(max_range / 3600) + " hours"));
    } else {
        query_record(request, response);
    }
    // A query that succeeds but finds nothing also gets a 404, with the context as its JSON body.
    if (response->context().errcode() != 0 || response->record_size() == 0) {
        std::string json;
        rpc::ProtoMessageToJson(response->context(), &json);
        reply_text(cntl, 404, json);
        return false;
    }
    return true;
}

void KyRecord::_play_record(rpc::Controller* cntl, google::protobuf::Closure* done) {
    rpc::ClosureGuard guard(done);
    // Playback only writes a playlist and runs no ffmpeg merge, so it passes no slot.
    _serve_range(cntl, guard.release(), _build_vod_playlist, kMaxPlayRange, nullptr);
}

void KyRecord::_download_record(rpc::Controller* cntl, google::protobuf::Closure* done) {
    rpc::ClosureGuard guard(done);
    // Taken before the query, so a download over the limit is turned away without reading the
    // archive.
    std::shared_ptr<void> slot = take_merge_slot();
    if (!slot) {
        return reply_text(cntl, 503, "too many downloads at once");
    }
    _serve_range(cntl, guard.release(), _merge_ts_to_mp4, kMaxDownloadRange, std::move(slot));
}

void KyRecord::_serve_range(rpc::Controller* cntl, google::protobuf::Closure* done, RangeTask task, time_t max_range,
                            std::shared_ptr<void> slot) {
    // Finishes the request when _query_range has already written an error reply.
    rpc::ClosureGuard guard(done);
    ky::record::QueryRecordRequest request;
    ky::record::QueryRecordResponse response;
    if (!_query_range(cntl, &request, &response, max_range)) {
        return;
    }
    // From here on `done` must be run exactly once, either by the task or by the failure branch
    // below.
    google::protobuf::Closure* task_done = guard.release();
    // The request and response are copied into the lambda because these locals end when this
    // method returns, possibly before the task starts.
    auto run = [cntl, request, response, task_done, task, slot = std::move(slot)]() mutable {
        task(cntl, request, response, task_done);
        // Gives the merge slot back as soon as the task function returns, without waiting for the
        // lambda object to be destroyed.
        slot.reset();
    };
    // The task never ran, so both the reply and the closure are left to this branch.
    if (run_in_bthread(std::move(run)) != 0) {
        reply_text(cntl, 500, "start task fail");
        task_done->Run();
    }
}

void KyRecord::_build_vod_playlist(rpc::Controller* cntl, const ky::record::QueryRecordRequest& request,
                                   const ky::record::QueryRecordResponse& response, google::protobuf::Closure* done) {
    rpc::ClosureGuard guard(done);
    VodPlaylist playlist = select_segments(request, response, false);
    // Records can overlap the range while none of their segments is selected, so an empty playlist
    // is possible even after a successful query.
    if (playlist.empty()) {
        return reply_text(cntl, 404, "not found");
    }
    http_reply(cntl, playlist.text(), "application/vnd.apple.mpegurl", 200);
}

void KyRecord::_merge_ts_to_mp4(rpc::Controller* cntl, const ky::record::QueryRecordRequest& request,
                                const ky::record::QueryRecordResponse& response, google::protobuf::Closure* done) {
    std::string tmp_dir = (std::filesystem::temp_directory_path() / "ts2mp4XXXXXX").string();
    // mkdtemp fills in the X's of `tmp_dir` in place; the paths below must be built after this
    // call.
    const bool created = mkdtemp(tmp_dir.data()) != nullptr;
    // Removed when the task ends, on every path, after the reply and its transfer.
    ExitGuard remove_tmp([&tmp_dir, created] {
        if (created) {
            std::error_code ec;
            std::filesystem::remove_all(tmp_dir, ec);
        }
    });
    // Declared after remove_tmp and therefore destroyed before it; swapping the two would delete
    // the directory before the request is finished.
    rpc::ClosureGuard guard(done);
    if (!created) {
        return reply_text(cntl, 500, "create tmp directory fail");
    }
    VLOG(1) << "merge ts to mp4 tmp dir: " << tmp_dir;
    const std::string input = tmp_dir + "/input.m3u8";
    const std::string output = tmp_dir + "/output.mp4";
    VodPlaylist playlist = select_segments(request, response, true);
    if (playlist.empty()) {
        return reply_text(cntl, 404, "not found");
    }
    {
        // The inner block closes the file before ffmpeg opens it. The explicit flush makes a late
        // write error, such as a full disk, show up here instead of as a truncated list.
        std::ofstream out(input, std::ios::binary | std::ios::trunc);
        if (!(out << playlist.text()) || !out.flush()) {
            return reply_text(cntl, 500, "open input file fail");
        }
    }
    // One minute plus a quarter of the media time: an hour of video gives 60000 + 3600 * 1000 / 4
    // = 960000 ms, or 16 minutes. Both ffmpeg runs below get this limit in full.
    const int64_t timeout_ms =
        kMergeBaseTimeoutMs + static_cast<int64_t>(playlist.total_duration() * 1000 / kMergeMinSpeed);
    // The first run copies the streams unchanged. If it fails, for example because the audio codec
    // does not fit into MP4, the second leaves the audio out and copies the video. "-y" lets it
    // overwrite what the first run left behind.
    if (run_ffmpeg({"ffmpeg", "-loglevel", "error", "-y", "-i", input, "-c", "copy", output}, timeout_ms) != 0 &&
        run_ffmpeg({"ffmpeg", "-loglevel", "error", "-y", "-i", input, "-an", "-vcodec", "copy", output}, timeout_ms) !=
            0) {
        return reply_text(cntl, 500, "convert to mp4 fail");
    }
    int fd = open(output.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    // Covers a run that reported success but left no output file.
    if (fd < 0 || fstat(fd, &st) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return reply_text(cntl, 404, "not found");
    }
    ParsedDateTime start(request.query().start_time());
    struct tm tm = start.tm();
    char filename[256];
    // The numbers are not padded: channel "ch1" from 08:30:05 gives "ch1_8-30-5.mp4". The start
    // time is valid here, since query_record has refused the others.
    snprintf(filename, sizeof(filename), "%s_%d-%d-%d.mp4", request.query().channel_id().c_str(), tm.tm_hour, tm.tm_min,
             tm.tm_sec);
    rpc::HttpHeader& reply = cntl->http_response();
    reply.SetHeader("Content-Disposition", std::string("attachment; filename=\"") + filename + "\"");
    reply.set_content_type("application/octet-stream");
    reply.SetHeader("Content-Length", std::to_string(st.st_size));
    send_file_body(cntl, &guard, fd);
    // The descriptor stays owned by this method, so send_file_body must have finished reading when
    // it returns.
    close(fd);
}
