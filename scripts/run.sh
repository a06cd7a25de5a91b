#!/usr/bin/env bash
# Sets everything up, builds the programs and starts the main job: the demo server over its
# simulated venue, or with --server first the server program for a real network. Further
# arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
program=demo
if [ "${1:-}" = "--server" ]; then
  program=server
  shift
fi
bash scripts/install-deps.sh
build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMARLIX_BUILD_TESTS=OFF
cmake --build "$build"
if [ "$program" = server ]; then
  # It listens on 127.0.0.1:3080 unless --listen-ip or --listen-port say otherwise; its
  # writable root is MARLIX_WRITABLE_ROOT, else ${XDG_DATA_HOME:-$HOME/.local/share}/Marlix.
  exec "$build/app/server/marlix-server" "$@"
fi
if [ -x "$build/app/demo/marlix-demo-server" ]; then
  # The demo keeps its store, logs and simulated devices in a root of its own, apart from the
  # server's ("Marlix" in the same folder).
  demo_root="${XDG_DATA_HOME:-$HOME/.local/share}/Marlix-demo"
  exec "$build/app/demo/marlix-demo-server" --listen-ip 127.0.0.1 --listen-port 3090 \
    --config "$build/app/demo/marlix-demo.json" --writable-root "$demo_root" "$@"
fi
# Until the demo server is built: the server program on its own port.
exec "$build/app/server/marlix-server" --listen-ip 127.0.0.1 --listen-port 3080 "$@"
