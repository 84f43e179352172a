#!/usr/bin/env bash
# The LV2 version that the bundle's Turtle tool writes for each project version of TABLE, read
# back from the Turtle with sordi: the expected lv2:minorVersion and lv2:microVersion, both even
# (odd ones mark development versions) and the minor never 0 (a pre-release that hosts hide), a
# later release always above an earlier one, and the versions LV2 cannot carry refused.
#
# usage: lv2_versions.sh TURTLE_TOOL URI TABLE
set -uo pipefail
tool="$1" uri="$2" table="$3"
command -v sordi > /dev/null || { echo "FAIL: sordi not found (Debian package sordi; scripts/install-deps.sh)"; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0 rows=0 last=""
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The number the plug-in's Turtle in $1 gives for lv2:$2.
number() {
  sordi -o ntriples "$1/plugin.ttl" 2> /dev/null |
    grep -F "<$uri> <http://lv2plug.in/ns/lv2core#$2>" | sed -E 's/.*> "?([0-9-]+)"?(\^\^<[^>]*>)? \.$/\1/'
}

while IFS=$'\t' read -r version minor micro; do
  [[ -z "$version" || "$version" == \#* ]] && continue
  rows=$((rows + 1))
  out="$work/$rows"
  mkdir -p "$out"
  if ! "$tool" "$out" "$uri" plugin.so plugin.ttl "$version" > "$out/log" 2>&1; then
    [ "$minor" = refused ] && { echo "refused: $version"; continue; }
    fail "$version: the Turtle tool refused it: $(cat "$out/log")"
    continue
  fi
  [ "$minor" != refused ] || { fail "$version: written, as $(number "$out" minorVersion).$(number "$out" microVersion), not refused"; continue; }
  got_minor="$(number "$out" minorVersion)" got_micro="$(number "$out" microVersion)"
  if [ "$got_minor.$got_micro" != "$minor.$micro" ]; then
    fail "$version: lv2:minorVersion $got_minor, lv2:microVersion $got_micro; expected $minor, $micro"
    continue
  fi
  [ "$got_minor" -ne 0 ] && [ $((got_minor % 2)) -eq 0 ] && [ $((got_micro % 2)) -eq 0 ] ||
    fail "$version: $got_minor.$got_micro is no release version"
  if [ -n "$last" ]; then
    read -r last_minor last_micro <<< "$last"
    [ "$got_minor" -gt "$last_minor" ] || { [ "$got_minor" -eq "$last_minor" ] && [ "$got_micro" -gt "$last_micro" ]; } ||
      fail "$version: $got_minor.$got_micro is not above the release before it ($last_minor.$last_micro)"
  fi
  last="$got_minor $got_micro"
  echo "same: $version -> $got_minor.$got_micro"
done < "$table"
[ "$rows" -gt 0 ] || { echo "FAIL: no rows in $table"; exit 1; }
[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
echo "PASS: $rows versions"
