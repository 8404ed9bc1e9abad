#pragma once
// Snapshots of play URLs taken by ffmpeg and kept in a file cache below api.snapRoot: one folder a
// URL (the MD5 of the URL), one JPEG a snapshot named by the second its request came, an empty
// file while a snapshot is being taken.

#include <cstdint>
#include <string>
#include <vector>

#include "mediakit/Http/HttpResponseInvoker.h"

// The folder of url's snapshots (with a final "/").
std::string snapDirectory(const std::string& url);

// Answers with the JPEG at path when it is not empty; else with err as text while no snapshot has
// succeeded in this process (or api.defaultSnap is empty); else with the api.defaultSnap image.
void respondSnapshot(const std::string& path, const mediakit::StrCaseMap& request_headers,
                     const mediakit::HttpResponseInvokerImp& invoker, const std::string& err = "");

// What a request of second now found among the snapshot files listed in its URL's folder.
struct SnapClaim {
    std::string fresh;   // a snapshot young enough to answer as it is; "" when there is none
    bool moved = false;  // an expired snapshot now stands under name
};
// Answers the first fresh file of listing; else moves the expired ones to name, or, when none could
// be moved, creates name as an empty placeholder. A picture already under name (another request of
// the same second got there first) is never truncated.
SnapClaim claimSnapName(const std::vector<std::string>& listing, const std::string& name, int64_t now, int expire_sec);

// A snapshot of url no older than expire_sec from the cache, else a new one that ffmpeg takes
// within timeout_sec (an expired one stands in for it while ffmpeg runs, and when ffmpeg fails).
// Blocks on the file system: for a work thread.
void answerSnapshot(const std::string& url, float timeout_sec, int expire_sec,
                    const mediakit::StrCaseMap& request_headers, const mediakit::HttpResponseInvokerImp& invoker);

// Removes the folders of the URLs least recently snapped beyond the newest keep (folder names other
// than an MD5 digest are left alone). Blocks on the file system: for a work thread.
void pruneSnapCache(size_t keep);
