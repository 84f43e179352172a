# Sourced by the release archive checks (check_archive.sh, check_lv2_archive.sh): the checks of
# the texts every archive carries for the person installing it, and the report. The caller has
# `fail` (appending to `problems`) and `entries` (the archive's entries, one line).

# check_installer_texts DIR VERSION SOURCE_DIR: README.txt names the version and has a row per
# pin; LICENSE.txt is the repository's LICENSE.
check_installer_texts() {
  local dir=$1 version=$2 src=$3 pin
  if [ -f "$dir/README.txt" ]; then
    grep -q "Tapweave2 $version" "$dir/README.txt" || fail "README.txt does not name version $version"
    for pin in In L1 L2 L3 Mix1 Mix2 Mix3 Feedback Damping Oversample Out Polarity Mode Scale; do
      grep -Eq "^  $pin +" "$dir/README.txt" || fail "README.txt has no row for the pin $pin"
    done
  fi
  if [ -f "$dir/LICENSE.txt" ]; then
    cmp -s "$dir/LICENSE.txt" "$src/LICENSE" || fail "LICENSE.txt differs from the repository's LICENSE"
  fi
}

# archive_report ARCHIVE: the archive, its entries and one line per problem.
archive_report() {
  local p
  echo "$1"
  echo "  entries: $entries"
  for p in "${problems[@]}"; do
    echo "  FAIL: $p"
  done
}
