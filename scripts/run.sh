#!/usr/bin/env bash
# Sets up, builds, then runs the platform stand-in and the node on unprivileged loopback ports.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
bash scripts/build.sh

RUN_DIR=${RUN_DIR:-$PWD/build/run}
mkdir -p "$RUN_DIR"
SIM_PORT=${SIM_PORT:-19900}
NODE_PORT=${NODE_PORT:-19911}
SIP_PORT=${SIP_PORT:-15060}
RTSP_PORT=${RTSP_PORT:-10554}
RTMP_PORT=${RTMP_PORT:-11935}
HTTP_PORT=${HTTP_PORT:-10080}

build/bin/platform-sim --port "$SIM_PORT" --sip_port "$SIP_PORT" &
sim=$!
trap 'kill $sim 2>/dev/null || true' EXIT

echo "platform stand-in on 127.0.0.1:$SIM_PORT (what it received: curl http://127.0.0.1:$SIM_PORT/sim/requests)"
echo "node: RPC on 127.0.0.1:$NODE_PORT (curl -d '{}' http://127.0.0.1:$NODE_PORT/gbs/media), SIP on UDP/TCP $SIP_PORT"
echo "a device stream <device id>_<channel id> plays at"
echo "  rtsp://127.0.0.1:$RTSP_PORT/rtp/<stream>"
echo "  rtmp://127.0.0.1:$RTMP_PORT/rtp/<stream>"
echo "  http://127.0.0.1:$HTTP_PORT/rtp/<stream>.live.flv  (.live.ts for HTTP-TS, .live.mp4 for fMP4)"

# 127.0.0.2: the SIP identity may not be 127.0.0.1; it is loopback all the same.
build/bin/gbs-media --port "$NODE_PORT" --config_addr "127.0.0.1:$SIM_PORT" \
  --config "$RUN_DIR/config" --log_dir "$RUN_DIR/log" \
  --media_rtsp_port "$RTSP_PORT" --media_rtmp_port "$RTMP_PORT" \
  --media_http_port "$HTTP_PORT" --ip 127.0.0.2
