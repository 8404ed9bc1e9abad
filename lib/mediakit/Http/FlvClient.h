#pragma once
// HTTP-FLV player: one GET whose endless body is an FLV stream; the tags go through the FLV
// demuxer into the sink.
#include "mediakit/Common/MediaClient.h"
#include "mediakit/Flv/FlvDemuxer.h"
#include "mediakit/Http/HttpClient.h"
#include "toolkit/Poller/Timer.h"
#include "toolkit/Util/TimeTicker.h"

namespace mediakit {

// Splits an FLV stream into tags: the file header, then (previous tag size, tag) pairs.
class FlvTagReader {
public:
    // A tag longer than this ends the stream as malformed.
    static constexpr size_t kMaxTagSize = 8 * 1024 * 1024;
    using Output = std::function<void(uint8_t type, uint32_t dts, const std::string &body)>;
    explicit FlvTagReader(Output out) : _out(std::move(out)) {}
    // Takes the next piece of the stream; throws std::invalid_argument when it is no FLV.
    void input(const char *data, size_t size);

private:
    Output _out;
    std::string _buf;
    bool _header_done = false;
};

class FlvClient : public HttpClient, public MediaClient {
public:
    using Ptr = std::shared_ptr<FlvClient>;
    explicit FlvClient(const toolkit::EventPoller::Ptr &poller = nullptr);

    void start(const std::string &url) override;
    void teardown() override;

private:
    void onResponseHeader(const std::string &status, const StrCaseMap &headers) override;
    void onResponseBody(const char *data, size_t size) override;
    void onResponseCompleted(const toolkit::SockException &ex) override;
    void fail(const toolkit::SockException &ex);

    FlvDemuxer _demuxer;
    FlvTagReader _tags;
    toolkit::Ticker _alive;
    std::shared_ptr<toolkit::Timer> _timer;
    bool _failed = false;
};

}  // namespace mediakit
