#include "media/WebApi/SnapCache.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "media/FFmpegSnap.h"
#include "mediakit/Http/HttpFileManager.h"
#include "mediakit/Rtsp/RtspAuth.h"
#include "toolkit/Util/Config.h"
#include "toolkit/Util/File.h"
#include "toolkit/Util/logger.h"

namespace {

const char kSnapExtension[] = ".jpeg";

// Set by the first non-empty snapshot answered; from then on a failure shows the default image.
std::atomic<bool> g_snap_succeeded{false};

std::string snapRoot() {
    static toolkit::CachedSetting<std::string> root("api.snapRoot");
    return root.get();
}

std::string defaultSnap() {
    static toolkit::CachedSetting<std::string> image("api.defaultSnap");
    return image.get();
}

// A path setting: "" is the executable's folder, "./x" lies below it.
std::string settingPath(const std::string& value) { return toolkit::File::absolutePath("", value); }

// The second of a snapshot from its file name "<seconds>.jpeg"; false for any other name.
bool snapSecond(const std::string& name, int64_t* second) {
    const size_t digits = name.size() - (sizeof(kSnapExtension) - 1);
    // The size test comes first because digits wraps round for a name shorter than the extension.
    // Up to 18 digits fit an int64_t, so stoll cannot overflow. A name such as 1700000000.jpeg.tmp
    // fails, which keeps unfinished files out of the cache.
    if (name.size() < sizeof(kSnapExtension) || name.compare(digits, std::string::npos, kSnapExtension) != 0 ||
        digits == 0 || digits > 18 || name.find_first_not_of("0123456789") != digits) {
        return false;
    }
    *second = std::stoll(name.substr(0, digits));
    return true;
}

}  // namespace

std::string snapDirectory(const std::string& url) {
    std::string root = settingPath(snapRoot());
    if (root.empty() || root.back() != '/') root += '/';
    return root + mediakit::md5Hex(url) + "/";
}

void respondSnapshot(const std::string& path, const mediakit::StrCaseMap& request_headers,
                     const mediakit::HttpResponseInvokerImp& invoker, const std::string& err) {
    mediakit::StrCaseMap headers;
    // An empty placeholder fails this test, so a request that meets another one's placeholder
    // arrives with no err and gets the default image.
    if (toolkit::File::fileSize(path) > 0) {
        g_snap_succeeded = true;
        headers["Content-Type"] = mediakit::getContentType(kSnapExtension);
        invoker.responseFile(request_headers, headers, path);
        return;
    }
    const std::string fallback = defaultSnap();
    if (!err.empty() && (!g_snap_succeeded || fallback.empty())) {
        headers["Content-Type"] = mediakit::getContentType(".txt");
        invoker.responseFile(request_headers, headers, err, false, false);
        return;
    }
    headers["Content-Type"] = mediakit::getContentType(fallback);
    invoker.responseFile(request_headers, headers, settingPath(fallback));
}

SnapClaim claimSnapName(const std::vector<std::string>& listing, const std::string& name, int64_t now, int expire_sec) {
    SnapClaim claim;
    for (const auto& file : listing) {
        int64_t second = 0;
        if (!snapSecond(file.substr(file.rfind('/') + 1), &second)) continue;
        // A file stays fresh up to and including expire_sec: with 30, 1000.jpeg is still served at
        // second 1030 and counts as expired at 1031.
        if (second + expire_sec < now) {
            // the expired image stands in for the new one until ffmpeg has written it
            claim.moved = std::rename(file.c_str(), name.c_str()) == 0 || claim.moved;
            continue;
        }
        claim.fresh = file;
        return claim;
    }
    if (!claim.moved) {
        // an empty file: a snapshot of this URL is being taken; created only where nothing is
        if (FILE* placeholder = toolkit::File::create_file(name, "wbx")) fclose(placeholder);
    }
    return claim;
}

void answerSnapshot(const std::string& url, float timeout_sec, int expire_sec,
                    const mediakit::StrCaseMap& request_headers, const mediakit::HttpResponseInvokerImp& invoker) {
    const std::string dir = snapDirectory(url);
    const int64_t now = time(nullptr);
    const std::string name = dir + std::to_string(now) + kSnapExtension;
    // The whole listing first: a file renamed below must not come up again in the walk.
    std::vector<std::string> files;
    toolkit::File::scanDir(dir, [&files](const std::string& path, bool is_dir) {
        if (!is_dir) files.push_back(path);
        return true;
    });
    const SnapClaim claim = claimSnapName(files, name, now, expire_sec);
    if (!claim.fresh.empty()) {
        respondSnapshot(claim.fresh, request_headers, invoker);
        return;
    }
    const bool moved = claim.moved;
    // ffmpeg writes beside the final name, and a rename within one folder replaces the target in
    // one step, so no reader meets a half-written JPEG.
    const std::string tmp = name + ".tmp";
    // Shared by the copies of done, because the callback and the catch below need one common flag:
    // the first call answers, later ones return at once.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto done = [name, tmp, moved, request_headers, invoker, answered](bool ok, const std::string& err) {
        if (answered->exchange(true)) return;
        if (ok) {
            std::rename(tmp.c_str(), name.c_str());
        } else {
            std::remove(tmp.c_str());
            // the placeholder goes, so that the next request tries again; a moved older image stays
            if (!moved && toolkit::File::fileSize(name) == 0) std::remove(name.c_str());
        }
        // After a failure a moved older image still stands under name, so it is sent and err goes
        // unused.
        respondSnapshot(name, request_headers, invoker, err);
    };
    try {
        FFmpegSnap::makeSnap(url, tmp, timeout_sec, done);
    } catch (const std::exception& ex) {
        WarnL << "snapshot of " << url << " not started: " << ex.what();
        done(false, ex.what());
    }
}

void pruneSnapCache(size_t keep) {
    std::error_code ec;
    std::vector<std::pair<std::filesystem::file_time_type, std::filesystem::path>> folders;
    // With ec, a root folder that cannot be opened gives an empty walk instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(settingPath(snapRoot()), ec)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_directory(ec) && name.size() == 32 &&
            name.find_first_not_of("0123456789abcdef") == std::string::npos) {
            folders.emplace_back(entry.last_write_time(ec), entry.path());
        }
    }
    if (folders.size() <= keep) return;
    // Oldest first, as a pair compares the modification time before the path. Adding, renaming or
    // removing a file in a folder renews that folder's time.
    std::sort(folders.begin(), folders.end());
    // Written as a sum so that nothing is subtracted from an unsigned size; 12 folders with keep
    // 10 lose indexes 0 and 1.
    for (size_t i = 0; i + keep < folders.size(); ++i) {
        std::filesystem::remove_all(folders[i].second, ec);
    }
}
