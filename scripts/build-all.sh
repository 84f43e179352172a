#!/usr/bin/env bash
# Configures and builds the given presets (default: native linux32 win32 asan fuzz tsan), each
# exactly as its preset says (warnings are errors in every preset), so that scripts/main.sh,
# scripts/test-all.sh and this script share one build per preset.
set -euo pipefail
cd "$(dirname "$0")/.."
presets=("${@:-native linux32 win32 asan fuzz tsan}")
for preset in ${presets[@]}; do
  echo "== build: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
done
