#!/usr/bin/env bash
# Installs the Tapweave2 LV2 bundle for the current user, or into a folder you name, and takes
# it out again.
#
# usage: scripts/install-lv2.sh [--bundle DIR] [FOLDER]              install (default ~/.lv2)
#        scripts/install-lv2.sh --uninstall [FOLDER]                 remove FOLDER/Tapweave2.lv2
#   --bundle  the bundle to install (default build/native/lv2/Tapweave2.lv2, from the native
#             build; an unpacked release archive's Tapweave2.lv2 works as well)
# A Tapweave2.lv2 already in FOLDER is replaced, and removed, only when it is this plug-in's
# bundle (its manifest names the plug-in's URI); anything else is left alone. Files of your own
# inside it (a preset, say) are kept on both.
set -euo pipefail
uri="urn:tapweave2:lv2:Tapweave2"
root="$(cd "$(dirname "$0")/.." && pwd)"
bundle="$root/build/native/lv2/Tapweave2.lv2"
usage="usage: $0 [--bundle DIR] [--uninstall] [FOLDER]"
# The files the installer puts into the bundle; anything else there is someone else's.
ours_files=(manifest.ttl Tapweave2.ttl presets.ttl Tapweave2.so)
# The manifest's name while a copy is staged: a folder without manifest.ttl is no bundle to a
# host, however it scans (lilv reads hidden folders too).
staged_manifest=manifest.ttl.staged
uninstall=0
while [ $# -gt 0 ]; do
  case "$1" in
    --bundle)
      [ $# -ge 2 ] && [ -n "$2" ] || { echo "$usage" >&2; exit 2; }
      bundle="$2"; shift 2 ;;
    --uninstall) uninstall=1; shift ;;
    -h|--help) sed -n '2,11p' "$0"; exit 0 ;;
    -*) echo "install-lv2: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
[ $# -le 1 ] || { echo "$usage" >&2; exit 2; }
if [ $# -eq 1 ] && [ -z "$1" ]; then
  # An unset variable in a script must not mean the user's real install.
  echo "install-lv2: FOLDER is empty (leave it out for ~/.lv2); nothing changed" >&2
  exit 2
fi
folder="${1:-$HOME/.lv2}"
target="$folder/Tapweave2.lv2"

# This plug-in's bundle: its manifest (or the manifest of an install that was stopped before
# its last step) names the plug-in. A folder that holds none of the installer's files (what an
# uninstall left of a bundle with files of the user's own in it) counts as well.
ours() {
  grep -qsF "<$uri>" "$1/manifest.ttl" "$1/$staged_manifest" && return 0
  local f
  for f in "${ours_files[@]}"; do [ ! -e "$1/$f" ] || return 1; done
  [ -d "$1" ]
}

# True when FILE (a name inside a bundle) is one the installer puts there.
installer_file() {
  local f
  for f in "${ours_files[@]}" "$staged_manifest"; do [ "$1" = "$f" ] && return 0; done
  return 1
}

# The entries of folder $1 the installer did not put there, one per line.
foreign_entries() {
  local path name
  for path in "$1"/* "$1"/.[!.]* "$1"/..?*; do
    [ -e "$path" ] || [ -L "$path" ] || continue
    name="${path##*/}"
    installer_file "$name" || printf '%s\n' "$name"
  done
}

# Staging copies an earlier run left behind when it was stopped: removed, unless something
# other than the installer's files is in one (then it is named and left alone).
clean_stale_staging() {
  local stale
  for stale in "$folder"/.Tapweave2.lv2.*; do
    [ -d "$stale" ] || continue
    if [ -n "$(foreign_entries "$stale")" ]; then
      echo "install-lv2: left $stale alone: it holds files the installer did not make" >&2
      continue
    fi
    # The manifest first: from then on no host takes the folder for a bundle.
    rm -f "$stale/manifest.ttl"
    rm -rf "$stale"
  done
}

# Says which of the user's files stayed in the bundle folder.
say_kept() {
  local kept
  kept="$(foreign_entries "$1" | tr '\n' ' ')"
  [ -z "$kept" ] || echo "install-lv2: kept what the installer did not put there: ${kept% }"
}

if [ -e "$target" ] && ! ours "$target"; then
  echo "install-lv2: $target exists and is not this plug-in's bundle; left alone" >&2
  exit 1
fi
if [ "$uninstall" -eq 1 ]; then
  [ ! -d "$folder" ] || clean_stale_staging
  if [ ! -e "$target" ]; then
    echo "install-lv2: nothing to remove in $folder"
    exit 0
  fi
  # The manifest first, so that a host never sees a bundle without its library; then the
  # installer's other files. The folder goes only when nothing else is in it.
  rm -f "$target/manifest.ttl"
  for f in "${ours_files[@]}" "$staged_manifest"; do rm -f "$target/$f"; done
  if rmdir "$target" 2>/dev/null; then
    echo "install-lv2: removed $target"
  else
    echo "install-lv2: removed the plug-in from $target"
    say_kept "$target"
  fi
  exit 0
fi

for f in "${ours_files[@]}"; do
  [ -f "$bundle/$f" ] || { echo "install-lv2: $bundle/$f missing (cmake --build --preset native --target Tapweave2_lv2)" >&2; exit 1; }
done
ours "$bundle" || { echo "install-lv2: $bundle is not the Tapweave2 bundle" >&2; exit 1; }
mkdir -p "$folder"
clean_stale_staging
# Copied beside the target first, without its manifest: the copy becomes a bundle only when
# the manifest gets its name, the last step, so a host never sees half a bundle (nor a second
# one).
staging="$(mktemp -d "$folder/.Tapweave2.lv2.XXXXXX")"
trap 'rm -f "$staging/$staged_manifest"; rm -rf "$staging"' EXIT
cp "$bundle/Tapweave2.ttl" "$bundle/Tapweave2.so" "$staging/"
cp "$bundle/manifest.ttl" "$staging/$staged_manifest"
if [ -e "$target" ]; then
  # The user's own files go along into the new copy.
  while IFS= read -r name; do
    [ -n "$name" ] && cp -a "$target/$name" "$staging/"
  done < <(foreign_entries "$target")
fi
chmod 0755 "$staging"
if [ -e "$target" ]; then
  rm -f "$target/manifest.ttl"
  rm -rf "$target"
fi
mv "$staging" "$target"
trap - EXIT
mv "$target/$staged_manifest" "$target/manifest.ttl"
echo "install-lv2: installed $target"
say_kept "$target"
