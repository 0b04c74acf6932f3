#!/usr/bin/env bash
# Runs every benchmark of a build once for a moment, to show that each still runs: the
# processes listed in BUILD_DIR/benchmarks.txt (one line per program and filter, written by
# vespora_add_bench), each with --benchmark_min_time=MIN_TIME. Google Benchmark exits 0 after
# a case reported an error, so the JSON it writes decides: a case with "error_occurred", a
# process that exits non-zero, writes no readable results or runs no case fails. Prints each
# failure with its output and ends with "bench: N passed, N failed, N skipped" (cases);
# status 0 only when nothing failed. The figures of so short a run mean nothing.
# Usage: bench/run-briefly.sh [BUILD_DIR [MIN_TIME]]   (default build/native, 0.01 s)
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/native}
min_time=${2:-0.01}
list=$build/benchmarks.txt
out=$build/bench-briefly
rm -rf "$out"
mkdir -p "$out"
passed=0 failed=0 run=0

if [ ! -s "$list" ]; then
  echo "bench: $list lists no benchmark (configure with VESPORA_BENCH=ON)"
  echo "bench: 0 passed, 1 failed, 0 skipped"
  exit 1
fi
while read -r program filter; do
  run=$((run + 1))
  name="${program##*/} $filter"
  json=$out/$run.json log=$out/$run.log
  echo "=== bench: $name"
  status=0
  "$program" --benchmark_filter="$filter" --benchmark_min_time="$min_time" \
    --benchmark_out="$json" --benchmark_out_format=json > "$log" 2>&1 < /dev/null || status=$?
  # "passed failed" of the cases, with one line per failed case on standard error.
  if counts=$(python3 - "$json" "$name" 2>"$out/$run.failures" <<'PY'
import json, sys
path, name = sys.argv[1], sys.argv[2]
try:
    runs = json.load(open(path))["benchmarks"]
except (OSError, ValueError, KeyError) as error:
    sys.exit(f"bench: {name}: no results: {error}")
if not runs:
    sys.exit(f"bench: {name}: the filter matched no case")
failed = [r for r in runs if r.get("error_occurred")]
for r in failed:
    print(f"bench: {name}: {r['name']}: {r.get('error_message', '(no message)')}",
          file=sys.stderr)
print(len(runs) - len(failed), len(failed))
PY
  ); then
    read -r ok bad <<<"$counts"
  else
    ok=0 bad=1
  fi
  if [ "$status" -ne 0 ]; then
    echo "bench: $name: exited with status $status" >> "$out/$run.failures"
    [ "$bad" -gt 0 ] || bad=1
  fi
  passed=$((passed + ok))
  failed=$((failed + bad))
  if [ "$bad" -gt 0 ]; then
    cat "$out/$run.failures"
    tail -n 30 "$log"
  else
    echo "bench: $name: $ok passed"
  fi
done < "$list"
echo "bench: $passed passed, $failed failed, 0 skipped"
[ "$failed" -eq 0 ]
