#!/usr/bin/env bash
# Sets everything up and runs every test: a Debug build at -O1 with the address and
# undefined-behaviour sanitizers, then ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=build/test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMARLIX_SANITIZE=ON -DMARLIX_BUILD_TESTS=ON
cmake --build "$build"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$build"
# Peer tests start real programs (olad, tshark, python3 nodes) with short waits: they run two at
# a time after the rest, so a loaded machine does not starve them.
status=0
ctest --output-on-failure -j"$(nproc)" -LE peer "$@" || status=$?
# A peer test that fails is run once more: their timing depends on programs outside this tree.
ctest --output-on-failure -j2 -L peer --repeat until-pass:2 "$@" || status=$?
exit $status
