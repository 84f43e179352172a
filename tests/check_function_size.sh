#!/bin/sh
# Every function in the given sources stays short enough to read at once: clang-tidy's
# readability-function-size with a limit of LIMIT lines. A table that is longer says so with
# `// NOLINTNEXTLINE(readability-function-size)` above it.
#
# usage: check_function_size.sh CLANG_TIDY LIMIT BUILD_DIR FILE...
#   BUILD_DIR holds compile_commands.json; a file it does not list is checked as plain C++17.
set -u
tidy=$1 limit=$2 build=$3
shift 3
[ $# -gt 0 ] || { echo "no files to check"; exit 2; }
command -v "$tidy" >/dev/null || { echo "$tidy not found: install it (scripts/install-deps.sh)"; exit 1; }
config="{CheckOptions: [{key: readability-function-size.LineThreshold, value: $limit}]}"
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
out=$(printf '%s\n' "$@" | xargs -P 2 -n 8 "$tidy" -p "$build" --quiet \
      --checks='-*,readability-function-size' --config="$config" 2>"$errors")
status=$?
found=$(printf '%s\n' "$out" | grep -E 'warning: function .* exceeds recommended size' | sort -u)
if [ -n "$found" ]; then
  printf '%s\n' "$found" | sed -E "s/ exceeds recommended size.*/ is over $limit lines/"
  printf '%s function(s) over %s lines\n' "$(printf '%s\n' "$found" | wc -l)" "$limit"
  exit 1
fi
if [ $status -ne 0 ]; then
  # A file clang-tidy could not read or compile is not a file that passed.
  { printf '%s\n' "$out"; cat "$errors"; } | grep -E 'error' | head -5
  echo "clang-tidy failed (status $status)"
  exit 1
fi
echo "$# files: every function within $limit lines"
