#!/usr/bin/env bash
# Sets up and builds, then runs the platform stand-in and the node on unprivileged loopback ports,
# has the stand-in call the node for one generated camera, and prints where that stream plays.
# Ctrl-C (or SIGTERM) ends the call and stops every process it started.
#
# usage: bash scripts/run.sh [--no-build]   (--no-build: skip setup and build, run what BIN_DIR holds)
#
# Settings by environment: BIN_DIR (default build/bin), RUN_DIR (default build/run), SIM_PORT,
# NODE_PORT, SIP_PORT, RTSP_PORT, RTMP_PORT, HTTP_PORT, DEVICE_ID, CHANNEL_ID, CAMERA_TRANSPORT
# (udp, tcp-passive or tcp-active).
set -euo pipefail
cd "$(dirname "$0")/.."

build=1
for arg in "$@"; do
  case $arg in
    --no-build) build=0 ;;
    -h | --help) sed -n '2,10s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown argument $arg" >&2; exit 2 ;;
  esac
done
if [ "$build" = 1 ]; then
  bash scripts/setup.sh
  bash scripts/build.sh
fi

BIN=${BIN_DIR:-$PWD/build/bin}
RUN_DIR=${RUN_DIR:-$PWD/build/run}
SIM_PORT=${SIM_PORT:-19900}
NODE_PORT=${NODE_PORT:-19911}
SIP_PORT=${SIP_PORT:-15060}
RTSP_PORT=${RTSP_PORT:-10554}
RTMP_PORT=${RTMP_PORT:-11935}
HTTP_PORT=${HTTP_PORT:-10080}
DEVICE_ID=${DEVICE_ID:-34020000001320000001}
CHANNEL_ID=${CHANNEL_ID:-34020000001310000001}
CAMERA_TRANSPORT=${CAMERA_TRANSPORT:-udp}
mkdir -p "$RUN_DIR"

sim= node=
stop() {
  trap - EXIT INT TERM
  # The stand-in first: it ends its camera calls with BYE while the node still answers.
  if [ -n "$sim" ]; then kill -TERM "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; fi
  if [ -n "$node" ]; then kill -TERM "$node" 2>/dev/null || true; wait "$node" 2>/dev/null || true; fi
}
trap stop EXIT
said=
stopped_on_request() {
  if [ -z "$said" ]; then
    said=1
    echo "run.sh: stopped on request" >&2
  fi
  exit "$1"
}
trap 'stopped_on_request 130' INT
trap 'stopped_on_request 143' TERM

# Waits up to $1 seconds for a command to succeed while process $2 lives.
wait_for() {
  local limit=$1 pid=$2
  shift 2
  for _ in $(seq $((limit * 10))); do
    "$@" >/dev/null 2>&1 && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

"$BIN/platform-sim" --port "$SIM_PORT" --sip_port "$SIP_PORT" --gb_device "$BIN/gb-device" \
  --camera_transport "$CAMERA_TRANSPORT" >"$RUN_DIR/platform-sim.log" 2>&1 &
sim=$!
if ! wait_for 10 "$sim" curl -sf "http://127.0.0.1:$SIM_PORT/sim/requests"; then
  echo "run.sh: the platform stand-in did not start, see $RUN_DIR/platform-sim.log" >&2
  exit 1
fi

# 127.0.0.2: the SIP identity may not be 127.0.0.1; it is loopback all the same.
"$BIN/gbs-media" --port "$NODE_PORT" --config_addr "127.0.0.1:$SIM_PORT" \
  --config "$RUN_DIR/config" --log_dir "$RUN_DIR/log" \
  --media_rtsp_port "$RTSP_PORT" --media_rtmp_port "$RTMP_PORT" \
  --media_http_port "$HTTP_PORT" --ip 127.0.0.2 >"$RUN_DIR/gbs-media.log" 2>&1 &
node=$!
if ! wait_for 30 "$node" curl -sf -d '{}' "http://127.0.0.1:$NODE_PORT/gbs/media"; then
  echo "run.sh: the node did not start, see $RUN_DIR/gbs-media.log" >&2
  exit 1
fi

stream=${DEVICE_ID}_${CHANNEL_ID}
if ! answer=$(curl -sS "http://127.0.0.1:$SIM_PORT/sim/call?device=$DEVICE_ID&channel=$CHANNEL_ID" -w '%{http_code}') ||
  [ "${answer: -3}" != 200 ]; then
  echo "run.sh: the camera call failed: ${answer%???}" >&2
  exit 1
fi
listed=$(curl -sS -d '{"param":{"schema":"rtsp","app":"rtp","stream":"'"$stream"'","wait_ready_ms":"15000"}}' \
  "http://127.0.0.1:$NODE_PORT/gbs/media" || true)
if [[ $listed != *"\"stream\":\"$stream\""* ]]; then
  echo "run.sh: the camera's stream did not come up: $listed" >&2
  exit 1
fi

cat <<EOF
platform stand-in on 127.0.0.1:$SIM_PORT (what it received: curl http://127.0.0.1:$SIM_PORT/sim/requests)
node: RPC on 127.0.0.1:$NODE_PORT (curl -d '{}' http://127.0.0.1:$NODE_PORT/gbs/media), SIP on UDP/TCP $SIP_PORT
logs: $RUN_DIR/gbs-media.log, $RUN_DIR/log/, $RUN_DIR/platform-sim.log
camera $DEVICE_ID channel $CHANNEL_ID ($CAMERA_TRANSPORT) plays as stream $stream:
  rtsp://127.0.0.1:$RTSP_PORT/rtp/$stream
  rtmp://127.0.0.1:$RTMP_PORT/rtp/$stream
  http://127.0.0.1:$HTTP_PORT/rtp/$stream.live.flv
  http://127.0.0.1:$HTTP_PORT/rtp/$stream.live.ts
  http://127.0.0.1:$HTTP_PORT/rtp/$stream.live.mp4
Without players the node ends the call after a while; the next player makes it call the camera again.
Other cameras: curl 'http://127.0.0.1:$SIM_PORT/sim/call?device=<device id>&channel=<channel id>'
ready (Ctrl-C stops everything)
EOF

# Until Ctrl-C, or until one of the two ends by itself.
set +e
wait -n "$sim" "$node"
status=$?
# Ctrl-C reaches the stand-in and the node as well, and either may have ended (with 0, as asked)
# before this script's own trap runs.
if [ "$status" = 0 ]; then
  stopped_on_request 130
fi
echo "run.sh: a process ended by itself (status $status), see $RUN_DIR" >&2
exit 1
