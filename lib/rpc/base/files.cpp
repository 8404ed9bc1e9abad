/*
 * Splits and joins paths purely as text, and wraps std::filesystem for the calls that touch the
 * disk. Those use the error_code overloads, so file system errors end up in a bool instead of an
 * exception.
 */
#include "rpc/base/files.h"

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace rpc {

FilePath FilePath::Append(const std::string& component) const {
    if (path_.empty()) return FilePath(component);
    // Leading slashes go, so "a" with "/b" gives "a/b"; only an empty path_ takes the component
    // unchanged.
    std::string c = component;
    while (!c.empty() && c.front() == '/') c.erase(0, 1);
    if (path_.back() == '/') return FilePath(path_ + c);
    return FilePath(path_ + "/" + c);
}

FilePath FilePath::BaseName() const {
    // One character is always kept: "/a/b//" gives "b", while "///" still gives "/".
    std::string p = path_;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (p == "/") return FilePath(p);
    size_t slash = p.rfind('/');
    return FilePath(slash == std::string::npos ? p : p.substr(slash + 1));
}

FilePath FilePath::DirName() const {
    std::string p = path_;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) return FilePath(".");
    if (slash == 0) return FilePath("/");
    return FilePath(p.substr(0, slash));
}

std::string FilePath::FinalExtension() const {
    std::string base = BaseName().value();
    size_t dot = base.rfind('.');
    // A leading dot starts a name, not an extension: ".profile" has none, "a.tar.gz" has ".gz".
    if (dot == std::string::npos || dot == 0 || base == "..") return "";
    return base.substr(dot);
}

FilePath FilePath::RemoveFinalExtension() const {
    std::string ext = FinalExtension();
    return FilePath(path_.substr(0, path_.size() - ext.size()));
}

bool PathExists(const FilePath& path) {
    std::error_code ec;
    return fs::exists(path.value(), ec);
}

bool DirectoryExists(const FilePath& path) {
    std::error_code ec;
    return fs::is_directory(path.value(), ec);
}

bool CreateDirectory(const FilePath& path) {
    std::error_code ec;
    fs::create_directories(path.value(), ec);
    // Asking for the final state makes an existing directory a success and a plain file at that
    // path a failure.
    return DirectoryExists(path);
}

bool DeleteFile(const FilePath& path, bool recursive) {
    std::error_code ec;
    if (recursive) {
        fs::remove_all(path.value(), ec);
    } else {
        fs::remove(path.value(), ec);
    }
    // An already absent path counts as deleted. symlink_status looks at the link itself, so a
    // dangling link still there gives false.
    return !fs::exists(fs::symlink_status(path.value(), ec));
}

}  // namespace rpc
