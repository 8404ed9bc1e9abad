/*
 * Receives glog records through a sink and appends them to dated files, moving to a new file when
 * the day changes or the current one is over the size limit. init must succeed before records
 * arrive: it settles the flags and the directory, then attaches the sink, whose send leads to
 * write. A mutex covers the open file, its path, date, index and size, since records may come from
 * several threads. on_timer deletes the oldest files beyond the count to keep, and pack_logs
 * archives a range of dates; both work from list_log_files.
 */
#include "log/LoggerManager.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <regex>
#include <tuple>

#include <gflags/gflags.h>

#include "common/utils.h"
#include "rpc/base/command.h"
#include "rpc/base/files.h"

DEFINE_int32(log_count, 5, "log file count");

namespace {

constexpr uint64_t kMiB = 1048576;

const std::regex& log_name_pattern() {
    // The index may have more than two digits, because file_name only pads: index 100 gives
    // "_100.log".
    static const std::regex pattern("^(\\d{4}-\\d{2}-\\d{2})_(\\d+)\\.log$");
    return pattern;
}

}  // namespace

void MyLogSink::send(google::LogSeverity severity, const char*, const char* base_filename, int line,
                     const struct ::tm* tm_time, const char* message, size_t message_len) {
    _manager->write(severity, base_filename, line, *tm_time, message, message_len);
}

LoggerManager::LoggerManager() = default;

LoggerManager::~LoggerManager() { release(); }

SStatus LoggerManager::init() {
    if (FLAGS_log_dir.empty()) {
        FLAGS_log_dir.assign(1, '.');
    }
    // Paths are built by plain concatenation, so the directory must end in a slash.
    if (FLAGS_log_dir.back() != '/') {
        FLAGS_log_dir += "/";
    }
    if (FLAGS_max_log_size == 0) {
        FLAGS_max_log_size = 10;
    }
    _directory = FLAGS_log_dir;
    if (!rpc::CreateDirectory(rpc::FilePath(_directory))) {
        return SStatus(2, "create log directory fail");
    }
    _sink = std::make_shared<MyLogSink>(this);
    google::AddLogSink(_sink.get());
    register_this(60000);
    return SStatus();
}

void LoggerManager::release() {
    if (_sink) {
        // glog holds only the raw pointer, so the sink is detached before it is freed. The check
        // above makes a second release, such as the destructor's, do nothing.
        google::RemoveLogSink(_sink.get());
        _sink.reset();
    }
}

std::string LoggerManager::file_name(int year, int month, int day, int index) {
    return str_format("%04d-%02d-%02d_%02d.log", year, month, day, index);
}

std::string LoggerManager::format_line(int severity, const char* base_filename, int line, const struct ::tm& time,
                                       const char* message, size_t length) {
    static const char kLetters[] = {'I', 'W', 'E', 'F'};
    char letter = severity >= 0 && severity <= 3 ? kLetters[severity] : 'T';
    char head[32];
    snprintf(head, sizeof(head), "%c %02d:%02d:%02d", letter, time.tm_hour, time.tm_min, time.tm_sec);
    std::string text = head;
    text += base_filename;
    text += ":" + std::to_string(line) + "] ";
    // The length is passed on because glog's message need not end in a NUL.
    text.append(message, length);
    text += "\n";
    return text;
}

bool LoggerManager::_open(const std::string& path) {
    FILE* file = fopen(path.c_str(), "ab");
    if (file == nullptr) {
        // Goes to stderr because write holds _mutex here, and a glog record would come back
        // through the sink into write.
        fprintf(stderr, "initialize log file fail, path: %s, errmsg: %s\n", path.c_str(), strerror(errno));
        _file.reset();
        _open_path.clear();
        return false;
    }
    // Replacing the pointer closes the previous file through its fclose deleter.
    _file.reset(file, fclose);
    _open_path = path;
    struct stat st {};
    // Append mode continues a file left by an earlier run, so its existing bytes have to count
    // towards the limit.
    _size = fstat(fileno(file), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    return true;
}

bool LoggerManager::write(int severity, const char* base_filename, int line, const struct ::tm& time,
                          const char* message, size_t length) {
    std::string text = format_line(severity, base_filename, line, time, message, length);
    std::lock_guard<std::mutex> lock(_mutex);
    int year = time.tm_year + 1900, month = time.tm_mon + 1, day = time.tm_mday;
    // A missing file also leads here, so a failed open is tried again with the next record. The
    // date is stored only after a successful open, while the index restarts at 0 on a new day.
    if (year != _year || month != _month || day != _day || !_file) {
        if (year != _year || month != _month || day != _day) {
            _index = 0;
        }
        if (!_open(_directory + file_name(year, month, day, _index))) {
            return false;
        }
        _year = year;
        _month = month;
        _day = day;
    }
    // The size is tested before writing, so a file can pass the limit by one record: with a limit
    // of 10, the first record that finds more than 10485760 bytes goes to the next index.
    if (_size > static_cast<uint64_t>(FLAGS_max_log_size) * kMiB) {
        ++_index;
        if (!_open(_directory + file_name(year, month, day, _index))) {
            return false;
        }
    }
    fwrite(text.data(), 1, text.size(), _file.get());
    fflush(_file.get());
    _size += text.size();
    return true;
}

std::vector<std::string> LoggerManager::list_log_files(const std::string& dir) {
    std::vector<std::tuple<std::string, unsigned long, std::string>> found;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return {};
    }
    while (struct dirent* entry = readdir(d)) {
        std::string name = entry->d_name;
        std::smatch m;
        if (!std::regex_match(name, m, log_name_pattern())) {
            continue;
        }
        struct stat st {};
        // lstat does not follow links, so a symbolic link with a matching name is left out.
        if (lstat((dir + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        // The index is compared as a number, which puts 99 before 100; as text, "100" would sort
        // first. Dates in this form sort correctly as text.
        found.emplace_back(m[1].str(), std::strtoul(m[2].str().c_str(), nullptr, 10), name);
    }
    closedir(d);
    std::sort(found.begin(), found.end());
    std::vector<std::string> names;
    for (auto& f : found) {
        names.push_back(std::get<2>(f));
    }
    return names;
}

void LoggerManager::on_timer() {
    std::string dir = FLAGS_log_dir;
    if (dir.empty()) {
        return;
    }
    if (dir.back() != '/') {
        dir += "/";
    }
    std::vector<std::string> names = list_log_files(dir);
    size_t keep = static_cast<size_t>(std::max(FLAGS_log_count, 1));
    if (names.size() <= keep) {
        return;
    }
    std::string open_path;
    {
        // Only the path is copied under the lock, so deleting files does not hold up threads that
        // are logging.
        std::lock_guard<std::mutex> lock(_mutex);
        open_path = _open_path;
    }
    // With 8 files and 5 to keep, entries 0 to 2 are deleted. The open file is spared even there,
    // since after a restart writing begins again at index 0, which may be the oldest name.
    for (size_t i = 0; i < names.size() - keep; ++i) {
        std::string path = dir + names[i];
        if (path != open_path) {
            unlink(path.c_str());
        }
    }
}

SStatus LoggerManager::pack_logs(const std::string& begin, const std::string& end, std::string& out) {
    time_t from = ParsedDate(begin).time();
    time_t to = ParsedDate(end).time();
    std::string dir = FLAGS_log_dir;
    if (dir.empty() || dir.back() != '/') {
        dir += "/";
    }
    // The arguments go as a list, and "--" ends the options. With -C the bare file names resolve
    // inside dir, so the archive holds no directory prefix.
    std::vector<std::string> argv = {"tar", "-zcf", dir + "log.tar.gz", "-C", dir, "--"};
    size_t files = 0;
    for (const auto& name : list_log_files(dir)) {
        time_t t = ParsedDate(name).time();
        if (t >= from && t <= to) {
            argv.push_back(name);
            ++files;
        }
    }
    // Returning before tar runs leaves an earlier archive untouched; out is set only on success.
    if (files == 0) {
        return SStatus(9, "no logs");
    }
    std::string output;
    if (rpc::read_command_output(&output, argv) != 0) {
        std::string cmd;
        for (const auto& arg : argv) {
            cmd += (cmd.empty() ? "" : " ") + arg;
        }
        LOG(ERROR) << "run tar log cmd fail, cmd: " << cmd;
        return SStatus(2, "run tar cmd fail");
    }
    out = dir + "log.tar.gz";
    return SStatus();
}
