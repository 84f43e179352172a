#!/bin/bash
# The bundle live in jalv under a dummy JACK server: a small JACK client feeds a click into
# jalv's "In" and records its "Out"; the recording must equal `qvhost render` of the same click
# at the same settings, sample for sample, after the graph's latency (whole periods). The test
# starts the server and jalv and stops both by their process ids, whatever happens.
#
# With MODE "switch", jalv starts at Oversample 1; then, live, it is told Oversample 16 and the
# bypass goes off and on again; after LAND_SECONDS the recording must equal the render at
# Oversample 16: the change has landed, built off the audio thread, and the bypass is back to
# the module's output bit for bit.
#
# usage: jalv_live.sh PROBE QVHOST QVP BUNDLE_PARENT URI [switch]
set -uo pipefail
probe="$1" qvhost="$2" qvp="$3" parent="$4" uri="$5" mode="${6:-}"
rate=48000 period=256 frames=9600
land_seconds=0.3
# Taps in milliseconds, no feedback: three echoes of the click.
settings=(Scale=1 L1=10 L2=25 L3=40 Feedback=0 Mix2=5 Mix3=2.5)
[ "$mode" = switch ] && settings+=(Oversample=16)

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
for s in "${settings[@]}"; do
  sets+=(--set "$s")
  [ "$s" = Oversample=16 ] || jalv_sets+=(-c "$s")
done
"$qvhost" render "$qvp" -i "$work/click.wav" -o "$work/expected.wav" --tail 0 --bits 32 "${sets[@]}" \
  > /dev/null 2>&1 || { echo "FAIL: qvhost render"; exit 1; }

sleep 0.5
kill -0 "$jackd_pid" 2>/dev/null || { cat "$work/jackd.log"; echo "FAIL: jackd did not start"; exit 1; }
# jalv reads commands from its standard input: a FIFO held open keeps it running.
mkfifo "$work/jalv.in"
jalv -x -n tapweave "${jalv_sets[@]}" "$uri" < "$work/jalv.in" > "$work/jalv.log" 2>&1 &
jalv_pid=$!
exec 3> "$work/jalv.in"
if [ "$mode" = switch ]; then
  sleep 1
  kill -0 "$jalv_pid" 2>/dev/null || { cat "$work/jalv.log"; echo "FAIL: jalv ended early"; exit 1; }
  echo "Oversample = 16" >&3
  echo "enabled = 0" >&3
  sleep 0.2
  echo "enabled = 1" >&3
  sleep "$land_seconds"
fi

if timeout 30 "$probe" live tapweave:In tapweave:Out "$work/expected.wav" 10; then
  kill -0 "$jalv_pid" 2>/dev/null || { cat "$work/jalv.log"; echo "FAIL: jalv ended early"; exit 1; }
  exit 0
fi
echo "--- jalv:"; cat "$work/jalv.log"; echo "--- jackd:"; tail -n 20 "$work/jackd.log"
echo "FAIL: the live recording through jalv"
exit 1
