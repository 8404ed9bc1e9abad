#pragma once
// A stream fed by own code: frames and tracks may come from any thread and are handed to the owner
// poller; frames are cached until the tracks are ready.

#include "mediakit/Common/MultiMediaSourceMuxer.h"

namespace mediakit {

class DevChannel : public MultiMediaSourceMuxer {
public:
    using Ptr = std::shared_ptr<DevChannel>;
    DevChannel(const MediaTuple &tuple, float duration_sec = 0, const ProtocolOption &option = ProtocolOption());

    // Thread-safe; a frame that is not cacheable is copied.
    bool inputFrame(const Frame::Ptr &frame) override;
    bool addTrack(const Track::Ptr &track) override;
    void addTrackCompleted() override;
    void resetTracks() override;
    void flush() override;

private:
    void run(std::function<void(DevChannel &)> task);
};

} // namespace mediakit
