#!/bin/sh
# Runs the validator's test suites again and again on a machine held at a high load, and counts
# the runs that failed. A check that judged a module by the wall clock would fail a correct one
# here; the validator must not. Not part of CI: it takes the machine over for a long time.
#
# usage: scripts/stress-validate.sh [RUNS] [BUILD_DIR]
#   RUNS       how many runs of the suites (default 10)
#   BUILD_DIR  a native build with validate_tests and its modules built (default build/native)
#
# The load: two busy loops and a parallel build (the kit, module and host sources compiled over
# and over, eight at a time, without ccache) beside the suites, which run two tests at a time as
# CTest runs them. It prints the load average at the start and the end of each run, each run's
# time and failed tests, and a summary line "N passed, N failed" (runs). Everything it starts
# is stopped when it ends, however it ends.
set -u
runs=${1:-10}
build=${2:-build/native}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root" || exit 2
[ -x "$build/tests/host/validate/validate_tests" ] || {
  echo "no $build/tests/host/validate/validate_tests: build validate_tests first" >&2
  exit 2
}
scratch=$(mktemp -d)
# Each thing started here leads a process group of its own (setsid), which is ended as a whole.
groups=""
stop_load() {
  for group in $groups; do kill -- "-$group" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$scratch"
}
trap stop_load EXIT
trap 'exit 130' INT TERM

# Two busy loops.
for _ in 1 2; do
  setsid sh -c 'while :; do :; done' &
  groups="$groups $!"
done
# A parallel build, round after round, until stopped.
sources=$(ls kit/*/*.cpp module/*.cpp host/testhost/*.cpp 2>/dev/null)
includes=$(find kit module host/testhost -type d | sed 's/^/-I/' | tr '\n' ' ')
setsid sh -c "while :; do
    printf '%s\n' $(echo $sources) | xargs -P 8 -I{} sh -c \
      'g++ -std=c++17 -O2 $includes -c {} -o $scratch/\$(basename {}).o 2>/dev/null'
  done" &
groups="$groups $!"
sleep 20  # let the load average climb

load() { cut -d' ' -f1 /proc/loadavg; }
passed=0 failed=0
i=1
while [ "$i" -le "$runs" ]; do
  start_load=$(load)
  start=$(date +%s)
  log="$scratch/run$i.log"
  # In the background, so that a signal to this script ends the run at once.
  setsid ctest --test-dir "$build" -R '^(Faults|Levels|Validate|validate)' -j2 >"$log" 2>&1 &
  suite=$!
  groups="$groups $suite"
  wait "$suite"
  status=$?
  groups=${groups% $suite}
  end=$(date +%s)
  bad=$(grep -E '^\s+[0-9]+ - .*\(Failed|Timeout\)' "$log" | sed -E 's/^ +[0-9]+ - //' | tr '\n' ' ')
  summary=$(grep -E 'tests passed|tests failed' "$log" | head -1)
  if [ "$status" -eq 0 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
  echo "run $i: load $start_load -> $(load), $((end - start)) s, $summary${bad:+; failed: $bad}"
  i=$((i + 1))
done
echo "runs at load: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
