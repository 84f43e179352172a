#!/usr/bin/env bash
# The main job: install what is missing, build all presets, render the demo through the module,
# and package the win32 module as the release archive in dist/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build-all.sh
mkdir -p out
build/native/qvhost render build/native/Tapweave2.qvp -o out/demo.wav --plot out/demo.png
scripts/package.sh
