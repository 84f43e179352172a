#!/usr/bin/env bash
# Configures a tree for each row of TABLE (a preset and cache settings) and checks that the build
# offers the target the row names, or does not: an option that should give a target gives it in
# every configuration that asks for it alone. Only configured, never built.
#
# usage: configure_targets.sh CMAKE SOURCE_DIR WORK_DIR TABLE
# Runs in WORK_DIR (under the build tree), which it empties first; each tree is removed after its
# row passes.
set -uo pipefail
cmake="$1" source_dir="$2" work="$3" table="$4"
rm -rf "$work"
mkdir -p "$work"
failures=0 rows=0
while IFS=$'\t' read -r preset target expected settings; do
  [[ -z "$preset" || "$preset" == \#* ]] && continue
  rows=$((rows + 1))
  tree="$work/row-$rows"
  label="$preset $settings"
  # shellcheck disable=SC2086
  if ! (cd "$source_dir" && "$cmake" --preset "$preset" -B "$tree" $settings) > "$work/row-$rows.log" 2>&1; then
    tail -n 20 "$work/row-$rows.log"
    echo "FAIL: $label: cmake did not configure"
    failures=$((failures + 1))
    continue
  fi
  found=absent
  help="$("$cmake" --build "$tree" --target help 2>&1)"
  grep -qxF "... $target" <<< "$help" && found=present
  if [ "$found" = "$expected" ]; then
    echo "ok: $label: $target $found"
    rm -rf "$tree"
  else
    echo "FAIL: $label: $target is $found, expected $expected"
    failures=$((failures + 1))
  fi
done < "$table"
[ "$rows" -gt 0 ] || { echo "FAIL: no rows in $table"; exit 1; }
[ "$failures" -eq 0 ] || exit 1
echo "PASS: $rows configurations"
