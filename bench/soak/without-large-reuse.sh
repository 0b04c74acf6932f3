#!/usr/bin/env bash
# The soak benchmark against the pool as it was before freed large blocks served large requests:
# a copy of the working tree whose pool maps every request above the largest class afresh (freed
# large blocks under 1 MiB still wait on the largest class's list and serve only that class).
# Builds it in WORK (default build/soak-without-large-reuse), runs spe_soak_bench there and
# prints, per case, resident memory and pool mapped bytes after sessions 2 and 50 and the growth
# per session between them. Takes a few minutes to build and 1 to 3 minutes to run.
# Usage: bench/soak/without-large-reuse.sh [WORK]
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
work=${1:-$root/build/soak-without-large-reuse}
rm -rf "$work/src"
mkdir -p "$work/src"
git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$work/src"

# Take out the large request's search of the largest class's list; fail if it is not there.
python3 - "$work/src/spe/support/pool.cpp" <<'PY'
import re
import sys

path = sys.argv[1]
text = open(path).read()
start = text.find("    if (blockSize < kPoolUnmapThreshold) {\n")
if start < 0:
    sys.exit(f"{path}: the large request's reuse is not where this script expects it")
depth, end = 0, start
while True:
    brace = re.compile(r"[{}]").search(text, end)
    depth += 1 if brace.group() == "{" else -1
    end = brace.end()
    if depth == 0:
        break
open(path, "w").write(text[:start] + text[end + 1:])
PY

cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESPORA_TESTS=OFF \
  -DVESPORA_BENCH=ON >/dev/null
cmake --build "$work/build" --target spe_soak_bench >/dev/null
"$work/build/bench/soak/spe_soak_bench" >"$work/bench.txt" 2>"$work/sessions.txt"

python3 - "$work/sessions.txt" <<'PY'
import re
import sys

cases = {}
for line in open(sys.argv[1]):
    m = re.match(r"soak distinct=(\d+) session=(\d+) resident_kib=(\d+) pool_mapped_kib=(\d+)", line)
    if m:
        distinct, session, resident, pool = map(int, m.groups())
        cases.setdefault(distinct, {})[session] = (resident, pool)
for distinct, sessions in cases.items():
    last = max(sessions)
    for what, i in (("resident", 0), ("pool", 1)):
        after2, after_last = sessions[2][i], sessions[last][i]
        per = (after_last - after2) / (last - 2)
        print(f"{distinct} addresses, {what}: {after2} KiB after session 2, {after_last} KiB "
              f"after session {last}, {per:.0f} KiB per session")
PY
