#!/usr/bin/env bash
# Configures and builds into build/ (or $BUILD_DIR).
#   BUILD_TYPE   CMake build type (default RelWithDebInfo)
#   SANITIZE     address | thread | undefined (whole build)
#   FUZZ=1       libFuzzer targets (uses clang)
#   JOBS         parallel jobs (default: number of cores)
#   TARGETS      targets to build (default: all)
set -euo pipefail
cd "$(dirname "$0")/.."

# The compiler cache keys paths relative to the repository, so a clone elsewhere hits it too.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true

BUILD_DIR=${BUILD_DIR:-build}
BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo}
JOBS=${JOBS:-$(nproc)}

args=(-G Ninja -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE="$BUILD_TYPE" -DGBS_SANITIZE="${SANITIZE:-}")
if [ "${FUZZ:-0}" = 1 ]; then
  args+=(-DFUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
fi
cmake "${args[@]}" >/dev/null
# shellcheck disable=SC2086
cmake --build "$BUILD_DIR" -j "$JOBS" ${TARGETS:+--target $TARGETS}
