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

build/bin/platform-sim --port "$SIM_PORT" --sip_port "${SIP_PORT:-15060}" &
sim=$!
trap 'kill $sim 2>/dev/null || true' EXIT

echo "platform stand-in on 127.0.0.1:$SIM_PORT"
exec build/bin/gbs-media --port "$NODE_PORT" --config_addr "127.0.0.1:$SIM_PORT" \
  --config "$RUN_DIR/config" --log_dir "$RUN_DIR/log" \
  --media_rtsp_port "${RTSP_PORT:-10554}" --media_rtmp_port "${RTMP_PORT:-11935}" \
  --media_http_port "${HTTP_PORT:-10080}" --ip 127.0.0.2
