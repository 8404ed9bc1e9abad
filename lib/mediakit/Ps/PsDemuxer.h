#pragma once
// MPEG-PS demuxer for byte streams cut anywhere: pack and system headers, the stream map, PES with
// PTS/DTS (MPEG-2 and MPEG-1 forms), frames spread over several PES. Garbage, and a unit whose
// length runs past the next pack header, are skipped up to the next pack header. The first stream
// map that passes its CRC decides the codecs; a stream keeps its codec. Streams no map names are
// probed: video from a sequence parameter set that parses, AAC from ADTS headers, and G.711 A-law
// only for streams that carry no map at all. Private stream 1, padding and other streams are
// skipped.

#include "mediakit/Extension/Frame.h"
#include "mediakit/Extension/MpegCommon.h"
#include "mediakit/Util/BufferPool.h"

#include <functional>
#include <map>
#include <string>

namespace mediakit {

class PsDemuxer {
public:
    // A frame of one stream: video as found in the stream (Annex-B), audio as found (ADTS, G.711).
    using onFrame = std::function<void(const Frame::Ptr &frame)>;
    // A stream was found (once per stream id).
    using onTrack = std::function<void(CodecId codec)>;

    void setOnFrame(onFrame cb) { _on_frame = std::move(cb); }
    void setOnTrack(onTrack cb) { _on_track = std::move(cb); }
    // After the first stream map: every stream it names has been announced.
    void setOnTracksComplete(std::function<void()> cb) { _on_complete = std::move(cb); }

    void input(const char *data, size_t len);
    // Hands on the frames still being collected.
    void flush();
    // Data was lost before what comes next: hands on the frames collected from whole units, forgets
    // a unit cut short, and resumes at the next pack header, each stream at its next time stamp.
    void onLoss();

    // Bytes skipped as garbage so far.
    size_t garbageBytes() const { return _garbage; }

private:
    struct Stream {
        CodecId codec = CodecInvalid;
        bool announced = false;
        std::string data;
        uint64_t pts = 0;
        uint64_t dts = 0;
        bool has_stamp = false;
        PesStampUnwrap unwrap;
    };
    // Parses one unit at the front of buf; returns its size, 0 when more bytes are needed, or -1 when
    // the front is not a unit we know (garbage).
    ptrdiff_t parseOne(const char *p, size_t n);
    void parsePsm(const char *p, size_t n);
    void onPes(uint8_t stream_id, const char *p, size_t n);
    void emit(uint8_t stream_id, Stream &st);
    // Offset of the first NAL unit that starts a picture, n when none does.
    static size_t pictureStart(CodecId codec, const char *p, size_t n);
    CodecId probe(uint8_t stream_id, const char *p, size_t n) const;

    std::string _buf;
    // frame buffers come back here once the frames are released
    BufferPool::Ptr _pool = std::make_shared<BufferPool>(4);
    std::map<uint8_t, CodecId> _psm;
    std::map<uint8_t, Stream> _streams;
    bool _synced = false;
    // bytes of the unit at the front of _buf already searched for a pack header
    size_t _unit_checked = 0;
    size_t _garbage = 0;
    onFrame _on_frame;
    onTrack _on_track;
    std::function<void()> _on_complete;
    bool _map_seen = false;
    // maps that failed their CRC
    size_t _bad_maps = 0;
};

} // namespace mediakit
