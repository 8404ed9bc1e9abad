#pragma once
// The archive recorder (recorder kind 99) of one stream: muxes the stream's frames into MPEG-TS and
// hands every chunk to its segmenter, which writes ten-second segments and twenty-minute playlists
// below the stream's archive root. It passes the events of the stream's "hls" source on to the
// stream's muxer. It lives on the stream's owner poller and takes no lock.

#include "mediakit/Common/MediaSink.h"
#include "mediakit/Common/MediaSource.h"
#include "mediakit/Record/KyMakerImp.h"
#include "mediakit/Ts/TsMuxer.h"

#include <memory>
#include <string>

namespace mediakit {

class KyRecorder : public MediaSourceEventInterceptor,
                   public ProtocolOutput,
                   public std::enable_shared_from_this<KyRecorder> {
public:
    using Ptr = std::shared_ptr<KyRecorder>;

    // path_prefix: the stream's archive root; params: appended behind "?" to playlist entries.
    KyRecorder(const std::string &path_prefix, const std::string &params, const ProtocolOption &option);
    ~KyRecorder() override;
    // The recorder of kind 99 for a stream: rooted at its archive root, with "vhost=" and the vhost
    // as parameters when vhosts are on. None for a stream id that cannot be a directory name.
    static Ptr create(const MediaTuple &tuple, const ProtocolOption &option);

    void setMediaSource(const MediaTuple &tuple);
    const std::shared_ptr<KyMakerImp> &getMaker() const { return _maker; }

    // ProtocolOutput
    void setListener(const std::weak_ptr<MediaSourceEvent> &listener) override;
    int readerCount() override;
    // Always for the archive; a rolling maker on demand (protocol.hls_demand) only with readers.
    bool isEnabled() override;
    bool addTrack(const Track::Ptr &track) override;
    void resetTracks() override;
    bool inputFrame(const Frame::Ptr &frame) override;

    // MediaSourceEvent
    void onReaderChanged(MediaSource &sender, int size) override;

private:
    void onWrite(const char *data, size_t len, uint64_t stamp_ms, bool key);

    bool _enabled = true;
    bool _clear_cache = false;
    bool _has_video = false;
    uint64_t _video_stamp = 0;  // of the last video frame: the stamp of the chunks that follow it
    ProtocolOption _option;
    TsMuxer _ts;
    std::string _chunk;
    std::shared_ptr<KyMakerImp> _maker;
};

}  // namespace mediakit
