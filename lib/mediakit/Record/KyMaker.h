#pragma once
// The archive's segmenter: cuts a stream's MPEG-TS bytes into segments that begin at a key frame
// and last at least the segment duration, groups them into playlists of about one playlist period,
// and renders the current playlist after every closed segment. It touches no file: the derived
// class stores what it is handed. One thread uses a maker; it takes no lock.
//
// Below the stream's archive root, in local time read once per cut:
//   segment   %Y-%m-%d/%H/%M-%S_<index>.ts
//   playlist  %Y-%m-%d/%H-%M-%S.m3u8, listing its segments as %H/%M-%S_<index>.ts
// A new playlist begins at the first cut one period after the current one began, or when the
// cut's date is not the playlist's date directory (its entries would name missing files).

#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <string>
#include <utility>

namespace mediakit {

class KyMaker {
public:
    // Seconds since the epoch; the archive names files by its local time.
    using Clock = std::function<time_t()>;
    // (duration in ms, segment name)
    using SegmentList = std::deque<std::pair<int32_t, std::string>>;

    // seg_number 0: every segment of a playlist is listed (the archive); n: a rolling window of n.
    // seg_keep: segment files are never removed.
    KyMaker(float seg_duration, uint32_t seg_number, bool seg_keep, float playlist_period);
    virtual ~KyMaker() = default;

    // One chunk of TS bytes with its stamp; key: the chunk begins a key frame. A null or empty
    // chunk closes the open segment.
    void inputData(const char *data, size_t len, uint64_t stamp_ms, bool key);
    // Closes the open segment, lists it and renders the playlist.
    void closeSegment();
    // Forgets the segments: index, stamps, list and open segment (the playlist's name stays).
    void clear();
    bool isRolling() const { return _seg_number != 0; }
    bool keepsFiles() const { return _seg_keep; }
    // Replaces the wall clock (tests record hours in seconds).
    void setClock(Clock clock) { _clock = std::move(clock); }

    // Naming rules, for a local time.
    static std::string segmentName(const std::tm &local, uint64_t index);
    static std::string playlistName(const std::tm &local);
    // The entry of a segment in its playlist: the name without its date directory.
    static std::string entryName(const std::string &segment_name);
    // The same day one second later (23:59:59 wraps to 00:00:00 of that day).
    static std::tm nextSecondOfDay(std::tm local);
    // The playlist text of the listed segments (oldest first); total gets their seconds.
    static std::string renderPlaylist(uint64_t sequence, const SegmentList &segments, float &total);

protected:
    // Creates a new segment's file; returns the name the playlist lists it by.
    virtual std::string onOpenSegment(uint64_t index) = 0;
    // Deletes an old segment's file (rolling makers that do not keep files).
    virtual void onRemoveSegment(uint64_t index) = 0;
    // Appends to the open segment.
    virtual void onSegmentData(const char *data, size_t len) = 0;
    // Stores the playlist text under its name; duration: the listed seconds.
    virtual void onWriteHls(const std::string &text, const std::string &name, float duration) = 0;
    // The open segment ended after duration_ms.
    virtual void onFlushLastSegment(uint64_t /*duration_ms*/) {}
    // Takes this name for a new playlist unless a file or another recorder holds it.
    virtual bool claimPlaylistName(const std::string & /*name*/) { return true; }

    // Local time of the cut in hand: it names the segment being opened and a playlist begun there.
    const std::tm &cutTime() const { return _cut_time; }
    const std::string &playlistName() const { return _playlist_name; }

private:
    void startSegment(uint64_t stamp);
    void beginPlaylist();
    void delOldSegment();
    void writePlaylist();

    float _seg_duration;
    float _playlist_period;
    uint32_t _seg_number;
    bool _seg_keep;
    uint64_t _last_stamp = 0;
    uint64_t _seg_start = 0;
    uint64_t _playlist_start = 0;
    uint64_t _next_index = 0;
    std::string _playlist_name;
    uint64_t _media_sequence = 0;
    std::string _open_segment;
    bool _segment_open = false;
    SegmentList _segments;
    Clock _clock;
    std::tm _cut_time{};
};

}  // namespace mediakit
