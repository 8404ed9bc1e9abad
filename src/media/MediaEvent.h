#pragma once
// The listener of the media engine's stream events. Every operation runs on the engine thread that
// emitted the event and must return promptly.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "mediakit/Common/MediaSource.h"
#include "mediakit/Common/MultiMediaSourceMuxer.h"
#include "qv_gbs_media.pb.h"

class MediaEvent : public std::enable_shared_from_this<MediaEvent> {
public:
    // A source registered (true) or left (false); once per schema.
    virtual void on_media_changed(bool /*registered*/, mediakit::MediaSource& /*source*/) {}
    // A stream is pushed in; the listener answers the invoker (empty error admits it).
    virtual void on_media_publish(const mediakit::MediaOriginType& /*type*/, const mediakit::MediaInfo& /*info*/,
                                  const mediakit::PublishAuthInvoker& /*invoker*/, toolkit::SockInfo& /*peer*/) {}
    // A player asked for a stream that is not there; close_player gives up on it at once.
    virtual void on_media_not_found(const mediakit::MediaInfo& /*info*/, toolkit::SockInfo& /*peer*/,
                                    const std::function<void()>& /*close_player*/) {}
    virtual void on_media_no_reader(mediakit::MediaSource& /*source*/) {}
    virtual void on_send_rtp_stopped(mediakit::MultiMediaSourceMuxer& /*sender*/, const std::string& /*ssrc*/,
                                     const toolkit::SockException& /*ex*/) {}
    virtual void on_rtp_server_timeout(uint16_t /*local_port*/, const std::string& /*stream_id*/, int /*tcp_mode*/,
                                       bool /*re_use_port*/, uint32_t /*ssrc*/) {}
    // A client downloads the MP4 of a download call still being recorded: the call is to end (BYE).
    virtual void on_record_download(const qv::media::MediaTuple& /*tuple*/) {}

protected:
    ~MediaEvent() = default;
};
