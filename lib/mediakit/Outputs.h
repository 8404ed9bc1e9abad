#pragma once
// The kit's top: the one place that knows every protocol's output. installOutputs plugs them into
// the stream muxer: the "rtmp" (RTMP and HTTP-FLV), "rtsp", "ts" and "fmp4" outputs, the RTP
// sender, the HLS recorder (kind 0) and the archive recorder (kind 99). Call it once at start-up,
// before the first stream is made; later calls do nothing. A stream muxer made before it gets no
// output.
namespace mediakit {

void installOutputs();

}  // namespace mediakit
