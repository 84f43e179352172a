#!/usr/bin/env bash
# Smoke test of lv2_studio, with a tiny budget (no time is checked: times depend on the machine):
# on the bundle it completes and prints a table for every section, with a row for every case
# asked for; on the probe plug-in (lv2_studio_probe/: it uses the host's worker, and without one
# a change is heard in the run that sees it) it gives the answers known beforehand: no thread of
# the plug-in's, a change heard in run 1 without the worker, and heard at all through the worker
# (the host's worker runs work() and hands the response back).
#
#   lv2_studio_smoke.sh path/to/lv2_studio path/to/lv2_studio_probe.so
set -euo pipefail
studio=$1
probe=$2
out=$(mktemp)
trap 'rm -f "$out"' EXIT

fail() {
  echo "FAIL: $*" >&2
  cat "$out" >&2
  exit 1
}

"$studio" --instances 1,2 --idle-seconds 0.2 --memory-instances 2 --rates 48000 --watchdog 2 \
  --trials 1 --landing-limit 1 --offline-limit 2 >"$out" 2>&1 || fail "lv2_studio ended with status $?"

expect() {  # a line that starts with $1 (a fixed string)
  grep -qF -- "$1" <(cut -c1-${#1} "$out") || fail "no line starting with: $1"
}
expect "# worker interface: "
expect "## Idle cost"
expect "| instances | worker offered | CPU % of a core |"
for row in "| 1 | no |" "| 2 | no |" "| 1 | yes |" "| 2 | yes |"; do expect "$row"; done
expect "## Idle memory"
expect "| 48000 | "
expect "## First run under SCHED_FIFO"
# Without the right to SCHED_FIFO the section says why instead of its rows.
if ! grep -q '^skipped: cannot set SCHED_FIFO' "$out"; then
  expect "| 48000 | 10.67 | no |"
  expect "| 48000 | 10.67 | yes |"
fi
expect "## Landing of a live change"
for row in "| no | offline |" "| no | paced (real time) |" "| yes | offline |" \
           "| yes | paced (real time) |"; do
  expect "$row"
done

"$studio" --library "$probe" --uri urn:tapweave2:lv2:studio-probe --instances 2 \
  --idle-seconds 0.2 --memory-instances 2 --rates 48000 --sections idle,landing --trials 1 \
  --landing-limit 60 --offline-limit 2 >"$out" 2>&1 || fail "lv2_studio ended with status $?"
expect "# worker interface: yes"
grep -qE '^\| 2 \| no \| [0-9.]+ \| 0 \| 0 \|' "$out" || fail "the probe's idle row without worker"
grep -qE '^\| 2 \| yes \| [0-9.]+ \| 0 \| 0 \|' "$out" || fail "the probe's idle row with worker"
expect "| no | offline | 1 (1-1) |"
expect "| no | paced (real time) | 1 (1-1) |"
grep -qE '^\| yes \| paced \(real time\) \| [0-9]+ \(' "$out" ||
  fail "a change through the host's worker never landed"
echo "lv2_studio printed every table and measured the probe as expected"
