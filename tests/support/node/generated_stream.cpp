/*
 * Publishes a generated stream in real time. The constructor declares the tracks from the
 * generator's codecs and then starts a thread that feeds frames until the generator runs out or
 * the destructor sets _stop; wait_registered polls until the stream can be found as an rtsp
 * source.
 */
#include "support/node/generated_stream.h"

#include <chrono>

#include "Generator.h"
#include "mediakit/Common/Device.h"
#include "mediakit/Common/MediaSource.h"
#include "mediakit/Common/config.h"
#include "mediakit/Extension/Track.h"
#include "support/wait.h"

namespace test_support {

GeneratedStream::GeneratedStream(const std::string& app, const std::string& stream, const std::string& spec,
                                 int bitrate_kbps)
    : _app(app), _stream(stream) {
    auto generator = std::make_shared<gbdevice::Generator>(spec, bitrate_kbps);
    mediakit::ProtocolOption option;
    option.add_mute_audio = false;
    _channel = std::make_shared<mediakit::DevChannel>(mediakit::MediaTuple{mediakit::kDefaultVhost, app, stream, ""}, 0,
                                                      option);
    for (auto codec : generator->codecs()) {
        _channel->addTrack(mediakit::makeTrack(codec));
    }
    _channel->addTrackCompleted();
    // The thread starts after addTrackCompleted, so no frame arrives before its track. It shares
    // ownership of the generator, which outlives the constructor that way.
    _feeder = std::thread([this, generator] {
        const auto start = std::chrono::steady_clock::now();
        while (!_stop) {
            auto frame = generator->next();
            if (!frame) {
                break;
            }
            // The deadline counts from the common start, so a late frame does not delay those
            // after it.
            std::this_thread::sleep_until(start + std::chrono::milliseconds(frame->dts()));
            _channel->inputFrame(frame);
        }
    });
}

GeneratedStream::~GeneratedStream() {
    // The flag must be set before join, or the wait would last until the generator ends.
    _stop = true;
    _feeder.join();
}

bool GeneratedStream::wait_registered(int timeout_ms) const {
    return wait_until(
        [&] { return mediakit::MediaSource::find("rtsp", mediakit::kDefaultVhost, _app, _stream) != nullptr; },
        timeout_ms);
}

}  // namespace test_support
