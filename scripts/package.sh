#!/usr/bin/env bash
# Builds the release archive of the 32-bit Windows module:
#
#   dist/Tapweave2-<version>-win32.zip   Tapweave2-<version>-win32/{Tapweave2.qvp, README.txt,
#                                        LICENSE.txt, SHA256SUMS}
#   dist/Tapweave2.qvp.debug             the debug information taken out of the DLL; the DLL
#                                        names it in its .gnu_debuglink section
#   dist/Tapweave2-<version>-lv2-linux-x86_64.tar.gz
#                                        Tapweave2-<version>-lv2-linux-x86_64/{Tapweave2.lv2/
#                                        {manifest.ttl, Tapweave2.ttl, Tapweave2.so}, README.txt,
#                                        LICENSE.txt, SHA256SUMS}: the LV2 plug-in
#
# The archive is reproducible: the same commit gives the same bytes in any folder. Files go in
# a fixed order with mode 0644 and the time SOURCE_DATE_EPOCH (default: the time of the last
# commit), stored in UTC, without extra fields (zip -X). The LV2 archive likewise: a fixed order,
# modes 0644 (folders 0755), owner 0, the same time, gzip without a name or time (-n).
#
# usage: scripts/package.sh [--build-dir DIR] [--dist-dir DIR] [--lv2-build-dir DIR]
#   --build-dir      the win32 build folder (default build/win32); configured with the win32
#                    preset when it holds no build yet. Only the Tapweave2 target is built.
#   --dist-dir       where the archives and the debug file go (default dist)
#   --lv2-build-dir  the native folder for the LV2 bundle (default build/lv2-release); configured
#                    as a Release build without tests or tools when it holds no build yet. Only
#                    the Tapweave2_lv2 target is built.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="$root/build/win32"
dist_dir="$root/dist"
lv2_build_dir="$root/build/lv2-release"
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir="$2"; shift 2 ;;
    --dist-dir) dist_dir="$2"; shift 2 ;;
    --lv2-build-dir) lv2_build_dir="$2"; shift 2 ;;
    *) echo "usage: $0 [--build-dir DIR] [--dist-dir DIR] [--lv2-build-dir DIR]" >&2; exit 2 ;;
  esac
done

objcopy=i686-w64-mingw32-objcopy
for tool in cmake "$objcopy" zip sha256sum tar gzip strip; do
  command -v "$tool" >/dev/null || { echo "package: $tool not found (scripts/install-deps.sh)" >&2; exit 1; }
done

mkdir -p "$build_dir"
build_dir="$(cd "$build_dir" && pwd)"
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  (cd "$root" && cmake --preset win32 -B "$build_dir" >/dev/null)
fi
cmake --build "$build_dir" --target Tapweave2 -j2 >/dev/null

dll="$build_dir/Tapweave2.qvp"
if [ ! -f "$build_dir/release/VERSION" ] || [ ! -f "$dll" ]; then
  echo "package: $build_dir is not a win32 build folder (cmake --preset win32)" >&2
  exit 1
fi
version="$(cat "$build_dir/release/VERSION")"
readme="$build_dir/release/README.txt"

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH="$(git -C "$root" log -1 --format=%ct 2>/dev/null || true)"
  if [ -n "$SOURCE_DATE_EPOCH" ] && [ -n "$(git -C "$root" status --porcelain -uno 2>/dev/null)" ]; then
    echo "package: note: uncommitted changes; the archive is not that of the last commit" >&2
  fi
fi
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  # Not a git checkout and no time given: a fixed time keeps the archive reproducible.
  SOURCE_DATE_EPOCH=946684800 # 2000-01-01 00:00:00 UTC
fi

name="Tapweave2-$version-win32"
mkdir -p "$dist_dir"
dist_dir="$(cd "$dist_dir" && pwd)"
zipfile="$dist_dir/$name.zip"
stage="$(mktemp -d "$dist_dir/.stage.XXXXXX")"
trap 'rm -rf "$stage"' EXIT
mkdir "$stage/$name"

# Debug information beside the archive, the stripped DLL inside it with a link to it. The link
# holds the debug file's name and CRC, so both come from the same build. objcopy writes a new
# PE time stamp (the current time, or SOURCE_DATE_EPOCH when set): keep it 0, as the linker does.
debug="$dist_dir/Tapweave2.qvp.debug"
pe_copy() { SOURCE_DATE_EPOCH=0 "$objcopy" "$@"; }
pe_copy --only-keep-debug "$dll" "$debug"
pe_copy --strip-debug "$dll" "$stage/Tapweave2.qvp.tmp"
(cd "$dist_dir" && pe_copy --add-gnu-debuglink=Tapweave2.qvp.debug \
  "$stage/Tapweave2.qvp.tmp" "$stage/$name/Tapweave2.qvp")
rm -f "$stage/Tapweave2.qvp.tmp"

cp "$readme" "$stage/$name/README.txt"
cp "$root/LICENSE" "$stage/$name/LICENSE.txt"
files=(Tapweave2.qvp README.txt LICENSE.txt)
(cd "$stage/$name" && LC_ALL=C sha256sum "${files[@]}" > SHA256SUMS)
files+=(SHA256SUMS)

chmod 0644 "$stage/$name"/* "$debug"
touch -h -d "@$SOURCE_DATE_EPOCH" "$stage/$name"/* "$stage/$name" "$debug"
rm -f "$zipfile"
entries=()
for f in "${files[@]}"; do entries+=("$name/$f"); done
# zip takes default options from the environment: none of them here.
(cd "$stage" && env -u ZIPOPT -u ZIP TZ=UTC zip -X -D -9 -q "$zipfile" "${entries[@]}")

dll_size=$(stat -c %s "$dll")
stripped_size=$(stat -c %s "$stage/$name/Tapweave2.qvp")
echo "package: $zipfile"
echo "  Tapweave2.qvp $version: $dll_size bytes built, $stripped_size bytes stripped;" \
     "debug information in $debug"
echo "  sha256 $(sha256sum "$zipfile" | cut -d' ' -f1)"

# ---- The LV2 plug-in ----------------------------------------------------------------------------
mkdir -p "$lv2_build_dir"
lv2_build_dir="$(cd "$lv2_build_dir" && pwd)"
if [ ! -f "$lv2_build_dir/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$lv2_build_dir" -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF \
    -DQV_BUILD_TOOLS=OFF -DQV_BUILD_LV2=ON >/dev/null
fi
cmake --build "$lv2_build_dir" --target Tapweave2_lv2 -j2 >/dev/null
bundle="$lv2_build_dir/lv2/Tapweave2.lv2"
if [ ! -f "$bundle/Tapweave2.so" ] || [ "$(cat "$lv2_build_dir/lv2-notes/VERSION")" != "$version" ]; then
  echo "package: $bundle is missing or of another version than $version" >&2
  exit 1
fi
lv2_name="Tapweave2-$version-lv2-linux-x86_64"
tarball="$dist_dir/$lv2_name.tar.gz"
mkdir -p "$stage/$lv2_name/Tapweave2.lv2"
cp "$bundle/manifest.ttl" "$bundle/Tapweave2.ttl" "$bundle/presets.ttl" "$stage/$lv2_name/Tapweave2.lv2/"
strip --strip-unneeded -o "$stage/$lv2_name/Tapweave2.lv2/Tapweave2.so" "$bundle/Tapweave2.so"
cp "$lv2_build_dir/lv2-notes/README.txt" "$stage/$lv2_name/README.txt"
cp "$root/LICENSE" "$stage/$lv2_name/LICENSE.txt"
lv2_files=(Tapweave2.lv2/manifest.ttl Tapweave2.lv2/Tapweave2.ttl Tapweave2.lv2/presets.ttl Tapweave2.lv2/Tapweave2.so
           README.txt LICENSE.txt)
(cd "$stage/$lv2_name" && LC_ALL=C sha256sum "${lv2_files[@]}" > SHA256SUMS)
lv2_files+=(SHA256SUMS)
find "$stage/$lv2_name" -type d -exec chmod 0755 {} +
find "$stage/$lv2_name" -type f -exec chmod 0644 {} +
lv2_entries=("$lv2_name" "$lv2_name/Tapweave2.lv2")
for f in "${lv2_files[@]}"; do lv2_entries+=("$lv2_name/$f"); done
rm -f "$tarball"
(cd "$stage" && LC_ALL=C tar --format=gnu --no-recursion --owner=0 --group=0 --numeric-owner \
   --mtime="@$SOURCE_DATE_EPOCH" -cf - "${lv2_entries[@]}") | gzip -n -9 > "$tarball"
echo "package: $tarball"
echo "  sha256 $(sha256sum "$tarball" | cut -d' ' -f1)"
