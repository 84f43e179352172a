#!/usr/bin/env bash
# Tapweave2 as an LV2 plug-in against Debian's LV2 delay plug-ins, timed by tools nobody here
# wrote (not a test: the figures depend on the machine and its load).
#
#   idle:   lv2bench (silence at default controls, blocks of --block), best of --runs, ns per
#           frame; Tapweave2 also at Oversample 4x and 16x (copies of the bundle whose Turtle
#           default says so, each on its own LV2_PATH)
#           swh amp, a pass-through gain, is timed alike: the cost of touching the buffers
#   loaded: the demo signal (96 kHz, 32 s) through lv2file (blocks of --block), best of --runs
#           of its CPU time, minus the same run through a pass-through amplifier (swh amp): the
#           plug-in's own ns per frame; "n/a" where lv2file cannot run the plug-in
#   tail:   as loaded, on the demo signal once (4 s) followed by 28 s of silence, as a track
#           with one region looks in a session
# Runs are interleaved (every plug-in once per round), so that a change in the machine's load
# falls on all of them alike. Prints a Markdown table; ratio = ns per frame / Tapweave2's (1x);
# per channel = idle ns per frame over the plug-in's audio inputs.
#
# --baseline-build-dir DIR adds that build's bundle (an earlier commit's, say) as
# "Tapweave2 (baseline)" rows in the same interleaved rounds.
#
# usage: bench/lv2_peers.sh [--build-dir DIR] [--baseline-build-dir DIR] [--runs N] [--block N]
#                           [--frames N]
# Needs: lilv-utils, lv2file, and the peers (scripts/install-deps.sh, lv2_bench_packages).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/native"
runs=7 block=512 frames=960000 baseline=
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build="$2"; shift 2 ;;
    --baseline-build-dir) baseline="$(cd "$2" && pwd)"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --block) block="$2"; shift 2 ;;
    --frames) frames="$2"; shift 2 ;;
    *) echo "usage: $0 [--build-dir DIR] [--baseline-build-dir DIR] [--runs N] [--block N] [--frames N]" >&2; exit 2 ;;
  esac
done
build="$(cd "$build" && pwd)"
bundle="$build/lv2/Tapweave2.lv2"
uri="urn:tapweave2:lv2:Tapweave2"
for tool in lv2bench lv2file; do
  command -v "$tool" >/dev/null || { echo "$tool not found (scripts/install-deps.sh)" >&2; exit 1; }
done
[ -f "$bundle/Tapweave2.so" ] || { echo "no bundle at $bundle (target Tapweave2_lv2)" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# name|uri|LV2_PATH
entries=()
bundles=("$bundle|")
if [ -n "$baseline" ]; then
  [ -f "$baseline/lv2/Tapweave2.lv2/Tapweave2.so" ] || { echo "no bundle in $baseline/lv2" >&2; exit 1; }
  bundles+=("$baseline/lv2/Tapweave2.lv2| (baseline)")
fi
for b in "${bundles[@]}"; do
  for factor in 1 4 16; do
    dir="$work/x$factor$( [ -n "${b#*|}" ] && echo -base || true)"
    mkdir -p "$dir"
    cp -r "${b%%|*}" "$dir/"
    sed -i "s/lv2:default 1 ;/lv2:default $factor ;/" "$dir/Tapweave2.lv2/Tapweave2.ttl"
    label="Tapweave2"; [ "$factor" = 1 ] || label="Tapweave2 ${factor}x"
    entries+=("$label${b#*|}|$uri|$dir:/usr/lib/lv2")
  done
done
peers=("swh lcrDelay|http://plugin.org.uk/swh-plugins/lcrDelay"
       "swh comb_n|http://plugin.org.uk/swh-plugins/comb_n"
       "mda Delay|http://drobilla.net/plugins/mda/Delay"
       "Calf VintageDelay|http://calf.sourceforge.net/plugins/VintageDelay"
       "LSP slap-back delay (mono)|http://lsp-plug.in/plugins/lv2/slap_delay_mono")
for p in "${peers[@]}"; do
  if lv2info "${p#*|}" >/dev/null 2>&1; then entries+=("$p|/usr/lib/lv2"); else echo "not installed: ${p%%|*}" >&2; fi
done
amp="http://plugin.org.uk/swh-plugins/amp"
entries+=("swh amp (pass-through)|$amp|/usr/lib/lv2")

# The loaded signal: the demo (96 kHz, 4 s) eight times over, 32 s, so that lv2file's start-up
# weighs little. The copies share the demo's header, with the sizes of the longer data.
"$build/qvhost" demo -o "$work/demo1.wav" --rate 96000 --bits 32 >/dev/null
le32() { local v=$1; printf '\\x%02x\\x%02x\\x%02x\\x%02x' $((v & 255)) $((v >> 8 & 255)) $((v >> 16 & 255)) $((v >> 24 & 255)); }
data_at=$(grep -obUa data "$work/demo1.wav" | head -n 1 | cut -d: -f1)
data_bytes=$(( $(stat -c %s "$work/demo1.wav") - data_at - 8 ))
copies=8
{
  printf 'RIFF'; printf "$(le32 $((data_at + copies * data_bytes)))"
  head -c "$data_at" "$work/demo1.wav" | tail -c +9
  printf 'data'; printf "$(le32 $((copies * data_bytes)))"
  for ((k = 0; k < copies; k++)); do tail -c "$data_bytes" "$work/demo1.wav"; done
} > "$work/demo.wav"
demo_frames=$((copies * data_bytes / 4))
# The demo once, then silence: the same length.
{
  printf 'RIFF'; printf "$(le32 $((data_at + copies * data_bytes)))"
  head -c "$data_at" "$work/demo1.wav" | tail -c +9
  printf 'data'; printf "$(le32 $((copies * data_bytes)))"
  tail -c "$data_bytes" "$work/demo1.wav"
  head -c $(((copies - 1) * data_bytes)) /dev/zero
} > "$work/tail.wav"

# lv2file loads every bundle on its path: each plug-in gets a path of its own bundle alone.
audio_inputs() {
  LV2_PATH="$2" lv2info "$1" | awk '/^\tPort/ { a = 0; i = 0 } /#AudioPort/ { a = 1 } /#InputPort/ { i = 1 }
    /^\t\tSymbol:/ { if (a && i) print $2 }'
}
own_path() {
  local u="$1" path="$2" dir b
  dir="$work/path-$(echo "$u $path" | md5sum | cut -c1-8)"
  if [ ! -d "$dir" ]; then
    mkdir -p "$dir"
    b="$(LV2_PATH="$path" lv2info "$u" | sed -n 's|^\tBundle: *file://||p')"
    ln -s "${b%/}" "$dir/"
  fi
  echo "$dir"
}

# One timing of a command in ns: the CPU time (user + system) it took, which a loaded machine
# disturbs less than the wall clock.
ns_of() {
  local TIMEFORMAT='%3U %3S' t
  t="$( { time "$@" >/dev/null 2>&1; } 2>&1 )" || return 1
  awk -v t="$t" 'BEGIN { split(t, a, " "); printf "%d", (a[1] + a[2]) * 1e9 }'
}

declare -A idle loaded tail channels
best() { local cur="${1:-}" new="$2"; if [ -z "$cur" ] || [ "$new" -lt "$cur" ]; then echo "$new"; else echo "$cur"; fi; }
amp_best="" amp_tail=""
for ((r = 0; r < runs; r++)); do
  for e in "${entries[@]}"; do
    IFS='|' read -r name u path <<< "$e"
    s="$(LV2_PATH="$path" lv2bench -b "$block" -n "$frames" "$u" 2>/dev/null | awk -v u="$u" '$2 == u { print $1 }')"
    if [ -n "$s" ]; then
      ns=$(awk -v s="$s" -v n="$frames" 'BEGIN { printf "%d", s * 1e9 / n * 1000 }')  # ns/frame x1000
      idle[$name]="$(best "${idle[$name]:-}" "$ns")"
    fi
    [ "$u" = "$amp" ] && continue  # the subtrahend of the columns below
    connect=(); for sym in $(audio_inputs "$u" "$path"); do connect+=(-c "1:$sym"); done
    channels[$name]=$(( ${#connect[@]} / 2 ))
    for kind in loaded tail; do
      wav="$work/demo.wav"; [ "$kind" = tail ] && wav="$work/tail.wav"
      if t=$(LV2_PATH="$(own_path "$u" "$path")" ns_of lv2file --ignore-clipping -b "$block" "${connect[@]}" \
               -i "$wav" -o "$work/out.wav" "$u"); then
        if [ "$kind" = loaded ]; then loaded[$name]="$(best "${loaded[$name]:-}" "$t")"
        else tail[$name]="$(best "${tail[$name]:-}" "$t")"; fi
      fi
    done
  done
  if t=$(LV2_PATH="$(own_path "$amp" /usr/lib/lv2)" ns_of lv2file --ignore-clipping -b "$block" \
           -i "$work/demo.wav" -o "$work/out.wav" "$amp"); then amp_best="$(best "$amp_best" "$t")"; fi
  if t=$(LV2_PATH="$(own_path "$amp" /usr/lib/lv2)" ns_of lv2file --ignore-clipping -b "$block" \
           -i "$work/tail.wav" -o "$work/out.wav" "$amp"); then amp_tail="$(best "$amp_tail" "$t")"; fi
done

fmt() { awk -v v="$1" 'BEGIN { printf "%.1f", v / 1000 }'; }
base_idle="${idle[Tapweave2]:-}"
base_loaded=""
[ -n "${loaded[Tapweave2]:-}" ] && [ -n "$amp_best" ] && base_loaded=$(( (loaded[Tapweave2] - amp_best) * 1000 / demo_frames ))
echo "LV2 delay plug-ins, $(nproc) cores, best of $runs interleaved runs, blocks of $block frames"
echo "(idle: lv2bench, $frames frames of silence at default controls; loaded: the 96 kHz demo"
echo "signal, $demo_frames frames, through lv2file at default controls, CPU time minus that of lv2file with a"
echo "pass-through amplifier; tail: the same with the demo once and silence after it, to the same length;"
echo "stereo-input peers get the signal on both inputs)"
echo
echo "| plug-in | idle ns/frame | idle per channel | idle ratio | loaded ns/frame | loaded ratio | tail ns/frame | tail ratio |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
own() { if [ -n "${1:-}" ] && [ -n "${2:-}" ]; then echo $(( ($1 - $2) * 1000 / demo_frames )); fi; }
base_tail="$(own "${tail[Tapweave2]:-}" "$amp_tail")"
for e in "${entries[@]}"; do
  name="${e%%|*}"
  i="${idle[$name]:-}" l="$(own "${loaded[$name]:-}" "$amp_best")" t="$(own "${tail[$name]:-}" "$amp_tail")"
  ci="n/a" pc="n/a" ri="n/a" cl="n/a" rl="n/a" ct="n/a" rt="n/a"
  [ -n "$i" ] && ci="$(fmt "$i")" && pc="$(fmt $((i / ${channels[$name]:-1})))" && [ -n "$base_idle" ] && ri="$(ratio "$i" "$base_idle")"
  [ -n "$l" ] && cl="$(fmt "$l")" && [ -n "$base_loaded" ] && [ "$base_loaded" -gt 0 ] && rl="$(ratio "$l" "$base_loaded")"
  [ -n "$t" ] && ct="$(fmt "$t")" && [ -n "$base_tail" ] && [ "$base_tail" -gt 0 ] && rt="$(ratio "$t" "$base_tail")"
  echo "| $name | $ci | $pc | $ri | $cl | $rl | $ct | $rt |"
done
