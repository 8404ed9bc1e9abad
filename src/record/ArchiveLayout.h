#pragma once
// Names of the archive tree below recorder_directory: stream directories, date directories and
// playlists, as the archive recorder writes them.

#include <ctime>
#include <string>
#include <vector>

namespace archive {

// "YYYY-MM-DD", the name of a date directory.
bool is_date_name(const std::string& name);

// Local date "YYYY-MM-DD" of the day `days` calendar days after the date of `t` (negative: before).
std::string date_plus_days(time_t t, int days);

// Local time of a date with a time of day; a day offset is counted in calendar days.
time_t local_time(int year, int month, int day, int hour, int minute, int second);

// Names of the direct subdirectories of a directory (not symbolic links), in listing order.
std::vector<std::string> subdirectories(const std::string& dir);

// Directories of one device channel below the root: "<device>_<channel>_<stream>", and for stream 0
// also "<device>_<channel>", the name the recording operation gives a live stream.
std::vector<std::string> stream_directories(const std::string& root, const std::string& device_id,
                                            const std::string& channel_id, int stream);

}  // namespace archive
