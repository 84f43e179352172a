#!/bin/bash
# A flag port through lv2apply: the flag probe with "Invert" at VALUE must render exactly as
# with "Invert" at 1 (on, as lv2:toggled reads any value above 0) and differently from 0. A
# VALUE of 0 must fail: the case that proves the check fires.
#
# usage: lv2_flag.sh QVHOST BUNDLE_PARENT URI VALUE
set -uo pipefail
qvhost="$1" parent="$2" uri="$3" value="$4"
command -v lv2apply >/dev/null 2>&1 || { echo "FAIL: lv2apply not found (Debian package lilv-utils)"; exit 1; }
LV2_PATH="$(cd "$parent" && pwd):/usr/lib/lv2"
export LV2_PATH
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$qvhost" demo -o "$work/demo.wav" --rate 48000 --bits 32 >/dev/null || exit 1
for v in "$value" 1 0; do
  lv2apply -i "$work/demo.wav" -o "$work/out-$v.wav" -c Invert "$v" "$uri" > "$work/log" 2>&1 ||
    { cat "$work/log"; echo "FAIL: lv2apply failed with Invert $v"; exit 1; }
done
"$qvhost" compare "$work/out-$value.wav" "$work/out-1.wav" ||
  { echo "FAIL: lv2apply with Invert $value differs from Invert 1"; exit 1; }
if "$qvhost" compare "$work/out-$value.wav" "$work/out-0.wav" >/dev/null; then
  echo "FAIL: lv2apply with Invert $value renders as Invert 0"; exit 1
fi
echo "PASS: lv2apply with Invert $value renders as Invert on"
