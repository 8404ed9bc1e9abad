#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// True for a text of exactly 20 decimal digits (a GB/T 28181 code).
bool is_gb_id(const std::string& text);

// True for a non-empty text of ASCII letters and digits only (an id that may name a file).
bool is_alnum_id(const std::string& text);

// True for a non-empty stream or application name that may name a file or a URL path segment:
// no "/", no "..", no blank, control character or NUL.
bool is_stream_name(const std::string& text);

// Reads a non-empty decimal SSRC that fits 32 bits; false otherwise.
bool parse_ssrc32(const std::string& text, uint32_t* value);

// True when a relative URL path stays below the directory it is joined to: no "." or ".."
// segment, no NUL and no backslash.
bool is_contained_path(const std::string& path);

// A record root as every part of the node reads it: empty or beginning with "." is taken below the
// executable's folder (the media kit's rule), any other relative text below the working folder. The
// result is absolute and normal (no ".", "..", symbolic link of the existing part or trailing "/");
// "" for one the file system cannot resolve.
std::string resolve_record_root(const std::string& root);

// path resolved like resolve_record_root when it lies at or below root resolved the same way; ""
// otherwise, and for an empty path or root. With strictly_below, root itself does not count.
std::string resolved_under(const std::string& path, const std::string& root, bool strictly_below = false);

// True when serving the files below `root` would serve `folder`: root is `folder` or one of its
// ancestors ("/" is everyone's), or either cannot be resolved.
bool root_exposes(const std::string& root, const std::string& folder);

// The seconds of a playlist's "#EXTINF:" value (text after the colon): a finite number from 0 to a
// day. False for anything else, so no caller converts an infinite or huge figure to an integer.
bool parse_segment_duration(const char* text, double* seconds);

// A date ("2025-06-27", "2025/6/27") read as local midnight; all zero when unparsed.
class ParsedDate {
public:
    explicit ParsedDate(const std::string& text);
    time_t time() const { return _time; }

private:
    struct tm _tm;
    time_t _time;
};

// A date and time ("2025-06-27 08:00:00", "2025-06-27T08:00:00") in local time, summer time
// included. Invalid (time 0) unless every field is in its range.
class ParsedDateTime {
public:
    explicit ParsedDateTime(const std::string& text);
    bool valid() const { return _valid; }
    time_t time() const { return _time; }
    struct tm tm() const { return _tm; }

private:
    struct tm _tm;
    time_t _time;
    bool _valid = false;
};

// Local date, time of day and both joined by a separator.
class FormattedTime {
public:
    FormattedTime(time_t t, char separator);
    std::string datetime() const { return _datetime; }

    std::string date;
    std::string time;

private:
    std::string _datetime;
};

// Process exit status of a result code: a failure never maps to 0 (a multiple of 256 gives 255).
int process_exit_status(int code);

// Output of a shell command; "" when it cannot be started.
std::string exec_command_output(const std::string& command);

// The machine's architecture as "uname -m" prints it, or "-" when that fails.
std::string read_architecture();

// Size and used space (MiB) of the file system holding dir; 0 on success.
int directory_disk_usage(const std::string& dir, long& size_mb, long& used_mb);

// Removes a directory that is empty or holds only hidden files (when allowed).
bool remove_empty_directory(const std::string& path, bool allow_hidden);

std::string remove_char(const std::string& text, char c);
std::vector<std::string> split_string(std::string text, const std::string& delimiter);
// The first executable regular file called name in a directory of PATH, as "which name" prints it;
// "" when there is none.
std::string find_in_path(const std::string& name);
std::string str_format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string str_format_exact(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string bytes_to_hex_upper(const std::string& data, size_t start, size_t count);
std::string bytes_to_hex_lower(const std::string& data, size_t start, size_t count);
std::string hex_head(const std::string& data);
std::string hex_from(const std::string& data, size_t start);
std::string to_hex(const std::string& data);
std::string hex_to_bytes(const std::string& hex);
void print_bytes(const uint8_t* data, size_t size);
uint16_t read_be16(const std::string& data, size_t index);
uint16_t read_le16(const std::string& data, size_t index);
bool starts_with(const std::string& text, const std::string& prefix);
bool ends_with(const std::string& text, const std::string& suffix);
std::string trim_token(std::string text, const std::string& token);
std::string be16_bytes(uint16_t value);
std::string be32_bytes(uint32_t value);
int put_be16(uint8_t* buffer, uint16_t value);
int put_be32(uint8_t* buffer, uint32_t value);
// Readers return 0 when the bytes at offset lie outside the buffer.
uint16_t get_be16(const uint8_t* buffer, size_t size, size_t offset);
uint32_t get_be32(const uint8_t* buffer, size_t size, size_t offset);
uint16_t text_be16(const std::string& text, size_t offset);
uint32_t text_be32(const std::string& text, size_t offset);
void srand_once();
std::string random_digits(int count);
std::string random_alnum(int count);
std::string to_upper(std::string text);
std::string to_lower(std::string text);
bool iequals(const std::string& a, const std::string& b);
std::string left_pad(size_t width, const std::string& text, char fill);
std::string zero_pad(size_t width, const std::string& text);

int64_t time_s_from_now(int64_t offset_s);
int64_t time_ms_from_now(int64_t offset_s);
int64_t time_us_from_now(int64_t offset_s);
// strftime of local time; every "%s" becomes the milliseconds ("%03d"); "" beyond 79 characters.
std::string format_time_ms(const std::string& pattern, int64_t ms);
std::string format_time_s(const std::string& pattern, int64_t seconds);
std::string format_now(const std::string& pattern);
std::string now_text();
// Local time of the first date and time found in text, current values for the parts missing.
time_t parse_local_time(const std::string& text);
