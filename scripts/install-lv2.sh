#!/usr/bin/env bash
# Installs the Tapweave2 LV2 bundle for the current user, or into a folder you name, and takes
# it out again.
#
# usage: scripts/install-lv2.sh [--bundle DIR] [FOLDER]              install (default ~/.lv2)
#        scripts/install-lv2.sh --uninstall [FOLDER]                 remove FOLDER/Tapweave2.lv2
#   --bundle  the bundle to install (default build/native/lv2/Tapweave2.lv2, from the native
#             build; an unpacked release archive's Tapweave2.lv2 works as well)
# A Tapweave2.lv2 already in FOLDER is replaced, and removed, only when it is this plug-in's
# bundle (its manifest names the plug-in's URI); anything else is left alone.
set -euo pipefail
uri="urn:tapweave2:lv2:Tapweave2"
root="$(cd "$(dirname "$0")/.." && pwd)"
bundle="$root/build/native/lv2/Tapweave2.lv2"
uninstall=0
while [ $# -gt 0 ]; do
  case "$1" in
    --bundle) bundle="$2"; shift 2 ;;
    --uninstall) uninstall=1; shift ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    -*) echo "install-lv2: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
[ $# -le 1 ] || { echo "usage: $0 [--bundle DIR] [--uninstall] [FOLDER]" >&2; exit 2; }
folder="${1:-$HOME/.lv2}"
target="$folder/Tapweave2.lv2"

ours() { grep -qF "<$uri>" "$1/manifest.ttl" 2>/dev/null; }

if [ -e "$target" ] && ! ours "$target"; then
  echo "install-lv2: $target exists and is not this plug-in's bundle; left alone" >&2
  exit 1
fi
if [ "$uninstall" -eq 1 ]; then
  if [ ! -e "$target" ]; then
    echo "install-lv2: nothing to remove in $folder"
    exit 0
  fi
  rm -r "$target"
  echo "install-lv2: removed $target"
  exit 0
fi

for f in manifest.ttl Tapweave2.ttl Tapweave2.so; do
  [ -f "$bundle/$f" ] || { echo "install-lv2: $bundle/$f missing (cmake --build --preset native --target Tapweave2_lv2)" >&2; exit 1; }
done
ours "$bundle" || { echo "install-lv2: $bundle is not the Tapweave2 bundle" >&2; exit 1; }
mkdir -p "$folder"
# Copied beside the target first, so that a host never sees half a bundle.
staging="$(mktemp -d "$folder/.Tapweave2.lv2.XXXXXX")"
trap 'rm -rf "$staging"' EXIT
cp "$bundle/manifest.ttl" "$bundle/Tapweave2.ttl" "$bundle/Tapweave2.so" "$staging/"
chmod 0755 "$staging"
[ ! -e "$target" ] || rm -r "$target"
mv "$staging" "$target"
trap - EXIT
echo "install-lv2: installed $target"
