#!/usr/bin/env bash
# Builds the browser format (preset wasm: the module as WebAssembly, the page, the worklet, the
# WAM 2 wrapper and its host page) and copies the static files to out/web/ (or FOLDER).
# Installs the `web` package group first (idempotent) and the pinned npm packages in the build.
#
# usage: scripts/build-web.sh [FOLDER]
# Then: node formats/web/serve.js out/web   (http://127.0.0.1:8025/, bound to 127.0.0.1 only)
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-out/web}
logs=build/web-logs
mkdir -p "$logs"
t0=$SECONDS
scripts/install-deps.sh web
echo "install: $((SECONDS - t0)) s"
t0=$SECONDS
if ! { cmake --preset wasm && cmake --build --preset wasm --target tapweave2_web; } >"$logs/build.log" 2>&1; then
  tail -n 20 "$logs/build.log"
  echo "build-web: the wasm build failed (log: $logs/build.log)" >&2
  exit 1
fi
echo "build wasm: $((SECONDS - t0)) s (log: $logs/build.log)"
rm -rf "$out"
mkdir -p "$(dirname "$out")"
cp -r build/wasm/web "$out"
echo "page: $out/ (Tapweave2.wasm $(stat -c %s "$out/Tapweave2.wasm") bytes); serve it with: node formats/web/serve.js $out"
