#pragma once
// A live stream of the media host fed in the test process with gb-device's generated picture
// (H.264) and tone (G.711 A-law), in real time.
#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace mediakit {
class DevChannel;
}

namespace test_support {

class GeneratedStream {
public:
    // spec as gb-device's --generate: WIDTHxHEIGHT@FPS:SECONDS; the feeding stops after SECONDS.
    GeneratedStream(const std::string& app, const std::string& stream, const std::string& spec = "320x240@25:60",
                    int bitrate_kbps = 300);
    // Stops feeding; the stream unregisters.
    ~GeneratedStream();
    // Waits until the stream is registered in every schema of the host.
    bool wait_registered(int timeout_ms) const;

private:
    std::string _app;
    std::string _stream;
    std::shared_ptr<mediakit::DevChannel> _channel;
    std::atomic<bool> _stop{false};
    std::thread _feeder;
};

}  // namespace test_support
