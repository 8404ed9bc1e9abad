/*
 * Decides where a stream is cut and which segments a playlist lists, and leaves storage to the
 * virtual hooks. inputData drives it: a key chunk may make startSegment close the open segment,
 * open the next and begin a new playlist. Closing lists the segment, trims the window, lets the
 * derived class finish the file and then renders the playlist. Segment times come from the
 * stream's stamps, while names come from the wall clock read at the cut.
 */
#include "mediakit/Record/KyMaker.h"

#include "mediakit/Server/ServerConfig.h"
#include "toolkit/Util/Config.h"
#include "toolkit/Util/logger.h"

#include <algorithm>
#include <climits>

using namespace toolkit;

namespace mediakit {

namespace {

std::string formatTime(const char *fmt, const std::tm &local) {
    char buf[64];
    auto n = strftime(buf, sizeof(buf), fmt, &local);
    return std::string(buf, n);
}

std::string dateDirectory(const std::string &name) { return name.substr(0, name.find('/')); }

uint32_t segmentRetain() {
    static CachedSetting<uint32_t> retain(Hls::kSegmentRetain);
    return retain.get();
}

}  // namespace

KyMaker::KyMaker(float seg_duration, uint32_t seg_number, bool seg_keep, float playlist_period)
    : _seg_duration(seg_duration),
      _playlist_period(playlist_period),
      _seg_number(seg_number),
      _seg_keep(seg_keep),
      _clock([] { return time(nullptr); }) {}

std::string KyMaker::segmentName(const std::tm &local, uint64_t index) {
    return formatTime("%Y-%m-%d/%H/%M-%S_", local) + std::to_string(index) + ".ts";
}

std::string KyMaker::playlistName(const std::tm &local) { return formatTime("%Y-%m-%d/%H-%M-%S.m3u8", local); }

// The search starts at 1 so that a leading slash is not taken for the end of the date:
// "2024-05-01/13/02-03_7.ts" becomes "13/02-03_7.ts".
std::string KyMaker::entryName(const std::string &segment_name) {
    auto pos = segment_name.find('/', 1);
    return pos == std::string::npos ? segment_name : segment_name.substr(pos + 1);
}

std::tm KyMaker::nextSecondOfDay(std::tm local) {
    // A leap second counts as 59, so 23:59:60 also wraps to 00:00:00. The date fields stay as they
    // are.
    int second = (local.tm_hour * 3600 + local.tm_min * 60 + std::min(local.tm_sec, 59) + 1) % 86400;
    local.tm_hour = second / 3600;
    local.tm_min = second / 60 % 60;
    local.tm_sec = second % 60;
    return local;
}

std::string KyMaker::renderPlaylist(uint64_t sequence, const SegmentList &segments, float &total) {
    int64_t longest = 0;
    for (auto &seg : segments) {
        longest = std::max<int64_t>(longest, seg.first);
    }
    char line[128];
    snprintf(line, sizeof(line),
             "#EXTM3U\n#EXT-X-PLAYLIST-TYPE:EVENT\n#EXT-X-VERSION:4\n#EXT-X-TARGETDURATION:%u\n"
             "#EXT-X-MEDIA-SEQUENCE:%llu\n",
             unsigned((longest + 999) / 1000), (unsigned long long)sequence);
    std::string text = line;
    total = 0;
    for (auto &seg : segments) {
        snprintf(line, sizeof(line), "#EXTINF:%.3f,\n", seg.first / 1000.0);
        text += line;
        text += entryName(seg.second);
        text += '\n';
        total = float(total + seg.first / 1000.0);
    }
    // Every rendering ends the list, so a player takes it as complete at any moment.
    text += "#EXT-X-ENDLIST\n";
    return text;
}

void KyMaker::inputData(const char *data, size_t len, uint64_t stamp_ms, bool key) {
    if (!data || !len) {
        closeSegment();
        return;
    }
    if (_last_stamp > stamp_ms) {
        WarnL << "stamp reduce: " << _last_stamp << " -> " << stamp_ms;
        // Differences are unsigned: with a start of 90,000 and a new stamp of 500 they would wrap
        // to a huge time. All three marks move together, and the open segment's duration then
        // counts from the new stamp.
        _last_stamp = _seg_start = _playlist_start = stamp_ms;
    }
    if (key) {
        // Runs before the data is stored, so the key chunk becomes the first of the new segment,
        // and before _last_stamp moves, which still marks the old segment's end.
        startSegment(stamp_ms);
    }
    if (!_segment_open) {
        return;
    }
    onSegmentData(data, len);
    _last_stamp = stamp_ms;
}

void KyMaker::startSegment(uint64_t stamp) {
    // With a 10 s duration, a start at 0 and keys at 4, 8 and 12 s, the cut falls at 12 s.
    if (_segment_open && _seg_duration * 1000 > float(stamp - _seg_start)) {
        return;
    }
    // Must come before onOpenSegment and beginPlaylist: the closing segment still belongs to the
    // old name and the old list.
    closeSegment();
    auto now = _clock();
    localtime_r(&now, &_cut_time);
    _open_segment = onOpenSegment(_next_index++);
    _segment_open = true;
    // The new segment starts at the stamp where the old one ended, so the time between the last
    // chunk and this key is counted once.
    _seg_start = _last_stamp ? _last_stamp : stamp;
    if (_playlist_name.empty() || !(_playlist_period * 1000 > float(stamp - _playlist_start)) ||
        dateDirectory(_playlist_name) != formatTime("%Y-%m-%d", _cut_time)) {
        beginPlaylist();
    }
}

void KyMaker::beginPlaylist() {
    _playlist_start = _seg_start;
    // The index was already advanced, so this is the number of the segment just opened, the first
    // of the new list.
    _media_sequence = _next_index - 1;
    _segments.clear();
    auto local = _cut_time;
    auto name = playlistName(local);
    auto wanted = name;
    // Stepping within the same day matters: a name under the next date would differ from the date
    // of the next cut, and startSegment would begin a playlist again.
    for (int tries = 0; tries < 86400 && !claimPlaylistName(name); ++tries) {
        local = nextSecondOfDay(local);
        name = playlistName(local);
    }
    if (name != wanted) {
        WarnL << "playlist " << wanted << " exists, writing " << name;
    }
    _playlist_name = std::move(name);
}

void KyMaker::closeSegment() {
    if (!_segment_open) {
        return;
    }
    uint64_t elapsed = _last_stamp > _seg_start ? _last_stamp - _seg_start : 0;
    // a segment whose stamps did not advance still lasts a little; a jump never lists a negative time
    int32_t duration = elapsed ? int32_t(std::min<uint64_t>(elapsed, INT32_MAX)) : 100;
    _segments.emplace_back(duration, std::move(_open_segment));
    _open_segment.clear();
    _segment_open = false;
    // The order counts: the window is trimmed before it is rendered, and the file is finished
    // before a playlist names it.
    delOldSegment();
    onFlushLastSegment(uint64_t(duration));
    writePlaylist();
}

// An open segment is dropped here without being listed; call closeSegment first to keep it.
void KyMaker::clear() {
    _next_index = 0;
    _last_stamp = 0;
    _seg_start = 0;
    _segments.clear();
    _open_segment.clear();
    _segment_open = false;
}

void KyMaker::delOldSegment() {
    if (!_seg_number) {
        return;
    }
    // the window lists the newest seg_number segments
    while (_segments.size() > _seg_number) {
        _segments.pop_front();
        ++_media_sequence;
    }
    if (_seg_keep) {
        return;
    }
    auto retain = segmentRetain();
    // One removal per close is enough, as the index grows by one each time. With seg_number 3 and
    // retain 2, closing segment 5 makes _next_index 6 and removes segment 0; 3 to 5 are listed, 1
    // and 2 stay on disk.
    if (_next_index > uint64_t(_seg_number) + retain) {
        onRemoveSegment(_next_index - _seg_number - retain - 1);
    }
}

void KyMaker::writePlaylist() {
    float total = 0;
    auto text = renderPlaylist(_media_sequence, _segments, total);
    onWriteHls(text, _playlist_name, total);
}

}  // namespace mediakit
