#!/bin/bash
# SIPp scenarios against dialog-harness over one transport (u1 or t1), each once.
# usage: run_sipp.sh <dialog-harness> <u1|t1> <scenario dir>
set -u
harness=$(realpath "$1") transport=$2 dir=$(realpath "$3")
work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
# below the kernel's ephemeral ports and the RTP port ranges of the tests
base=$((11000 + RANDOM % 8000))
proto=$([ "$transport" = t1 ] && echo ";transport=tcp" || echo "")

start_harness() {  # name port [args]
  local name=$1 port=$2; shift 2
  "$harness" --port "$port" --password secret "$@" > "$work/$name.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do grep -q ready "$work/$name.out" && return 0; sleep 0.1; done
  cat "$work/$name.out"; return 1
}

fail=0
sipp_run() {  # scenario remote-port local-port [sipp args]
  local sf=$1 remote=$2 local=$3; shift 3
  if (cd "$work" && sipp ${remote:+127.0.0.1:$remote} -sf "$dir/$sf" -t "$transport" -i 127.0.0.1 -p "$local" -m 1 \
        -timeout 15s -timeout_error -trace_err -error_file "$work/$sf.err" "$@" < /dev/null > "$work/$sf.out" 2>&1); then
    echo "ok   $sf over $transport"
  else
    echo "FAIL $sf over $transport"; tail -40 "$work/$sf.err" 2>/dev/null; echo; fail=1
  fi
}

start_harness node $base || exit 1
for sf in call_local_bye.xml call_remote_bye.xml reject.xml throw.xml cancel.xml stray_info.xml out_of_dialog.xml; do
  sipp_run $sf $base $((base + 1))
done
sipp_run register.xml $base $((base + 1)) -au 34020000001320000001 -ap secret
sipp_run register_bad.xml $base $((base + 1)) -au 34020000001320000001 -ap wrong

# the node as caller: SIPp answers, the node places its call once it is up
uas=$((base + 3))
sipp_run uas_call.xml "" $uas &
uas_pid=$!
sleep 0.5
start_harness caller $((base + 2)) --call "sip:34020000001320000001@127.0.0.1:$uas$proto" || fail=1
wait $uas_pid || fail=1
exit $fail
