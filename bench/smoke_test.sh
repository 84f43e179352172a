#!/usr/bin/env bash
# Smoke test of the documented benchmark commands, with a tiny time budget (no timing is checked):
# the JSON format writes valid JSON only to stdout and the table to stderr, the console format
# prints the table, and compare.sh compares two runs and fails, in one line, on what it cannot
# read; the limit loops give the module's output, and a difference planted into them is caught.
#
#   smoke_test.sh path/to/tapweave_bench path/to/compare.sh
set -euo pipefail
bench=$1
compare=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# A few configurations, every kind of benchmark among them, each run twice very briefly.
args=(--benchmark_filter='x1/damping0\.5|silence/multitap' --benchmark_repetitions=2
      --benchmark_min_time=0.001)

"$bench" "${args[@]}" --benchmark_format=json >"$dir/a.json" 2>"$dir/a.err" ||
  fail "the benchmark failed in JSON mode: $(tail -3 "$dir/a.err")"
jq -e . "$dir/a.json" >/dev/null 2>&1 || fail "--benchmark_format=json wrote no valid JSON"
for name in module/multitap/x1/damping0.5/steady peer/independent/x1/damping0.5/moving \
            floor/independent/x1/damping0.5 silence/multitap/after_burst; do
  # (A benchmark that runs one iteration per run carries "/iterations:1" in its name.)
  jq -e --arg n "$name" '[.benchmarks[]
      | select((.run_name | split("/iterations:")[0]) == $n and .run_type == "iteration"
               and .items_per_second > 0)] | length == 2' \
    "$dir/a.json" >/dev/null || fail "$name: not two timed runs in the JSON"
done
grep -q '^targets' "$dir/a.err" || fail "the table did not reach stderr in JSON mode"
grep -q '^multitap/x1/damping0.5/moving ' "$dir/a.err" || fail "no table row in JSON mode"
grep -q '^multitap  *[0-9.]* *[0-9.]* *[0-9.]*' "$dir/a.err" || fail "no silence row"

"$bench" "${args[@]}" >"$dir/console.txt" 2>"$dir/console.err" ||
  fail "the benchmark failed in console mode"
grep -q '^targets' "$dir/console.txt" || fail "the table did not reach stdout in console mode"
grep -q 'module/multitap/x1/damping0.5/steady_median' "$dir/console.txt" ||
  fail "the console shows no median per benchmark"

# compare.sh on two good runs: a row per benchmark.
"$bench" "${args[@]}" --benchmark_format=json >"$dir/b.json" 2>/dev/null
"$compare" "$dir/a.json" "$dir/b.json" >"$dir/compare.txt" || fail "compare.sh failed on good input"
grep -q '^module/independent/x1/damping0.5/steady ' "$dir/compare.txt" ||
  fail "compare.sh printed no row for a benchmark in both files"
grep -q '^geometric mean' "$dir/compare.txt" || fail "compare.sh printed no summary"

# ... and on input it cannot read: status 1 and one line on stderr.
echo 'not json' >"$dir/garbage.json"
: >"$dir/empty.json"
echo '{"benchmarks": []}' >"$dir/none.json"
head -c 300 "$dir/a.json" >"$dir/truncated.json"
for bad in "$dir/console.txt" "$dir/garbage.json" "$dir/empty.json" "$dir/none.json" \
           "$dir/truncated.json" "$dir/missing.json"; do
  for order in old new; do
    if [ $order = old ]; then pair=("$bad" "$dir/a.json"); else pair=("$dir/a.json" "$bad"); fi
    status=0
    "$compare" "${pair[@]}" >"$dir/out.txt" 2>"$dir/err.txt" || status=$?
    [ $status -eq 1 ] || fail "compare.sh gave status $status on $(basename "$bad") as $order"
    [ "$(wc -l <"$dir/err.txt")" -eq 1 ] ||
      fail "compare.sh did not give a one-line reason for $(basename "$bad")"
    grep -q "$(basename "$bad")" "$dir/err.txt" || fail "the reason does not name the file"
  done
done
# The many-instances rows (a small part of them): ns per instance-sample against one instance.
"$bench" --benchmark_filter='instances/multitap/x16/moving/(1|8)$' --benchmark_repetitions=1 \
  --benchmark_min_time=0.001 >"$dir/instances.txt" 2>&1 || fail "the many-instances rows failed"
grep -q '^multitap  *8  *[0-9.]*  *[0-9.]*$' "$dir/instances.txt" || fail "no many-instances row"
grep -q '^(touched per instance' "$dir/instances.txt" || fail "no working-set note"

# The limit loops do the module's work: started from a module instance's state, they give its
# output sample for sample in every configuration; a difference planted into them is caught.
"$bench" --verify_limit >"$dir/verify.txt" 2>&1 || fail "a limit loop differs from the module: $(grep -m3 DIFFERS "$dir/verify.txt")"
[ "$(grep -c 'same as the module' "$dir/verify.txt")" -eq 24 ] ||
  fail "the limit check did not cover the 24 configurations"
status=0
"$bench" --verify_limit --plant_limit_difference >"$dir/planted.txt" 2>&1 || status=$?
[ $status -eq 1 ] || fail "a difference planted into the limit loop went unnoticed (status $status)"
[ "$(grep -c DIFFERS "$dir/planted.txt")" -eq 24 ] ||
  fail "the planted difference was caught in only $(grep -c DIFFERS "$dir/planted.txt") of 24 configurations"

echo "benchmark smoke test passed"
