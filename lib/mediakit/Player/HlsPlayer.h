#pragma once
// HLS player: reads the playlist (a master playlist's first variant), then fetches the media
// segments in order and hands their TS to the TS demuxer; a live playlist is read again every half
// target duration, and a playlist with an end mark ends the session after its last segment.
#include "mediakit/Common/MediaClient.h"
#include "mediakit/Ts/DecoderImp.h"
#include "toolkit/Poller/EventPoller.h"
#include "toolkit/Poller/Timer.h"
#include "toolkit/Util/TimeTicker.h"

#include <deque>
#include <string>
#include <vector>

namespace mediakit {

// What a playlist says, with every URI made absolute against the playlist's URL.
struct HlsPlaylist {
    // Playlists or segments beyond this count are ignored.
    static constexpr size_t kMaxEntries = 4096;

    bool master = false;
    std::vector<std::string> variants;  // of a master playlist, in order
    struct Segment {
        std::string url;
        double duration = 0;
    };
    std::vector<Segment> segments;
    uint64_t media_sequence = 0;  // of the first segment
    double target_duration = 0;
    bool ended = false;

    // Parses playlist text; false when it does not start with "#EXTM3U".
    static bool parse(const std::string &text, const std::string &url, HlsPlaylist &out);
};

// An absolute URL for uri read from the document at base ("http://..." URLs).
std::string resolveUrl(const std::string &base, const std::string &uri);

class HlsPlayer : public MediaClient, public std::enable_shared_from_this<HlsPlayer> {
public:
    // Largest playlist and segment accepted.
    static constexpr uint64_t kMaxPlaylistBytes = 1024 * 1024;
    static constexpr uint64_t kMaxSegmentBytes = 64 * 1024 * 1024;

    explicit HlsPlayer(const toolkit::EventPoller::Ptr &poller);
    ~HlsPlayer() override;

    void start(const std::string &url) override;
    void teardown() override;

private:
    void fetchPlaylist();
    void onPlaylist(const std::string &text);
    void fetchNext();
    void onSegment(const std::string &ts);
    void fail(const toolkit::SockException &ex);
    bool onTick();

    toolkit::EventPoller::Ptr _poller;
    std::string _url;
    bool _stopped = false;
    bool _fetching_playlist = false;
    bool _fetching_segment = false;
    bool _ended = false;
    bool _have_sequence = false;
    uint64_t _next_sequence = 0;
    double _target_duration = 2;
    std::deque<HlsPlaylist::Segment> _queue;
    DecoderImp::Ptr _decoder;
    toolkit::Ticker _reload;
    toolkit::Ticker _progress;  // since the last new segment
    std::shared_ptr<toolkit::Timer> _timer;
};

}  // namespace mediakit
