#!/bin/bash
# Proves that check_lv2_archive.sh fires: takes the good LV2 archive of build_twice.sh (build
# "a"), rebuilds a copy of it with one fault and expects the check to fail for that reason.
#
# usage: lv2_archive_fault.sh CASE PATTERN SOURCE_DIR OUT_DIR URI
#   CASE: entry_order, file_mode, owner, gzip_time, sums_mismatch, unstripped, readme_pin
set -euo pipefail
case_name="$1" pattern="$2" src="$3" out="$4" uri="$5"

good="$(ls "$out"/a/dist/Tapweave2-*-lv2-linux-x86_64.tar.gz 2> /dev/null | head -n 1)"
if [ -z "$good" ]; then
  echo "SKIP: no LV2 archive in $out/a/dist (release.build_twice did not run)"
  exit 77
fi
base="$(basename "$good" .tar.gz)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/stage" "$tmp/dist"
tar -xzf "$good" -C "$tmp/stage"
dir="$tmp/stage/$base"
order=("$base" "$base/Tapweave2.lv2" "$base/Tapweave2.lv2/manifest.ttl"
       "$base/Tapweave2.lv2/Tapweave2.ttl" "$base/Tapweave2.lv2/presets.ttl" "$base/Tapweave2.lv2/Tapweave2.so" "$base/README.txt"
       "$base/LICENSE.txt" "$base/SHA256SUMS")
owner=(--owner=0 --group=0)
gzip_options=(-n)  # as package.sh
case "$case_name" in
  entry_order) order=("${order[0]}" "${order[1]}" "${order[6]}" "${order[2]}" "${order[3]}"
                      "${order[4]}" "${order[5]}" "${order[7]}" "${order[8]}") ;;
  file_mode) chmod 0755 "$dir/README.txt" ;;
  owner) owner=(--owner=1000 --group=1000) ;;
  gzip_time) gzip_options=() ;;
  sums_mismatch) echo "tampered" >> "$dir/LICENSE.txt" ;;
  unstripped) objcopy --add-symbol qv_extra=.text:0 "$dir/Tapweave2.lv2/Tapweave2.so" ;;
  readme_pin) sed -i '/^  Damping /d' "$dir/README.txt" ;;
  *) echo "unknown case $case_name" >&2; exit 2 ;;
esac
(cd "$tmp/stage" && tar --format=gnu --no-recursion "${owner[@]}" --numeric-owner \
   --mtime=@946684800 -cf - "${order[@]}") > "$tmp/dist/$base.tar"
# gzip of a named file keeps its name and time unless told -n.
touch -d @946684800 "$tmp/dist/$base.tar"
gzip "${gzip_options[@]}" -9 "$tmp/dist/$base.tar"
bash "$(dirname "$0")/check_lv2_archive.sh" --expect-failure "$pattern" "$src" "$tmp/dist/$base.tar.gz" "$uri"
