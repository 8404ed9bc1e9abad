/*
 * Resolves paths and wraps file system calls for the rest of the toolkit. The two resolvers work
 * on the text of a path alone: one falls back to its base when a path climbs too high, the other
 * returns an empty string. The remaining helpers work on the disk and report failure through their
 * return value; saving a file first creates its missing parent directories.
 */
#include "toolkit/Util/File.h"
#include <cerrno>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include "toolkit/Util/util.h"

namespace toolkit {

namespace {

// An empty dir becomes "/", the file system root, so the resolvers deal with an empty base or root
// before calling this.
std::string withSlash(std::string dir) {
    if (dir.empty() || dir.back() != '/') {
        dir.push_back('/');
    }
    return dir;
}

} // namespace

namespace {

// Appends the components of path to base (which ends with '/'); "" and "." are skipped, ".."
// goes up. A ".." that would leave base stops the walk and yields base, unless allow_parent.
// The result ends with '/'.
std::string walk(const std::string &base, const std::string &path, bool allow_parent) {
    std::string ret = base;
    for (auto &part : split(path, "/")) {
        if (part == ".") {
            continue;
        }
        if (part == "..") {
            // ret grows and shrinks by whole components, so equal length means it is back at base.
            // From "/srv/", the path "a/../../b" stops at the second ".." and "b" is never
            // appended.
            if (!allow_parent && ret.size() <= base.size()) {
                return base;
            }
            // The search starts before the closing slash: in "/srv/a/" it finds index 4, and the
            // resize to 5 leaves "/srv/". For a bare "/" there is no parent, so ".." is ignored
            // when parents are allowed.
            auto cut = ret.size() > 1 ? ret.rfind('/', ret.size() - 2) : std::string::npos;
            if (cut == std::string::npos) {
                if (!allow_parent) {
                    return base;
                }
                continue;
            }
            ret.resize(cut + 1);
            continue;
        }
        ret += part;
        ret.push_back('/');
    }
    return ret;
}

} // namespace

std::string File::absolutePath(const std::string &path, const std::string &base_in, bool can_access_parent) {
    std::string base = base_in;
    if (base.empty()) {
        base = exeDir();
    } else if (base[0] == '.') {
        base = walk(exeDir(), base, true);
        // walk's result ends with "/", which is dropped unless the caller wrote one; the size test
        // keeps a bare "/" intact.
        if (base_in.back() != '/' && base.size() > 1) {
            base.pop_back();
        }
    }
    if (path.empty()) {
        return base;
    }
    base = withSlash(base);
    std::string ret = walk(base, path, can_access_parent);
    if (ret == base && path.back() != '/') {
        // stopped at the root or nothing appended: the base as it stands
        return ret;
    }
    if (path.back() != '/' && ret.size() > 1) {
        ret.pop_back();
    }
    return ret;
}

// Components are stacked before anything is joined, and a ".." on an empty stack rejects the whole
// path, even if later parts would lead back. With root "/srv", "a/../b" gives "/srv/b" and
// "a/../../srv/b" gives "". An empty path gives "/srv/".
std::string File::pathUnderRoot(const std::string &root, const std::string &path) {
    if (root.empty() || path.find('\0') != std::string::npos || (!path.empty() && path[0] == '/')) {
        return "";
    }
    std::vector<std::string> parts;
    for (auto &part : split(path, "/")) {
        if (part == ".") {
            continue;
        }
        if (part == "..") {
            if (parts.empty()) {
                return "";
            }
            parts.pop_back();
            continue;
        }
        parts.push_back(std::move(part));
    }
    std::string ret = withSlash(root);
    for (size_t i = 0; i < parts.size(); ++i) {
        ret += parts[i];
        if (i + 1 < parts.size()) {
            ret.push_back('/');
        }
    }
    return ret;
}

void File::scanDir(const std::string &dir_in, const std::function<bool(const std::string &, bool)> &cb) {
    DIR *dir = opendir(dir_in.c_str());
    if (!dir) {
        return;
    }
    auto base = withSlash(dir_in);
    while (auto *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        auto full = base + entry->d_name;
        if (!cb(full, is_dir(full))) {
            break;
        }
    }
    closedir(dir);
}

bool File::delete_file(const std::string &path) {
    struct stat st;
    // lstat describes a symbolic link itself, so a link to a directory is unlinked below and its
    // target's contents stay.
    if (lstat(path.c_str(), &st) != 0) {
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        DIR *dir = opendir(path.c_str());
        if (dir) {
            auto base = withSlash(path);
            while (auto *entry = readdir(dir)) {
                std::string name = entry->d_name;
                if (name == "." || name == "..") {
                    continue;
                }
                delete_file(base + name);
            }
            closedir(dir);
        }
        // A child that could not be deleted leaves the directory non-empty, so rmdir fails and
        // that failure reaches the caller.
        return rmdir(path.c_str()) == 0;
    }
    return unlink(path.c_str()) == 0;
}

uint64_t File::fileSize(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return 0;
    }
    return st.st_size;
}

bool File::create_path(const std::string &dir) {
    if (dir.empty()) {
        return false;
    }
    std::string cur;
    size_t pos = 0;
    while (pos < dir.size()) {
        size_t end = dir.find('/', pos);
        if (end == std::string::npos) {
            end = dir.size();
        }
        cur = dir.substr(0, end);
        pos = end + 1;
        // For "/a/b" the prefixes are "", "/a" and "/a/b"; the empty one is skipped. EEXIST covers
        // parents already there, or just created by another thread.
        if (!cur.empty() && mkdir(cur.c_str(), 0777) != 0 && errno != EEXIST) {
            return false;
        }
    }
    // EEXIST is also reported for a plain file of that name, so the final check decides.
    return is_dir(dir);
}

FILE *File::create_file(const std::string &file, const char *mode) {
    auto slash = file.rfind('/');
    if (slash != std::string::npos && slash > 0 && !create_path(file.substr(0, slash))) {
        return nullptr;
    }
    return fopen(file.c_str(), mode);
}

bool File::is_dir(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool File::fileExist(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string File::loadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return "";
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool File::saveFile(const std::string &data, const std::string &path) {
    FILE *fp = create_file(path, "wb");
    if (!fp) {
        return false;
    }
    bool ok = fwrite(data.data(), 1, data.size(), fp) == data.size();
    // fclose comes first so that the handle is released even after a short write; its result
    // counts because buffered bytes may be written only then.
    return (fclose(fp) == 0) && ok;
}

} // namespace toolkit
