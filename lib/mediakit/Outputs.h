#pragma once
// The kit's top: the one place that knows every protocol's output. installOutputs plugs them into
// the stream muxer: the "rtmp" (RTMP and HTTP-FLV), "rtsp", "ts" and "fmp4" outputs, the RTP
// sender, the HLS recorder (kind 0) and the archive recorder (kind 99). Call it at start-up, before
// the first stream is made (a stream muxer made before gets no output); calling it again puts back
// what was registered in their place since.
namespace mediakit {

void installOutputs();

}  // namespace mediakit
