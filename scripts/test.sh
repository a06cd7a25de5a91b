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

# The thread sanitizer build (target marlix_threads_tests) runs beside the tests that need no
# peer, at idle priority (SCHED_IDLE: it gets the CPU time those tests leave), and is finished
# before the peer tests start. On 2 cores with an empty compiler cache that saves about a
# minute and a half; run beside the peer tests as well it saved more, but it slowed them enough
# for two of them to fail once, so they run alone as before.
tsan=build/tsan
tsan_pid=
tsan_log=
if [ "${MARLIX_TSAN:-1}" != 0 ]; then
  cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMARLIX_TSAN=ON -DMARLIX_BUILD_TESTS=ON
  tsan_log=$root/$tsan/background-build.log
  idle=(chrt --idle 0)
  "${idle[@]}" true 2>/dev/null || idle=(nice -n 19)
  # In a process group of its own, so that a failure below stops the whole build with the script.
  setsid "${idle[@]}" cmake --build "$tsan" --target marlix_threads_tests -j"$(nproc)" \
    >"$tsan_log" 2>&1 &
  tsan_pid=$!
  trap '[ -z "$tsan_pid" ] || kill -- "-$tsan_pid" 2>/dev/null || true' EXIT
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$build"
status=0
# One job more than cores: the integration suites spend part of their time waiting on real
# time (on 2 cores, -j3 took 210 s where -j2 took 262).
ctest --output-on-failure -j"$(( $(nproc) + 1 ))" -LE peer "$@" || status=$?

tsan_status=0
if [ -n "$tsan_pid" ]; then
  echo "Finishing the thread sanitizer build before the peer tests"
  wait "$tsan_pid" || tsan_status=$?
  tsan_pid=
fi

# Peer tests start real programs (olad, tshark, python3 nodes, chromium) with short waits: they
# run after the rest, and fewer at a time than the others, so that a loaded machine does not
# starve them: half as many jobs as cores, plus two, at most 8 (MARLIX_PEER_JOBS sets it); a
# browser test counts as two. On 2 cores, three jobs took 9.5 min where two took 12.4: most
# peer tests wait on their peers' real time.
cores=$(nproc)
peer_jobs=${MARLIX_PEER_JOBS:-$(( cores / 2 + 2 < 8 ? cores / 2 + 2 : 8 ))}
failed_log=Testing/Temporary/LastTestsFailed.log
rm -f "$failed_log"
peer_status=0
ctest --output-on-failure -j"$peer_jobs" -L peer "$@" || peer_status=$?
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

# The thread sanitizer stage: the build started above, then all of the "threads" tests but the
# peer ones, about 1,400. With the compiler cache warm (as CI's clones share it) the stage takes
# 3-5 minutes on 2 cores, mostly the tests.
if [ -n "$tsan_log" ]; then
  echo "Thread sanitizer stage (MARLIX_TSAN=0 leaves it out)"
  if [ "$tsan_status" -ne 0 ]; then
    tail -n 60 "$tsan_log"
    echo "The thread sanitizer build failed (whole output: $tsan_log)"
    exit 1
  fi
  tail -n 1 "$tsan_log"
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan-suppressions.txt}
  cd "$root/$tsan"
  ctest --output-on-failure -j"$(nproc)" -L threads -LE peer "$@" || status=$?
fi
exit $status
