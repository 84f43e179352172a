#!/bin/bash
# Checks the LV2 release archive made by scripts/package.sh as the person installing it meets it:
#   - the entries Tapweave2-<version>-lv2-linux-x86_64/ and its Tapweave2.lv2/ folder, then
#     Tapweave2.lv2/{manifest.ttl,Tapweave2.ttl,presets.ttl,Tapweave2.so}, README.txt, LICENSE.txt,
#     SHA256SUMS, in this order; files mode 0644, folders 0755, owner and group 0, one time;
#     gzip with no name and no time in its header;
#   - SHA256SUMS lists the other files and matches them;
#   - the library is stripped and exports lv2_descriptor alone; the unpacked bundle loads in
#     lv2info (the host's own reading of it) with 15 ports (the 14 pins and the bypass);
#   - README.txt names the version, the URI and every pin; LICENSE.txt is the repository's.
#
# usage: check_lv2_archive.sh [--expect-failure PATTERN] SOURCE_DIR TARBALL URI
#   exit 0: all checks pass (with --expect-failure: they fail and the report matches PATTERN);
#   77: tools or TARBALL absent (a skip); 1 otherwise.
set -u

. "$(dirname "$0")/../check_options.sh"
parse_check_options 3 "[--expect-failure PATTERN] SOURCE_DIR TARBALL URI" "$@"
src="${operands[0]}"
tarball="${operands[1]}"
uri="${operands[2]}"

for tool in tar gzip nm readelf lv2info; do
  if ! command -v "$tool" > /dev/null; then
    echo "SKIP: $tool not found (scripts/install-deps.sh)"
    exit 77
  fi
done
if [ ! -f "$tarball" ]; then
  echo "SKIP: $tarball does not exist (run scripts/package.sh)"
  exit 77
fi

problems=()
fail() { problems+=("$*"); }

base="$(basename "$tarball" .tar.gz)" # Tapweave2-<version>-lv2-linux-x86_64
version="${base#Tapweave2-}"
version="${version%-lv2-linux-x86_64}"

# gzip header: flags byte (3) without FNAME, time (4..7) zero.
header="$(od -An -tx1 -N8 "$tarball" | tr -d ' \n')"
[ "${header:6:2}" = "00" ] || fail "gzip header has flags ${header:6:2} (a file name?), expected 00"
[ "${header:8:8}" = "00000000" ] || fail "gzip header holds a time (${header:8:8})"

listing="$(LC_ALL=C tar --numeric-owner -tvzf "$tarball")" || fail "tar cannot list the archive"
entries="$(awk '{ print $6 }' <<< "$listing" | tr '\n' ' ' | sed 's/ $//')"
expected="$base/ $base/Tapweave2.lv2/ $base/Tapweave2.lv2/manifest.ttl $base/Tapweave2.lv2/Tapweave2.ttl"
expected+=" $base/Tapweave2.lv2/presets.ttl"
expected+=" $base/Tapweave2.lv2/Tapweave2.so $base/README.txt $base/LICENSE.txt $base/SHA256SUMS"
[ "$entries" = "$expected" ] || fail "entries: '$entries', expected '$expected'"
while read -r mode owner _ day time name; do
  case "$name" in
    */) [ "$mode" = "drwxr-xr-x" ] || fail "$name has mode $mode, expected drwxr-xr-x" ;;
    *) [ "$mode" = "-rw-r--r--" ] || fail "$name has mode $mode, expected -rw-r--r--" ;;
  esac
  [ "$owner" = "0/0" ] || fail "$name is owned by $owner, expected 0/0"
done < <(awk '{ print $1, $2, $3, $4, $5, $6 }' <<< "$listing")
times="$(awk '{ print $4, $5 }' <<< "$listing" | sort -u)"
[ "$(wc -l <<< "$times")" -eq 1 ] || fail "entries have different times: $(tr '\n' ',' <<< "$times")"

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
tar -xzf "$tarball" -C "$tmp" || fail "tar cannot unpack the archive"
dir="$tmp/$base"

if [ -f "$dir/SHA256SUMS" ]; then
  listed="$(awk '{ print $2 }' "$dir/SHA256SUMS" | tr '\n' ' ' | sed 's/ $//')"
  want="Tapweave2.lv2/manifest.ttl Tapweave2.lv2/Tapweave2.ttl Tapweave2.lv2/presets.ttl Tapweave2.lv2/Tapweave2.so README.txt LICENSE.txt"
  [ "$listed" = "$want" ] || fail "SHA256SUMS lists '$listed', expected '$want'"
  (cd "$dir" && sha256sum --quiet -c SHA256SUMS > /dev/null 2>&1) || fail "SHA256SUMS does not match the files"
else
  fail "no SHA256SUMS in the archive"
fi

so="$dir/Tapweave2.lv2/Tapweave2.so"
if [ -f "$so" ]; then
  exports="$(nm -D --defined-only "$so" | awk '{ print $3 }' | tr '\n' ' ' | sed 's/ $//')"
  [ "$exports" = "lv2_descriptor" ] || fail "the library exports '$exports', expected lv2_descriptor alone"
  readelf -S "$so" | grep -q '\.symtab' && fail "the library is not stripped (.symtab)"
  ports="$(LV2_PATH="$dir:/usr/lib/lv2" lv2info "$uri" 2>&1 | grep -c '^	Port [0-9]*:')"
  [ "$ports" = "15" ] || fail "lv2info finds $ports ports in the unpacked bundle, expected 15"
else
  fail "no Tapweave2.lv2/Tapweave2.so in the archive"
fi

. "$(dirname "$0")/archive_texts.sh"
check_installer_texts "$dir" "$version" "$src"
if [ -f "$dir/README.txt" ]; then
  grep -qF "$uri" "$dir/README.txt" || fail "README.txt does not name the URI $uri"
fi

. "$(dirname "$0")/../check_verdict.sh"
conclude "$(archive_report "$tarball")"
