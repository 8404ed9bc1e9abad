#include "media/WebApi/ApiJson.h"

#include <cmath>

#include "mediakit/Common/MultiMediaSourceMuxer.h"
#include "toolkit/Network/Buffer.h"
#include "toolkit/Network/Session.h"
#include "toolkit/Network/TcpClient.h"
#include "toolkit/Network/TcpServer.h"
#include "toolkit/Network/UdpSocket.h"
#include "mediakit/Flv/FlvFormat.h"
#include "mediakit/Rtsp/RtspFormat.h"
#include "mediakit/Rtp/UdpPeer.h"

namespace toolkit {
class BufferList;
}

namespace {

bool onOwnerPoller(mediakit::MediaSource& source) {
    try {
        return source.getOwnerPoller()->isCurrentThread();
    } catch (...) {
        return false;
    }
}

Json::Value trackToJson(mediakit::MediaSource& source, const mediakit::Track::Ptr& track, bool with_loss) {
    Json::Value obj;
    obj["codec_id"] = static_cast<int>(track->getCodecId());
    obj["codec_id_name"] = track->getCodecName();
    obj["ready"] = track->ready();
    obj["codec_type"] = static_cast<int>(track->getTrackType());
    if (with_loss) {
        // -1: this track has no figure (another track's is not borrowed)
        obj["loss"] = static_cast<double>(source.getLossRate(track->getTrackType()));
    }
    obj["frames"] = static_cast<Json::UInt64>(track->getFrames());
    if (auto video = std::dynamic_pointer_cast<mediakit::VideoTrack>(track)) {
        obj["width"] = video->getVideoWidth();
        obj["height"] = video->getVideoHeight();
        obj["key_frames"] = static_cast<Json::UInt64>(video->getVideoKeyFrames());
        const auto gop_size = video->getVideoGopSize();
        const auto gop_interval = video->getVideoGopInterval();
        double fps = video->getVideoFps();
        if (fps <= 1 && gop_interval != 0) {
            fps = static_cast<double>(gop_size) * 1000.0 / static_cast<double>(gop_interval);
        }
        obj["fps"] = std::round(fps);
        obj["gop_size"] = static_cast<Json::UInt64>(gop_size);
        obj["gop_interval_ms"] = static_cast<Json::UInt64>(gop_interval);
    } else if (auto audio = std::dynamic_pointer_cast<mediakit::AudioTrack>(track)) {
        obj["sample_rate"] = audio->getAudioSampleRate();
        obj["channels"] = audio->getAudioChannel();
        obj["sample_bit"] = audio->getAudioSampleBit();
    }
    return obj;
}

}  // namespace

void sockInfoToJson(Json::Value& val, toolkit::SockInfo& info) {
    val["peer_ip"] = info.get_peer_ip();
    val["peer_port"] = info.get_peer_port();
    val["local_port"] = info.get_local_port();
    val["local_ip"] = info.get_local_ip();
    val["identifier"] = info.getIdentifier();
}

Json::Value mediaSourceToJson(mediakit::MediaSource& source) {
    Json::Value item;
    item["schema"] = source.getSchema();
    item["vhost"] = source.getVhost();
    item["app"] = source.getApp();
    item["stream"] = source.getId();
    item["createStamp"] = static_cast<Json::UInt64>(source.getCreateStamp());
    item["aliveSecond"] = static_cast<Json::UInt64>(source.getAliveSecond());
    item["bytesSpeed"] = source.getBytesSpeed();
    item["readerCount"] = source.readerCount();
    item["totalReaderCount"] = source.totalReaderCount();
    item["originType"] = static_cast<int>(source.getOriginType());
    item["originTypeStr"] = mediakit::getOriginTypeString(source.getOriginType());
    item["originUrl"] = source.getOriginUrl();
    item["isRecordingMP4"] = source.isRecording(1);
    item["isRecordingHLS"] = source.isRecording(0);
    if (auto sock = source.getOriginSock()) {
        sockInfoToJson(item["originSock"], *sock);
    } else {
        item["originSock"] = Json::nullValue;
    }
    const bool with_loss = onOwnerPoller(source);
    for (const auto& track : source.getTracks(false)) {
        item["tracks"].append(trackToJson(source, track, with_loss));
    }
    return item;
}

void collectObjectStatistics(const std::function<void(const Json::Value& data)>& cb) {
    Json::Value data;
    auto put = [&data](const char* key, size_t count) { data[key] = static_cast<Json::UInt64>(count); };
    put("MediaSource", toolkit::ObjectStatistic<mediakit::MediaSource>::count());
    put("MultiMediaSourceMuxer", mediakit::MultiMediaSourceMuxer::liveCount());
    put("TcpServer", toolkit::ObjectStatistic<toolkit::TcpServer>::count());
    put("TcpSession", toolkit::ObjectStatistic<toolkit::Session>::count());
    put("UdpServer", toolkit::ObjectStatistic<toolkit::UdpSocket>::count());
    put("UdpSession", toolkit::ObjectStatistic<mediakit::UdpPeer>::count());
    put("TcpClient", toolkit::ObjectStatistic<toolkit::TcpClient>::count());
    put("Socket", toolkit::ObjectStatistic<toolkit::Socket>::count());
    put("FrameImp", toolkit::ObjectStatistic<mediakit::FrameImp>::count());
    put("Frame", toolkit::ObjectStatistic<mediakit::Frame>::count());
    put("Buffer", toolkit::ObjectStatistic<toolkit::Buffer>::count());
    put("BufferRaw", toolkit::ObjectStatistic<toolkit::BufferRaw>::count());
    put("BufferLikeString", toolkit::ObjectStatistic<toolkit::BufferLikeString>::count());
    put("BufferList", toolkit::ObjectStatistic<toolkit::BufferList>::count());
    // The kit's nearest classes: the RTP packets of one frame on the RTSP ring, the packet RTMP and
    // HTTP-FLV readers take, accepted TCP sessions, UDP sockets, UDP peers of RTP ingest.
    put("RtpPacket", toolkit::ObjectStatistic<mediakit::RtspFrame>::count());
    put("RtmpPacket", toolkit::ObjectStatistic<mediakit::FlvPacket>::count());
    cb(data);
}
