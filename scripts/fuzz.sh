#!/usr/bin/env bash
# A long fuzzing pass in one command: builds every fuzz target with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer (clang), runs them side by side, and prints what each one found.
#   bash scripts/fuzz.sh [SECONDS] [PATTERN...]
#   SECONDS     time per target (default $FUZZ_SECONDS, else 300)
#   PATTERN     run only targets whose name matches one of these extended regular expressions
#   JOBS        targets run at once (default: number of cores)
#   BUILD_DIR   build folder (default build-fuzz)
#   FINDINGS    folder for inputs that crash, hang or run out of memory (default $BUILD_DIR/findings)
# A target keeps fuzzing after a finding (each one is saved under FINDINGS/<target>/). Its working
# corpus stays in $BUILD_DIR/fuzz/<target>.corpus for the next pass; inputs that reach code its
# source corpus folder does not are merged into that folder, for review and commit.
# Exits 1 when any target found something.
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_PER_TARGET=${1:-${FUZZ_SECONDS:-300}}
[ $# -gt 0 ] && shift
if ! [[ "$SECONDS_PER_TARGET" =~ ^[0-9]+$ ]] || [ "$SECONDS_PER_TARGET" -eq 0 ]; then
  echo "usage: bash scripts/fuzz.sh [SECONDS] [PATTERN...]" >&2
  exit 2
fi
export BUILD_DIR=${BUILD_DIR:-build-fuzz}
FINDINGS=${FINDINGS:-$BUILD_DIR/findings}
JOBS=${JOBS:-$(nproc)}

FUZZ=1 TARGETS=fuzz_targets bash scripts/build.sh

# One line per target from CTest's own list: name, working corpus, source corpus folders.
mapfile -t targets < <(ctest --test-dir "$BUILD_DIR" -L fuzz --show-only=json-v1 | python3 -c '
import json, os, sys
for test in json.load(sys.stdin)["tests"]:
    dirs = [a for a in test["command"][1:] if os.path.isdir(a)]
    print("\t".join([test["name"], test["command"][0]] + dirs))
')

selected=()
for line in "${targets[@]}"; do
  name=${line%%$'\t'*}
  if [ $# -eq 0 ]; then
    selected+=("$line")
  else
    for pattern in "$@"; do
      if [[ "$name" =~ $pattern ]]; then selected+=("$line"); break; fi
    done
  fi
done
if [ ${#selected[@]} -eq 0 ]; then
  echo "no fuzz target matches: $*" >&2
  exit 2
fi

logs="$BUILD_DIR/fuzz/logs"
mkdir -p "$logs" "$FINDINGS"
# UndefinedBehaviorSanitizer reports count as findings too.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

# Runs one target for SECONDS_PER_TARGET and writes its summary line to $logs/<name>.summary.
fuzz_one() {
  local name=$1 binary=$2 work=$3
  shift 3
  local sources=("$@")
  local out="$FINDINGS/$name" log="$logs/$name.log"
  mkdir -p "$out" "$work"
  local before
  before=$(find "$out" -type f | wc -l)
  local corpus_before
  corpus_before=$(find "$work" -type f | wc -l)
  local start=$SECONDS
  "$binary" -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -max_total_time="$SECONDS_PER_TARGET" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$out/" "$work" "${sources[@]}" >"$log" 2>&1 || true
  local ran=$((SECONDS - start))
  local added=$(($(find "$work" -type f | wc -l) - corpus_before))
  local found=$(($(find "$out" -type f | wc -l) - before))
  local merged=0 src
  rm -f "$logs/$name.merge.log"
  for src in "${sources[@]}"; do
    local n0 n1
    n0=$(find "$src" -type f | wc -l)
    "$binary" -merge=1 -timeout=25 -rss_limit_mb=2048 -artifact_prefix="$out/" "$src" "$work" >>"$logs/$name.merge.log" 2>&1 || true
    n1=$(find "$src" -type f | wc -l)
    merged=$((merged + n1 - n0))
  done
  local what="nothing found"
  if [ "$found" -gt 0 ]; then
    what="$found finding(s) in $out: $(grep -m1 -E '^SUMMARY: |ERROR: libFuzzer|deadly signal' "$log" || echo 'see log')"
  elif grep -q -E '^SUMMARY: |ERROR: libFuzzer' "$log"; then
    what="sanitizer report without a saved input: $(grep -m1 -E '^SUMMARY: |ERROR: libFuzzer' "$log")"
    found=1
  fi
  printf '%-36s ran %4ds  corpus +%-5d merged +%-4d %s\n' "$name" "$ran" "$added" "$merged" "$what" \
    >"$logs/$name.summary"
  [ "$found" -eq 0 ]
}

echo "fuzzing ${#selected[@]} target(s) for ${SECONDS_PER_TARGET}s each, $JOBS at a time (logs in $logs)"
failed=0
running=0
for line in "${selected[@]}"; do
  IFS=$'\t' read -r -a fields <<<"$line"
  name=${fields[0]}
  rm -f "$logs/$name.summary"
  fuzz_one "${fields[@]:0:2}" "${fields[2]:-$BUILD_DIR/fuzz/$name.corpus}" "${fields[@]:3}" &
  running=$((running + 1))
  if [ "$running" -ge "$JOBS" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done

for line in "${selected[@]}"; do
  name=${line%%$'\t'*}
  cat "$logs/$name.summary" 2>/dev/null || echo "$name: no summary (see $logs/$name.log)"
done
exit "$failed"
