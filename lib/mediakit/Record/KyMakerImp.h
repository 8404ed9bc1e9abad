#pragma once
// The archive segmenter's files below a stream's root: segment files (created exclusively, fully
// buffered through one buffer per maker), playlists (written beside, given their "user.duration"
// attribute, then renamed over the old one) and the finished-segment event. Failures are logged
// and recording goes on. One thread uses it.

#include "mediakit/Common/RecordInfo.h"
#include "mediakit/Record/KyMaker.h"
#include "toolkit/Poller/EventPoller.h"

#include <cstdio>
#include <map>
#include <memory>
#include <string>

namespace mediakit {

class KyMakerImp : public KyMaker {
public:
    // path_prefix: the stream's archive root; params: appended behind "?" to playlist entries.
    KyMakerImp(const std::string &path_prefix, const std::string &params, uint32_t bufSize, float seg_duration,
               uint32_t seg_number, bool seg_keep);
    // Closes the last segment and renders the final playlist.
    ~KyMakerImp() override;

    // The stream whose segments the finished-segment event names.
    void setMediaSource(const std::string &vhost, const std::string &app, const std::string &stream);
    // Closes the open segment; a rolling maker that does not keep files also forgets its segments
    // and deletes its directory (now, or after hls.deleteDelaySec unless immediately).
    void clearCache(bool immediately = true);

protected:
    std::string onOpenSegment(uint64_t index) override;
    void onRemoveSegment(uint64_t index) override;
    void onSegmentData(const char *data, size_t len) override;
    void onWriteHls(const std::string &text, const std::string &name, float duration) override;
    void onFlushLastSegment(uint64_t duration_ms) override;
    bool claimPlaylistName(const std::string &name) override;

private:
    // Opens path for writing, making its directories; exclusive fails with EEXIST when the file
    // exists, else it is truncated. Null with err set on failure.
    static FILE *makeFile(const std::string &path, bool exclusive, int &err);
    // Closes the segment file, checking that its buffer reached the disk.
    void closeFile();
    // Logs once per segment.
    void writeFailed(const std::string &path, int err);

    uint32_t _buf_size;
    std::string _params;
    std::string _path_prefix;
    RecordInfo _info;
    FILE *_file = nullptr;
    std::shared_ptr<char> _file_buf;  // lent to each segment file in turn
    toolkit::EventPoller::Ptr _poller;
    std::map<uint64_t, std::string> _segment_file_paths;
    std::string _held_playlist;  // the path of the playlist this maker claimed
    bool _write_failed = false;  // logged for the open segment
    bool _xattr_failed = false;  // logged once per maker
};

}  // namespace mediakit
