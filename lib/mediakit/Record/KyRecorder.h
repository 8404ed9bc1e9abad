#pragma once
// The archive recorder (recorder kind 99) of one stream: muxes the stream's frames into MPEG-TS and
// hands every chunk to its segmenter, which writes ten-second segments and twenty-minute playlists
// below the stream's archive root. It registers no source: its playlists are played through the
// archive route, not as the stream's HLS. It lives on the stream's owner poller and takes no lock.

#include "mediakit/Common/MediaSink.h"
#include "mediakit/Common/MediaSource.h"
#include "mediakit/Record/KyMakerImp.h"
#include "mediakit/Ts/TsMuxer.h"

#include <memory>
#include <string>

namespace mediakit {

class KyRecorder : public ProtocolOutput {
public:
    using Ptr = std::shared_ptr<KyRecorder>;

    // path_prefix: the stream's archive root; params: appended behind "?" to playlist entries.
    KyRecorder(const std::string &path_prefix, const std::string &params);
    ~KyRecorder() override;
    // The recorder of kind 99 for a stream: rooted at its archive root, with "vhost=" and the vhost
    // as parameters when vhosts are on. None for a stream id that cannot be a directory name.
    static Ptr create(const MediaTuple &tuple, const ProtocolOption &option);

    void setMediaSource(const MediaTuple &tuple);
    const std::shared_ptr<KyMakerImp> &getMaker() const { return _maker; }

    // ProtocolOutput: no source, no readers of its own (the muxer counts the archive as one), and
    // frames always wanted.
    void setListener(const std::weak_ptr<MediaSourceEvent> &) override {}
    int readerCount() override { return 0; }
    bool addTrack(const Track::Ptr &track) override;
    void resetTracks() override;
    bool inputFrame(const Frame::Ptr &frame) override;

private:
    void onWrite(const char *data, size_t len, uint64_t stamp_ms, bool key);

    bool _has_video = false;
    uint64_t _video_stamp = 0;  // of the last video frame: the stamp of the chunks that follow it
    TsMuxer _ts;
    std::string _chunk;
    std::shared_ptr<KyMakerImp> _maker;
};

}  // namespace mediakit
