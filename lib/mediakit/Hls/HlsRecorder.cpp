/*
 * Frames run through the TS muxer, whose write callback brings the packets back to onTs, and onTs
 * appends them to the open segment file. A key frame that comes late enough closes that file;
 * closing records the segment, deletes surplus old ones and rewrites the playlist. The number in
 * _index names both the file and its playlist entry, and it moves on when a segment closes.
 * Settings are read again at each use, so a changed value applies to a running recorder.
 */
#include "mediakit/Hls/HlsRecorder.h"

#include "mediakit/Server/ServerConfig.h"
#include "toolkit/Util/File.h"
#include "toolkit/Util/logger.h"
#include "toolkit/Util/mini.h"

#include "toolkit/Util/TimeTicker.h"

#include <cmath>
#include <cstdio>

using namespace toolkit;

namespace mediakit {

HlsRecorder::HlsRecorder(std::string m3u8_path, const ProtocolOption &option)
    : _on_demand(option.hls_demand), _m3u8(std::move(m3u8_path)) {
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so _dir is empty and segments use
    // relative names.
    _dir = _m3u8.substr(0, _m3u8.rfind('/') + 1);
    _muxer.setOnWrite([this](const char *data, size_t len, uint64_t dts, bool key) { onTs(data, len, dts, key); });
    _readers = ReadWatch::watch(_m3u8);
}

HlsRecorder::~HlsRecorder() {
    _readers.reset();
    closeSegment(_last_dts);
    if (!_segments.empty()) writePlaylist(true);
}

int HlsRecorder::readerCount() {
    auto &ini = mINI::Instance();
    // Three segments of 2 s make a window of 6000 ms; the floor of 1000 ms covers tiny settings.
    // The result is a yes or no as 1 or 0, not a number of players.
    auto window = ini.get(Hls::kSegmentNum).as<double>() * ini.get(Hls::kSegmentDuration).as<double>() * 1000;
    auto last = _readers->lastReadMs();
    return last && double(getCurrentMillisecond() - last) < std::max(window, 1000.0) ? 1 : 0;
}

bool HlsRecorder::inputFrame(const Frame::Ptr &frame) {
    if (!isEnabled()) {
        // the next reader gets segments that start at a key frame, without this gap inside
        closeSegment(_last_dts);
        return false;
    }
    return _muxer.inputFrame(frame);
}

void HlsRecorder::resetTracks() {
    _muxer.resetTracks();
    closeSegment(_last_dts);
}

std::string HlsRecorder::segmentPath(uint64_t index) const { return _dir + std::to_string(index) + ".ts"; }

void HlsRecorder::onTs(const char *data, size_t len, uint64_t dts, bool key) {
    auto seg_dur = mINI::Instance().get(Hls::kSegmentDuration).as<double>();
    // With 2 s segments and a start at 1000, a key frame at 2900 stays in the file and one at 3000
    // opens the next.
    if (key && _file && double(dts - _seg_start) >= seg_dur * 1000) {
        closeSegment(dts);
    }
    if (!_file) {
        if (!key) return; // a segment starts with a key frame
        _file = File::create_file(segmentPath(_index), "wb");
        // _index has not moved, so the next key frame tries the same name again.
        if (!_file) {
            WarnL << "cannot write hls segment " << segmentPath(_index);
            return;
        }
        _seg_start = dts;
    }
    _last_dts = dts;
    fwrite(data, 1, len, _file);
}

void HlsRecorder::closeSegment(uint64_t end_dts) {
    if (!_file) return;
    fclose(_file);
    _file = nullptr;
    _segments.push_back({_index++, double(end_dts - _seg_start) / 1000.0});
    auto keep = mINI::Instance().get(Hls::kSegmentNum).as<size_t>() + mINI::Instance().get(Hls::kSegmentRetain).as<size_t>();
    // Keeping 3 listed and 2 retained segments, the sixth close deletes the oldest file. One entry
    // survives even with both settings at 0, which writePlaylist needs to read _segments[first].
    while (_segments.size() > std::max<size_t>(keep, 1)) {
        File::delete_file(segmentPath(_segments.front().index));
        _segments.pop_front();
    }
    writePlaylist(false);
}

void HlsRecorder::writePlaylist(bool ended) {
    size_t num = std::max<size_t>(1, mINI::Instance().get(Hls::kSegmentNum).as<size_t>());
    size_t first = _segments.size() > num ? _segments.size() - num : 0;
    double target = 1;
    // Rounded up so that no listed duration exceeds the target: 2.04 s gives 3.
    for (size_t i = first; i < _segments.size(); ++i) target = std::max(target, std::ceil(_segments[i].duration));
    std::string m3u8 = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:" + std::to_string(int(target)) +
                       "\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(_segments[first].index) + "\n";
    char line[64];
    for (size_t i = first; i < _segments.size(); ++i) {
        snprintf(line, sizeof(line), "#EXTINF:%.3f,\n", _segments[i].duration);
        m3u8 += line + std::to_string(_segments[i].index) + ".ts\n";
    }
    if (ended) m3u8 += "#EXT-X-ENDLIST\n";
    // readers never see a half-written playlist
    auto tmp = _m3u8 + ".tmp";
    if (File::saveFile(m3u8, tmp)) {
        std::rename(tmp.c_str(), _m3u8.c_str());
    }
}

} // namespace mediakit
