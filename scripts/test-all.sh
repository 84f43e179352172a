#!/usr/bin/env bash
# Runs every test of every preset, building first, and prints one summary line per suite and then
# one combined line; the full output of each build and of each suite stays in build/test-logs/.
#
# The native suite checks the win32 library's export and import tables; the linux32 suite runs
# that library itself through the test host's PE32 loader under qemu-i386. The fuzz preset runs
# each libFuzzer harness for QV_FUZZ_SECONDS (default 60) on its seed corpus; the tsan preset
# runs the tests that drive several instances on several threads; the wasm preset runs the module's
# WebAssembly in headless chromium against the native build's qvhost.
#
# The presets are configured as scripts/main.sh configures them (warnings are errors in every
# preset), so after the main job only what it did not build is compiled. The builds run one
# after the other in the background, at the lowest CPU priority, while the suites run one after
# the other in the foreground as soon as their preset is built: a build takes the cores that the
# running suite leaves idle, and never slows a suite down for long.
set -uo pipefail
cd "$(dirname "$0")/.."
logs=build/test-logs
mkdir -p "$logs"
rm -f "$logs"/*.built "$logs"/*.failed
scripts/install-deps.sh main test web || exit 1

start=$SECONDS
# wasm before native: the README's browser commands (a native docs test) serve its page; its
# own suite compares against the native build's qvhost and runs after it.
build_order=(win32 wasm native linux32 asan tsan fuzz)
test_order=(native wasm linux32 asan fuzz tsan)

# The builder: one preset after the other; "<preset>.built" or "<preset>.failed" marks the end.
(
  for preset in "${build_order[@]}"; do
    t0=$SECONDS
    if cmake --preset "$preset" >"$logs/build-$preset.log" 2>&1 &&
      nice -n 19 cmake --build --preset "$preset" >>"$logs/build-$preset.log" 2>&1; then
      echo $((SECONDS - t0)) >"$logs/$preset.built"
    else
      echo $((SECONDS - t0)) >"$logs/$preset.failed"
    fi
  done
) &
builder=$!
trap 'kill "$builder" 2>/dev/null' EXIT

# wait_for PRESET: waits until the preset's build has ended; status 1 if it failed.
wait_for() {
  while [ ! -e "$logs/$1.built" ] && [ ! -e "$logs/$1.failed" ]; do
    if ! kill -0 "$builder" 2>/dev/null; then
      [ -e "$logs/$1.built" ] && return 0
      return 1
    fi
    sleep 1
  done
  [ -e "$logs/$1.built" ]
}

echo "build: ${build_order[*]} in the background (logs: $logs/build-<preset>.log)"
passed=0
failed=0
status=0
for preset in "${test_order[@]}"; do
  log="$logs/$preset.log"
  if ! wait_for "$preset"; then
    status=1
    echo "$preset: build FAILED (log: $logs/build-$preset.log)"
    tail -n 20 "$logs/build-$preset.log" | sed 's/^/         /'
    continue
  fi
  t0=$SECONDS
  ctest --preset "$preset" >"$log" 2>&1
  rc=$?
  took=$((SECONDS - t0))
  [ "$rc" -eq 0 ] || status=1
  # "100% tests passed, 0 tests failed out of 123"
  line=$(grep -E '[0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
  if [ -n "$line" ]; then
    f=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
    t=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")
    passed=$((passed + t - f))
    failed=$((failed + f))
    printf '%-8s %5d passed, %d failed  (%d s; log: %s)\n' "$preset:" $((t - f)) "$f" "$took" "$log"
    # The names of the failed tests, as ctest lists them at the end.
    sed -n '/The following tests FAILED:/,$p' "$log" | grep -E '^[[:space:]]+[0-9]+ - ' |
      sed 's/^[[:space:]]*/         FAILED /'
  else
    status=1
    echo "$preset: no test summary (exit status $rc; log: $log)"
    tail -n 5 "$log" | sed 's/^/         /'
  fi
done
wait "$builder"
trap - EXIT

builds=""
for preset in "${build_order[@]}"; do
  if [ -e "$logs/$preset.built" ]; then
    builds+=" $preset $(cat "$logs/$preset.built") s"
  else
    builds+=" $preset FAILED"
    status=1
  fi
done
echo
echo "builds:${builds}; wall time $((SECONDS - start)) s"
echo "total: ${passed} passed, ${failed} failed"
exit $status
