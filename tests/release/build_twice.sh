#!/bin/bash
# Builds and packages the win32 module twice from the same sources, in two folders whose paths
# differ: build "a" from the source tree itself, build "b" from a copy of it elsewhere, each with
# its own build and dist folder (scripts/package.sh --build-dir/--dist-dir). Only the Tapweave2
# target is built; build/win32 and dist/ of the source tree are left alone.
#
# usage: build_twice.sh SOURCE_DIR OUT_DIR
#   OUT_DIR/a/{build,build-lv2,dist} and OUT_DIR/b/copy-of-the-sources/{build-win32,build-lv2,
#   dist} afterwards.
#   exit 0: both built; 77: the mingw-w64 tools or zip are missing (a skip); 1 otherwise.
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 SOURCE_DIR OUT_DIR" >&2
  exit 2
fi
src="$(cd "$1" && pwd)"
out="$2"

for tool in i686-w64-mingw32-g++ i686-w64-mingw32-objcopy i686-w64-mingw32-windres zip; do
  if ! command -v "$tool" > /dev/null; then
    echo "SKIP: $tool not found (scripts/install-deps.sh)"
    exit 77
  fi
done

rm -rf "$out"
mkdir -p "$out/a" "$out/b/copy-of-the-sources"
out="$(cd "$out" && pwd)"

# One time for both archives; package.sh would take it from git, which the copy lacks.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH="$(git -C "$src" log -1 --format=%ct 2>/dev/null || echo 946684800)"
fi
export SOURCE_DATE_EPOCH

copy="$out/b/copy-of-the-sources/src"
mkdir -p "$copy"
tar -C "$src" --exclude=./build --exclude=./dist --exclude=./out --exclude=./.git \
    --exclude=./.cache -cf - . | tar -C "$copy" -xf -

start=$SECONDS
"$src/scripts/package.sh" --build-dir "$out/a/build" --dist-dir "$out/a/dist" \
    --lv2-build-dir "$out/a/build-lv2"
"$copy/scripts/package.sh" --build-dir "$out/b/copy-of-the-sources/build-win32" \
    --dist-dir "$out/b/copy-of-the-sources/dist" \
    --lv2-build-dir "$out/b/copy-of-the-sources/build-lv2"
echo "two configure+build+package runs: $((SECONDS - start)) s"
