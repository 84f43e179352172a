#!/usr/bin/env bash
# Installs the Tapweave2 LV2 bundle for the current user, or into a folder you name, and takes
# it out again.
#
# usage: scripts/install-lv2.sh [--bundle DIR] [FOLDER]              install (default ~/.lv2)
#        scripts/install-lv2.sh --uninstall [FOLDER]                 remove FOLDER/Tapweave2.lv2
#   --bundle  the bundle to install (default build/native/lv2/Tapweave2.lv2, from the native
#             build; an unpacked release archive's Tapweave2.lv2 works as well)
# Every file of the bundle is installed. A Tapweave2.lv2 already in FOLDER is replaced, and
# removed, only when it is this plug-in's bundle; a link there (to a bundle in a build tree, say)
# is removed by --uninstall, never what it points to, and left as it is by an install. Files of
# your own inside the bundle (a preset, say) are kept on both. One run at a time per FOLDER.
set -euo pipefail
uri="urn:tapweave2:lv2:Tapweave2"
root="$(cd "$(dirname "$0")/.." && pwd)"
bundle="$root/build/native/lv2/Tapweave2.lv2"
usage="usage: $0 [--bundle DIR] [--uninstall] [FOLDER]"
# Kept inside the installed bundle: the names of the entries the installer put there, one a
# line, so that reinstall and uninstall tell them from the user's own whatever the bundle holds.
list=.install-lv2.files
# What installers before the list put into the bundle.
legacy_files=(manifest.ttl Tapweave2.ttl presets.ttl Tapweave2.so)
# The bundle's manifest, and the real one while it waits for its name.
staged_manifest=manifest.ttl.staged
# What manifest.ttl says while the plug-in is being put in or taken out, and after an uninstall
# that kept the user's files: no plug-in, to a host that reads it. lilv takes every folder of an
# LV2 folder for a bundle and reports one without a manifest.ttl as an error, so the bundle
# folder never lacks one, and comes and goes whole (see appear_empty and take_out).
placeholder="# <$uri> is not installed in this folder: scripts/install-lv2.sh is putting it in or
# taking it out, or took it out and kept the files here that were not its own."
uninstall=0
while [ $# -gt 0 ]; do
  case "$1" in
    --bundle)
      [ $# -ge 2 ] && [ -n "$2" ] || { echo "$usage" >&2; exit 2; }
      bundle="$2"; shift 2 ;;
    --uninstall) uninstall=1; shift ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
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

# True when NAME, an entry of bundle folder DIR, is one the installer puts there.
installer_file() {
  local dir="$1" name="$2" f
  for f in "${legacy_files[@]}" "$staged_manifest" "$list" "$list.new"; do
    [ "$name" = "$f" ] && return 0
  done
  grep -qsxF -- "$name" "$dir/$list"
}

# The entries of folder $1 the installer did not put there, one per line.
foreign_entries() {
  local path name
  for path in "$1"/* "$1"/.[!.]* "$1"/..?*; do
    [ -e "$path" ] || [ -L "$path" ] || continue
    name="${path##*/}"
    installer_file "$1" "$name" || printf '%s\n' "$name"
  done
}

# This plug-in's bundle: its manifest (the placeholder too) or staged manifest names the
# plug-in. A folder that holds none of the installer's files (what an earlier uninstall left of
# a bundle with files of the user's own in it) counts as well.
ours() {
  grep -qsF "<$uri>" "$1/manifest.ttl" "$1/$staged_manifest" && return 0
  [ -d "$1" ] && [ ! -L "$1" ] || return 1
  local path
  for path in "$1"/* "$1"/.[!.]* "$1"/..?*; do
    [ -e "$path" ] || [ -L "$path" ] || continue
    installer_file "$1" "${path##*/}" && return 1
  done
  return 0
}

# The scratch folders: beside FOLDER, on the same file system, where a folder can be made whole
# before it is moved into FOLDER and taken out of FOLDER before it is deleted. Empty when the
# parent cannot take them (FOLDER is a mount point, or its parent is not writable): then folders
# are made and deleted inside FOLDER, and a host that scans at that moment reports a folder
# without manifest.ttl.
scratch_parent() {
  local here parent
  here="$(cd "$folder" && pwd -P)"
  parent="$(dirname "$here")"
  [ ! "$parent" -ef "$here" ] && [ -w "$parent" ] &&
    [ "$(stat -c %d "$parent")" = "$(stat -c %d "$here")" ] && printf '%s' "$parent"
}

# Deletes folder $1 of FOLDER so that a host never sees it without its manifest: moved out
# first, or its manifest last.
take_out() {
  local away
  if [ -n "$scratch" ]; then
    away="$(mktemp -d "$scratch/$scratch_prefix.XXXXXX")"
    mv -T "$1" "$away/gone"
    rm -rf "$away"
  else
    find "$1" -mindepth 1 -maxdepth 1 ! -name manifest.ttl -exec rm -rf {} +
    rm -rf "$1"
  fi
}

# Makes the bundle folder, holding the placeholder manifest alone, appear in FOLDER at once.
appear_empty() {
  local made
  if [ -n "$scratch" ]; then
    made="$(mktemp -d "$scratch/$scratch_prefix.XXXXXX")"
    printf '%s\n' "$placeholder" > "$made/manifest.ttl"
    chmod 0755 "$made"
    mv -T "$made" "$target"
  else
    mkdir "$target"
    printf '%s\n' "$placeholder" > "$target/manifest.ttl"
  fi
}

# Puts the placeholder in place of the bundle's manifest: from then on a host finds no plug-in
# there, and no half of one, while its files change.
hide_plugin() {
  printf '%s\n' "$placeholder" > "$target/$staged_manifest"
  mv -T "$target/$staged_manifest" "$target/manifest.ttl"
}

# Removes folder $1 when it holds nothing but the installer's files, else names it.
remove_if_installers() {
  if [ -n "$(foreign_entries "$1")" ]; then
    echo "install-lv2: left $1 alone: it holds files the installer did not make" >&2
  else
    take_out "$1"
  fi
}

# What stopped or racing runs of earlier installers left: scratch folders beside FOLDER, and
# staging copies in FOLDER or inside the bundle (a race moved whole ones there).
clean_stale() {
  local stale
  if [ -n "$scratch" ]; then
    for stale in "$scratch/$scratch_prefix".*; do
      [ -d "$stale" ] && rm -rf "$stale"
    done
  fi
  for stale in "$folder"/.Tapweave2.lv2.*; do
    [ -d "$stale" ] && [ ! -L "$stale" ] && remove_if_installers "$stale"
  done
  [ -d "$target" ] && [ ! -L "$target" ] || return 0
  for stale in "$target"/.Tapweave2.lv2.*; do
    [ -d "$stale" ] && [ ! -L "$stale" ] || continue
    if [ -n "$(foreign_entries "$stale")" ]; then
      echo "install-lv2: left $stale alone: it holds files the installer did not make" >&2
    else
      rm -rf "$stale"
    fi
  done
}

# Removes the installer's entries from the bundle folder, but its manifest and list.
remove_installers() {
  local path name
  for path in "$target"/* "$target"/.[!.]* "$target"/..?*; do
    [ -e "$path" ] || [ -L "$path" ] || continue
    name="${path##*/}"
    [ "$name" = manifest.ttl ] || [ "$name" = "$list" ] && continue
    installer_file "$target" "$name" && rm -rf "$path"
  done
  return 0
}

# Says which of the user's files stayed in the bundle folder.
say_kept() {
  local kept
  kept="$(foreign_entries "$1" | tr '\n' ' ')"
  [ -z "$kept" ] || echo "install-lv2: kept what the installer did not put there: ${kept% }"
}

# The entries of the bundle that the installer copies, one per line: all of them but the
# manifest (copied last), the list of an installed copy and staging leftovers.
bundle_entries() {
  local path name
  for path in "$bundle"/* "$bundle"/.[!.]* "$bundle"/..?*; do
    [ -e "$path" ] || continue
    name="${path##*/}"
    case "$name" in
      manifest.ttl|"$staged_manifest"|"$list"|"$list.new"|.Tapweave2.lv2.*) ;;
      *) printf '%s\n' "$name" ;;
    esac
  done
}

# The bundle to install: this plug-in's, with every file its manifest names.
check_bundle() {
  local hint="(cmake --build --preset native --target Tapweave2_lv2)" named
  [ -f "$bundle/manifest.ttl" ] || { echo "install-lv2: $bundle/manifest.ttl missing $hint" >&2; exit 1; }
  grep -qF "<$uri>" "$bundle/manifest.ttl" || { echo "install-lv2: $bundle is not the Tapweave2 bundle" >&2; exit 1; }
  # The manifest's relative references (<Tapweave2.so>, <presets.ttl>...) are the bundle's files.
  while IFS= read -r named; do
    [ -f "$bundle/$named" ] || { echo "install-lv2: $bundle/$named missing $hint" >&2; exit 1; }
  done < <(grep -o '<[^:<>]*>' "$bundle/manifest.ttl" | tr -d '<>' | sort -u)
}

# One run at a time in FOLDER: the lock is the folder itself (a lock file in it would be one
# more folder entry that hosts take for a bundle), held until the script ends.
lock_folder() {
  exec 9< "$folder"
  flock 9
}

# Where the bundle folder is a link: uninstall removes the link alone; install leaves it.
handle_link() {
  if [ ! -e "$target" ] || ! ours "$target"; then
    echo "install-lv2: $target is a link to $(readlink "$target"), not to this plug-in's bundle; left alone" >&2
    exit 1
  fi
  if [ "$uninstall" -eq 1 ]; then
    local points_to
    points_to="$(readlink "$target")"
    rm "$target"
    echo "install-lv2: removed the link $target; $points_to is left as it was"
    exit 0
  fi
  echo "install-lv2: $target is a link to $(readlink "$target"); left as it is (--uninstall removes the link)" >&2
  exit 1
}

uninstall_plugin() {
  if [ ! -e "$target" ]; then
    echo "install-lv2: nothing to remove in $folder"
    exit 0
  fi
  hide_plugin
  remove_installers
  if [ -z "$(foreign_entries "$target")" ]; then
    take_out "$target"
    echo "install-lv2: removed $target"
  else
    # The placeholder stays as the folder's manifest, so that hosts find no bundle without one.
    rm -f "$target/$list"
    echo "install-lv2: removed the plug-in from $target"
    say_kept "$target"
  fi
  exit 0
}

# Fills the bundle folder behind the placeholder, the manifest last: the old installer files
# go (a host that has the old library loaded keeps its copy), every entry of the bundle comes.
install_plugin() {
  local names name
  names="$(bundle_entries)"
  while IFS= read -r name; do
    [ -n "$name" ] && [ -e "$target/$name" ] && ! installer_file "$target" "$name" && {
      echo "install-lv2: $target/$name is not the installer's, and the bundle has a file of that name; nothing changed" >&2
      exit 1
    }
  done <<< "$names"
  [ -e "$target" ] || appear_empty
  hide_plugin
  remove_installers
  # The list first, old names and new, so that a stopped run leaves nothing unlisted.
  { cat "$target/$list" 2>/dev/null || true; printf '%s\nmanifest.ttl\n' "$names"; } |
    sed '/^$/d' | sort -u > "$target/$list.new"
  mv -T "$target/$list.new" "$target/$list"
  while IFS= read -r name; do
    [ -n "$name" ] && cp -RL -- "$bundle/$name" "$target/$name"
  done <<< "$names"
  printf '%s\nmanifest.ttl\n' "$names" | sed '/^$/d' | sort -u > "$target/$list.new"
  mv -T "$target/$list.new" "$target/$list"
  cp "$bundle/manifest.ttl" "$target/$staged_manifest"
  mv -T "$target/$staged_manifest" "$target/manifest.ttl"
  echo "install-lv2: installed $target"
  say_kept "$target"
}

if [ "$uninstall" -eq 0 ]; then
  check_bundle
  mkdir -p "$folder"
elif [ ! -d "$folder" ]; then
  echo "install-lv2: nothing to remove in $folder"
  exit 0
fi
lock_folder
scratch="$(scratch_parent || true)"
scratch_prefix=".install-lv2.$(basename "$(cd "$folder" && pwd -P)")"
if [ "$uninstall" -eq 0 ] && [ "$bundle" -ef "$target" ]; then
  echo "install-lv2: $target is the bundle itself; nothing changed"
  exit 0
fi
[ ! -L "$target" ] || handle_link
if [ -e "$target" ] && ! ours "$target"; then
  echo "install-lv2: $target exists and is not this plug-in's bundle; left alone" >&2
  exit 1
fi
clean_stale
if [ "$uninstall" -eq 1 ]; then
  uninstall_plugin
fi
install_plugin
