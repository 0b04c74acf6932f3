#!/usr/bin/env bash
# Resident memory of the ring fuzzer over a bounded run, from libFuzzer's own status lines
# ("#INPUTS ... rss: NMb"): builds spe_ring_fuzzer in the fuzz preset, runs it for SECONDS
# (default 60) from its seed corpus into a scratch corpus, and prints the first status line at
# or past WARMUP inputs (default 8000: AddressSanitizer's quarantine of freed memory fills up
# before that), the last one, and the growth per input between them. ASAN_OPTIONS passes
# through, e.g. ASAN_OPTIONS=quarantine_size_mb=8 for a small quarantine. With --without-reset
# the fuzzer is built from a copy of the working tree in which it does not reset the simulated
# host after each input (build/ring-fuzzer-without-reset; a few minutes to build).
# Usage: bench/soak/ring-fuzzer-resident.sh [--without-reset] [SECONDS [WARMUP]]
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
variant=
if [ "${1:-}" = --without-reset ]; then
  variant=without-reset
  shift
fi
seconds=${1:-60}
warmup=${2:-8000}
work=$root/build/ring-fuzzer-resident${variant:+-$variant}
if [ -z "$variant" ]; then
  cmake --preset fuzz >/dev/null
  cmake --build build/fuzz --target spe_ring_fuzzer >/dev/null
  fuzzer=$root/build/fuzz/fuzz-bin/spe_ring_fuzzer
else
  copy=$root/build/ring-fuzzer-$variant
  rm -rf "$copy/src"
  mkdir -p "$copy/src"
  git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$copy/src"
  source=$copy/src/fuzz/spe-ring/fuzz_spe_ring.cpp
  grep -q '^  host\.host\.reset();$' "$source" \
    || { echo "$source: the reset is not where this script expects it"; exit 1; }
  sed -i '/^  host\.host\.reset();$/d' "$source"
  cmake --preset fuzz -S "$copy/src" -B "$copy/build" >/dev/null
  cmake --build "$copy/build" --target spe_ring_fuzzer >/dev/null
  fuzzer=$copy/build/fuzz-bin/spe_ring_fuzzer
fi
rm -rf "$work"
mkdir -p "$work/corpus"
# The exit status is libFuzzer's; a crash ends the run early, and the figures say so.
status=0
"$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$work/crash-" "$work/corpus" "$root/fuzz/spe-ring/corpus" \
  >"$work/fuzz.log" 2>&1 || status=$?
python3 - "$work/fuzz.log" "$warmup" "$status" <<'PY'
import re
import sys

log, warmup, status = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
points = [(int(m.group(1)), int(m.group(2)))
          for m in re.finditer(r"^#(\d+)\s.*\brss: (\d+)Mb", open(log).read(), re.M)]
if status != 0:
    print(f"the fuzzer exited with status {status}; see {log}")
if not points:
    sys.exit(f"no status lines in {log}")
peak_early = max((rss for inputs, rss in points if inputs < warmup), default=None)
start = next((p for p in points if p[0] >= warmup), points[0])
end = points[-1]
if peak_early is not None:
    print(f"before input {warmup}: up to {peak_early} MiB resident")
print(f"input {start[0]}: {start[1]} MiB resident; input {end[0]}: {end[1]} MiB resident")
if end[0] > start[0]:
    per_input = (end[1] - start[1]) * 1048576 / (end[0] - start[0])
    print(f"{per_input:.0f} bytes per input (libFuzzer reports whole MiB)")
PY
exit "$status"
