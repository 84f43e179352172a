#!/usr/bin/env bash
# Side by side: ns of CPU time per host sample in two benchmark runs, and new / old.
#
#   build/native/bench/tapweave_bench --benchmark_out=old.json --benchmark_out_format=json
#   ... change and rebuild ...
#   build/native/bench/tapweave_bench --benchmark_out=new.json --benchmark_out_format=json
#   bench/compare.sh old.json new.json
#
# With repetitions, the fastest run of each benchmark counts (as in the benchmark's own table).
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 old.json new.json" >&2
  exit 2
fi

# Prints "name ns" per benchmark: the fastest iteration run, from items_per_second.
fastest() {
  awk '
    /"run_name":/ { name = $0; sub(/.*"run_name": *"/, "", name); sub(/".*/, "", name) }
    /"run_type":/ { type = $0; sub(/.*"run_type": *"/, "", type); sub(/".*/, "", type) }
    /"items_per_second":/ {
      v = $0; sub(/.*"items_per_second": */, "", v); sub(/,.*/, "", v)
      if (type == "iteration" && v + 0 > 0) {
        ns = 1e9 / v
        if (!(name in best) || ns < best[name]) best[name] = ns
      }
    }
    END { for (n in best) printf "%s %.4f\n", n, best[n] }
  ' "$1" | sort
}

join <(fastest "$1") <(fastest "$2") | awk '
  BEGIN { printf "%-46s %10s %10s %8s\n", "benchmark (ns per host sample)", "old", "new", "new/old" }
  { printf "%-46s %10.2f %10.2f %8.3f\n", $1, $2, $3, $3 / $2 }
'
