#!/usr/bin/env bash
# Sets everything up, builds the programs and starts the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMARLIX_BUILD_TESTS=OFF
cmake --build "$build"
if [ -x "$build/app/demo/marlix-demo-server" ]; then
  # The demo keeps its store, logs and simulated devices in a root of its own, apart from the
  # server's ("Marlix" in the same folder).
  demo_root="${XDG_DATA_HOME:-$HOME/.local/share}/Marlix-demo"
  exec "$build/app/demo/marlix-demo-server" --listen-ip 127.0.0.1 --listen-port 3090 \
    --config "$build/app/demo/marlix-demo.json" --writable-root "$demo_root" "$@"
fi
# Until the demo server is built: the server program on its own port.
exec "$build/app/server/marlix-server" --listen-ip 127.0.0.1 --listen-port 3080 "$@"
