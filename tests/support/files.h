#pragma once
// Files and folders of tests and benchmarks.
#include <string>

namespace test_support {

// A new empty folder /tmp/<prefix>-XXXXXX of this process alone (concurrent runs of one test do not
// share it); throws std::runtime_error when it cannot be made.
std::string make_temp_dir(const std::string& prefix);
// A folder made by make_temp_dir, removed with everything in it when dropped.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return _path; }

private:
    std::string _path;
};

// The content of a file ("" when missing).
std::string read_text(const std::string& path);
// Writes a file, making its parent folders.
void write_text(const std::string& path, const std::string& content);
// True when the file holds text.
bool file_contains(const std::string& path, const std::string& text);

}  // namespace test_support
