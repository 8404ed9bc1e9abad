#pragma once
// HLS output (recorder kind 0): TS segments cut at key frames next to a rolling playlist. The
// playlist lists the last hls.segNum segments; hls.segRetain more stay on disk for players that
// are behind; older ones are deleted. When the stream ends the playlist is closed with ENDLIST.
// With protocol.hls_demand it writes only while it has readers: a reader is an HTTP request for
// a file in its directory within the last hls.segNum * hls.segDur seconds. G.711 audio is left
// out (see TsMuxer::Carries).
#include "mediakit/Common/MediaSink.h"
#include "mediakit/Common/ProtocolOption.h"
#include "mediakit/Server/ReadWatch.h"
#include "mediakit/Ts/TsMuxer.h"

#include <cstdio>
#include <deque>
#include <string>

namespace mediakit {

class HlsRecorder : public ProtocolOutput {
public:
    // m3u8_path: the playlist file; segments go into its directory.
    HlsRecorder(std::string m3u8_path, const ProtocolOption &option);
    ~HlsRecorder() override;

    bool addTrack(const Track::Ptr &track) override { return _muxer.addTrack(track); }
    void resetTracks() override;
    bool inputFrame(const Frame::Ptr &frame) override;
    // HLS has no source of its own to register.
    void setListener(const std::weak_ptr<MediaSourceEvent> &) override {}
    int readerCount() override;
    bool isEnabled() override { return !_on_demand || readerCount() > 0; }

private:
    struct Segment {
        uint64_t index;
        double duration;
    };
    void onTs(const char *data, size_t len, uint64_t dts, bool key);
    void closeSegment(uint64_t end_dts);
    void writePlaylist(bool ended);
    std::string segmentPath(uint64_t index) const;

    bool _on_demand;
    std::string _m3u8;
    ReadWatch::Ptr _readers;  // HTTP reads of the files in its directory
    std::string _dir;
    TsMuxer _muxer{TsMuxer::Carries::StandardTypes};
    FILE *_file = nullptr;
    uint64_t _index = 0;
    uint64_t _seg_start = 0;
    uint64_t _last_dts = 0;
    std::deque<Segment> _segments; // written segments still on disk, oldest first
};

} // namespace mediakit
