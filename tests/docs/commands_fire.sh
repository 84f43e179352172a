#!/usr/bin/env bash
# Proves that run_documented_commands.sh fails on a documented command that fails, runs console
# lines and continued lines, and skips exactly the blocks marked as not run.
# Usage: commands_fire.sh RUNNER NATIVE_BUILD_DIR
set -euo pipefail
runner=$1
build=$2
src=$(mktemp -d /tmp/docs-fire.XXXXXX)
trap 'rm -rf "$src"' EXIT
mkdir -p "$src/scripts" "$src/bench" "$src/docs" "$src/cmake"

cat >"$src/README.md" <<'MD'
```sh
touch out-a && \
  test -f out-a
```

<!-- docs.commands: not run: a build step -->
```sh
false
```

```console
$ true
output that is not run
```
MD
out=$(bash "$runner" "$src" "$build" 2>&1) || { echo "$out"; echo "a clean page failed"; exit 1; }
echo "$out" | grep -q "2 run, 0 failed" || { echo "$out"; echo "expected 2 commands"; exit 1; }

cat >"$src/docs/broken.md" <<'MD'
```sh
build/native/qvhost render build/native/Tapweave2.qvp -i no-such-input.wav -o out/x.wav
```
MD
if out=$(bash "$runner" "$src" "$build" 2>&1); then
  echo "$out"; echo "a failing command passed"; exit 1
fi
echo "$out" | grep -q "FAIL  docs/broken.md:2 (status 2)" || { echo "$out"; exit 1; }

# One page alone: the broken page is not run when another is named, and fails when it is.
out=$(bash "$runner" "$src" "$build" README.md 2>&1) || { echo "$out"; echo "README alone failed"; exit 1; }
echo "$out" | grep -q "2 run, 0 failed" || { echo "$out"; echo "expected README's 2 commands"; exit 1; }
if out=$(bash "$runner" "$src" "$build" docs/broken.md 2>&1); then
  echo "$out"; echo "the broken page alone passed"; exit 1
fi
if out=$(bash "$runner" "$src" "$build" docs/no-such-page.md 2>&1); then
  echo "$out"; echo "a missing page passed"; exit 1
fi
echo "runner fires"
