#!/usr/bin/env bash
# Configures and builds every preset: native, linux32, win32, asan, fuzz and tsan.
set -euo pipefail
cd "$(dirname "$0")/.."
presets=("${@:-native linux32 win32 asan fuzz tsan}")
for preset in ${presets[@]}; do
  echo "== build: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
done
