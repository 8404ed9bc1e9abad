/*
 * Tells date directories by their names, lists directories and counts local calendar days. Dates
 * come out in a fixed-width form, so callers can order them by comparing strings.
 */
#include "record/ArchiveLayout.h"

#include <cctype>
#include <filesystem>

#include "common/utils.h"

namespace archive {

bool is_date_name(const std::string& name) {
    if (name.size() != 10 || name[4] != '-' || name[7] != '-') {
        return false;
    }
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (!isdigit(static_cast<unsigned char>(name[i]))) {
            return false;
        }
    }
    return true;
}

std::string date_plus_days(time_t t, int days) {
    struct tm tm {};
    localtime_r(&t, &tm);
    // Noon keeps a daylight-saving change from shifting the date. mktime carries days outside the
    // month: day 3 with -5 gives day -2, two days before the last day of the previous month.
    return FormattedTime(local_time(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday + days, 12, 0, 0), ' ').date;
}

time_t local_time(int year, int month, int day, int hour, int minute, int second) {
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // -1 makes mktime work out whether daylight saving applies; 0 would put summer times an hour
    // off.
    tm.tm_isdst = -1;
    return mktime(&tm);
}

std::vector<std::string> subdirectories(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        // is_directory follows links, so the second test keeps callers from leaving the tree
        // through one.
        if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) {
            names.push_back(it->path().filename().string());
        }
    }
    return names;
}

std::vector<std::string> stream_directories(const std::string& root, const std::string& device_id,
                                            const std::string& channel_id, int stream) {
    std::vector<std::string> dirs{root + "/" + device_id + "_" + channel_id + "_" + std::to_string(stream)};
    if (stream == 0) {
        dirs.push_back(root + "/" + device_id + "_" + channel_id);
    }
    return dirs;
}

}  // namespace archive
