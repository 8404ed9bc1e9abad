/*
 * Turns the fields of a call's stream into text keys, splits engine stream ids back into fields,
 * and decides whether a close request means a given call. The first digit of the SSRC text is the
 * pivot: '1' selects the history form of a key, while '0' or no SSRC marks a live call in
 * matching.
 */
#include "gbs/MediaTupleRule.h"

#include "common/utils.h"

#include <google/protobuf/util/message_differencer.h>

#include <limits>

bool is_stream_id_part(const std::string& text) {
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

bool parse_ssrc_text(const std::string& text, uint32_t* value) {
    if (text.empty()) {
        *value = 0;
        return true;
    }
    return parse_ssrc32(text, value);
}

bool is_history_ssrc(const std::string& ssrc) { return !ssrc.empty() && ssrc[0] == '1'; }

std::string tuple_key(const qv::media::MediaTuple& tuple) {
    if (is_history_ssrc(tuple.ssrc())) {
        // History keys carry the SSRC, so several playbacks of one channel stay apart; live keys
        // leave it out.
        return (tuple.download() ? "download:" : "playback:") + tuple.device_id() + ":" + tuple.channel_id() + ":" +
               tuple.ssrc();
    }
    return (tuple.audio() ? "audio:" : "stream:") + tuple.device_id() + ":" + tuple.channel_id();
}

qv::media::MediaTuple tuple_from_stream_id(const std::string& stream_id) {
    qv::media::MediaTuple tuple;
    std::string channel = stream_id;
    if (auto pos = channel.find('_'); pos != std::string::npos) {
        tuple.set_device_id(channel.substr(0, pos));
        channel.erase(0, pos + 1);
    }
    if (auto pos = channel.find('_'); pos != std::string::npos) {
        std::string ssrc = channel.substr(pos + 1);
        channel.erase(pos);
        // "34_35_1001_1" gives device 34, channel 35 and SSRC 1001. A further '_' sets download
        // whatever follows it, and that tail is dropped.
        if (auto mark = ssrc.find('_'); mark != std::string::npos) {
            tuple.set_download(true);
            ssrc.erase(mark);
        }
        tuple.set_ssrc(ssrc);
    }
    tuple.set_channel_id(channel);
    return tuple;
}

bool tuple_matches(const qv::media::MediaTuple& call, const qv::media::MediaTuple& request, bool single_port) {
    if (single_port) {
        return call.ssrc() == request.ssrc();
    }
    if (google::protobuf::util::MessageDifferencer::ApproximatelyEquivalent(call, request)) {
        return true;
    }
    // A request without SSRC reaches only live calls here, so it does not close a playback of the
    // same channel.
    const bool live_call = call.ssrc().empty() || call.ssrc()[0] == '0';
    return request.ssrc().empty() && live_call && call.device_id() == request.device_id() &&
           call.channel_id() == request.channel_id();
}
