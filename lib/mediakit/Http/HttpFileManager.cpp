/*
 * Maps a URL path to a file below a root and turns a file into an HTTP answer with status, headers
 * and body. A caller resolves the path first and passes the result to makeFileAnswer, which opens
 * the file, derives the content type from the extension and cuts the body to the range in the
 * request headers. The functions share no state; failure shows in what they return: an empty
 * string, false or an error status.
 */
#include "mediakit/Http/HttpFileManager.h"

#include "toolkit/Util/File.h"

#include <cctype>
#include <strings.h>

namespace mediakit {

std::string resolveHttpPath(const std::string &root, const std::string &url_path) {
    if (url_path.empty() || url_path[0] != '/' || url_path.find('\0') != std::string::npos ||
        url_path.find('\\') != std::string::npos) {
        return "";
    }
    // Without its leading slash the path is relative, so "/a/b.ts" is looked up as "a/b.ts". "/"
    // alone leaves nothing and becomes ".", the root itself.
    auto rel = url_path.substr(1);
    if (rel.empty()) {
        rel = ".";
    }
    return toolkit::File::pathUnderRoot(root, rel);
}

std::string getContentType(const std::string &path) {
    static const std::pair<const char *, const char *> kTypes[] = {
        {"html", "text/html"}, {"htm", "text/html"}, {"txt", "text/plain"}, {"css", "text/css"},
        {"js", "application/javascript"}, {"json", "application/json"}, {"xml", "text/xml"},
        {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"png", "image/png"}, {"gif", "image/gif"},
        {"ico", "image/x-icon"}, {"svg", "image/svg+xml"}, {"m3u8", "application/vnd.apple.mpegurl"},
        {"ts", "video/mp2t"}, {"mp4", "video/mp4"}, {"flv", "video/x-flv"}, {"mp3", "audio/mpeg"},
        {"wav", "audio/wav"}, {"pdf", "application/pdf"},
    };
    auto slash = path.rfind('/');
    auto dot = path.rfind('.');
    // A dot before the last slash belongs to a directory: in "/v1.2/readme" the dot is at 3 and
    // the slash at 5, so the file has no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return "application/octet-stream";
    }
    auto ext = path.substr(dot + 1);
    for (auto &t : kTypes) {
        if (strcasecmp(ext.c_str(), t.first) == 0) return t.second;
    }
    return "application/octet-stream";
}

bool parseRange(const std::string &value, uint64_t size, uint64_t &start, uint64_t &end) {
    if (value.compare(0, 6, "bytes=") != 0 || value.find(',') != std::string::npos) return false;
    auto spec = value.substr(6);
    auto dash = spec.find('-');
    if (dash == std::string::npos) return false;
    auto first = spec.substr(0, dash), last = spec.substr(dash + 1);
    auto number = [](const std::string &s, uint64_t &out) {
        // Nineteen digits give at most 10^19 - 1, which fits in 64 bits, so the sum below cannot
        // overflow. The empty string is refused, which makes "bytes=-" malformed.
        if (s.empty() || s.size() > 19) return false;
        out = 0;
        for (char c : s) {
            if (!isdigit(static_cast<unsigned char>(c))) return false;
            out = out * 10 + uint64_t(c - '0');
        }
        return true;
    };
    uint64_t a = 0, b = 0;
    if (first.empty()) {
        // suffix: the last b bytes
        if (!number(last, b) || b == 0 || size == 0) return false;
        // Of 1000 bytes, "bytes=-200" gives 800 to 999, and "bytes=-5000" is cut to the whole
        // file, 0 to 999. An empty file was refused above, so size - 1 cannot wrap.
        start = b >= size ? 0 : size - b;
        end = size - 1;
        return true;
    }
    // This also refuses every start in an empty file, which keeps size - 1 below from wrapping.
    if (!number(first, a) || a >= size) return false;
    if (last.empty()) {
        b = size - 1;
    } else if (!number(last, b) || b < a) {
        return false;
    }
    start = a;
    // An end past the file is cut, not refused: "bytes=900-5000" of 1000 bytes gives 900 to 999.
    end = std::min(b, size - 1);
    return true;
}

std::string errorPage(int code) {
    std::string text = std::to_string(code) + " " + statusText(code);
    return "<html><head><title>" + text + "</title></head><body><h1>" + text + "</h1></body></html>";
}

HttpFileAnswer makeFileAnswer(const StrCaseMap &request_headers, const StrCaseMap &response_headers,
                              const std::string &path, bool use_mmap) {
    HttpFileAnswer ans;
    ans.headers = response_headers;
    // Opened without mmap, just to learn whether the file opens and how large it is; the body that
    // is sent is opened separately once the range is known.
    auto probe = std::make_shared<HttpFileBody>(path, false);
    if (!probe->ok()) {
        ans.code = 404;
        ans.headers["Content-Type"] = "text/html";
        ans.body = std::make_shared<HttpStringBody>(errorPage(404));
        return ans;
    }
    uint64_t size = probe->fileSize();
    if (!ans.headers.count("Content-Type")) ans.headers["Content-Type"] = getContentType(path);
    ans.headers["Accept-Ranges"] = "bytes";
    auto range = request_headers.find("Range");
    // several ranges are answered with the whole file, which the standard allows
    if (range == request_headers.end() || range->second.find(',') != std::string::npos) {
        ans.body = std::make_shared<HttpFileBody>(path, use_mmap);
        return ans;
    }
    uint64_t start = 0, end = 0;
    if (!parseRange(range->second, size, start, end)) {
        ans.code = 416;
        ans.headers["Content-Range"] = "bytes */" + std::to_string(size);
        ans.body = std::make_shared<HttpStringBody>("");
        return ans;
    }
    ans.code = 206;
    ans.headers["Content-Range"] = "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(size);
    // Both ends are inclusive, hence the + 1: 0 to 499 is 500 bytes.
    ans.body = std::make_shared<HttpFileBody>(path, use_mmap, start, int64_t(end - start + 1));
    return ans;
}

} // namespace mediakit
