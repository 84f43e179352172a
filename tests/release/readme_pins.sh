#!/bin/bash
# Checks the pin table of the installer's README (cmake/release/README.txt.in) against the pins
# the module itself declares, as `qvhost info` reads them through the binary interface: one row
# per pin, in the module's order, with the module's default, its range ("a to b") for sample
# pins that have one, and the labels of its choice list (default shown by its label).
#
# usage: readme_pins.sh [--expect-failure PATTERN] [--edit SED_SCRIPT] QVHOST MODULE README
#   --edit: apply SED_SCRIPT to a copy of README first (a deliberately broken README).
#   exit 0: the table matches (with --expect-failure: it does not, and the report matches the
#   extended regular expression PATTERN); 77: QVHOST or MODULE absent (a skip); 1 otherwise.
set -u

. "$(dirname "$0")/../check_options.sh"
parse_check_options 3 "[--expect-failure PATTERN] [--edit SED_SCRIPT] QVHOST MODULE README" "$@"
qvhost="${operands[0]}"
module="${operands[1]}"
readme="${operands[2]}"
for f in "$qvhost" "$module"; do
  if [ ! -f "$f" ]; then
    echo "SKIP: $f does not exist (build the native preset)"
    exit 77
  fi
done

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
cp "$readme" "$tmp/README"
[ -z "$edit" ] || sed -i -E "$edit" "$tmp/README"

if ! "$qvhost" info "$module" > "$tmp/info" 2>&1; then
  echo "FAIL: $qvhost info $module:"
  cat "$tmp/info"
  exit 1
fi

# Both tables as "name|default|range" lines, cells split at runs of two or more blanks.
awk '
  /^Pins \(/ { pins = 1; next }
  pins && /^ +# +name/ { header = 1; next }
  pins && header && NF == 0 { exit }
  pins && header {
    sub(/^ +/, "")
    n = split($0, c, /  +/)
    print c[2] "|" c[5] "|" c[6]
  }' "$tmp/info" > "$tmp/module_pins"
awk '
  /^  Pin +Range +Default/ { inside = 1; next }
  inside && /^[ \t\r]*$/ { exit }
  inside {
    sub(/\r$/, ""); sub(/^ +/, "")
    n = split($0, c, /  +/)
    print c[1] "|" c[3] "|" c[2]
  }' "$tmp/README" > "$tmp/readme_pins"

problems=()
fail() { problems+=("$*"); }
same_number() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a ~ /^[-+.0-9]+$/ && b ~ /^[-+.0-9]+$/ && a + 0 == b + 0) }'; }
sorted_words() { tr ', ' '\n\n' <<< "$1" | sed '/^$/d' | sort | tr '\n' ' '; }

[ -s "$tmp/module_pins" ] || fail "no pin table in the output of qvhost info"
module_names="$(cut -d'|' -f1 "$tmp/module_pins" | tr '\n' ' ')"
readme_names="$(cut -d'|' -f1 "$tmp/readme_pins" | tr '\n' ' ')"
[ "$module_names" = "$readme_names" ] ||
  fail "pin rows: README has '$readme_names', the module declares '$module_names'"

while IFS='|' read -r name mdefault mrange; do
  row="$(grep -m1 "^$name|" "$tmp/readme_pins")" || continue
  IFS='|' read -r _ rdefault rrange <<< "$row"
  if [[ "$mrange" == *=* ]]; then # a choice list "16x=16 8x=8 ..."
    labels="$(sed -E 's/=[-0-9]+//g' <<< "$mrange")"
    [ "$(sorted_words "$labels")" = "$(sorted_words "$rrange")" ] ||
      fail "$name: README lists the choices '$rrange', the module '$labels'"
    dlabel="$(sed -nE 's/.*\((.*)\)$/\1/p' <<< "$mdefault")"
    [ "$rdefault" = "$dlabel" ] || fail "$name: README default '$rdefault', the module's is '$dlabel'"
    continue
  fi
  if [[ "$mrange" == *" .. "* ]]; then
    want="${mrange/ .. / to }"
    [ "$rrange" = "$want" ] || fail "$name: README range '$rrange', the module's is '$want'"
  fi
  if [ "$rdefault" != "$mdefault" ] && ! same_number "$rdefault" "$mdefault"; then
    fail "$name: README default '$rdefault', the module's is '$mdefault'"
  fi
done < "$tmp/module_pins"

text="$(echo "$readme: $(wc -l < "$tmp/readme_pins") pin rows against $module"
        for p in "${problems[@]}"; do echo "  FAIL: $p"; done)"
. "$(dirname "$0")/../check_verdict.sh"
conclude "$text"
