#!/usr/bin/env bash
# scripts/install-lv2.sh against folders of its own (never ~/.lv2): what it installs is one
# bundle to a real LV2 host (lv2ls) at every step of the copy, a stale staging copy goes, a
# user's own file in the bundle and a neighbour bundle in the folder stay on reinstall and
# uninstall, an empty FOLDER and a --bundle without its value are refused and change nothing.
#
# usage: install_lv2_test.sh INSTALL_SCRIPT BUNDLE_DIR
set -uo pipefail
script="$1"
bundle="$2"
uri="urn:tapweave2:lv2:Tapweave2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# What a host finds in folder $1: its plug-in URIs, and lilv's warnings.
host_sees() { LV2_PATH="$1" lv2ls 2>&1; }

# A copy that, after each file it copies, records what a host finds in $watch (so the test sees
# every step of the install as a host would).
mkdir -p "$work/shim"
cat > "$work/shim/cp" <<SHIM
#!/bin/sh
/bin/cp "\$@"; status=\$?
LV2_PATH="\$watch" lv2ls >> "$work/seen" 2>&1
exit \$status
SHIM
chmod +x "$work/shim/cp"

folder="$work/lv2"
mkdir -p "$folder/Neighbour.lv2"
echo "# a neighbour's bundle" > "$folder/Neighbour.lv2/manifest.ttl"

# A staging copy left by a run that was stopped mid-copy: a whole bundle under a hidden name.
mkdir -p "$folder/.Tapweave2.lv2.stale1"
cp "$bundle"/* "$folder/.Tapweave2.lv2.stale1/"

# 1. Install: one bundle at every step of the copy, and the stale copy gone.
: > "$work/seen"
out="$(watch="$folder" PATH="$work/shim:$PATH" bash "$script" --bundle "$bundle" "$folder" 2>&1)" ||
  fail "install: $out"
[ -f "$folder/Tapweave2.lv2/manifest.ttl" ] || fail "install: no manifest.ttl in the bundle"
[ ! -e "$folder/.Tapweave2.lv2.stale1" ] || fail "install: the stale staging copy is still there"
ls -a "$folder" | grep -q '^\.Tapweave2' && fail "install: a staging folder is left: $(ls -a "$folder")"
if grep -qi "duplicate" "$work/seen"; then
  fail "install: a host saw two copies of the plug-in while it was copied: $(grep -i duplicate "$work/seen" | head -2)"
fi
[ "$(host_sees "$folder" | grep -c "^$uri\$")" = 1 ] || fail "install: lv2ls: $(host_sees "$folder")"
host_sees "$folder" | grep -qi duplicate && fail "install: lv2ls warns: $(host_sees "$folder")"

# 2. Reinstall: the user's own file in the bundle stays as it was.
echo "@prefix pset: <http://lv2plug.in/ns/ext/presets#> ." > "$folder/Tapweave2.lv2/user-preset.ttl"
cp -a "$folder/Tapweave2.lv2/user-preset.ttl" "$work/preset.before"
out="$(bash "$script" --bundle "$bundle" "$folder" 2>&1)" || fail "reinstall: $out"
cmp -s "$folder/Tapweave2.lv2/user-preset.ttl" "$work/preset.before" ||
  fail "reinstall: user-preset.ttl was not kept"
echo "$out" | grep -q "kept .*user-preset.ttl" || fail "reinstall does not say what it kept: $out"
[ "$(host_sees "$folder" | grep -c "^$uri\$")" = 1 ] || fail "reinstall: lv2ls: $(host_sees "$folder")"

# 3. Uninstall: the plug-in goes; the user's file, the neighbour bundle and the folder stay.
out="$(bash "$script" --uninstall "$folder" 2>&1)" || fail "uninstall: $out"
[ -f "$folder/Neighbour.lv2/manifest.ttl" ] || fail "uninstall removed the neighbour bundle"
cmp -s "$folder/Tapweave2.lv2/user-preset.ttl" "$work/preset.before" ||
  fail "uninstall: user-preset.ttl was not kept"
for f in manifest.ttl Tapweave2.ttl Tapweave2.so; do
  [ ! -e "$folder/Tapweave2.lv2/$f" ] || fail "uninstall left $f"
done
host_sees "$folder" | grep -q "^$uri\$" && fail "uninstall: a host still finds the plug-in"

# 4. Without the user's file, uninstall removes the bundle folder itself.
bash "$script" --bundle "$bundle" "$folder" > /dev/null 2>&1 || fail "install again"
rm "$folder/Tapweave2.lv2/user-preset.ttl"
bash "$script" --uninstall "$folder" > /dev/null 2>&1 || fail "uninstall again"
[ ! -e "$folder/Tapweave2.lv2" ] || fail "uninstall left $(ls -a "$folder/Tapweave2.lv2")"
[ -f "$folder/Neighbour.lv2/manifest.ttl" ] || fail "the second uninstall removed the neighbour"

# 5. An empty FOLDER is refused, on install and uninstall, and the default install stays.
home="$work/home"
mkdir -p "$home/.lv2"
bash "$script" --bundle "$bundle" "$home/.lv2" > /dev/null 2>&1 || fail "install into the home"
empty_folder() {
  local out status
  out="$(HOME="$home" bash "$script" "$@" 2>&1)"
  status=$?
  [ "$status" = 2 ] || fail "empty FOLDER ($*): status $status: $out"
  echo "$out" | grep -q "FOLDER is empty" || fail "empty FOLDER ($*): $out"
  [ -f "$home/.lv2/Tapweave2.lv2/Tapweave2.so" ] || fail "empty FOLDER ($*) touched ~/.lv2"
}
empty_folder --uninstall ""
empty_folder --bundle "$bundle" ""

# 6. --bundle without its value: the usage line, not a shell error.
out="$(HOME="$home" bash "$script" --bundle 2>&1)"
status=$?
[ "$status" = 2 ] || fail "--bundle alone: status $status"
echo "$out" | grep -q "^usage: " || fail "--bundle alone: $out"
echo "$out" | grep -q "unbound" && fail "--bundle alone: $out"

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "install-lv2: every case passed"
