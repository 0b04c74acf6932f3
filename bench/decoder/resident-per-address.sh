#!/usr/bin/env bash
# Resident bytes one count map adds per distinct address, at 10,000, 100,000 and 1,000,000
# addresses, for the address counts and for one class's latency figures, each size in a fresh
# process (a map built after another would be served from the pool's freed, already resident
# blocks). Builds spe_count_bench in BUILD_DIR first.
# Usage: bench/decoder/resident-per-address.sh [BUILD_DIR]   (default build/native)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/native}
cmake --build "$build" --target spe_count_bench >/dev/null
for map in Address LatencyAddress; do
for n in 10000 100000 1000000; do
  "$build/bench/decoder/spe_count_bench" --benchmark_filter="^BM_ResidentBytesPer$map/$n/" \
    --benchmark_format=json 2>/dev/null | python3 -c '
import json, sys
for run in json.load(sys.stdin)["benchmarks"]:
    if "error_message" in run:
        sys.exit(run["error_message"])
    perAddress = run["resident_bytes_per_address"]
    label = "latency figures" if sys.argv[2] == "LatencyAddress" else "address counts"
    print(f"{label}, {sys.argv[1]} addresses: {perAddress:.0f} resident bytes per address")
' "$n" "$map"
done
done
