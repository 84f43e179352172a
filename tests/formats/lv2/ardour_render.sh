#!/bin/bash
# The Tapweave2 LV2 bundle in Ardour 7, headless (ardour7-lua on Ardour's dummy backend): the
# demo signal on a mono track into a mono master, the plug-in inserted by URI and set by
# Ardour's own calls (ardour_render.lua), the session exported as 32-bit float WAV over the
# region's samples, and the export compared with `qvhost render` of the .qvp, bit for bit.
#
# usage: ardour_render.sh CHECK QVHOST QVP BUNDLE_PARENT URI [ARG]
#   render RATE   every row of settings.tsv and ardour_settings.tsv at RATE (Hz)
#   presets       every preset of the presets file beside QVP, loaded by Ardour's preset call,
#                 equals `qvhost render --preset` (48 kHz)
#   worker        48 kHz, Oversample 16 set on the running plug-in, under gdb: the rebuild ran
#                 in Ardour's LV2 worker (work() on a thread other than the one run() posted
#                 from), the library's helper thread never took the instance, the three
#                 deactivate/activate cycles reached the plug-in, and the export is bit-identical
# QV_ARDOUR_PLANT="Pin=value ..." sets those on Ardour's side only (the planted-fault check).
#
# Nothing is trimmed or shifted: the region starts at sample 0 without fades, the master is
# mono at unity gain, and the export covers samples 0 to the demo's length, so Ardour's output
# lines up with the render sample for sample.
#
# Ardour has no headless import, so the demo is put into the session as Ardour's own import
# would leave it: the file in interchange/NAME/audiofiles/, a Source and a Region in the
# session file (times in Ardour 7's superclock, 282240000 a second).
# Exit 0: passed; 1: failed (with the reason); a missing tool fails with its package's name.
set -uo pipefail
check="$1" qvhost="$2" qvp="$3" parent="$4" uri="$5" arg="${6:-}"
here="$(cd "$(dirname "$0")" && pwd)"
parent="$(cd "$parent" && pwd)" || exit 1
# The bundle alone: Ardour scans every plug-in on the path at each start.
export LV2_PATH="$parent"

need() {
  command -v "$1" >/dev/null 2>&1 || { echo "FAIL: $1 not found (Debian package $2; scripts/install-deps.sh)"; exit 1; }
}
need ardour7-lua ardour
need ardour7-new_session ardour

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# Ardour's configuration, caches and export presets in the temporary folder, never the user's.
export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" XDG_DATA_HOME="$work/data"
mkdir -p "$XDG_CONFIG_HOME/ardour7/export" "$HOME"
cp "$here"/ardour_export/* "$XDG_CONFIG_HOME/ardour7/export/"
# A backstop only: each Ardour run takes seconds.
backstop=240

# frames FILE: the length of a WAV file in frames, as qvhost reads it.
frames() {
  "$qvhost" compare "$1" "$1" | sed -n 's/.*(\([0-9]*\) frames.*/\1/p'
}

# make_session RATE DEMO: a session at RATE with DEMO on the track "Audio 1"; prints its folder.
make_session() {
  local rate="$1" demo="$2" dir="$work/session-$1/qv" length
  mkdir -p "${dir%/*}"
  timeout "$backstop" ardour7-new_session -m 1 -s "$rate" "$dir" qv > "$work/new_session.log" 2>&1 ||
    { cat "$work/new_session.log" >&2; echo "FAIL: ardour7-new_session at $rate Hz" >&2; return 1; }
  cp "$demo" "$dir/interchange/qv/audiofiles/demo.wav" || return 1
  timeout "$backstop" ardour7-lua "$here/ardour_render.lua" setup "$dir" qv > "$work/setup.log" 2>&1
  grep -q '^track ' "$work/setup.log" ||
    { cat "$work/setup.log" >&2; echo "FAIL: ardour could not set the session up at $rate Hz" >&2; return 1; }
  length=$(($(frames "$demo") * 282240000 / rate))
  sed -i \
    -e 's|<Sources/>|<Sources><Source name="demo.wav" take-id="" type="audio" flags="" id="90001" natural-position="a0" channel="0" origin="" gain="1"/></Sources>|' \
    -e "s|^\(\s*<Playlist [^>]*name=\"Audio 1\" type=\"audio\"[^>]*\)/>|\1><Region name=\"demo\" muted=\"0\" opaque=\"1\" locked=\"0\" video-locked=\"0\" automatic=\"0\" whole-file=\"0\" import=\"0\" external=\"0\" sync-marked=\"0\" left-of-split=\"0\" right-of-split=\"0\" hidden=\"0\" position-locked=\"0\" valid-transients=\"0\" start=\"a0\" length=\"a$length@a0\" sync-position=\"a0\" ancestral-start=\"a0\" ancestral-length=\"a0@a0\" stretch=\"1\" shift=\"1\" layering-index=\"0\" envelope-active=\"0\" default-fade-in=\"0\" default-fade-out=\"0\" fade-in-active=\"0\" fade-out-active=\"0\" scale-amplitude=\"1\" id=\"90002\" type=\"audio\" source-0=\"90001\" master-source-0=\"90001\" channels=\"1\"/></Playlist>|" \
    "$dir/qv.ardour"
  grep -q 'source-0="90001"' "$dir/qv.ardour" ||
    { echo "FAIL: the session file has no playlist for the track \"Audio 1\"" >&2; return 1; }
  echo "$dir"
}

# run_jobs RATE JOBS [gdb]: Ardour renders each line of JOBS (label, preset, settings) into
# out/LABEL/, and each is compared with `qvhost render`. Prints "same: ..." or "FAIL: ...".
failures=0
run_jobs() {
  local rate="$1" jobs="$2" under="${3:-}" demo="$work/demo-$1.wav" dir n label preset settings
  "$qvhost" demo -o "$demo" --rate "$rate" --bits 32 >/dev/null || { echo "FAIL: qvhost demo"; exit 1; }
  n="$(frames "$demo")"
  [ -n "$n" ] || { echo "FAIL: no length for $demo"; exit 1; }
  dir="$(make_session "$rate" "$demo")" || exit 1
  # One Ardour process for each job. Ardour 7.3's export sometimes writes past one of its own
  # buffers (4 floats past a 1024-float block) and corrupts the heap, with its own a-delay
  # plug-in just as with this one: a later export in the same process, or the teardown after
  # the export, then dies in malloc or free. An end by a signal is reported; the job still
  # passes only when its export is complete and bit-identical.
  : > "$work/ardour.log"
  while IFS='|' read -r label preset settings; do
    mkdir -p "$work/out/$label"
    printf '%s\t%s\t%s\t%s\t%s\n' "$label" "$n" "$preset" "$settings ${QV_ARDOUR_PLANT:-}" "$work/out/$label" > "$work/job"
    local lua=(ardour7-lua "$here/ardour_render.lua" render "$dir" qv "$uri" "$work/job")
    if [ "$under" = gdb ]; then
      # What the ardour7-lua wrapper sets, for the program it runs.
      lua=(env LD_LIBRARY_PATH=/usr/lib/ardour7 ARDOUR_DATA_PATH=/usr/share/ardour7
           ARDOUR_CONFIG_PATH=/etc/ardour7 ARDOUR_DLL_PATH=/usr/lib/ardour7 VAMP_PATH=/usr/lib/ardour7/vamp
           gdb -q -batch -x "$here/ardour_worker_probe.py" -ex run
           --args /usr/lib/ardour7/luasession "${lua[@]:1}")
    fi
    # A job whose Ardour died by a signal before its export was written is tried again, twice
    # at most: that crash is Ardour's, and what is judged here is the plug-in's output.
    for attempt in 1 2 3; do
      rm -rf "$work/out/$label" && mkdir -p "$work/out/$label"
      timeout "$backstop" "${lua[@]}" >> "$work/ardour.log" 2>&1 < /dev/null
      status=$?
      [ "$status" -lt 128 ] && break
      echo "note: ardour7-lua ended by signal $((status - 128)) at $label (attempt $attempt)"
      ls "$work/out/$label"/*.wav >/dev/null 2>&1 && break
    done
  done < "$jobs"
  grep -q '^FAIL' "$work/ardour.log" && { grep '^FAIL' "$work/ardour.log"; exit 1; }
  # ardour7-lua reports a script error as "Error: ..." and ends with status 0.
  grep -q '^Error: ' "$work/ardour.log" && { grep '^Error: ' "$work/ardour.log"; echo "FAIL: ardour7-lua"; exit 1; }
  while IFS='|' read -r label preset settings; do
    local what="${preset:+preset \"$preset\"}${settings:-${preset:+}}"
    what="${what:-defaults}"
    local ref="$work/ref-$label.wav" out sets=()
    # Enabled is the adapter's bypass port, no pin: off, the plug-in passes the input on.
    local bypassed=0
    for s in $settings; do
      case "$s" in
        Enabled=0) bypassed=1 ;;
        Enabled=*) ;;
        *) sets+=(--set "$s") ;;
      esac
    done
    [ -n "$preset" ] && sets+=(--preset "$preset")
    if [ "$bypassed" = 1 ]; then
      cp "$demo" "$ref"
    else
      "$qvhost" render "$qvp" -i "$demo" -o "$ref" --tail 0 --bits 32 "${sets[@]}" >/dev/null 2>&1 ||
        { echo "FAIL: qvhost render, $what"; exit 1; }
    fi
    out="$(ls "$work/out/$label"/*.wav 2>/dev/null | head -n 1)"
    if [ -z "$out" ]; then
      tail -n 20 "$work/ardour.log"
      echo "FAIL: ardour, $rate Hz, $what: no export"
      failures=$((failures + 1))
      continue
    fi
    if result="$("$qvhost" compare "$ref" "$out" 2>&1)"; then
      echo "same: ardour, $rate Hz, $what"
    else
      echo "$result"
      echo "FAIL: ardour, $rate Hz, $what: differs from qvhost render"
      failures=$((failures + 1))
    fi
  done < "$jobs"
}

case "$check" in
render)
  rate="$arg"
  [[ "$rate" =~ ^[0-9]+$ ]] || { echo "FAIL: render needs a rate"; exit 2; }
  row=0
  while IFS=$'\t' read -r r settings; do
    [[ -z "$r" || "$r" == \#* || "$r" != "$rate" ]] && continue
    row=$((row + 1))
    printf 'row%d||%s\n' "$row" "$settings" >> "$work/table"
  done < <(cat "$here/settings.tsv" "$here/ardour_settings.tsv")
  [ "$row" -gt 0 ] || { echo "FAIL: no settings rows at $rate Hz"; exit 1; }
  run_jobs "$rate" "$work/table"
  [ "$failures" -eq 0 ] || exit 1
  echo "PASS: ardour bit-identical with qvhost render on $row rows at $rate Hz"
  ;;
presets)
  mapfile -t names < <(sed -n 's/^preset //p' "${qvp%.*}.presets")
  [ ${#names[@]} -gt 0 ] || { echo "FAIL: no presets in ${qvp%.*}.presets"; exit 1; }
  i=0
  for name in "${names[@]}"; do
    i=$((i + 1))
    printf 'preset%d|%s|\n' "$i" "$name" >> "$work/table"
  done
  run_jobs 48000 "$work/table"
  [ "$failures" -eq 0 ] || exit 1
  echo "PASS: ${#names[@]} presets loaded by Ardour bit-identical with qvhost render --preset"
  ;;
worker)
  need gdb gdb
  printf 'worker||%s\n' "Mode=0 Oversample=16 Damping=0.5 Feedback=0.95 L1=30 L2=31 L3=32.5" > "$work/table"
  run_jobs 48000 "$work/table" gdb
  grep '^QVPROBE' "$work/ardour.log" | sort | uniq -c
  work_lwps="$(sed -n 's/^QVPROBE work lwp=\([0-9]*\) .*/\1/p' "$work/ardour.log" | sort -u)"
  post_lwps="$(sed -n 's/^QVPROBE post lwp=\([0-9]*\) .*/\1/p' "$work/ardour.log" | sort -u)"
  [ -n "$post_lwps" ] || { echo "FAIL: run() never posted a rebuild to Ardour's worker"; exit 1; }
  [ -n "$work_lwps" ] || { echo "FAIL: Ardour's worker never ran the plug-in's work()"; exit 1; }
  ! grep -q '^QVPROBE helper' "$work/ardour.log" ||
    { echo "FAIL: the library's helper thread took an instance in Ardour, which offers a worker"; exit 1; }
  for lwp in $work_lwps; do
    ! echo "$post_lwps" | grep -qx "$lwp" ||
      { echo "FAIL: work() ran on the thread that posted it (lwp $lwp): synchronously, not in the worker"; exit 1; }
  done
  # Three cycles of the script and the one around the export (the teardown adds one more).
  deactivations="$(grep -c '^QVPROBE deactivate' "$work/ardour.log")"
  [ "$deactivations" -ge 4 ] ||
    { echo "FAIL: the plug-in saw $deactivations deactivations, not the script's three and the export's"; exit 1; }
  [ "$failures" -eq 0 ] || exit 1
  echo "PASS: the rebuild ran in Ardour's worker ($(sed -n 's/^QVPROBE work .*name=//p' "$work/ardour.log" | sort -u | paste -sd, -)), no helper thread, export bit-identical"
  ;;
*)
  echo "usage: $0 render RATE|presets|worker QVHOST QVP BUNDLE_PARENT URI"
  exit 2
  ;;
esac
