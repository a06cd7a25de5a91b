#!/usr/bin/env bash
# The browser client's benchmark: bundle size, first paint and render time per network/live
# push in headless chromium, against the demo server of a build tree.
#   bash bench/client_render.sh [BUILD_DIR]    (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
if [ ! -x "$build/app/demo/marlix-demo-server" ]; then
  echo "no $build/app/demo/marlix-demo-server: build it first (bash scripts/run.sh builds build/release)" >&2
  exit 1
fi
exec node bench/client_render.mjs "$build"
