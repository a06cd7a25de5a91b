#!/usr/bin/env bash
# Load on the HTTP layer over loopback: wrk with 64 connections against a 1 KB static file and
# a route answered on the handler thread, on a Release build of bench/HttpLoadServer.cpp.
#   bench/http_load.sh [SECONDS] [WRK_THREADS]
# Prints wrk's report (requests per second, latency percentiles) for each URL.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
threads=${2:-4}
command -v wrk >/dev/null || { echo "wrk is missing (scripts/install-deps.sh)" >&2; exit 2; }
build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMARLIX_BUILD_BENCH=ON \
  -DMARLIX_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"${BENCH_BUILD_JOBS:-3}" --target marlix_http_load_server >/dev/null

out=$(mktemp)
"$build/bench/marlix_http_load_server" 0 >"$out" 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; rm -f "$out"' EXIT
for _ in $(seq 100); do
  grep -q '^listening on' "$out" && break
  sleep 0.1
done
port=$(sed -n 's/^listening on \([0-9]*\)$/\1/p' "$out")
[ -n "$port" ] || { echo "the load server did not start:" >&2; cat "$out" >&2; exit 1; }

for path in /client/file.txt /api/load/ping; do
  echo "== http://127.0.0.1:$port$path: $seconds s, $threads threads, 64 connections"
  wrk -t"$threads" -c64 -d"${seconds}s" --latency "http://127.0.0.1:$port$path"
done
