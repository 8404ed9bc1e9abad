/*
 * Small file helpers: TempDir ties the life of a folder from make_temp_dir to an object, and
 * file_contains searches what read_text returns, so a missing file counts as an empty one.
 */
#include "support/files.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace test_support {

std::string make_temp_dir(const std::string& prefix) {
    std::string path = "/tmp/" + prefix + "-XXXXXX";
    // mkdtemp replaces the X's in place, so afterwards path holds the real folder name.
    if (mkdtemp(path.data()) == nullptr) {
        throw std::runtime_error("cannot make a folder " + path);
    }
    return path;
}

TempDir::TempDir(const std::string& prefix) : _path(make_temp_dir(prefix)) {}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(_path, ec);
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_text(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

bool file_contains(const std::string& path, const std::string& text) {
    return read_text(path).find(text) != std::string::npos;
}

}  // namespace test_support
