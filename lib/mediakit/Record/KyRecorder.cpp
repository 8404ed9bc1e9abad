/*
 * Turns one stream's frames into MPEG-TS chunks and passes them, each with a stamp and a key flag,
 * to a maker that cuts them into files. create refuses a bad stream name or an unwritable root
 * before anything is built. Each frame goes through the muxer first, and the stamp sent on is the
 * video's when there is a video track.
 */
#include "mediakit/Record/KyRecorder.h"

#include <unistd.h>

#include <system_error>

#include "mediakit/Server/ServerConfig.h"
#include "mediakit/Common/Recorder.h"
#include "toolkit/Util/Config.h"
#include "toolkit/Util/File.h"
#include "toolkit/Util/logger.h"

using namespace toolkit;

namespace mediakit {

namespace {

uint32_t fileBufSize() {
    static CachedSetting<uint32_t> value(Hls::kFileBufSize);
    return value.get();
}

bool enableVhost() {
    static CachedSetting<bool> value(General::kEnableVhost);
    return value.get();
}

}  // namespace

KyRecorder::Ptr KyRecorder::create(const MediaTuple &tuple, const ProtocolOption &option) {
    if (!isSafeName(tuple.stream)) {
        WarnL << "stream id not archived: " << tuple.shortUrl();
        return nullptr;
    }
    auto path = Recorder::getRecordPath(Recorder::type_ky, tuple, option.ky_save_path);
    // a root it cannot write is refused now, not by every segment later
    if (!File::create_path(path) || access(path.c_str(), W_OK | X_OK) != 0) {
        WarnL << "archive of " << tuple.shortUrl() << " not started, cannot write " << path << ": "
              << std::system_category().message(errno);
        return nullptr;
    }
    auto rec = std::make_shared<KyRecorder>(path, enableVhost() ? "vhost=" + tuple.vhost : "");
    rec->setMediaSource(tuple);
    return rec;
}

KyRecorder::KyRecorder(const std::string &path_prefix, const std::string &params) {
    // seg_keep is true, so the clearCache below deletes no earlier recordings.
    _maker = std::make_shared<KyMakerImp>(path_prefix, params, fileBufSize(), 10.0f, 0, true);
    _maker->clearCache();
}

KyRecorder::~KyRecorder() {
    _ts.flush();
    _maker.reset();
}

void KyRecorder::setMediaSource(const MediaTuple &tuple) {
    _maker->setMediaSource(tuple.vhost, tuple.app, tuple.stream);
}

bool KyRecorder::addTrack(const Track::Ptr &track) {
    if (!_ts.addTrack(track)) {
        return false;
    }
    // Set only once the muxer took the track: a refused video track would leave audio stamped 0
    // for good.
    _has_video = _has_video || track->getTrackType() == TrackVideo;
    return true;
}

void KyRecorder::resetTracks() {
    _ts.resetTracks();
    _has_video = false;
    _video_stamp = 0;
    onWrite(nullptr, 0, 0, false);
}

bool KyRecorder::inputFrame(const Frame::Ptr &frame) {
    _chunk.clear();
    bool key = false;
    if (!_ts.inputFrame(*frame, _chunk, key)) {
        return false;
    }
    // the segments follow the video's clock: audio stamps interleave with it a little out of order,
    // which the segmenter would take for a stream going back in time
    uint64_t stamp = frame->dts();
    // With video at 1000, audio at 990 and at 1010 both go out as 1000; audio before the first
    // video frame goes out as 0.
    if (_has_video) {
        if (frame->getTrackType() == TrackVideo) {
            _video_stamp = stamp;
        } else {
            stamp = _video_stamp;
        }
    }
    onWrite(_chunk.data(), _chunk.size(), stamp, key);
    return true;
}

void KyRecorder::onWrite(const char *data, size_t len, uint64_t stamp_ms, bool key) {
    _maker->inputData(data, len, stamp_ms, key);
}

}  // namespace mediakit
