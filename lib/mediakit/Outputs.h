#pragma once
// Hooks the protocol outputs of this library into the stream muxer: "rtmp" (RTMP and HTTP-FLV),
// "rtsp" and "fmp4" outputs, and the HLS recorder (kind 0). Call once at start-up, before the
// first stream is made; calling it again is harmless.
namespace mediakit {

void installServerOutputs();

} // namespace mediakit
