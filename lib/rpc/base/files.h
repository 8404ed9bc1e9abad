#pragma once

#include <string>

namespace rpc {

// A file-system path as text with the usual decompositions.
class FilePath {
public:
    FilePath() = default;
    explicit FilePath(std::string path) : path_(std::move(path)) {}

    const std::string& value() const { return path_; }
    bool empty() const { return path_.empty(); }
    // Joins with one separator between.
    FilePath Append(const std::string& component) const;
    // Last component ("c.ts" of "/a/b/c.ts"); "/" for the root.
    FilePath BaseName() const;
    // Everything before the last component ("/a/b" of "/a/b/c.ts"; "." for a bare name).
    FilePath DirName() const;
    // The final extension with its dot (".ts"), or "".
    std::string FinalExtension() const;
    FilePath RemoveFinalExtension() const;

private:
    std::string path_;
};

bool PathExists(const FilePath& path);
bool DirectoryExists(const FilePath& path);
// Creates the directory and its missing parents; true when it exists afterwards.
bool CreateDirectory(const FilePath& path);
// Deletes a file, or a directory (with its content when `recursive`); true when gone afterwards.
bool DeleteFile(const FilePath& path, bool recursive);

}  // namespace rpc
