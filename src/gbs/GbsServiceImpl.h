#pragma once
// The GB media RPC service (versions, stream lists, device-call tuples, closing streams, snapshots)
// and the one
// listener of the media engine's events, which ends the device call behind a stream that left, lost
// its readers or timed out.

#include <gflags/gflags.h>

#include "common/SStatus.h"
#include "common/Singleton.h"
#include "media/MediaEvent.h"
#include "qv_gbs_media.pb.h"

DECLARE_int32(snap_timeout_sec);

class GbsServiceImpl : public SingleT<GbsServiceImpl>, public MediaEvent, public qv::media::GbsMediaService {
public:
    // Routes of the service on the node's RPC server.
    static constexpr const char* kRoutes =
        "/gbs/version => Version,/gbs/media => GetMediaList,/gbs/access_media => GetAccessMediaList,"
        "/gbs/close_streams => CloseStreams,/gbs/getsnap => GetSnap";

    GbsServiceImpl() = default;
    ~GbsServiceImpl() override = default;

    // Becomes the media host's event listener.
    SStatus init();
    void release();

    void Version(google::protobuf::RpcController* controller, const qv::media::VersionRequest* request,
                 qv::media::VersionResponse* response, google::protobuf::Closure* done) override;
    void GetMediaList(google::protobuf::RpcController* controller, const qv::media::GetMediaListRequest* request,
                      qv::media::GetMediaListResponse* response, google::protobuf::Closure* done) override;
    void GetAccessMediaList(google::protobuf::RpcController* controller,
                            const qv::media::GetAccessMediaListRequest* request,
                            qv::media::GetAccessMediaListResponse* response, google::protobuf::Closure* done) override;
    void CloseStreams(google::protobuf::RpcController* controller, const qv::media::CloseStreamsRequest* request,
                      qv::media::CloseStreamsResponse* response, google::protobuf::Closure* done) override;
    void GetSnap(google::protobuf::RpcController* controller, const qv::media::SnapRequest* request,
                 qv::media::SnapResponse* response, google::protobuf::Closure* done) override;

    void on_media_changed(bool registered, mediakit::MediaSource& source) override;
    void on_media_publish(const mediakit::MediaOriginType& type, const mediakit::MediaInfo& info,
                          const mediakit::PublishAuthInvoker& invoker, toolkit::SockInfo& peer) override;
    void on_media_not_found(const mediakit::MediaInfo& info, toolkit::SockInfo& peer,
                            const std::function<void()>& close_player) override;
    void on_media_no_reader(mediakit::MediaSource& source) override;
    void on_send_rtp_stopped(mediakit::MultiMediaSourceMuxer& sender, const std::string& ssrc,
                             const toolkit::SockException& ex) override;
    void on_rtp_server_timeout(uint16_t local_port, const std::string& stream_id, int tcp_mode, bool re_use_port,
                               uint32_t ssrc) override;
    void on_record_download(const qv::media::MediaTuple& tuple) override;

    // The stream id of a snapshot request: device "_" channel, "_" SSRC for a history SSRC; "" when
    // a part is missing or breaks the stream-id rule.
    static std::string snap_stream_id(const qv::media::SnapInfo& snap);

    // The call tuple behind an engine stream id (single-port streams are named by their hex SSRC).
    static qv::media::MediaTuple stream_tuple(const std::string& stream_id);
};
