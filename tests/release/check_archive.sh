#!/bin/bash
# Checks a release archive made by scripts/package.sh as the person installing it meets it:
#   - the entries Tapweave2-<version>-win32/{Tapweave2.qvp,README.txt,LICENSE.txt,SHA256SUMS},
#     in this order, each with mode 0644, no extra fields (no owner ids or local times) and the
#     same time stamp;
#   - SHA256SUMS lists the other three files and matches them;
#   - the DLL has no debug sections and no PE time stamp, passes the export and import check,
#     carries the version resource of this version and a debug link whose name and CRC match
#     the debug file next to the archive;
#   - README.txt names the version and every pin; LICENSE.txt is the repository's licence.
#
# usage: check_archive.sh [--expect-failure PATTERN] SOURCE_DIR ZIP DEBUG_FILE
#   exit 0: all checks pass (with --expect-failure: the checks fail and the report matches the
#   extended regular expression PATTERN); 77: tools or ZIP absent (a skip); 1 otherwise.
set -u

. "$(dirname "$0")/../check_options.sh"
parse_check_options 3 "[--expect-failure PATTERN] SOURCE_DIR ZIP DEBUG_FILE" "$@"
src="${operands[0]}"
zip="${operands[1]}"
debug="${operands[2]}"
objdump=i686-w64-mingw32-objdump

for tool in "$objdump" unzip gzip strings; do
  if ! command -v "$tool" > /dev/null; then
    echo "SKIP: $tool not found (scripts/install-deps.sh)"
    exit 77
  fi
done
if [ ! -f "$zip" ]; then
  echo "SKIP: $zip does not exist (run scripts/package.sh)"
  exit 77
fi

problems=()
fail() { problems+=("$*"); }

base="$(basename "$zip" .zip)" # Tapweave2-<version>-win32
version="${base#Tapweave2-}"
version="${version%-win32}"

# Entries, order and attributes.
expected="$base/Tapweave2.qvp $base/README.txt $base/LICENSE.txt $base/SHA256SUMS"
entries="$(unzip -Z1 "$zip" | tr '\n' ' ' | sed 's/ $//')"
[ "$entries" = "$expected" ] || fail "entries: '$entries', expected '$expected'"
details="$(LC_ALL=C unzip -Z -v "$zip")"
while read -r mode; do
  [ "$mode" = "100644" ] || fail "an entry has mode $mode, expected 100644"
done < <(sed -n 's/.*Unix file attributes (\([0-7]*\) octal).*/\1/p' <<< "$details")
while read -r len; do
  [ "$len" = "0" ] || fail "an entry has an extra field of $len bytes (zip without -X)"
done < <(sed -n 's/.*length of extra field: *\([0-9]*\) bytes.*/\1/p' <<< "$details")
times="$(sed -n 's/.*file last modified on (DOS date\/time): *//p' <<< "$details" | sort -u)"
[ "$(wc -l <<< "$times")" -eq 1 ] || fail "entries have different times: $(tr '\n' ',' <<< "$times")"

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
unzip -q "$zip" -d "$tmp" || fail "unzip failed"
dir="$tmp/$base"
dll="$dir/Tapweave2.qvp"

# Checksums.
if [ -f "$dir/SHA256SUMS" ]; then
  listed="$(awk '{print $2}' "$dir/SHA256SUMS" | tr '\n' ' ')"
  [ "$listed" = "Tapweave2.qvp README.txt LICENSE.txt " ] ||
    fail "SHA256SUMS lists '$listed', expected the three other files"
  (cd "$dir" && sha256sum --quiet -c SHA256SUMS > /dev/null 2>&1) ||
    fail "SHA256SUMS does not match the files"
fi

# The DLL.
if [ -f "$dll" ]; then
  headers="$(LC_ALL=C "$objdump" -p "$dll")"
  # The COFF header's "Time/Date" line (the export directory's "Time/Date stamp" is another).
  stamp="$(awk -F'\t+' '$1 == "Time/Date" {print $2}' <<< "$headers")"
  [ "$stamp" = "Thu Jan  1 00:00:00 1970" ] ||
    fail "PE time stamp is set ($stamp), expected none (0)"
  sections="$(LC_ALL=C "$objdump" -h "$dll" | awk '$1 ~ /^[0-9]+$/ {print $2}')"
  dbg="$(grep '^\.debug_' <<< "$sections" | tr '\n' ' ')"
  [ -z "$dbg" ] || fail "debug sections left in the DLL: $dbg"
  if grep -qx '\.gnu_debuglink' <<< "$sections"; then
    hex="$(LC_ALL=C "$objdump" -s -j .gnu_debuglink "$dll" |
           awk '/^ [0-9a-f]+ / {for (i = 2; i <= 5 && i <= NF; i++) if ($i ~ /^[0-9a-f]+$/) printf "%s", $i}')"
    # The name up to its NUL byte, then padding, then the CRC-32 of the debug file.
    name_hex=""
    for ((i = 0; i + 2 <= ${#hex}; i += 2)); do
      [ "${hex:i:2}" = "00" ] && break
      name_hex+="\\x${hex:i:2}"
    done
    link_name="$(printf '%b' "$name_hex")"
    link_crc="${hex: -8}"
    [ "$link_name" = "Tapweave2.qvp.debug" ] ||
      fail "debug link names '$link_name', expected Tapweave2.qvp.debug"
    if [ -f "$debug" ]; then
      crc="$(gzip -c "$debug" | tail -c 8 | head -c 4 | od -An -tx1 | tr -d ' \n')"
      [ "$crc" = "$link_crc" ] || fail "debug link CRC $link_crc does not match $debug ($crc)"
    else
      fail "debug file $debug missing"
    fi
  else
    fail "no .gnu_debuglink section in the DLL"
  fi
  exports="$(bash "$src/tests/kit/check_qvp_exports.sh" "$objdump" "$dll" 2>&1)" ||
    fail "export/import check: $(grep FAIL <<< "$exports" | tr '\n' ' ')"
  # The version resource's strings are UTF-16: each key is followed by its value.
  resource="$(strings -a -el "$dll")"
  for pair in "ProductName=Tapweave2" "FileVersion=$version" "ProductVersion=$version" \
              "OriginalFilename=Tapweave2.qvp" \
              "LegalCopyright=Copyright (c) 2026 The Tapweave2 developers"; do
    key="${pair%%=*}"
    want="${pair#*=}"
    got="$(awk -v k="$key" 'found {print; exit} $0 == k {found = 1}' <<< "$resource")"
    [ "$got" = "$want" ] || fail "version resource: $key is '$got', expected '$want'"
  done
  grep -qx FileDescription <<< "$resource" || fail "version resource: no FileDescription"
  # The numeric versions of the fixed part (VS_FIXEDFILEINFO): its signature FEEF04BD, the
  # structure version, then file and product version as two little-endian 32-bit words each.
  fixed="$(perl -0777 -ne 'if (/\xbd\x04\xef\xfe....(.{16})/s) {
      my @w = unpack("V4", $1);
      printf "%d.%d.%d.%d %d.%d.%d.%d\n", map { ($_ >> 16, $_ & 0xffff) } @w; }' "$dll")"
  want="$version"
  while [ "$(tr -cd . <<< "$want" | wc -c)" -lt 3 ]; do want+=".0"; done
  if [ -z "$fixed" ]; then
    fail "version resource: no fixed version information"
  else
    [ "${fixed% *}" = "$want" ] || fail "version resource: fixed file version ${fixed% *}, expected $want"
    [ "${fixed#* }" = "$want" ] ||
      fail "version resource: fixed product version ${fixed#* }, expected $want"
  fi
else
  fail "no Tapweave2.qvp in the archive"
fi

# Installer README and licence.
. "$(dirname "$0")/archive_texts.sh"
check_installer_texts "$dir" "$version" "$src"
if [ -f "$dir/README.txt" ]; then
  grep -qi hiss "$dir/README.txt" || fail "README.txt does not explain the hiss"
fi

. "$(dirname "$0")/../check_verdict.sh"
conclude "$(archive_report "$zip")"
