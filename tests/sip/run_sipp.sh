#!/bin/bash
# Runs every SIPp scenario once against a fresh sip-harness over one transport (u1 or t1).
# usage: run_sipp.sh <sip-harness binary> <u1|t1> <scenario dir>
set -u
harness=$1 transport=$2 dir=$3
work=$(mktemp -d)
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$work"' EXIT
# below the kernel's ephemeral ports and the RTP port ranges of the tests
port=$((11000 + RANDOM % 8000))
"$harness" --port $port --log "$work/harness.log" > "$work/harness.out" 2>&1 &
pid=$!
for i in $(seq 50); do grep -q ready "$work/harness.out" && break; sleep 0.1; done
grep -q ready "$work/harness.out" || { cat "$work/harness.out"; exit 1; }
fail=0
run() {  # scenario [extra sipp args]
  local sf=$1; shift
  if ! (cd "$work" && sipp 127.0.0.1:$port -sf "$dir/$sf" -t $transport -i 127.0.0.1 -p $((port + 1)) -m 1 -timeout 15s \
        -timeout_error -trace_err -error_file "$work/$sf.err" "$@" < /dev/null > "$work/$sf.out" 2>&1); then
    echo "FAIL $sf over $transport"; cat "$work/$sf.err" 2>/dev/null | tail -40; fail=1
  else
    echo "ok   $sf over $transport"
  fi
}
run invite_offer_in_200.xml
run invite_answer_later.xml
run invite_reject.xml
run invite_cancel.xml
run invite_remote_bye.xml
run out_of_dialog.xml
run register.xml -au 34020000001320000001 -ap 12345678
run register_forbidden.xml -au 34020000001320000001 -ap wrong
[ $fail = 0 ] || { echo "--- harness log"; tail -80 "$work/harness.log"; }
exit $fail
