#pragma once
// HLS output (recorder kind 0): TS segments cut at key frames next to a rolling playlist. The
// playlist lists the last hls.segNum segments; hls.segRetain more stay on disk for players that
// are behind; older ones are deleted. When the stream ends the playlist is closed with ENDLIST.
#include "mediakit/Common/MediaSink.h"
#include "mediakit/Common/ProtocolOption.h"
#include "mediakit/Ts/TsMuxer.h"

#include <cstdio>
#include <deque>
#include <string>

namespace mediakit {

class HlsRecorder : public MediaSinkInterface {
public:
    // m3u8_path: the playlist file; segments go into its directory.
    HlsRecorder(std::string m3u8_path, const ProtocolOption &option);
    ~HlsRecorder() override;

    bool addTrack(const Track::Ptr &track) override { return _muxer.addTrack(track); }
    void resetTracks() override;
    bool inputFrame(const Frame::Ptr &frame) override { return _muxer.inputFrame(frame); }

private:
    struct Segment {
        uint64_t index;
        double duration;
    };
    void onTs(const char *data, size_t len, uint64_t dts, bool key);
    void closeSegment(uint64_t end_dts);
    void writePlaylist(bool ended);
    std::string segmentPath(uint64_t index) const;

    std::string _m3u8;
    std::string _dir;
    TsMuxer _muxer;
    FILE *_file = nullptr;
    uint64_t _index = 0;
    uint64_t _seg_start = 0;
    uint64_t _last_dts = 0;
    std::deque<Segment> _segments; // written segments still on disk, oldest first
};

} // namespace mediakit
