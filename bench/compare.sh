#!/usr/bin/env bash
# Side by side: ns of CPU time per host sample in two benchmark runs, and new / old.
#
#   build/native/bench/tapweave_bench --benchmark_format=json > old.json
#   ... change and rebuild ...
#   build/native/bench/tapweave_bench --benchmark_format=json > new.json
#   bench/compare.sh old.json new.json
#
# (--benchmark_out=FILE --benchmark_out_format=json writes the same JSON.) With repetitions the
# fastest run of each benchmark counts, as in the benchmark's own table. Input that is not such
# a JSON file, or holds no timed runs, or two files without a benchmark in common, end the
# script with status 1 and a one-line reason on stderr.
set -euo pipefail

fail() {
  echo "compare.sh: $*" >&2
  exit 1
}

if [ $# -ne 2 ]; then
  echo "usage: $0 old.json new.json" >&2
  exit 2
fi
command -v jq >/dev/null || fail "jq is needed (apt-get install jq)"

# Prints "name ns" per benchmark, sorted by name: the fastest iteration run, from
# items_per_second (host samples per second of CPU time).
fastest() {
  local file=$1 out
  [ -f "$file" ] && [ -r "$file" ] || fail "$file: cannot read it"
  [ -s "$file" ] || fail "$file: is empty"
  jq -e 'type == "object" and (.benchmarks | type == "array")' "$file" >/dev/null 2>&1 ||
    fail "$file: not the JSON of a benchmark run (write it with --benchmark_format=json)"
  out=$(jq -r '
    [ .benchmarks[]
      | select((.run_type // "iteration") == "iteration" and (.error_occurred // false | not)
               and ((.items_per_second // 0) > 0))
      | { name: (.run_name // .name), ns: (1e9 / .items_per_second) } ]
    | group_by(.name) | .[] | "\(.[0].name) \(map(.ns) | min)"' "$file" | LC_ALL=C sort) ||
    fail "$file: cannot read its benchmark runs"
  [ -n "$out" ] || fail "$file: holds no timed benchmark runs"
  printf '%s\n' "$out"
}

old=$(fastest "$1")
new=$(fastest "$2")
common=$(LC_ALL=C join <(printf '%s\n' "$old") <(printf '%s\n' "$new"))
[ -n "$common" ] || fail "$1 and $2 have no benchmark in common"

printf '%s\n' "$common" | awk '
  BEGIN { printf "%-46s %10s %10s %8s\n", "benchmark (ns per host sample)", "old", "new", "new/old" }
  { printf "%-46s %10.2f %10.2f %8.3f\n", $1, $2, $3, $3 / $2; logsum += log($3 / $2); n++ }
  END { printf "%-46s %10s %10s %8.3f\n", "geometric mean of new/old", "", "", exp(logsum / n) }
'
only_old=$(LC_ALL=C join -v1 <(printf '%s\n' "$old") <(printf '%s\n' "$new") | cut -d' ' -f1)
only_new=$(LC_ALL=C join -v2 <(printf '%s\n' "$old") <(printf '%s\n' "$new") | cut -d' ' -f1)
[ -z "$only_old" ] || echo "only in $1: $(echo $only_old)"
[ -z "$only_new" ] || echo "only in $2: $(echo $only_new)"
