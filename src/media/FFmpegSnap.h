#pragma once
// Still pictures of a playing stream taken by the external ffmpeg within a time-out counted from the
// call. The child is started from a work-poller thread and watched from an event poller, so no thread
// waits for it; at most a few run at once.

#include <functional>
#include <string>

namespace FFmpegSnap {

// (success, reason): the reason is "" on success, else the end of ffmpeg's log (last 4 KiB; "" when
// "ffmpeg.log" is empty) or the reason ffmpeg did not run ("too many snapshots running" when the
// running ones are at their cap). The child's log file is removed once it has ended.
using onSnap = std::function<void(bool success, const std::string& err_msg)>;

// One JPEG of play_url written to save_path. cb runs once, on a work-poller thread.
void makeSnap(const std::string& play_url, const std::string& save_path, float timeout_sec, const onSnap& cb);
// Numbered JPEGs (img-001.jpeg, ...) of play_url written into save_dir.
void makeSnapDir(const std::string& play_url, const std::string& save_dir, float timeout_sec, const onSnap& cb);

}  // namespace FFmpegSnap
