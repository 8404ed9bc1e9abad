/*
 * Passes tracks and frames from any thread to MultiMediaSourceMuxer on the owner poller. A call
 * made on that poller takes effect before it returns, while one from another thread is queued, so
 * the true that inputFrame and addTrack return says nothing of what the muxer made of it.
 */
#include "mediakit/Common/Device.h"

#include "toolkit/Util/IfAlive.h"

namespace mediakit {

DevChannel::DevChannel(const MediaTuple &tuple, float duration_sec, const ProtocolOption &option)
    : MultiMediaSourceMuxer(tuple, duration_sec, option) {}

void DevChannel::run(std::function<void(DevChannel &)> task) {
    auto poller = getOwnerPoller();
    if (poller->isCurrentThread()) {
        task(*this);
        return;
    }
    poller->async(toolkit::ifAlive(std::static_pointer_cast<DevChannel>(shared_from_this()),
                                   [task = std::move(task)](const Ptr &self) { task(*self); }));
}

bool DevChannel::inputFrame(const Frame::Ptr &frame) {
    // Made cacheable before run, since a queued task may read the frame after the caller has
    // reused its buffer.
    auto cached = Frame::getCacheAbleFrame(frame);
    run([cached](DevChannel &self) { self.MultiMediaSourceMuxer::inputFrame(cached); });
    return true;
}

bool DevChannel::addTrack(const Track::Ptr &track) {
    run([track](DevChannel &self) { self.MultiMediaSourceMuxer::addTrack(track); });
    return true;
}

void DevChannel::addTrackCompleted() {
    run([](DevChannel &self) { self.MultiMediaSourceMuxer::addTrackCompleted(); });
}

void DevChannel::resetTracks() {
    run([](DevChannel &self) { self.MultiMediaSourceMuxer::resetTracks(); });
}

void DevChannel::flush() {
    run([](DevChannel &self) { self.MultiMediaSourceMuxer::flush(); });
}

} // namespace mediakit
