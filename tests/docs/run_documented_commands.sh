#!/usr/bin/env bash
# Runs every documented command of README.md and docs/*.md as a reader would: from a folder that
# looks like the repository root (build/native is the build under test, scripts/ and bench/ the
# sources), each file's commands in order in a folder of its own, so that one page's commands
# may use what the page made before (out/plucks.wav).
#
# Runnable: every line of a ```sh block (a line ending in a backslash goes on in the next), and
# every line starting with "$ " in a ```console block. A ```sh block right after the comment
# <!-- docs.commands: not run: REASON --> is skipped (the builds and test runs themselves).
# Each command must exit with status 0 (a page writes "; test $? -eq 1" where a failure is the
# point).
#
# Usage: run_documented_commands.sh SOURCE_DIR NATIVE_BUILD_DIR
set -uo pipefail

src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
work=$(mktemp -d /tmp/docs-commands.XXXXXX)
trap 'rm -rf "$work"' EXIT

# Prints the commands of one markdown file, one per record, separated by NUL, each preceded by
# its line number and a tab.
extract() {
  awk '
    function flush() { if (cmd != "") { printf "%d\t%s%c", start, cmd, 0; cmd = "" } }
    /^```/ {
      if (!inside) {
        inside = 1
        kind = substr($0, 4)
        run = (kind == "sh" && !skip) || kind == "console"
        skip = 0
        next
      }
      flush(); inside = 0; next
    }
    !inside {
      if ($0 ~ /^<!-- docs\.commands: not run: .+ -->$/) skip = 1
      else if ($0 !~ /^[[:space:]]*$/) skip = 0
      next
    }
    !run { next }
    {
      line = $0
      if (kind == "console") {
        if (cmd == "" && line !~ /^\$ /) next
        if (cmd == "") line = substr(line, 3)
      }
      if (cmd == "") {
        if (line ~ /^[[:space:]]*(#.*)?$/) next
        start = NR
      }
      if (line ~ /\\$/) { cmd = cmd substr(line, 1, length(line) - 1) " "; next }
      cmd = cmd line
      flush()
    }
  ' "$1"
}

failed=0
ran=0
docs=(README.md)
for f in "$src"/docs/*.md; do [ -f "$f" ] && docs+=("docs/${f##*/}"); done
for doc in "${docs[@]}"; do
  [ -f "$src/$doc" ] || continue
  root="$work/$(echo "$doc" | tr / _)"
  mkdir -p "$root/build"
  ln -s "$build" "$root/build/native"
  [ -d "$src/build/win32" ] && ln -s "$src/build/win32" "$root/build/win32"
  for d in scripts bench docs cmake; do ln -s "$src/$d" "$root/$d"; done
  while IFS=$'\t' read -r -d '' line cmd; do
    ran=$((ran + 1))
    if (cd "$root" && bash -c "$cmd") >"$work/log" 2>&1; then
      echo "ok    $doc:$line"
    else
      status=$?
      failed=$((failed + 1))
      echo "FAIL  $doc:$line (status $status): $cmd"
      tail -n 20 "$work/log" | sed 's/^/      /'
    fi
  done < <(extract "$src/$doc")
done

echo "documented commands: $ran run, $failed failed"
[ "$ran" -gt 0 ] || { echo "no documented commands found"; exit 1; }
[ "$failed" -eq 0 ]
