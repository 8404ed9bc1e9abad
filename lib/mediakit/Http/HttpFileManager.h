#pragma once
// Static files over HTTP: safe path resolution below a root, content types, byte ranges.
#include "mediakit/Http/HttpBody.h"
#include "mediakit/Server/Parser.h"

#include <string>

namespace mediakit {

// The file for a URL path ("/a/b.ts", percent-decoded) below root, or "" when the path is not
// absolute, holds a NUL or a backslash, or would leave root through "..".
std::string resolveHttpPath(const std::string &root, const std::string &url_path);

// Content type by file-name extension ("application/octet-stream" when unknown).
std::string getContentType(const std::string &path);

// One "bytes=a-b", "bytes=a-" or "bytes=-n" range of a file of file_size bytes. Returns false for
// a range that cannot be satisfied (or is malformed); start and end (inclusive) are set otherwise.
bool parseRange(const std::string &value, uint64_t file_size, uint64_t &start, uint64_t &end);

struct HttpFileAnswer {
    int code = 200;
    StrCaseMap headers;
    HttpBody::Ptr body;
};

// Answer for a file: 200 with the whole file, 206 with the requested range, 416 for an
// unsatisfiable range, 404 when the file cannot be opened. response_headers are kept and
// completed (Content-Type only when absent).
HttpFileAnswer makeFileAnswer(const StrCaseMap &request_headers, const StrCaseMap &response_headers,
                              const std::string &path, bool use_mmap);

// Small HTML page for an error status.
std::string errorPage(int code);

} // namespace mediakit
