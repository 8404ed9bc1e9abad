#pragma once
// One push of archived video to an upper platform: replays a record list through a MediaHlsPlayer
// as the live source rtp_record/<stream>, optionally re-encodes it through an ffmpeg child into
// transcode/<stream>, and sends the result as PS over RTP to the platform. Its status (START, ACK,
// STOP) is what the SIP server reports: ACK once the sender runs, STOP when the push is over or its
// sender cannot start; STOP is final.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gflags/gflags.h>

#include "common/Process.h"
#include "common/SStatus.h"
#include "ky_gbs.pb.h"
#include "media/MediaHlsPlayer.h"

DECLARE_bool(enable_pusher_transcode);
DECLARE_string(transcode_codec);
DECLARE_uint32(transcode_bitrate);
DECLARE_uint32(transcode_width);
DECLARE_uint32(transcode_height);
DECLARE_uint32(transcode_gop);
DECLARE_uint32(transcode_framerate);
DECLARE_string(transcode_audio_codec);

class CascadePusher : public std::enable_shared_from_this<CascadePusher> {
public:
    using Ptr = std::shared_ptr<CascadePusher>;

    ~CascadePusher();

    // Copies the push's arguments; status START. Always ok.
    SStatus init(const std::string& app, const std::string& stream, const std::string& target_host,
                 uint16_t target_port, const std::string& ssrc, int32_t mode, uint64_t start_time, uint64_t stop_time,
                 int32_t speed, uint16_t src_port, const std::vector<lumenfold::ky::Record>& records);
    // Starts the replay (blocks while its playlists download); the play result starts _start_media.
    void _start_record();
    // Starts sending, through the transcoder when the flags ask for it.
    void _start_media();
    // One MANSRTSP play control; kept until the replay runs when it comes earlier. A value that
    // cannot be honoured changes nothing and gives 4: a scale not above 0 or not finite (0 keeps the
    // speed), a range that is no number of seconds, or one past the end of the running replay.
    SStatus _push_control(const lumenfold::ky::MansrtspInfo& info);
    // The seconds a PLAY range starts at ("10", "10-", "10.5"); nullopt for anything else.
    static std::optional<uint64_t> range_seconds(const std::string& range);
    // Final: status STOP, the player stopped, the transcoder killed, the replayed source closed.
    // Runs once.
    void _stop();

    int status() const { return _status.load(); }
    const std::string& stream() const { return _stream; }
    const std::string& ssrc() const { return _ssrc; }
    uint16_t local_port() const { return _local_port.load(); }

    // The transcoding ffmpeg's arguments for the replayed source app/stream on the RTSP port.
    static std::vector<std::string> transcode_arguments(const std::string& app, const std::string& stream,
                                                        int rtsp_port);

private:
    // STOP is final, and ACK follows only START; false when refused.
    bool set_status(int status);
    // False when a seek could not be made.
    bool apply(const MediaHlsPlayer::Ptr& player, const lumenfold::ky::MansrtspInfo& info);
    // Starts the sender; ACK once it runs. A failed start is tried again a few times, then STOP.
    void send(const std::string& app, int attempt = 0);
    void send_failed(const std::string& app, int attempt);
    // The replay's frames go to the source from now on.
    void release_frames();

    std::string _app;
    std::string _stream;
    std::string _target_host;
    uint16_t _target_port = 0;
    uint16_t _src_port = 0;
    std::string _ssrc;
    float _speed = 1.0f;
    int32_t _mode = 0;
    uint64_t _start_time = 0;
    uint64_t _stop_time = 0;
    std::vector<lumenfold::ky::Record> _records;
    std::atomic<uint16_t> _local_port{0};
    std::atomic<int> _status{lumenfold::ky::MediaStatus_NONE};
    std::atomic<bool> _stopped{false};

    std::mutex _mutex;  // the fields below
    MediaHlsPlayer::Ptr _player;
    bool _playing = false;
    std::vector<lumenfold::ky::MansrtspInfo> _pending;
    Process _transcoder;
};
