#!/usr/bin/env bash
# scripts/install-lv2.sh against folders of its own (never ~/.lv2), each case in a real LV2 host:
#  - every state the folder passes through while the installer installs, reinstalls and
#    uninstalls, as lilv sees it (lv2ls, lv2info): no lilv error at any step, never two copies of
#    the plug-in, and whenever a host finds the plug-in its bundle holds every file of the
#    bundle, whole. The steps are watched by a preload library (step_watch.c) that runs the
#    check after every change any program of the installer makes to the file system;
#  - the installed bundle in hosts: every preset through `lv2file -P` equals `qvhost render
#    --preset` (lv2_hosts.sh presets);
#  - every file of the bundle installed, and removed again (a bundle with a file more than
#    today's); a staging copy left beside or inside the bundle goes; a user's own file in the
#    bundle and a neighbour bundle in the folder stay;
#  - a bundle installed onto itself, a link to a bundle (a developer's ~/.lv2/Tapweave2.lv2 that
#    points into the build tree): uninstall removes the link and nothing it points to; install
#    leaves it as it is;
#  - three installs at once into one folder, many rounds, then three uninstalls at once;
#  - an empty FOLDER, a --bundle without its value and an incomplete bundle refused, nothing
#    changed;
#  - a FOLDER that is a mount point (no scratch folder beside it), in a mount namespace.
#
# usage: install_lv2_test.sh INSTALL_SCRIPT BUNDLE_DIR STEP_WATCH_LIBRARY LV2_HOSTS QVHOST QVP
# QV_INSTALL_LV2_LAST_CASE=N stops after case N (a planted fault needs only the first cases).
set -uo pipefail
script="$1" bundle="$2" step_watch="$3" lv2_hosts="$4" qvhost="$5" qvp="$6"
uri="urn:tapweave2:lv2:Tapweave2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
verdict() {
  if [ "$failures" -gt 0 ]; then
    echo "$failures failure(s)"
    exit 1
  fi
  echo "install-lv2: every case passed"
  exit 0
}
case_done() { [ "$1" -lt "${QV_INSTALL_LV2_LAST_CASE:-99}" ] || verdict; }

# What a host finds in folder $1: its plug-in URIs, and lilv's messages.
host_sees() { LV2_PATH="$1" lv2ls 2>&1; }

# The check a watched run makes after each of its steps: what lilv finds in $WATCH_FOLDER, one
# line into $WATCH_LOG ("step", or "step FAIL: why" with the folder's entries).
cat > "$work/step.sh" << 'STEP'
#!/bin/bash
err="$WATCH_LOG.err"
problem=""
listed="$(LV2_PATH="$WATCH_FOLDER" lv2ls 2> "$err")"
[ -s "$err" ] && problem="lv2ls: $(head -c 400 "$err" | tr '\n' ' ')"
count="$(grep -cxF "$WATCH_URI" <<< "$listed")"
[ "$count" -le 1 ] || problem="$problem lv2ls lists the plug-in $count times"
if [ -z "$problem" ] && [ "$count" = 1 ]; then
  info="$(LV2_PATH="$WATCH_FOLDER" lv2info "$WATCH_URI" 2> "$err")"
  [ -s "$err" ] && problem="lv2info: $(head -c 400 "$err" | tr '\n' ' ')"
  found="$(sed -n 's|^\tBundle: *file://||p' <<< "$info")"
  for path in "$WATCH_SOURCE"/*; do
    [ -f "$path" ] || continue
    cmp -s "$path" "$found/${path##*/}" ||
      problem="$problem the bundle a host finds ($found) lacks ${path##*/} or holds part of it"
  done
fi
if [ -n "$problem" ]; then
  echo "step FAIL: ${problem# } [$(cd "$WATCH_FOLDER" && ls -a . Tapweave2.lv2 2>/dev/null | tr '\n' ' ')]"
else
  echo step
fi >> "$WATCH_LOG"
STEP

# The bundle that the watched runs install (or that is installed), whose files a host must find.
watch_source="$bundle"

# watched PHASE FOLDER ARG...: runs the installer with ARGs, every step checked, its output in
# `out`; fails PHASE on a failed run, on a step a host would trip over, or when no step was seen
# (the watch not loaded).
watched() {
  local phase="$1" folder="$2" log="$work/steps-${1// /-}"
  shift 2
  : > "$log"
  out="$(WATCH_LOG="$log" WATCH_FOLDER="$folder" WATCH_URI="$uri" WATCH_SOURCE="$watch_source" \
    QV_STEP_WATCH="bash $work/step.sh" LD_PRELOAD="$step_watch" bash "$script" "$@" 2>&1)" ||
    fail "$phase: $out"
  [ "$(grep -c '^step' "$log")" -gt 0 ] || fail "$phase: no step was watched"
  if grep -q '^step FAIL' "$log"; then
    fail "$phase: a host tripped over $(grep -c '^step FAIL' "$log") of $(grep -c '^step' "$log") steps: $(grep -m 2 '^step FAIL' "$log")"
  fi
  echo "$phase: $(grep -c '^step' "$log") steps watched"
}

# same_bundle DIR WHAT: DIR holds every file of the bundle as built.
same_bundle() {
  local path
  for path in "$bundle"/*; do
    cmp -s "$path" "$1/${path##*/}" || fail "$2: ${path##*/} is not the bundle's"
  done
}

# staging_left FOLDER: the staging copies beside the bundle or inside it, and the installer's
# scratch folders beside FOLDER, one per line.
staging_left() {
  ls -a "$1" "$1/Tapweave2.lv2" 2>/dev/null | grep '^\.Tapweave2\.lv2\.'
  ls -a "$(dirname "$1")" | grep '^\.install-lv2\.'
}

folder="$work/lv2"
mkdir -p "$folder/Neighbour.lv2"
echo "# a neighbour's bundle" > "$folder/Neighbour.lv2/manifest.ttl"
# A staging copy left by a run that was stopped mid-copy: a whole bundle under a hidden name.
mkdir -p "$folder/.Tapweave2.lv2.stale1"
cp "$bundle"/* "$folder/.Tapweave2.lv2.stale1/"

# 1. Install: a host never trips over a step, every file of the bundle is there, the stale copy
# gone, and the installed bundle's presets render in a real host as qvhost renders them.
watched install "$folder" --bundle "$bundle" "$folder"
same_bundle "$folder/Tapweave2.lv2" install
[ -z "$(staging_left "$folder")" ] || fail "install: staging copies left: $(staging_left "$folder")"
[ "$(host_sees "$folder")" = "$uri" ] || fail "install: lv2ls: $(host_sees "$folder")"
out="$(bash "$lv2_hosts" presets "$qvhost" "$qvp" "$folder" "$uri" 2>&1)" ||
  fail "install: the installed presets in hosts: $(echo "$out" | grep -m 3 FAIL)"

case_done 1

# 2. Reinstall: the user's own file in the bundle stays as it was, and a host never sees two
# copies or half of one.
echo "@prefix pset: <http://lv2plug.in/ns/ext/presets#> ." > "$folder/Tapweave2.lv2/user-preset.ttl"
cp -a "$folder/Tapweave2.lv2/user-preset.ttl" "$work/preset.before"
watched reinstall "$folder" --bundle "$bundle" "$folder"
cmp -s "$folder/Tapweave2.lv2/user-preset.ttl" "$work/preset.before" ||
  fail "reinstall: user-preset.ttl was not kept"
echo "$out" | grep -q "kept .*user-preset.ttl" || fail "reinstall does not say what it kept: $out"
same_bundle "$folder/Tapweave2.lv2" reinstall
[ "$(host_sees "$folder")" = "$uri" ] || fail "reinstall: lv2ls: $(host_sees "$folder")"

case_done 2

# 3. Uninstall: the plug-in goes; the user's file, the neighbour bundle and the folder stay.
watched uninstall "$folder" --uninstall "$folder"
[ -f "$folder/Neighbour.lv2/manifest.ttl" ] || fail "uninstall removed the neighbour bundle"
cmp -s "$folder/Tapweave2.lv2/user-preset.ttl" "$work/preset.before" ||
  fail "uninstall: user-preset.ttl was not kept"
# What stays with it: a manifest that names no plug-in, so that the folder is no broken bundle.
left="$(ls -A "$folder/Tapweave2.lv2" | tr '\n' ' ')"
[ "$left" = "manifest.ttl user-preset.ttl " ] || fail "uninstall left more than the user's file: $left"
host_sees "$folder" | grep -q "^$uri\$" && fail "uninstall: a host still finds the plug-in"

case_done 3

# 4. Without the user's file, uninstall removes the bundle folder itself.
watched "install again" "$folder" --bundle "$bundle" "$folder"
rm "$folder/Tapweave2.lv2/user-preset.ttl"
watched "uninstall again" "$folder" --uninstall "$folder"
[ ! -e "$folder/Tapweave2.lv2" ] || fail "uninstall left $(ls -a "$folder/Tapweave2.lv2")"
[ -f "$folder/Neighbour.lv2/manifest.ttl" ] || fail "the second uninstall removed the neighbour"

case_done 4

# 5. Every file of a bundle, whatever it holds (here a file and a folder more than today's), is
# installed and removed; a staging copy that a race once left inside the bundle goes on
# reinstall, and one on uninstall too.
bigger="$work/bigger/Tapweave2.lv2"
mkdir -p "$bigger/extra"
cp "$bundle"/* "$bigger/"
echo "notes" > "$bigger/NOTES.txt"
echo "more" > "$bigger/extra/more.txt"
watch_source="$bigger"
watched "install a bigger bundle" "$folder" --bundle "$bigger" "$folder"
diff -r "$bigger" "$folder/Tapweave2.lv2" -x .install-lv2.files > /dev/null ||
  fail "a bigger bundle: installed $(ls -A "$folder/Tapweave2.lv2"), not what the bundle holds"
mkdir "$folder/Tapweave2.lv2/.Tapweave2.lv2.nested"
cp "$bundle"/* "$folder/Tapweave2.lv2/.Tapweave2.lv2.nested/"
watched "reinstall over a nested staging copy" "$folder" --bundle "$bigger" "$folder"
[ -z "$(staging_left "$folder")" ] || fail "reinstall kept $(staging_left "$folder")"
mkdir "$folder/Tapweave2.lv2/.Tapweave2.lv2.nested"
cp "$bundle"/* "$folder/Tapweave2.lv2/.Tapweave2.lv2.nested/"
watched "uninstall a bigger bundle" "$folder" --uninstall "$folder"
[ ! -e "$folder/Tapweave2.lv2" ] || fail "uninstall of a bigger bundle left $(ls -A "$folder/Tapweave2.lv2")"

watch_source="$bundle"

case_done 5

# 6. A bundle installed onto itself stays whole.
self="$work/self"
mkdir -p "$self"
cp -r "$bundle" "$self/"
out="$(bash "$script" --bundle "$self/Tapweave2.lv2" "$self" 2>&1)" || fail "onto itself: $out"
same_bundle "$self/Tapweave2.lv2" "onto itself"

case_done 6

# 7. A link to a bundle. Uninstall removes the link and leaves what it points to whole; install
# with the link pointing to the bundle installed changes nothing; a link to another copy, or
# to nothing, is left alone.
dev="$work/dev/Tapweave2.lv2" links="$work/links"
mkdir -p "$work/dev" "$links"
cp -r "$bundle" "$work/dev/"
ln -s "$dev" "$links/Tapweave2.lv2"
out="$(bash "$script" --bundle "$dev" "$links" 2>&1)" || fail "install over a link to the bundle: $out"
[ "$(readlink "$links/Tapweave2.lv2")" = "$dev" ] || fail "install over a link to the bundle replaced the link"
same_bundle "$dev" "install over a link to the bundle"
out="$(bash "$script" --bundle "$bundle" "$links" 2>&1)"
status=$?
[ "$status" = 1 ] || fail "install over a link to another copy: status $status: $out"
[ "$(readlink "$links/Tapweave2.lv2")" = "$dev" ] || fail "install over a link to another copy changed the link"
same_bundle "$dev" "install over a link to another copy"
watched "uninstall a link" "$links" --uninstall "$links"
[ ! -e "$links/Tapweave2.lv2" ] && [ ! -L "$links/Tapweave2.lv2" ] || fail "uninstall left the link"
same_bundle "$dev" "uninstall a link"
ln -s "$work/nowhere" "$links/Tapweave2.lv2"
for args in "--uninstall" "--bundle $bundle"; do
  # shellcheck disable=SC2086
  out="$(bash "$script" $args "$links" 2>&1)"
  status=$?
  [ "$status" = 1 ] && [ "$(readlink "$links/Tapweave2.lv2")" = "$work/nowhere" ] ||
    fail "a link to nothing ($args): status $status: $out"
done

case_done 7

# 8. Three installs at once into one folder, round after round, then three uninstalls at once:
# every run succeeds, one whole bundle, nothing staged left anywhere.
race="$work/race"
mkdir -p "$race"
for round in $(seq 1 8); do
  for i in 1 2 3; do
    bash "$script" --bundle "$bundle" "$race" > "$work/race-$i.log" 2>&1 &
  done
  for i in 1 2 3; do wait -n || fail "round $round: an install failed: $(cat "$work"/race-*.log | grep -v installed | head -3)"; done
  same_bundle "$race/Tapweave2.lv2" "round $round"
  [ -z "$(staging_left "$race")" ] || fail "round $round: staging copies left: $(staging_left "$race")"
  [ "$(host_sees "$race")" = "$uri" ] || fail "round $round: lv2ls: $(host_sees "$race")"
done
for i in 1 2 3; do bash "$script" --uninstall "$race" > /dev/null 2>&1 & done
for i in 1 2 3; do wait -n || fail "an uninstall at once with others failed"; done
[ -z "$(ls -A "$race")" ] || fail "three uninstalls left $(ls -A "$race")"

case_done 8

# 9. An empty FOLDER is refused, on install and uninstall, and the default install stays.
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

case_done 9

# 10. --bundle without its value: the usage line, not a shell error.
out="$(HOME="$home" bash "$script" --bundle 2>&1)"
status=$?
[ "$status" = 2 ] || fail "--bundle alone: status $status"
echo "$out" | grep -q "^usage: " || fail "--bundle alone: $out"
echo "$out" | grep -q "unbound" && fail "--bundle alone: $out"

case_done 10

# 11. A bundle without a file its manifest names is refused, and the install stays as it was.
partial="$work/partial/Tapweave2.lv2"
mkdir -p "$partial"
cp "$bundle"/* "$partial/"
rm "$partial/presets.ttl"
out="$(bash "$script" --bundle "$partial" "$home/.lv2" 2>&1)"
status=$?
[ "$status" = 1 ] && echo "$out" | grep -q "presets.ttl missing" ||
  fail "a bundle without presets.ttl: status $status: $out"
same_bundle "$home/.lv2/Tapweave2.lv2" "a bundle without presets.ttl"

case_done 11

# 12. A FOLDER that is a mount point (a tmpfs in a mount namespace of the test's own): no scratch
# folder beside it on its file system, so the installer works inside it; install, reinstall and
# uninstall still leave one whole bundle, then nothing, and nothing beside the folder.
mnt="$work/mnt"
mkdir -p "$mnt"
out="$(unshare -m bash -c '
  mount -t tmpfs tapweave-test "$1" || { echo "cannot mount a tmpfs (unshare -m, mount: root)"; exit 1; }
  bash "$2" --bundle "$3" "$1" && bash "$2" --bundle "$3" "$1" || exit 1
  for path in "$3"/*; do
    cmp -s "$path" "$1/Tapweave2.lv2/${path##*/}" || { echo "${path##*/} is not the bundle'"'"'s"; exit 1; }
  done
  seen="$(LV2_PATH="$1" lv2ls 2>&1)"
  [ "$seen" = "$4" ] || { echo "lv2ls: $seen"; exit 1; }
  bash "$2" --uninstall "$1" || exit 1
  [ -z "$(ls -A "$1")" ] || { echo "uninstall left $(ls -A "$1")"; exit 1; }
' - "$mnt" "$script" "$bundle" "$uri" 2>&1)" || fail "a FOLDER that is a mount point: $out"
[ -z "$(staging_left "$mnt")" ] || fail "a FOLDER that is a mount point: left $(staging_left "$mnt")"

verdict
