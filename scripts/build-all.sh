#!/usr/bin/env bash
# Configures and builds every preset: native, linux32, win32, asan, fuzz and tsan.
# QV_WERROR=ON in the environment configures them with warnings as errors (scripts/test-all.sh,
# and so CI, does this).
set -euo pipefail
cd "$(dirname "$0")/.."
presets=("${@:-native linux32 win32 asan fuzz tsan}")
for preset in ${presets[@]}; do
  echo "== build: $preset"
  cmake --preset "$preset" ${QV_WERROR:+-DQV_WERROR=$QV_WERROR} >/dev/null
  cmake --build --preset "$preset"
done
