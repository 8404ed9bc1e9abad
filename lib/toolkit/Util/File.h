#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace toolkit {

class File {
public:
    // Resolves path against base: an empty base is the executable's directory and a base starting
    // with "." is taken relative to it. The path is walked component by component ("" and "."
    // skipped, ".." to the parent); unless can_access_parent, a ".." that would leave base stops
    // the walk and base is returned. A trailing "/" is kept only when path has one.
    static std::string absolutePath(const std::string &path, const std::string &base,
                                    bool can_access_parent = false);

    // Joins root and a relative path; returns "" when the result would leave root (or path is
    // absolute or holds a NUL). Safe resolver for names that come from outside.
    static std::string pathUnderRoot(const std::string &root, const std::string &path);

    // Calls cb(full path, is_dir) for each entry of dir, without descending; names starting with
    // "." are skipped. cb returns false to stop.
    static void scanDir(const std::string &dir, const std::function<bool(const std::string &, bool)> &cb);

    // Removes a file or a whole directory tree. False when nothing could be removed.
    static bool delete_file(const std::string &path);

    // Size of a regular file, 0 when missing.
    static uint64_t fileSize(const std::string &path);

    // Creates the parent directories of file and opens it with mode; null on failure.
    static FILE *create_file(const std::string &file, const char *mode);

    // Creates dir and its parents. True when it exists afterwards.
    static bool create_path(const std::string &dir);

    static bool is_dir(const std::string &path);
    static bool fileExist(const std::string &path);

    // Whole file as text; "" when it cannot be read.
    static std::string loadFile(const std::string &path);
    // Writes the whole file; false on failure.
    static bool saveFile(const std::string &data, const std::string &path);
};

} // namespace toolkit
