/*
 * Plays an FLV stream carried in an HTTP answer: body pieces go to the tag reader, whole tags to
 * the demuxer, and tracks and frames from there to _sink. A repeating timer compares the time
 * since the last data with the allowed timeout. Once _failed is set, later body data and the
 * completion callback are ignored, so an ended session is not reported a second time.
 */
#include "mediakit/Http/FlvClient.h"

#include <stdexcept>

using namespace toolkit;

namespace mediakit {

void FlvTagReader::input(const char *data, size_t size) {
    _buf.append(data, size);
    size_t pos = 0;
    // This pointer stays valid because _buf is not changed again until the erase after the loop.
    auto *p = reinterpret_cast<const uint8_t *>(_buf.data());
    if (!_header_done) {
        if (_buf.size() < 9) return;
        if (_buf.compare(0, 3, "FLV") != 0) throw std::invalid_argument("not an flv stream");
        size_t offset = (size_t(p[5]) << 24) | (size_t(p[6]) << 16) | (size_t(p[7]) << 8) | p[8];
        if (offset < 9 || offset > 1024) throw std::invalid_argument("bad flv header");
        if (_buf.size() < offset) return;
        pos = offset;
        _header_done = true;
    }
    // previous tag size (4), tag head (11), body
    while (_buf.size() - pos >= 15) {
        const uint8_t *h = p + pos + 4;
        size_t len = (size_t(h[1]) << 16) | (size_t(h[2]) << 8) | h[3];
        if (len > kMaxTagSize) throw std::invalid_argument("flv tag too large");
        if (_buf.size() - pos < 15 + len) break;
        // The top byte of the timestamp follows the lower three: 00 00 0A, then 01, gives
        // 0x0100000A.
        uint32_t dts = (uint32_t(h[7]) << 24) | (uint32_t(h[4]) << 16) | (uint32_t(h[5]) << 8) | h[6];
        _out(h[0] & 0x1F, dts, _buf.substr(pos + 15, len));
        pos += 15 + len;
    }
    _buf.erase(0, pos);
}

FlvClient::FlvClient(const EventPoller::Ptr &poller)
    : HttpClient(poller),
      _demuxer([this](const Track::Ptr &track) { _sink->addTrack(track); },
               [this](const Frame::Ptr &frame) { _sink->inputFrame(frame); }, [this]() { _sink->addTrackCompleted(); }),
      _tags([this](uint8_t type, uint32_t dts, const std::string &body) { _demuxer.inputTag(type, dts, body); }) {}

void FlvClient::start(const std::string &url) {
    // The timer holds a weak pointer, since a strong one would form a cycle with _timer and keep
    // the client alive.
    std::weak_ptr<FlvClient> weak = std::static_pointer_cast<FlvClient>(shared_from_this());
    _timer = std::make_shared<Timer>(
        0.5f,
        [weak]() {
            auto self = weak.lock();
            if (!self) return false;
            if (self->_alive.elapsedTime() > self->timeoutMS()) {
                self->fail(SockException(Err_timeout,
                                         self->started() ? "http-flv peer sends no data" : "http-flv play timed out"));
                return false;
            }
            return true;
        },
        getPoller());
    sendRequest(url);
}

void FlvClient::teardown() {
    // on the client's poller, where its state lives
    auto self = std::static_pointer_cast<FlvClient>(shared_from_this());
    getPoller()->async([self]() {
        self->silence();
        self->_timer.reset();
        self->shutdown(SockException(Err_shutdown, "teardown"));
    });
}

void FlvClient::fail(const SockException &ex) {
    if (_failed) return;
    // Set before shutdown, so that a completion callback it leads to returns at once.
    _failed = true;
    report(ex);
    silence();
    _timer.reset();
    shutdown(ex);
}

void FlvClient::onResponseHeader(const std::string &status, const StrCaseMap &) {
    if (status != "200") {
        fail(SockException(Err_other, "http-flv answer " + status));
        return;
    }
    _alive.resetTime();
    report(SockException());
}

void FlvClient::onResponseBody(const char *data, size_t size) {
    if (_failed) return;
    _alive.resetTime();
    try {
        _tags.input(data, size);
    } catch (const std::exception &ex) {
        fail(SockException(Err_other, ex.what()));
    }
}

void FlvClient::onResponseCompleted(const SockException &ex) {
    if (_failed) return;
    _failed = true;
    _timer.reset();
    if (_sink && started()) _sink->flush();
    // Even a complete answer is reported as an end of stream, because an error-free report already
    // means that play has started.
    report(ex ? ex : SockException(Err_eof, "http-flv stream ended"));
}

}  // namespace mediakit
