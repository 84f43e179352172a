#!/usr/bin/env bash
# Runs every test of every preset (building first), printing one summary line per suite and
# then one combined line; the full output of the build and of each suite stays in
# build/test-logs/.
# The native suite checks the win32 library's export and import tables; the linux32 suite runs
# that library itself through the test host's PE32 loader under qemu-i386.
# The fuzz preset runs each libFuzzer harness for QV_FUZZ_SECONDS (default 60) on its seed
# corpus; the tsan preset runs the tests that drive several instances on several threads.
set -uo pipefail
cd "$(dirname "$0")/.."
logs=build/test-logs
mkdir -p "$logs"
scripts/install-deps.sh || exit 1
# Every preset is built with warnings as errors. The build's output goes to a log; on a failure
# its end is shown. (The suites that use the win32 library build it themselves, through a test
# fixture, so the order only saves a rebuild.)
echo "build: win32 native linux32 asan fuzz tsan, warnings as errors (log: $logs/build.log)"
if ! QV_WERROR=ON scripts/build-all.sh win32 native linux32 asan fuzz tsan >"$logs/build.log" 2>&1; then
  tail -n 40 "$logs/build.log"
  echo "build FAILED (full log: $logs/build.log)"
  exit 1
fi

# One line per suite; the full output of each is kept in $logs/<preset>.log.
passed=0
failed=0
status=0
for preset in native linux32 asan fuzz tsan; do
  log="$logs/$preset.log"
  ctest --preset "$preset" >"$log" 2>&1
  rc=$?
  [ "$rc" -eq 0 ] || status=1
  # "100% tests passed, 0 tests failed out of 123"
  line=$(grep -E '[0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
  if [ -n "$line" ]; then
    f=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
    t=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")
    passed=$((passed + t - f))
    failed=$((failed + f))
    printf '%-8s %5d passed, %d failed  (log: %s)\n' "$preset:" $((t - f)) "$f" "$log"
    # The names of the failed tests, as ctest lists them at the end.
    sed -n '/The following tests FAILED:/,$p' "$log" | grep -E '^[[:space:]]+[0-9]+ - ' |
      sed 's/^[[:space:]]*/         FAILED /'
  else
    status=1
    echo "$preset: no test summary (exit status $rc; log: $log)"
    tail -n 5 "$log" | sed 's/^/         /'
  fi
done
echo
echo "total: ${passed} passed, ${failed} failed"
exit $status
