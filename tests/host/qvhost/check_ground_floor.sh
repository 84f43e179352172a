#!/bin/bash
# Checks qvhost's ground floor: the files directly in the tool's folder, which every part of the
# tool uses, include nothing from the rooms above them (its subfolders: commands, audio, render,
# analysis, validate). Such an include runs back up: it ties what every command shares to one
# room's concern (as when the tool's standard output took its scratch file from the audio
# codecs). main.cpp, the top floor that lists the commands, is left out.
#
# usage: check_ground_floor.sh [--expect-failure PATTERN] TOOL_DIR
#   exit 0: no such include (with --expect-failure: there is one, and the report matches the
#   extended regular expression PATTERN); 1 otherwise.
set -u

. "$(dirname "$0")/../../check_options.sh"
parse_check_options 1 "[--expect-failure PATTERN] TOOL_DIR" "$@"
dir="${operands[0]%/}"

problems=()
checked=0
for file in "$dir"/*.h "$dir"/*.cpp; do
    [ -f "$file" ] || continue
    name="$(basename "$file")"
    [ "$name" = main.cpp ] && continue
    checked=$((checked + 1))
    while IFS= read -r header; do
        # A header of the ground floor itself, named by its name alone.
        if [ -f "$dir/$header" ] && [[ "$header" != */* ]]; then
            continue
        fi
        # Named with its room ("audio/AudioFile.h"), or by its name alone from a room's folder.
        if [ -f "$dir/$header" ]; then
            problems+=("$name includes $header")
        fi
        for room in "$dir"/*/; do
            [ -f "$room$header" ] && problems+=("$name includes $header from $(basename "$room")/")
        done
    done < <(sed -n 's/^[ \t]*#[ \t]*include[ \t]*"\([^"]*\)".*/\1/p' "$file")
done
if [ "$checked" -eq 0 ]; then
    problems+=("no source files in $dir")
fi

report() {
    echo "$dir: $checked files on the ground floor"
    for p in "${problems[@]}"; do
        echo "  FAIL: $p"
    done
}

. "$(dirname "$0")/../../check_verdict.sh"
conclude "$(report)"
