#!/bin/bash
# Compares the two builds of build_twice.sh byte for byte: the linked DLL (with its debug
# sections), the debug file and the release archive; the LV2 library as built and the LV2
# archive.
#
# usage: compare_builds.sh OUT_DIR
#   exit 0: all three pairs are identical; 77: no builds in OUT_DIR (a skip); 1 otherwise.
set -uo pipefail
out="$1"
a="$out/a"
b="$out/b/copy-of-the-sources"
if [ ! -f "$a/build/release/VERSION" ]; then
  echo "SKIP: no builds in $out (release.build_twice did not run)"
  exit 77
fi
version="$(cat "$a/build/release/VERSION")"
zip="Tapweave2-$version-win32.zip"

status=0
for pair in "build/Tapweave2.qvp|build-win32/Tapweave2.qvp" \
            "dist/Tapweave2.qvp.debug|dist/Tapweave2.qvp.debug" \
            "dist/$zip|dist/$zip" \
            "dist/Tapweave2-$version-lv2-linux-x86_64.tar.gz|dist/Tapweave2-$version-lv2-linux-x86_64.tar.gz" \
            "build-lv2/lv2/Tapweave2.lv2/Tapweave2.so|build-lv2/lv2/Tapweave2.lv2/Tapweave2.so"; do
  fa="$a/${pair%%|*}"
  fb="$b/${pair##*|}"
  if [ ! -f "$fa" ] || [ ! -f "$fb" ]; then
    echo "FAIL: missing $fa or $fb"
    status=1
    continue
  fi
  if cmp -s "$fa" "$fb"; then
    echo "same: $(sha256sum "$fa" | cut -d' ' -f1)  ${pair%%|*}"
  else
    echo "FAIL: $fa and $fb differ in $(cmp -l "$fa" "$fb" 2>/dev/null | wc -l) bytes" \
         "(sizes $(stat -c %s "$fa") and $(stat -c %s "$fb"))"
    status=1
  fi
done
exit $status
