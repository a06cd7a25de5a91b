#!/usr/bin/env bash
# Sets everything up and runs every test: a Debug build (libraries at -O1) with the address and
# undefined-behaviour sanitizers, then ctest. After that the tests that exercise threads (label
# "threads", 17 test executables) run once more in a second build with the thread sanitizer;
# MARLIX_TSAN=0 leaves that stage out.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
root=$PWD
build=build/test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMARLIX_SANITIZE=ON -DMARLIX_BUILD_TESTS=ON
cmake --build "$build"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$build"
status=0
ctest --output-on-failure -j"$(nproc)" -LE peer "$@" || status=$?

# Peer tests start real programs (olad, tshark, python3 nodes) with short waits: they run two at
# a time after the rest, so a loaded machine does not starve them. One that fails is run once
# more, since their timing depends on programs outside this tree; every test that needed it is
# named and counted, so a test that fails at times is seen and mended rather than hidden.
failed_log=Testing/Temporary/LastTestsFailed.log
rm -f "$failed_log"
peer_status=0
ctest --output-on-failure -j2 -L peer "$@" || peer_status=$?
flaky=()
if [ "$peer_status" -ne 0 ] && [ -s "$failed_log" ]; then
  mapfile -t first < <(cut -d: -f2- "$failed_log")
  echo "Running ${#first[@]} failed peer test(s) once more"
  rerun_status=0
  # Reads the list the run above wrote, and rewrites it only when some fail again.
  ctest --output-on-failure -j2 -L peer --rerun-failed "$@" || rerun_status=$?
  still=()
  if [ "$rerun_status" -ne 0 ]; then
    mapfile -t still < <(cut -d: -f2- "$failed_log")
    status=1
  fi
  for t in "${first[@]}"; do
    if ! printf '%s\n' "${still[@]}" | grep -qxF -- "$t"; then flaky+=("$t"); fi
  done
elif [ "$peer_status" -ne 0 ]; then
  status=1
fi
for t in "${flaky[@]}"; do echo "flaky (passed when run again): $t"; done
echo "flaky: ${#flaky[@]}"

# The thread sanitizer stage builds only what the "threads" tests need (target
# marlix_threads_tests) and runs all of them but the peer ones, about 1,400. On 2 cores it takes
# 3-5 minutes with the compiler cache warm (as CI's clones share it): a minute or two to build
# and 3-4 for the tests. With an empty cache the build alone takes about 13 minutes (26
# CPU-minutes), a little over the stage's 15-minute share in all; the whole set is kept even
# so, since the largest part to leave out, the Sig-Net tests (a sixth of the build), is one the
# stage is there for.
if [ "${MARLIX_TSAN:-1}" != 0 ]; then
  echo "Thread sanitizer stage (MARLIX_TSAN=0 leaves it out)"
  cd "$root"
  tsan=build/tsan
  cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMARLIX_TSAN=ON -DMARLIX_BUILD_TESTS=ON
  cmake --build "$tsan" --target marlix_threads_tests
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan-suppressions.txt}
  cd "$tsan"
  ctest --output-on-failure -j"$(nproc)" -L threads -LE peer "$@" || status=$?
fi
exit $status
