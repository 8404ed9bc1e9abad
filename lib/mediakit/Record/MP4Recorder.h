#pragma once
// MP4 recorder (recorder kind 1) of one stream: MP4 files in day folders ("%Y-%m-%d") below the
// stream's MP4 directory, named by their start time ("%H-%M-%S.mp4"). A file is written under its
// name preceded by "." and renamed when it is finished; it starts on a video key frame and is cut at
// the first key frame after max_second. Each finished file is announced with kBroadcastRecordMP4.
//
// The recorder runs on the stream's owner poller and only queues frames: the files are written with
// libavformat ("mp4"; "mov" when the audio is G.711, which "mp4" refuses) on a "record writer"
// thread. A writer that falls behind its bounded queue never holds the live path: frames are dropped
// up to the next key frame, and counted. A write error (disk full, folder removed) ends that file;
// the next one starts at a later key frame. Dropping the recorder finishes its file.

#include "mediakit/Common/MediaSink.h"
#include "mediakit/Common/MediaSource.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace mediakit {

class MP4Recorder : public MediaSinkInterface {
public:
    using Ptr = std::shared_ptr<MP4Recorder>;

    // dir: the stream's MP4 directory (ends in "/"); max_second 0 takes protocol.mp4_max_second;
    // max_queued: frames that may wait for the writer.
    MP4Recorder(const std::string &dir, const std::string &vhost, const std::string &app, const std::string &stream,
                size_t max_second, size_t max_queued = kMaxQueuedFrames);
    ~MP4Recorder() override;
    // The recorder of kind 1 for a stream below its MP4 directory; none for a stream id that cannot
    // be a directory name.
    static Ptr create(const MediaTuple &tuple, const ProtocolOption &option);

    // Takes H.264, H.265, AAC, G.711 A-law and mu-law tracks; refuses others (left out of the file).
    bool addTrack(const Track::Ptr &track) override;
    void resetTracks() override;
    bool inputFrame(const Frame::Ptr &frame) override;

    // Frames of this process dropped because a writer fell behind.
    static uint64_t droppedFrames();
    // Returns once the files of every recorder dropped before the call are finished and renamed.
    static void finishDropped();
    // Frames a recorder may have queued for its writer.
    static constexpr size_t kMaxQueuedFrames = 1024;

private:
    class Writer;
    void openFile(const Frame::Ptr &first);
    void closeFile();

    MediaTuple _tuple;
    std::string _dir;
    uint64_t _max_ms;
    size_t _max_queued;
    std::vector<Track::Ptr> _tracks;
    bool _has_video = false;
    bool _file_open = false;
    bool _dropping = false;  // behind: waiting for a key frame with room in the queue
    uint64_t _file_start_dts = 0;
    std::shared_ptr<Writer> _writer;
};

}  // namespace mediakit
