/*
 * Keeps the archive below recorder_directory within its disk and age limits by deleting whole date
 * directories. init() loads the saved configuration, sorts out what lies in the archive root and
 * then registers a timer. Each tick decides under a lock whether a cleanup is due and hands the
 * deletion to a bthread, so the timer does not wait for it. The schedule and the running flag sit
 * in a RetentionState that objects with the process environment share, so one cleanup runs at a
 * time among them; release() waits for the one its own object started.
 */
#include "record/KyRecord.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <vector>

#include "common/run_in_bthread.h"
#include "common/utils.h"
#include "config/flags.h"
#include "log/KyLog_Utiles.h"
#include "record/ArchiveLayout.h"
#include "rpc/base/flags.h"

namespace {

bool validate_remove_period(const char*, const std::string& value) { return KyRecord::valid_remove_period(value); }

}  // namespace

DEFINE_string(recorder_directory, "/record", "record path");
DEFINE_int32(storage_remove_interval_s, 60, "storage remove interval");
DEFINE_validator(storage_remove_interval_s, rpc::PositiveInteger);
// A used fraction between 0 and 1; values up to 0.000001 turn the disk limit off.
DEFINE_double(storage_threshold, 0.98, "storage threshold, remove old record if over threshold");
DEFINE_validator(storage_threshold, rpc::PassValidate);
// 0 or less turns the age limit off.
DEFINE_int32(storage_save_days, 180, "storage save days, remove old record if over save days");
DEFINE_validator(storage_save_days, rpc::PassValidate);
DEFINE_string(storage_remove_period, "",
              "timer remove old record and log period, \"23-4\" means 23:00 - 4:00 enable delete, empty string means "
              "enable delete anytime");
DEFINE_validator(storage_remove_period, validate_remove_period);

namespace {

constexpr int kTimerIntervalMs = 5000;
constexpr auto kFirstCheckDelay = std::chrono::seconds(120);
constexpr uint64_t kRefusalLogEvery = 10000;

// A temp playlist the recorder writes before renaming it: "." + name + something.
bool is_playlist_temp(const std::string& name) {
    // The suffix may stand anywhere, so ".a.m3u8.tmp" matches as well as ".a.m3u8".
    return name.size() > 1 && name[0] == '.' && name.find(".m3u8") != std::string::npos;
}

bool is_archive_file(const std::string& name) {
    return ends_with(name, ".ts") || ends_with(name, ".m3u8") || is_playlist_temp(name);
}

std::shared_ptr<KyRecord::RetentionState> process_retention() {
    // Created once on first use; the shared pointer lets a running cleanup hold the state
    // independently of the KyRecord that started it.
    static auto state = std::make_shared<KyRecord::RetentionState>();
    return state;
}

}  // namespace

KyRecord::Environment KyRecord::Environment::process() {
    Environment env;
    env.steady_now = [] { return std::chrono::steady_clock::now(); };
    env.local_hour = [] {
        time_t now = time(nullptr);
        struct tm tm {};
        localtime_r(&now, &tm);
        return tm.tm_hour;
    };
    env.disk_usage = directory_disk_usage;
    env.retention = process_retention();
    return env;
}

KyRecord::KyRecord() : KyRecord(Environment::process()) {}

KyRecord::KyRecord(Environment env) : _env(std::move(env)) {}

KyRecord::~KyRecord() { release(); }

SStatus KyRecord::init() {
    if (!prepare_config_directory()) {
        std::cerr << "create config data fail, path: " << FLAGS_config << std::endl;
        return SStatus(2, "create config directory fail");
    }
    // A saved platform is applied only when neither flag names one, so values given at start win.
    // Failing to load it, or the storage settings below, does not fail init().
    if (FLAGS_sid.empty() && FLAGS_config_addr.empty()) {
        ky::record::PlatformInfo info;
        if (_load_platform(&info).ok()) {
            _apply_platform(info);
        }
    }
    ky::record::StorageCfg storage;
    if (_load_storage_config(&storage).ok()) {
        _apply_storage_config(storage);
    }
    _scan_record_directory();
    if (!_registered) {
        register_this(kTimerIntervalMs);
        _registered = true;
    }
    return SStatus();
}

void KyRecord::release() {
    // The timer goes first so that later ticks start nothing new. The wait is needed because the
    // cleanup task captures this and reads _env. A second call, such as the destructor's after an
    // explicit release(), finds nothing registered and no task to wait for.
    if (_registered) {
        unregister_this();
        _registered = false;
    }
    std::unique_lock<std::mutex> lock(_task_mutex);
    _task_done.wait(lock, [this] { return !_task_running; });
}

SStatus KyRecord::on_record_notify(const std::string&, const std::string&, int32_t, const std::string&) {
    return SStatus();
}

void KyRecord::on_timer() { _remove_old_record(); }

void KyRecord::add_untracked(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    untracked.push_back(name);
}

void KyRecord::remove_untracked(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = std::find(untracked.begin(), untracked.end(), name);
    if (it != untracked.end()) {
        KYLOG_INFO << "remove from untracked list, name: " << name;
        untracked.erase(it);
    }
}

std::string KyRecord::pop_untracked() {
    std::lock_guard<std::mutex> lock(mutex);
    // Names leave in the order they were added; an empty string means the list is empty.
    if (untracked.empty()) {
        return "";
    }
    std::string name = std::move(untracked.front());
    untracked.pop_front();
    return name;
}

void KyRecord::_scan_record_directory() {
    const std::string& root = FLAGS_recorder_directory;
    struct stat st {};
    // An empty root or "/" is never an archive to clean.
    if (root.empty() || root.find_first_not_of('/') == std::string::npos || stat(root.c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode)) {
        return;
    }
    DIR* dir = opendir(root.c_str());
    if (dir == nullptr) {
        return;
    }
    while (struct dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        std::string path = root + "/" + name;
        struct stat entry_st {};
        // lstat does not follow links, so a symbolic link counts as neither directory nor regular
        // file and is kept.
        if (lstat(path.c_str(), &entry_st) != 0) {
            continue;
        }
        if (S_ISDIR(entry_st.st_mode)) {
            untracked.push_back(name);
            KYLOG_INFO << "add directory to untracked list, name: " << name;
        } else if (S_ISREG(entry_st.st_mode) && is_archive_file(name)) {
            if (unlink(path.c_str()) == 0) {
                KYLOG_INFO << "delete file from record directory, name: " << path;
            } else {
                KYLOG_WARN << "delete file from record directory fail, name: " << path << ", " << strerror(errno);
            }
        } else {
            KYLOG_INFO << "keep file in record directory, name: " << path;
        }
    }
    closedir(dir);
}

bool KyRecord::valid_remove_period(const std::string& period) {
    if (period.empty()) {
        return true;
    }
    if (period.find_first_not_of("0123456789-") != std::string::npos) {
        return false;
    }
    // Empty fields pass, so "23-" and "-4" are valid. Leading zeros are stripped before the length
    // test, which keeps atoi to two digits: "007" passes as 7, "25-3" is refused.
    for (const std::string& field : split_string(period, "-")) {
        if (field.empty()) {
            continue;
        }
        // Digits only here; more than two of them are in range only with leading zeros.
        size_t first = field.find_first_not_of('0');
        std::string digits = first == std::string::npos ? "0" : field.substr(first);
        if (digits.size() > 2 || std::atoi(digits.c_str()) > 24) {
            return false;
        }
    }
    return true;
}

bool KyRecord::removal_window_allows(const std::string& period, int hour) {
    if (period.empty()) {
        return true;
    }
    size_t dash = period.find('-');
    // A missing side reads as 0, so "-4" means 0 to 4. Without a dash both ends are equal, and the
    // last line then allows every hour.
    int a = std::atoi(period.substr(0, dash).c_str());
    int b = dash == std::string::npos ? a : std::atoi(period.substr(dash + 1).c_str());
    // The end hour is excluded: "2-5" allows 2, 3 and 4. A start at or after the end wraps past
    // midnight: "23-4" allows 23 and 0 to 3, but not 12.
    if (a < b) {
        return a <= hour && hour < b;
    }
    return hour < b || hour >= a;
}

void KyRecord::_remove_old_record() {
    RetentionState& state = *_env.retention;
    const auto now = _env.steady_now();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (!state.started) {
            state.started = true;
            // The mark is put in the future, so elapsed starts at -120 s. With an interval of 60 s
            // the first check passes about 180 s after the first tick.
            state.last_removal_check = now + kFirstCheckDelay;
        }
        auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - state.last_removal_check).count();
        if (elapsed < FLAGS_storage_remove_interval_s || state.removal_running.load()) {
            return;
        }
        const std::string period = FLAGS_storage_remove_period;
        if (!removal_window_allows(period, _env.local_hour())) {
            // fetch_add returns the old count, so refusals 1, 10001 and so on are logged.
            // last_removal_check stays unchanged, so the next tick asks again and the cleanup can
            // start soon after the window opens.
            if (state.refusals.fetch_add(1) % kRefusalLogEvery == 0) {
                KYLOG_INFO << "record delete can't be executed, only time [" << period << ") can be execute";
            }
            return;
        }
        // Set before the disk is looked at, so a failed query or a round with nothing to do also
        // waits a full interval.
        state.last_removal_check = now;
    }
    long size_mb = 0;
    long used_mb = 0;
    if (_env.disk_usage(FLAGS_recorder_directory, size_mb, used_mb) != 0 || size_mb <= 0) {
        KYLOG_ERROR << "timer remove old record fail, stat directory info fail";
        return;
    }
    const double threshold = FLAGS_storage_threshold;
    // With 990 of 1000 MB used the fraction is 0.99, which is over the default 0.98.
    const bool over = static_cast<double>(used_mb) / static_cast<double>(size_mb) > threshold && threshold > 0.000001;
    const int days = FLAGS_storage_save_days;
    if (!over && days <= 0) {
        return;
    }
    bool expected = false;
    // state.mutex is already released, so another object may have got this far too; only the one
    // that turns the flag from false to true goes on.
    if (!state.removal_running.compare_exchange_strong(expected, true)) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(_task_mutex);
        _task_running = true;
    }
    // Frees the shared flag for other objects, then the own one that release() waits for.
    // Notifying under the lock keeps release() from returning before notify_all is done with this
    // object.
    auto finish = [this, retention = _env.retention] {
        retention->removal_running = false;
        std::lock_guard<std::mutex> lock(_task_mutex);
        _task_running = false;
        _task_done.notify_all();
    };
    int rc = run_in_bthread([this, over, days, finish] {
        // The destructor runs finish however the task ends, including early returns from
        // _remove_records.
        struct Finish {
            std::function<void()> fn;
            ~Finish() { fn(); }
        } guard{finish};
        // -1 selects deletion by disk usage, which takes precedence: the age limit is not applied
        // in a round that starts over the threshold.
        _remove_records(over ? -1 : days);
    });
    // The task did not start, so both flags are reset here; otherwise no cleanup would run again
    // and release() would wait forever.
    if (rc != 0) {
        finish();
    }
}

// A positive days deletes by age; any other value deletes the oldest dates until usage is down to
// the threshold.
void KyRecord::_remove_records(int days) {
    const std::string root = FLAGS_recorder_directory;
    if (root.empty() || root.find_first_not_of('/') == std::string::npos) {
        return;
    }
    const time_t now = time(nullptr);
    const std::string today = archive::date_plus_days(now, 0);
    // Every date directory of every stream directory, but today's.
    std::vector<std::pair<std::string, std::string>> dates;  // (date, stream)
    for (const std::string& stream : archive::subdirectories(root)) {
        for (const std::string& date : archive::subdirectories(root + "/" + stream)) {
            // Today's directory may still be written to, so it stays even on a full disk; later
            // dates stay as well. Directories with other names are left alone.
            if (archive::is_date_name(date) && date < today) {
                dates.emplace_back(date, stream);
            }
        }
    }
    // Pairs sort by date first, so the oldest day goes first across all streams rather than one
    // stream being emptied before the next.
    std::sort(dates.begin(), dates.end());
    auto remove = [&root](const std::pair<std::string, std::string>& entry) {
        std::string path = root + "/" + entry.second + "/" + entry.first;
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
        // A failure is only logged, and the loops below carry on with the next directory.
        if (ec) {
            KYLOG_WARN << "remove record directory fail, path: " << path << ", " << ec.message();
        } else {
            KYLOG_INFO << "remove record directory, path: " << path;
        }
    };
    if (days > 0) {
        const std::string oldest_kept = archive::date_plus_days(now, -days);
        for (const auto& entry : dates) {
            // The boundary day is kept: with days 2 on the 10th, the 8th stays and the 7th goes.
            if (entry.first < oldest_kept) {
                remove(entry);
            }
        }
        return;
    }
    for (const auto& entry : dates) {
        long size_mb = 0;
        long used_mb = 0;
        // Usage is read again before each deletion, so no more goes than needed. A failed query
        // ends the round instead of deleting without knowing the usage.
        if (_env.disk_usage(root, size_mb, used_mb) != 0 || size_mb <= 0 ||
            static_cast<double>(used_mb) / static_cast<double>(size_mb) <= FLAGS_storage_threshold) {
            return;
        }
        remove(entry);
    }
}
