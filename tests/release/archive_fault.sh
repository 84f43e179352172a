#!/bin/bash
# Proves that check_archive.sh fires: takes the good archive of build_twice.sh (build "a"), puts
# one fault into a copy of it and expects the check to fail for that fault's reason.
#
# usage: archive_fault.sh CASE PATTERN SOURCE_DIR OUT_DIR
#   CASE: pe_timestamp, debug_sections, debuglink_crc, file_mode, extra_fields, entry_order,
#         sums_mismatch, version_resource, fixed_version, readme_pin
set -euo pipefail
case_name="$1"
pattern="$2"
src="$3"
out="$4"
objcopy=i686-w64-mingw32-objcopy

good_zip="$(ls "$out"/a/dist/Tapweave2-*-win32.zip 2> /dev/null | head -n 1)"
if [ -z "$good_zip" ]; then
  echo "SKIP: no archive in $out/a/dist (release.build_twice did not run)"
  exit 77
fi
base="$(basename "$good_zip" .zip)"

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/dist" "$tmp/stage"
cp "$out/a/dist/Tapweave2.qvp.debug" "$tmp/dist/"
unzip -q "$good_zip" -d "$tmp/stage"
dir="$tmp/stage/$base"
dll="$dir/Tapweave2.qvp"
pe_copy() { SOURCE_DATE_EPOCH=0 "$objcopy" "$@"; }

files=(Tapweave2.qvp README.txt LICENSE.txt SHA256SUMS)
zip_flags=(-X -D -9 -q)
resum=1
case "$case_name" in
  pe_timestamp) env -u SOURCE_DATE_EPOCH "$objcopy" "$dll" "$dll.new" && mv "$dll.new" "$dll" ;;
  debug_sections) cp "$out/a/build/Tapweave2.qvp" "$dll" ;;
  debuglink_crc)
    mkdir "$tmp/other"
    echo "another build's debug information" > "$tmp/other/Tapweave2.qvp.debug"
    pe_copy --remove-section .gnu_debuglink "$dll" "$dll.bare"
    (cd "$tmp/other" && pe_copy --add-gnu-debuglink=Tapweave2.qvp.debug "$dll.bare" "$dll")
    rm "$dll.bare" ;;
  file_mode) ;; # after the time stamps, below
  extra_fields) zip_flags=(-D -9 -q) ;;
  entry_order) files=(README.txt Tapweave2.qvp LICENSE.txt SHA256SUMS) ;;
  sums_mismatch) echo "edited after packaging" >> "$dir/README.txt"; resum=0 ;;
  version_resource)
    # The copyright year, in the resource's UTF-16 text.
    perl -0777 -pi -e 's/2\x000\x002\x006\x00 \x00T/1\x009\x009\x009\x00 \x00T/' "$dll" ;;
  fixed_version) # major 2 -> 3 in the fixed file version
    perl -0777 -pi -e 's/(\xbd\x04\xef\xfe....)\x00\x00\x02\x00/$1\x00\x00\x03\x00/s' "$dll" ;;
  readme_pin) sed -i '/^  Damping /d' "$dir/README.txt" ;;
  *) echo "unknown case $case_name" >&2; exit 2 ;;
esac
if [ $resum -eq 1 ]; then
  (cd "$dir" && sha256sum Tapweave2.qvp README.txt LICENSE.txt > SHA256SUMS)
fi
chmod 0644 "$dir"/*
touch -d @946684800 "$dir"/*
[ "$case_name" = file_mode ] && chmod 0755 "$dll"
entries=()
for f in "${files[@]}"; do entries+=("$base/$f"); done
(cd "$tmp/stage" && TZ=UTC zip "${zip_flags[@]}" "$tmp/dist/$base.zip" "${entries[@]}")

bash "$src/tests/release/check_archive.sh" --expect-failure "$pattern" "$src" \
  "$tmp/dist/$base.zip" "$tmp/dist/Tapweave2.qvp.debug"
