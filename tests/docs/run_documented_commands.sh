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
# Usage: run_documented_commands.sh SOURCE_DIR NATIVE_BUILD_DIR [PAGE]
#   PAGE (README.md, docs/qvhost.md, ...) runs that page's commands alone; default: every page.
set -uo pipefail

src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
work=$(mktemp -d /tmp/docs-commands.XXXXXX)
trap 'rm -rf "$work"' EXIT

# Prints the commands of one markdown file, one per record, separated by NUL, each preceded by
# the line of its block's fence and its own line number, tab-separated.
extract() {
  awk '
    function flush() { if (cmd != "") { printf "%d\t%d\t%s%c", block, start, cmd, 0; cmd = "" } }
    /^```/ {
      if (!inside) {
        inside = 1
        block = NR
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
skipped=0
docs=(README.md)
for f in "$src"/docs/*.md; do [ -f "$f" ] && docs+=("docs/${f##*/}"); done
if [ $# -ge 3 ]; then
  [ -f "$src/$3" ] || { echo "no such page: $3"; exit 1; }
  docs=("$3")
fi
for doc in "${docs[@]}"; do
  [ -f "$src/$doc" ] || continue
  root="$work/$(echo "$doc" | tr / _)"
  mkdir -p "$root/build"
  ln -s "$build" "$root/build/native"
  for d in scripts bench docs cmake formats; do ln -s "$src/$d" "$root/$d"; done
  for b in "$src"/build/*/; do
    b=${b%/}
    [ "${b##*/}" = native ] || [ -e "$root/build/${b##*/}" ] || ln -s "$b" "$root/build/${b##*/}"
  done
  skip_block=""
  while IFS=$'\t' read -r -d '' block line cmd; do
    # A command on another preset's build runs when the files it names there exist, and is
    # skipped otherwise, together with the rest of its block (which may read its output).
    missing=""
    for path in $(grep -o 'build/[A-Za-z0-9_-]*/[A-Za-z0-9_./-]*' <<<"$cmd" | sort -u); do
      case $path in build/native/*) continue ;; esac
      [ -e "$root/$path" ] || missing="$missing $path"
    done
    [ -n "$missing" ] && missing="not built:$missing"
    [ -z "$missing" ] && [ "$skip_block" = "$block" ] && missing="an earlier command of its block"
    if [ -n "$missing" ]; then
      skip_block=$block
      echo "skip  $doc:$line ($missing)"
      skipped=$((skipped + 1))
      continue
    fi
    ran=$((ran + 1))
    t0=$SECONDS
    if (cd "$root" && bash -c "$cmd") >"$work/log" 2>&1; then
      echo "ok    $doc:$line ($((SECONDS - t0)) s)"
    else
      status=$?
      failed=$((failed + 1))
      echo "FAIL  $doc:$line (status $status): $cmd"
      tail -n 20 "$work/log" | sed 's/^/      /'
    fi
  done < <(extract "$src/$doc")
done

echo "documented commands: $ran run, $failed failed, $skipped skipped for want of a build"
# A page may hold only commands that are not run; all pages together must hold some.
[ "$ran" -gt 0 ] || [ $# -ge 3 ] || { echo "no documented commands found"; exit 1; }
[ "$failed" -eq 0 ]
