#!/usr/bin/env bash
# Builds orvel and runs every test (GoogleTest and the Python reference checks).
#   scripts/test.sh                 Release build in build/
#   ORVEL_SANITIZE=address,undefined BUILD_DIR=build-asan scripts/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${BUILD_DIR:-build}
type=${BUILD_TYPE:-Release}
jobs=${JOBS:-$(nproc)}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DORVEL_SANITIZE="${ORVEL_SANITIZE:-}" \
      ${ORVEL_CMAKE_ARGS:-}
cmake --build "$build" -j"$jobs"
# Test binaries run side by side, each with ggml's OpenMP pool; spinning
# workers then starve one another (a server test that takes seconds took
# minutes on a busy machine). Sleeping waits change no result.
export OMP_WAIT_POLICY=${OMP_WAIT_POLICY:-PASSIVE}
ctest --test-dir "$build" -j"$jobs" --output-on-failure ${CTEST_ARGS:-}
