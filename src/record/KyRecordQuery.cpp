// Archive queries of the record-archive manager: playlists in a time range, dates, disk use.
#include <dirent.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "common/ky_response.h"
#include "common/utils.h"
#include "config/flags.h"
#include "record/ArchiveLayout.h"
#include "record/KyRecord.h"

namespace {

// Duration of a playlist in its "user.duration" attribute; 0 when missing or not a number.
int duration_attribute(const std::string& path) {
    char value[32];
    // The attribute value has no terminating zero, so the string is built from the returned
    // length. A value longer than the buffer makes the call fail and counts as missing.
    ssize_t n = getxattr(path.c_str(), "user.duration", value, sizeof(value));
    if (n <= 0) {
        return 0;
    }
    return std::atoi(std::string(value, static_cast<size_t>(n)).c_str());
}

// The play path of a file below the root: the same relative path under the play prefix.
std::string play_path(const std::string& path) {
    const std::string& root = FLAGS_recorder_directory;
    if (root.empty()) {
        return path;
    }
    // Cuts off as many characters as the root has without comparing them, so the path must have
    // been built from the root. The min keeps substr from throwing on a shorter path.
    const std::string rest = path.substr(std::min(root.size(), path.size()));
    // Supplies the slash that a root ending in "/" has taken along: "/rec/" and "/rec/a/b.m3u8"
    // leave "a/b.m3u8", which becomes "/ky/play/a/b.m3u8" under the prefix "/ky/play".
    return FLAGS_play_prefix + (rest.empty() || rest[0] != '/' ? "/" : "") + rest;
}

// Appends the playlists of one date directory that reach into [start, end).
void scan_date_directory(const std::string& dir, const std::string& date, time_t start, time_t end,
                         google::protobuf::RepeatedPtrField<ky::record::Record>* records) {
    int year = 0, month = 0, day = 0;
    // The result is not checked because find_records passes names that is_date_name has accepted.
    sscanf(date.c_str(), "%d-%d-%d", &year, &month, &day);
    DIR* d = opendir(dir.c_str());
    // The directory can be gone since it was listed, for example through retention; it then adds
    // no records.
    if (d == nullptr) {
        return;
    }
    while (struct dirent* entry = readdir(d)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        int hour = 0, minute = 0, second = 0, duration = 0;
        const std::string path = dir + "/" + name;
        // Names come in two forms: "08-30-05-60.m3u8" carries its duration of 60 seconds, while
        // "08-30-05.m3u8" stops at three numbers and has its duration read from the file
        // attribute. Other names are ignored.
        if (sscanf(name.c_str(), "%d-%d-%d-%d.m3u8", &hour, &minute, &second, &duration) < 4) {
            if (sscanf(name.c_str(), "%d-%d-%d.m3u8", &hour, &minute, &second) != 3) {
                continue;
            }
            duration = duration_attribute(path);
        }
        time_t begin = archive::local_time(year, month, day, hour, minute, second);
        // Both intervals exclude their end. A playlist from 08:00:00 lasting 600 seconds is left
        // out of a range starting at 08:10:00 but included from 08:09:59. With a duration of 0 it
        // counts when it begins after the start and before the end.
        if (!(start < begin + duration && begin < end)) {
            continue;
        }
        ky::record::Record* record = records->Add();
        record->set_filename(name);
        record->set_path(path);
        record->set_start_time(FormattedTime(begin, ' ').datetime());
        record->set_duration_s(duration);
        record->set_play_path(play_path(path));
    }
    closedir(d);
}

// Shared by the record and the date query, and run before the ids are used to build any directory
// path.
SStatus check_channel(const ky::record::QueryRecord& query) {
    if (query.device_id().empty() || query.channel_id().empty()) {
        return SStatus(4, "device_id or channel_id is empty");
    }
    // Both name directories and reach file lists and headers.
    if (!is_alnum_id(query.device_id()) || !is_alnum_id(query.channel_id())) {
        return SStatus(4, "device_id or channel_id is invalid");
    }
    return SStatus();
}

SStatus find_records(const ky::record::QueryRecord& query,
                     google::protobuf::RepeatedPtrField<ky::record::Record>* records) {
    // The checks go from missing to malformed to contradictory values, and the first failure
    // decides the message. No directory is read until they have all passed.
    if (SStatus s = check_channel(query); !s.ok()) {
        return s;
    }
    if (query.start_time().empty() || query.end_time().empty()) {
        return SStatus(4, "start_time or end_time is empty");
    }
    ParsedDateTime start(query.start_time());
    ParsedDateTime end(query.end_time());
    if (!start.valid() || !end.valid()) {
        return SStatus(4, "time format error");
    }
    if (start.time() >= end.time()) {
        return SStatus(4, "end_time must gt start_time");
    }
    // A playlist begun the day before the start can reach into the range.
    const std::string first_date = archive::date_plus_days(start.time(), -1);
    // The dates are compared as text, which follows time order for zero-padded year-month-day
    // names. A range from 2024-03-01 08:00 to 2024-03-02 09:00 covers the directories 2024-02-29
    // to 2024-03-02.
    const std::string last_date = archive::date_plus_days(end.time(), 0);
    for (const std::string& stream_dir :
         archive::stream_directories(FLAGS_recorder_directory, query.device_id(), query.channel_id(), query.stream())) {
        for (const std::string& date : archive::subdirectories(stream_dir)) {
            if (archive::is_date_name(date) && first_date <= date && date <= last_date) {
                scan_date_directory(stream_dir + "/" + date, date, start.time(), end.time(), records);
            }
        }
    }
    // readdir returns names in no particular order and several stream directories may be mixed, so
    // the records are sorted at the end. The start times share one fixed format, so comparing text
    // compares times; select_segments relies on this order.
    std::sort(records->begin(), records->end(),
              [](const ky::record::Record& a, const ky::record::Record& b) { return a.start_time() < b.start_time(); });
    return SStatus();
}

}  // namespace

void KyRecord::query_record(const ky::record::QueryRecordRequest* request, ky::record::QueryRecordResponse* response) {
    // The records go straight into the reply, so no copy is made.
    SStatus status = find_records(request->query(), response->mutable_record());
    if (!status.ok()) {
        response->clear_record();
    }
    ky_set_ky_record_error(response->mutable_context(), status);
}

void KyRecord::query_record_date(const ky::record::QueryRecordRequest* request,
                                 ky::record::QueryRecordDateResponse* response) {
    const ky::record::QueryRecord& query = request->query();
    SStatus status = check_channel(query);
    if (status.ok()) {
        // Several streams of a channel can hold the same day; the set lets a date into the reply
        // once. The dates keep the order in which they were first met.
        std::set<std::string> seen;
        for (const std::string& stream_dir : archive::stream_directories(FLAGS_recorder_directory, query.device_id(),
                                                                         query.channel_id(), query.stream())) {
            for (const std::string& date : archive::subdirectories(stream_dir)) {
                // insert reports true in `second` when the date was not in the set yet.
                if (seen.insert(date).second) {
                    response->add_date(date);
                }
            }
        }
    }
    ky_set_ky_record_error(response->mutable_context(), status);
}

void KyRecord::get_storage_info(ky::record::StorageInfoResponse* response) {
    long size_mb = 0;
    long used_mb = 0;
    // Asked through the environment, so a test can supply its own figures. On failure the reply
    // carries the error and no storage info, which keeps the initial zeros from passing as real
    // sizes.
    if (_env.disk_usage(FLAGS_recorder_directory, size_mb, used_mb) != 0) {
        ky_set_ky_record_error(response->mutable_context(), SStatus(2, "stat directory fail"));
        return;
    }
    ky::record::StorageInfo* info = response->mutable_info();
    info->set_directory(FLAGS_recorder_directory);
    info->mutable_usage()->set_total_mb(size_mb);
    info->mutable_usage()->set_used_mb(used_mb);
    ky_set_ky_record_error(response->mutable_context(), SStatus());
}
