#pragma once
// Recorder kinds, where they write, and how they are made. The recorders themselves live in other
// libraries and plug in through registerFactory.

#include "mediakit/Common/MediaSink.h"
#include "mediakit/Common/MediaSource.h"

namespace mediakit {

class Recorder {
public:
    enum type { type_hls = 0, type_mp4 = 1, type_ky = 99 };
    using Factory = std::function<MediaSinkInterface::Ptr(const MediaTuple &tuple, const ProtocolOption &option)>;

    // Kind 0: [vhost/]app/stream/hls.m3u8 below the custom path or protocol.hls_save_path;
    // kind 1: [vhost/]record.appName/app/stream/ below the custom path or protocol.mp4_save_path;
    // kind 99: stream below the custom path or protocol.ky_save_path; "" for other kinds.
    // A base starting with "." or empty is taken relative to the executable's directory; ".." never
    // leaves the base.
    static std::string getRecordPath(type kind, const MediaTuple &tuple, const std::string &customized_path);
    // The recorder of a kind from its registered factory (null when none is registered); throws
    // std::invalid_argument("未知的录制类型") for other kinds.
    static MediaSinkInterface::Ptr createRecorder(type kind, const MediaTuple &tuple, const ProtocolOption &option);
    // Registered once at start-up by the library providing the recorder (any thread).
    static void registerFactory(type kind, Factory factory);
};

} // namespace mediakit
