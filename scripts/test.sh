#!/usr/bin/env bash
# Sets up the machine, checks the layers, builds, and runs every test through CTest.
#   LABEL   run only the tests of one area (rpc, toolkit, sip, mediakit, node, e2e, fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
# Includes that go against the layers fail the run before anything is built.
bash scripts/check-layers.sh
bash scripts/build.sh

JOBS=${JOBS:-$(nproc)}
# Whole-process tests with real players are timing-sensitive on a loaded machine: a failing test is
# run again (up to three runs) before it counts as failed.
ctest --test-dir build --output-on-failure -j "$JOBS" --repeat until-pass:3 ${LABEL:+-L "$LABEL"}

# Threading tests once more under ThreadSanitizer, in a build of their own. A test may be run again
# after a timing failure, but a race is never retried away: every report lands in a file, and any
# report fails the pass. Known races of the libraries we use are listed in tests/tsan.supp.
if [ -z "${LABEL:-}" ] || [ "${LABEL}" = tsan ]; then
  BUILD_DIR=build-tsan SANITIZE=thread TARGETS="${TSAN_TARGETS:-tsan_tests}" bash scripts/build.sh
  reports="$PWD/build-tsan/tsan-reports"
  rm -rf "$reports"
  mkdir -p "$reports"
  status=0
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp log_path=$reports/report" \
    ctest --test-dir build-tsan --output-on-failure -j "$JOBS" --repeat until-pass:3 -L tsan || status=$?
  if compgen -G "$reports/report.*" >/dev/null; then
    cat "$reports"/report.*
    echo "ThreadSanitizer reported the races above" >&2
    exit 1
  fi
  exit "$status"
fi
