/*
 * Plays HLS as two loops that feed each other on one poller. onTick triggers playlist reloads,
 * onPlaylist queues the segments not seen before, and fetchNext and onSegment work through the
 * queue one download at a time into the TS decoder. _next_sequence ties the reloads together, so
 * that a segment listed in several of them is queued once. _progress is the watchdog: it restarts
 * on each newly queued or received segment, and onTick ends the session when it runs too long.
 * Errors and the regular end both leave through fail, after which _stopped makes late answers and
 * ticks do nothing.
 */
#include "mediakit/Player/HlsPlayer.h"

#include "mediakit/Http/HttpRequester.h"
#include "toolkit/Util/logger.h"

#include <sstream>
#include <strings.h>

using namespace toolkit;

namespace mediakit {

// A uri with a leading slash replaces the whole path; any other replaces what follows the last
// slash. The query is cut off first so that a slash inside it isn't taken for a directory: base
// path /live/a.m3u8?k=x/y with uri 1.ts gives /live/1.ts. Segments like ".." are left as they are.
std::string resolveUrl(const std::string &base, const std::string &uri) {
    if (strncasecmp(uri.c_str(), "http://", 7) == 0 || strncasecmp(uri.c_str(), "https://", 8) == 0) return uri;
    auto scheme_end = base.find("://");
    auto path_start = scheme_end == std::string::npos ? std::string::npos : base.find('/', scheme_end + 3);
    std::string origin = path_start == std::string::npos ? base : base.substr(0, path_start);
    if (!uri.empty() && uri[0] == '/') return origin + uri;
    std::string path = path_start == std::string::npos ? "/" : base.substr(path_start);
    path = path.substr(0, path.find('?'));
    return origin + path.substr(0, path.rfind('/') + 1) + uri;
}

bool HlsPlaylist::parse(const std::string &text, const std::string &url, HlsPlaylist &out) {
    out = HlsPlaylist();
    std::istringstream in(text);
    std::string line;
    bool first = true;
    bool stream_inf = false;
    // Negative means that no #EXTINF is waiting for its URI, since 0 is a possible duration.
    double duration = -1;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (first) {
            if (line.compare(0, 7, "#EXTM3U") != 0) return false;
            first = false;
            continue;
        }
        if (line.empty()) continue;
        if (line[0] == '#') {
            if (line.compare(0, 18, "#EXT-X-STREAM-INF:") == 0) {
                stream_inf = true;
                out.master = true;
            } else if (line.compare(0, 8, "#EXTINF:") == 0) {
                // atof stops at the comma, so "#EXTINF:9.6,title" gives 9.6.
                duration = atof(line.c_str() + 8);
            } else if (line.compare(0, 22, "#EXT-X-MEDIA-SEQUENCE:") == 0) {
                out.media_sequence = strtoull(line.c_str() + 22, nullptr, 10);
            } else if (line.compare(0, 22, "#EXT-X-TARGETDURATION:") == 0) {
                out.target_duration = atof(line.c_str() + 22);
            } else if (line.compare(0, 14, "#EXT-X-ENDLIST") == 0) {
                out.ended = true;
            }
            continue;
        }
        // A URI line gets its meaning from the tag before it; one with neither tag pending is
        // skipped.
        if (stream_inf) {
            if (out.variants.size() < kMaxEntries) out.variants.push_back(resolveUrl(url, line));
            stream_inf = false;
        } else if (duration >= 0) {
            if (out.segments.size() < kMaxEntries) out.segments.push_back({resolveUrl(url, line), duration});
            duration = -1;
        }
    }
    // Empty text never enters the loop, so first is still true and the text is refused.
    return !first;
}

HlsPlayer::HlsPlayer(const EventPoller::Ptr &poller) : _poller(poller) {}

HlsPlayer::~HlsPlayer() = default;

void HlsPlayer::start(const std::string &url) {
    _url = url;
    // The decoder gets the sink as a bare pointer taken now, so the sink has to be set before
    // start.
    _decoder = DecoderImp::createDecoder(DecoderImp::decoder_ts, _sink.get());
    std::weak_ptr<HlsPlayer> weak = shared_from_this();
    _timer = std::make_shared<Timer>(
        0.25f,
        [weak]() {
            auto self = weak.lock();
            return self && self->onTick();
        },
        _poller);
    _poller->async([weak]() {
        if (auto self = weak.lock()) self->fetchPlaylist();
    });
}

void HlsPlayer::teardown() {
    // on the player's poller, where its state lives
    auto self = shared_from_this();
    // The task holds a strong reference because the caller may drop its own right after this call,
    // as ClientProxy does.
    _poller->async([self]() {
        self->silence();
        self->_stopped = true;
        self->_timer.reset();
    });
}

void HlsPlayer::fail(const SockException &ex) {
    if (_stopped) return;
    _stopped = true;
    _timer.reset();
    if (started() && _sink) _sink->flush();
    report(ex);
}

bool HlsPlayer::onTick() {
    if (_stopped) return false;
    // a live playlist that stops growing ends the session
    uint64_t limit = std::max<uint64_t>(timeoutMS(), uint64_t(_target_duration * 3000));
    if (_progress.elapsedTime() > limit) {
        fail(SockException(Err_timeout, started() ? "hls playlist stopped growing" : "hls play timed out"));
        return false;
    }
    // A target of 6 seconds means a reload every 3 seconds, and the floor of half a second keeps
    // tiny targets from flooding the server. The time runs from the start of the previous request,
    // not from its answer.
    if (!_ended && !_fetching_playlist &&
        _reload.elapsedTime() >= uint64_t(std::max(0.5, _target_duration / 2) * 1000)) {
        fetchPlaylist();
    }
    return true;
}

void HlsPlayer::fetchPlaylist() {
    if (_stopped || _fetching_playlist) return;
    _fetching_playlist = true;
    _reload.resetTime();
    auto req = std::make_shared<HttpRequester>(_poller);
    req->setMaxBodySize(kMaxPlaylistBytes);
    std::weak_ptr<HlsPlayer> weak = shared_from_this();
    req->startRequester(
        _url,
        [weak](const SockException &ex, const Parser &res) {
            // For an answer, res.url() holds the second word of the status line, which is the
            // status code; hence the comparison with "200".
            auto self = weak.lock();
            if (!self || self->_stopped) return;
            self->_fetching_playlist = false;
            if (ex) {
                self->fail(ex);
            } else if (res.url() != "200") {
                self->fail(SockException(Err_other, "hls playlist answer " + res.url()));
            } else {
                self->onPlaylist(res.content());
            }
        },
        float(timeoutMS()) / 1000);
}

void HlsPlayer::onPlaylist(const std::string &text) {
    HlsPlaylist list;
    if (!HlsPlaylist::parse(text, _url, list)) {
        fail(SockException(Err_other, "not an m3u8 playlist"));
        return;
    }
    if (list.master) {
        if (list.variants.empty()) {
            fail(SockException(Err_other, "master playlist without variants"));
            return;
        }
        // The variant takes the place of the master URL for good, so later reloads go straight to
        // it. The fetch can start at once because _fetching_playlist was cleared before this
        // method was called.
        _url = list.variants.front();
        fetchPlaylist();
        return;
    }
    // Without a usable target the previous value stays, 2 seconds at first. The cap keeps a huge
    // value from stretching the stall limit in onTick beyond 180 seconds, unless the timeout
    // itself is longer.
    if (list.target_duration > 0) _target_duration = std::min(list.target_duration, 60.0);
    _ended = list.ended;
    uint64_t seq = list.media_sequence;
    if (!_have_sequence) {
        // a live stream starts three segments before its end, a finished one at its start
        _have_sequence = true;
        // For a live list of 10 segments starting at 100, this gives 107, so 107, 108 and 109 are
        // played first.
        _next_sequence = seq + (list.ended || list.segments.size() <= 3 ? 0 : list.segments.size() - 3);
    } else if (_next_sequence < seq) {
        // the playlist moved past segments not fetched yet
        _next_sequence = seq;
    }
    // Segment i has number seq + i, and _next_sequence is the first number not queued yet. If it
    // is 110 and a reload lists 102 to 111, then 110 and 111 are queued and it becomes 112.
    for (size_t i = 0; i < list.segments.size(); ++i) {
        if (seq + i < _next_sequence) continue;
        _queue.push_back(list.segments[i]);
        _next_sequence = seq + i + 1;
        _progress.resetTime();
    }
    // While a segment is still on its way the session must not end; fetchNext notices the end once
    // that segment is done.
    if (_queue.empty() && _ended && !_fetching_segment) {
        fail(SockException(Err_eof, "hls playlist ended"));
        return;
    }
    fetchNext();
}

void HlsPlayer::fetchNext() {
    // One download at a time keeps the segments in order for the decoder.
    if (_stopped || _fetching_segment) return;
    if (_queue.empty()) {
        if (_ended) fail(SockException(Err_eof, "hls playlist ended"));
        return;
    }
    auto seg = _queue.front();
    _queue.pop_front();
    _fetching_segment = true;
    auto req = std::make_shared<HttpRequester>(_poller);
    req->setMaxBodySize(kMaxSegmentBytes);
    std::weak_ptr<HlsPlayer> weak = shared_from_this();
    // The download may take twice the segment's playing time, but gets at least the configured
    // timeout: 20 seconds for a 10 second segment if the timeout is shorter.
    req->startRequester(
        seg.url,
        [weak](const SockException &ex, const Parser &res) {
            auto self = weak.lock();
            if (!self || self->_stopped) return;
            self->_fetching_segment = false;
            if (ex) {
                self->fail(ex);
            } else if (res.url() != "200") {
                self->fail(SockException(Err_other, "hls segment answer " + res.url()));
            } else {
                self->onSegment(res.content());
            }
        },
        float(std::max<uint64_t>(timeoutMS(), uint64_t(seg.duration * 2000))) / 1000);
}

void HlsPlayer::onSegment(const std::string &ts) {
    _progress.resetTime();
    // A segment the decoder throws on costs only its own remaining data; playing goes on with the
    // next one.
    try {
        _decoder->input(reinterpret_cast<const uint8_t *>(ts.data()), ts.size());
    } catch (const std::exception &ex) {
        WarnL << "hls segment of " << _url << " dropped: " << ex.what();
    }
    // Success is reported only from here, so a playlist that was read but has delivered no segment
    // doesn't count as playing.
    report(SockException());
    if (_stopped) return;
    fetchNext();
}

}  // namespace mediakit
