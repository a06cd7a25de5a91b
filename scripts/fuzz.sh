#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (address and undefined-behaviour sanitizers,
# every library instrumented for coverage) in build/fuzz and runs each for SECONDS seconds,
# starting from its committed corpus. New inputs go to build/fuzz/corpus/<target>/, findings to
# build/fuzz/findings/<target>/; copy a reproducer into fuzz/corpus/<target>/ once it is mended.
#   scripts/fuzz.sh SECONDS [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 1 ] || ! [[ $1 =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/fuzz.sh SECONDS [TARGET...]" >&2
  exit 2
fi
seconds=$1
shift
clang_cxx=${CLANG_CXX:-$(command -v clang++-14 || command -v clang++)}
clang_c=${CLANG_C:-$(command -v clang-14 || command -v clang)}
build=build/fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMARLIX_SANITIZE=ON \
  -DMARLIX_BUILD_TESTS=OFF -DMARLIX_BUILD_FUZZ=ON \
  -DCMAKE_C_COMPILER="$clang_c" -DCMAKE_CXX_COMPILER="$clang_cxx" \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build "$build" -j"${FUZZ_BUILD_JOBS:-3}" --target marlix_fuzz

if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(grep -v '^$' "$build/fuzz-targets.txt")
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=()
for target in "${targets[@]}"; do
  work="$build/corpus/$target"
  findings="$build/findings/$target"
  mkdir -p "$work" "$findings"
  echo "== $target: $seconds s"
  # -timeout: an input that takes more than 10 s is a finding (a reply costing minutes of CPU).
  if ! "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
      -print_final_stats=1 -artifact_prefix="$findings/" "$work" "fuzz/corpus/$target" \
      >"$build/findings/$target.log" 2>&1; then
    failed+=("$target")
    tail -n 30 "$build/findings/$target.log"
  else
    grep -E '^stat::(number_of_executed_units|new_units_added)' "$build/findings/$target.log" || true
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "findings in: ${failed[*]} (inputs under $build/findings/)" >&2
  exit 1
fi
echo "no findings in ${#targets[@]} targets"
