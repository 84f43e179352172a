#!/usr/bin/env bash
# Runs every test of every preset (building first), then prints one combined summary line.
# The native suite checks the win32 library's export and import tables; the linux32 suite runs
# that library itself through the test host's PE32 loader under qemu-i386.
# The fuzz preset runs each libFuzzer harness for QV_FUZZ_SECONDS (default 60) on its seed
# corpus; the tsan preset runs the tests that drive several instances on several threads.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh || exit 1
# win32 first: the native and linux32 suites use its library.
scripts/build-all.sh win32 native linux32 asan fuzz tsan || exit 1

passed=0
failed=0
status=0
for preset in native linux32 asan fuzz tsan; do
  echo "== test: $preset"
  log=$(mktemp)
  ctest --preset "$preset" 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  [ "$rc" -eq 0 ] || status=1
  # "100% tests passed, 0 tests failed out of 123"
  line=$(grep -E '[0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
  if [ -n "$line" ]; then
    f=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
    t=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")
    passed=$((passed + t - f))
    failed=$((failed + f))
  else
    status=1
  fi
  rm -f "$log"
done
echo
echo "total: ${passed} passed, ${failed} failed"
exit $status
