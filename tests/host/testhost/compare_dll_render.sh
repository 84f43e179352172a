#!/usr/bin/env bash
# Renders the same settings with the 32-bit qvhost on the Windows DLL (under the emulator) and on
# the 32-bit Linux module, and with the native qvhost on the native module when that build
# exists, and requires bit-identical samples from all of them.
# compare_dll_render.sh EMULATOR QVHOST32 DLL ELF32 COMPARE32 NATIVE_QVHOST NATIVE_MODULE WORKDIR
set -euo pipefail
emulator=$1 qvhost32=$2 dll=$3 elf32=$4 compare=$5 native_qvhost=$6 native_module=$7 work=$8
rm -rf "$work"
mkdir -p "$work"
run32() { $emulator "$qvhost32" "$@"; }

settings=(--set L1=3 --set L2=11 --set Feedback=0.6 --set Damping=0.4 --set Oversample=4x
          --automate L3=0:5,2:30 --block 333 --tail 0.5 --rate 44100)
# The demo signal, then that output as an input file with other settings.
settings2=(--set Mode=independent --set Polarity=1 --set Oversample=2x --set Feedback=0.9
           --block 64 --tail 0.25)

run32 render "$dll" -o "$work/dll1.wav" "${settings[@]}"
run32 render "$elf32" -o "$work/elf1.wav" "${settings[@]}"
run32 render "$dll" -i "$work/dll1.wav" -o "$work/dll2.wav" "${settings2[@]}"
run32 render "$elf32" -i "$work/dll1.wav" -o "$work/elf2.wav" "${settings2[@]}"
$emulator "$compare" "$work/dll1.wav" "$work/elf1.wav"
$emulator "$compare" "$work/dll2.wav" "$work/elf2.wav"
if [ -x "$native_qvhost" ] && [ -f "$native_module" ]; then
  "$native_qvhost" render "$native_module" -o "$work/native1.wav" "${settings[@]}"
  "$native_qvhost" render "$native_module" -i "$work/dll1.wav" -o "$work/native2.wav" \
    "${settings2[@]}"
  $emulator "$compare" "$work/dll1.wav" "$work/native1.wav"
  $emulator "$compare" "$work/dll2.wav" "$work/native2.wav"
else
  echo "note: no native build at $native_qvhost; compared with the 32-bit Linux module only"
fi
echo "DLL renders identical"
