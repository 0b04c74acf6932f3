#!/usr/bin/env python3
"""Ratio table of one pool_bench run: reads its JSON output (--benchmark_out) and prints, per
case, the CPU time of the median (or the only) repetition and the ratios that matter."""
import json
import sys


def main(path):
    with open(path) as f:
        runs = json.load(f)["benchmarks"]
    times = {}
    for run in runs:
        if run.get("run_type") == "aggregate" and run.get("aggregate_name") != "median":
            continue
        name = run["run_name"].replace("/real_time", "")
        times[name] = run["cpu_time"]

    def ratio(numerator, denominator):
        if numerator in times and denominator in times:
            return "%.2f" % (times[numerator] / times[denominator])
        return "-"

    floor = times.get("BM_AtomicFloorOfPair")
    if floor is not None and "BM_PoolPair/16/threads:1" in times:
        print("Atomic floor of a pair: %.1f ns; pool pair of 16 bytes / floor: %.2f\n"
              % (floor, times["BM_PoolPair/16/threads:1"] / floor))
    print("| case | pool ns | glibc ns | pool/glibc | absl signal-safe ns | absl-safe/pool"
          " | absl plain ns | absl-plain/pool |")
    print("|---|---|---|---|---|---|---|---|")
    cases = ["Pair/%d" % size for size in (16, 48, 200, 4096)] + ["Lifo1000"]
    for case in cases:
        for threads in (1, 2):
            pool = "BM_Pool%s/threads:%d" % (case, threads)
            glibc = "BM_Glibc%s/threads:%d" % (case, threads)
            safe = "BM_AbslSignalSafe%s" % case
            plain = "BM_AbslPlain%s" % case
            per = 1000.0 if case.startswith("Lifo") else 1.0
            fmt = lambda key: "%.1f" % (times[key] / per) if key in times else "-"
            row = ["%s, %d thread%s" % (case, threads, "s" if threads > 1 else ""), fmt(pool),
                   fmt(glibc), ratio(pool, glibc)]
            if threads == 1:
                row += [fmt(safe), ratio(safe, pool), fmt(plain), ratio(plain, pool)]
            else:
                row += ["", "", "", ""]
            print("| " + " | ".join(row) + " |")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "pool_bench.json")
