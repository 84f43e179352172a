#!/usr/bin/env bash
# Smoke test of lv2_studio, with a tiny budget (no figure is checked: they depend on the machine):
# it completes and prints a table for every section, with a row for every case asked for.
#
#   lv2_studio_smoke.sh path/to/lv2_studio
set -euo pipefail
studio=$1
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
echo "lv2_studio printed every table"
