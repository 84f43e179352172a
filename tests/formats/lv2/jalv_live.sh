#!/bin/bash
# The bundle live in jalv under a dummy JACK server: a small JACK client feeds a click into
# jalv's "In" and records its "Out"; the recording must equal `qvhost render` of the same click
# at the same settings, sample for sample, after the graph's latency (whole periods). The test
# starts the server and jalv and stops both by their process ids, whatever happens.
#
# usage: jalv_live.sh PROBE QVHOST QVP BUNDLE_PARENT URI
set -uo pipefail
probe="$1" qvhost="$2" qvp="$3" parent="$4" uri="$5"
rate=48000 period=256 frames=9600
# Taps in milliseconds, no feedback: three echoes of the click.
settings=(Scale=1 L1=10 L2=25 L3=40 Feedback=0 Mix2=5 Mix3=2.5)

for tool in jackd:jackd1 jalv:jalv; do
  command -v "${tool%%:*}" >/dev/null 2>&1 ||
    { echo "FAIL: ${tool%%:*} not found (Debian package ${tool#*:}; scripts/install-deps.sh)"; exit 1; }
done

work="$(mktemp -d)"
jackd_pid="" jalv_pid=""
cleanup() {
  exec 3>&- 2>/dev/null
  for pid in $jalv_pid $jackd_pid; do
    kill "$pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT

# A server of our own, by name, so that no other server is touched.
export JACK_DEFAULT_SERVER="qvlv2-$$"
# Absolute: jalv crashes on a relative folder in LV2_PATH.
parent="$(cd "$parent" && pwd)" || exit 1
export LV2_PATH="$parent:/usr/lib/lv2"
jackd -n "$JACK_DEFAULT_SERVER" --no-realtime -d dummy -r "$rate" -p "$period" > "$work/jackd.log" 2>&1 &
jackd_pid=$!

"$probe" click "$work/click.wav" "$rate" "$frames" || exit 1
sets=(); jalv_sets=()
for s in "${settings[@]}"; do sets+=(--set "$s"); jalv_sets+=(-c "$s"); done
"$qvhost" render "$qvp" -i "$work/click.wav" -o "$work/expected.wav" --tail 0 --bits 32 "${sets[@]}" \
  > /dev/null 2>&1 || { echo "FAIL: qvhost render"; exit 1; }

sleep 0.5
kill -0 "$jackd_pid" 2>/dev/null || { cat "$work/jackd.log"; echo "FAIL: jackd did not start"; exit 1; }
# jalv reads commands from its standard input: a FIFO held open keeps it running.
mkfifo "$work/jalv.in"
jalv -x -n tapweave "${jalv_sets[@]}" "$uri" < "$work/jalv.in" > "$work/jalv.log" 2>&1 &
jalv_pid=$!
exec 3> "$work/jalv.in"

if timeout 30 "$probe" live tapweave:In tapweave:Out "$work/expected.wav" 10; then
  kill -0 "$jalv_pid" 2>/dev/null || { cat "$work/jalv.log"; echo "FAIL: jalv ended early"; exit 1; }
  exit 0
fi
echo "--- jalv:"; cat "$work/jalv.log"; echo "--- jackd:"; tail -n 20 "$work/jackd.log"
echo "FAIL: the live recording through jalv"
exit 1
