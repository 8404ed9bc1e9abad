/*
 * Demuxes a media file and turns its packets into frames, carrying at most one video and one audio
 * stream. The constructor picks the first stream of each kind with a known codec and sets up a
 * bitstream filter where video is stored length-prefixed. next() then reads packets until one
 * yields a frame, passing them through the filter if there is one, and push() converts stamps and
 * adds what the payload lacks. One AVPacket is reused for every step, so it has to be unreferenced
 * before the next read.
 */
#include "MediaReader.h"

#include "mediakit/Extension/AAC.h"

#include <map>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

using namespace mediakit;

namespace gbdevice {

struct MediaReader::Imp {
    AVFormatContext *fmt = nullptr;
    AVPacket *pkt = nullptr;
    struct Stream {
        CodecId codec;
        AVRational tb;
        // Owned, but Stream is copied freely and has no destructor: ~Imp frees the filter through
        // the copy in the map.
        AVBSFContext *bsf = nullptr;
        std::string aac_config;
    };
    std::map<int, Stream> streams;
    std::vector<Frame::Ptr> ready;

    ~Imp() {
        for (auto &kv : streams) {
            av_bsf_free(&kv.second.bsf);
        }
        av_packet_free(&pkt);
        avformat_close_input(&fmt);
    }

    static CodecId toCodec(AVCodecID id) {
        switch (id) {
        case AV_CODEC_ID_H264: return CodecH264;
        case AV_CODEC_ID_HEVC: return CodecH265;
        case AV_CODEC_ID_AAC: return CodecAAC;
        case AV_CODEC_ID_PCM_ALAW: return CodecG711A;
        case AV_CODEC_ID_PCM_MULAW: return CodecG711U;
        default: return CodecInvalid;
        }
    }

    void push(Stream &st, AVPacket *p) {
        auto ms = [&](int64_t v) { return v == AV_NOPTS_VALUE ? 0 : uint64_t(av_rescale_q(v, st.tb, AVRational{1, 1000})); };
        // A missing stamp is taken from the other one, and both become 0 if neither is set. With a
        // 1/90000 time base, 180000 becomes 2000 ms.
        uint64_t dts = ms(p->dts != AV_NOPTS_VALUE ? p->dts : p->pts), pts = ms(p->pts != AV_NOPTS_VALUE ? p->pts : p->dts);
        std::string data(reinterpret_cast<char *>(p->data), size_t(p->size));
        size_t prefix = 0;
        // A zero length means there is no ADTS header yet, so one is built from the stream's
        // config and the raw payload size. Either way the prefix is then the 7 header bytes.
        if (st.codec == CodecAAC && !adtsFrameLength(data.data(), data.size())) {
            data = makeAdtsHeader(st.aac_config, data.size()) + data;
            prefix = 7;
        } else if (st.codec == CodecAAC) {
            prefix = 7;
        } else if (st.codec == CodecH264 || st.codec == CodecH265) {
            // The third byte tells the start code's length: 00 00 01 gives 3, 00 00 00 01 gives 4.
            prefix = data.size() > 3 && data[2] == 1 ? 3 : 4;
        }
        auto f = FrameImp::create(st.codec, std::move(data), dts, pts, prefix);
        f->_key = (p->flags & AV_PKT_FLAG_KEY) != 0;
        ready.push_back(f);
    }
};

MediaReader::MediaReader(const std::string &path) : _imp(std::make_unique<Imp>()) {
    if (avformat_open_input(&_imp->fmt, path.c_str(), nullptr, nullptr) < 0 ||
        avformat_find_stream_info(_imp->fmt, nullptr) < 0) {
        throw std::runtime_error("can not open " + path);
    }
    _imp->pkt = av_packet_alloc();
    bool has_video = false, has_audio = false;
    for (unsigned i = 0; i < _imp->fmt->nb_streams; ++i) {
        auto par = _imp->fmt->streams[i]->codecpar;
        auto codec = Imp::toCodec(par->codec_id);
        if (codec == CodecInvalid) {
            continue;
        }
        bool video = getTrackType(codec) == TrackVideo;
        if ((video && has_video) || (!video && has_audio)) {
            continue;
        }
        (video ? has_video : has_audio) = true;
        Imp::Stream st{codec, _imp->fmt->streams[i]->time_base, nullptr, {}};
        // Configuration records for MP4 start with version byte 1, while Annex-B extradata starts
        // with a zero and needs no filter.
        if (video && par->extradata_size > 0 && par->extradata[0] == 1) {
            // length-prefixed (MP4): to Annex-B
            auto bsf = av_bsf_get_by_name(codec == CodecH264 ? "h264_mp4toannexb" : "hevc_mp4toannexb");
            av_bsf_alloc(bsf, &st.bsf);
            // The filter reads its input parameters and time base during av_bsf_init, so both are
            // set first.
            avcodec_parameters_copy(st.bsf->par_in, par);
            st.bsf->time_base_in = st.tb;
            av_bsf_init(st.bsf);
        }
        if (codec == CodecAAC && par->extradata_size >= 2) {
            st.aac_config.assign(reinterpret_cast<char *>(par->extradata), 2);
        }
        _imp->streams.emplace(int(i), st);
        if (video) {
            _codecs.insert(_codecs.begin(), codec);
        } else {
            _codecs.push_back(codec);
        }
    }
}

MediaReader::~MediaReader() = default;

Frame::Ptr MediaReader::next() {
    while (_imp->ready.empty()) {
        // A read error ends the stream just as the end of the file does.
        if (av_read_frame(_imp->fmt, _imp->pkt) < 0) {
            return nullptr;
        }
        auto it = _imp->streams.find(_imp->pkt->stream_index);
        if (it == _imp->streams.end()) {
            av_packet_unref(_imp->pkt);
            continue;
        }
        auto &st = it->second;
        if (st.bsf) {
            // On success the filter takes over the packet's data and leaves it blank, so the same
            // packet can receive the output. On failure the data stays and is released below.
            if (av_bsf_send_packet(st.bsf, _imp->pkt) == 0) {
                while (av_bsf_receive_packet(st.bsf, _imp->pkt) == 0) {
                    _imp->push(st, _imp->pkt);
                    av_packet_unref(_imp->pkt);
                }
            }
        } else {
            _imp->push(st, _imp->pkt);
        }
        av_packet_unref(_imp->pkt);
    }
    auto f = _imp->ready.front();
    _imp->ready.erase(_imp->ready.begin());
    return f;
}

} // namespace gbdevice
