#!/usr/bin/env bash
# The main job: install what is missing for it, build the targets it uses (the native qvhost,
# module and LV2 bundle, the win32 module), render the demo through the module, and package the
# win32 module and the LV2 bundle as release archives in dist/. One line per stage with its
# elapsed time; the build's output goes to build/main-logs/.
#
# The presets are configured exactly as scripts/test-all.sh configures them, so the tests that
# follow compile only what this job did not build.
set -euo pipefail
cd "$(dirname "$0")/.."
logs=build/main-logs
mkdir -p "$logs"

start=$SECONDS
stage_start=$SECONDS
# stage NAME LOG COMMAND...: runs the command with its output in LOG, then prints one line with
# the stage's time (or the end of the log and the reason, and stops).
stage() {
  local name=$1 log=$2
  shift 2
  stage_start=$SECONDS
  if ! "$@" >"$log" 2>&1; then
    tail -n 30 "$log"
    echo "main: $name FAILED after $((SECONDS - stage_start)) s (log: $log)"
    exit 1
  fi
  printf 'main: %-40s %4d s\n' "$name" $((SECONDS - stage_start))
}

stage "install packages (main group)" "$logs/install.log" scripts/install-deps.sh main
stage "configure native" "$logs/native-configure.log" cmake --preset native
stage "build native: qvhost, .qvp, LV2 bundle" "$logs/native-build.log" \
  cmake --build --preset native --target qvhost Tapweave2 Tapweave2_lv2
stage "configure win32" "$logs/win32-configure.log" cmake --preset win32
stage "build win32: Tapweave2.qvp" "$logs/win32-build.log" \
  cmake --build --preset win32 --target Tapweave2

mkdir -p out
stage_start=$SECONDS
build/native/qvhost render build/native/Tapweave2.qvp -o out/demo.wav --plot out/demo.png
printf 'main: %-40s %4d s\n' "render out/demo.wav, out/demo.png" $((SECONDS - stage_start))

stage_start=$SECONDS
scripts/package.sh
printf 'main: %-40s %4d s\n' "package dist/" $((SECONDS - stage_start))
printf 'main: %-40s %4d s\n' "total" $((SECONDS - start))
