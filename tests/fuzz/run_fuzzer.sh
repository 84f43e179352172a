#!/usr/bin/env bash
# Runs one libFuzzer harness for a bounded time on a scratch copy of its seed corpus.
#   run_fuzzer.sh FUZZER CORPUS_DIR ARTIFACT_DIR [DICT]
# Seconds: $QV_FUZZ_SECONDS, else $QV_FUZZ_SECONDS_DEFAULT (set by CMake), else 60.
# Every seed runs first (the regression cases), then new inputs until the time is up. Exits
# non-zero on any crash, leak, sanitizer report, slow input or failed check; the input that did
# it is kept in ARTIFACT_DIR.
set -uo pipefail
fuzzer=$1
corpus=$2
artifacts=$3
dict=${4:-}
seconds=${QV_FUZZ_SECONDS:-${QV_FUZZ_SECONDS_DEFAULT:-60}}

work=$(mktemp -d "${TMPDIR:-/tmp}/qvfuzz.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$artifacts"
if [ -d "$corpus" ]; then
  find "$corpus" -maxdepth 1 -type f -exec cp {} "$work/corpus/" \;
fi
args=(-max_total_time="$seconds" -timeout=30 -rss_limit_mb=3072 -print_final_stats=1
      -artifact_prefix="$artifacts/")
[ -n "$dict" ] && args+=(-dict="$dict")
echo "fuzzing $(basename "$fuzzer") for ${seconds}s on $(ls "$work/corpus" | wc -l) seeds"
# Progress lines and the kit's failed-check reports (which the module harness provokes on
# purpose: events for pins the host lacks, the two rejected requests) are left out of the log.
"$fuzzer" "${args[@]}" "$work/corpus" 2>&1 |
  grep -v -e '^#[0-9]*.*\(NEW\|REDUCE\|pulse\)' -e '^QVModule_base([0-9]*): check failed'
rc=${PIPESTATUS[0]}
[ "$rc" -eq 0 ] || echo "$(basename "$fuzzer"): failed (exit $rc); inputs kept in $artifacts"
exit "$rc"
