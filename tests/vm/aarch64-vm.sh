#!/usr/bin/env bash
# Runs the AArch64 build's tests and installed programs on a real arm64 kernel: a machine
# emulated by qemu-system-aarch64 (cmake/arm64-vm.sh) with the source, build and install trees
# and the arm64 sysroot shared at their own paths.
#  - every case ctest knows in build/aarch64, except those cases.py leaves to qemu-user;
#  - dist-aarch64/bin/spe-probe on the machine's sysfs and on a fixture tree that names a real
#    PMU of the kernel arm_spe_0 (as root and as an unprivileged user), and the software PMU
#    the same way as proof that perf events really open there;
#  - dist-aarch64/bin/socket-askpass against a local front end;
#  - last, with the stand-in SPE unit (tests/spe-standin) loaded: the cases that need it and
#    spe-probe on it as root and as an unprivileged user; then, loaded again with two units
#    (arm_spe_0 for CPU 0, arm_spe_1 for CPU 1), the cases of two units.
# Needs build/aarch64 built; installs dist-aarch64 itself. Ends with one line
# "aarch64-vm: N passed, N failed, N skipped"; status 0 only when nothing failed. The machine's
# wall time is bounded by AARCH64_VM_SECONDS (default 900); past it the machine is killed.
# Usage: tests/vm/aarch64-vm.sh
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$root/build/aarch64
work=$root/build/aarch64-vm
vm=$root/build/vm-arm64
sysroot=$root/build/sysroot-arm64
dist=$root/dist-aarch64
seconds=${AARCH64_VM_SECONDS:-900}

fail() {
  echo "aarch64-vm: $*"
  echo "aarch64-vm: 0 passed, 1 failed, 0 skipped"
  exit 1
}

[ -f "$build/CTestTestfile.cmake" ] || fail "$build is not configured"
cmake --install "$build" --prefix "$dist" >/dev/null || fail "could not install $dist"
"$root/cmake/arm64-vm.sh" prepare "$vm" "$sysroot" || fail "could not prepare the arm64 machine"
rm -rf "$work"
mkdir -p "$work/results"
# The stand-in SPE unit, built for exactly the machine's kernel.
"$root/cmake/arm64-vm.sh" module "$vm" "$root/tests/spe-standin" "$work/spe-standin" \
  > "$work/spe-standin.log" 2>&1 || { cat "$work/spe-standin.log"; fail "could not build the stand-in SPE unit"; }
# Listing the cases also runs each test program's discovery under qemu-user.
ctest --test-dir "$build" --show-only=json-v1 > "$work/tests.json" 2> "$work/ctest.err" \
  || { cat "$work/ctest.err"; fail "ctest could not list the cases"; }
python3 "$here/cases.py" plan "$work/tests.json" "$work" || fail "could not plan the cases"

cat > "$work/job.sh" <<EOF
vm_root='$root'
vm_sysroot='$(realpath "$sysroot")'
vm_results='$work/results'
vm_dist='$dist'
vm_plan='$work/plan.sh'
vm_standin='$work/spe-standin/spe_standin.ko'
vm_plan_standin='$work/plan-standin.sh'
vm_plan_standin2='$work/plan-standin2.sh'
. '$here/guest.sh'
EOF

start=$SECONDS
"$root/cmake/arm64-vm.sh" run "$vm" "$sysroot" "$seconds" "$work/console.log" "$work/job.sh" \
  "$root"
vm_status=$?
echo "aarch64-vm: the machine ran for $((SECONDS - start)) s (kernel $(cat "$vm/release"))"
python3 "$here/cases.py" report "$work" "$(cat "$vm/release")" | tee "$work/report.txt"
report_status=${PIPESTATUS[0]}
if [ $vm_status -eq 2 ]; then
  # The machine did not finish: the report counts what did not run as failed already.
  exit 1
fi
exit "$report_status"
