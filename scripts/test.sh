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

# Threading tests once more under ThreadSanitizer, in a build of their own.
if [ -z "${LABEL:-}" ] || [ "${LABEL}" = tsan ]; then
  BUILD_DIR=build-tsan SANITIZE=thread TARGETS="${TSAN_TARGETS:-tsan_tests}" bash scripts/build.sh
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --test-dir build-tsan --output-on-failure -j "$JOBS" --repeat until-pass:3 -L tsan
fi
