# Sourced by the arm64 machine's init (busybox sh) through the job that tests/vm/aarch64-vm.sh
# writes. Runs the planned test cases and the installed programs' checks on the arm64 kernel.
# Set by the job: vm_root (source tree), vm_sysroot, vm_results (written back to the host),
# vm_dist (installed AArch64 tree), vm_plan (the generated list of cases), vm_standin (the
# stand-in SPE unit's module), vm_plan_standin and vm_plan_standin2 (its cases, with one unit
# and with two).
# Each case's output goes to $vm_results/NAME.out (.err for the programs' standard error); its
# status travels as a console marker, "@@vm-case ID STATUS" or "@@vm-check NAME STATUS".

vm_libs="$vm_sysroot/usr/lib/aarch64-linux-gnu:$vm_sysroot/lib/aarch64-linux-gnu"

# The tests run their AArch64 children through the emulator named at build time; here the CPU is
# AArch64 already, so the same path runs the program itself.
vm_emulator_shim() {
  mkdir -p "${1%/*}"
  printf '#!/bin/sh\n[ "$1" = -L ] && shift 2\nexec "$@"\n' > "$1"
  chmod 755 "$1"
}

# vm_run DIRECTORY SECONDS [VAR=VALUE...] -- PROGRAM [ARG...]: run in a subshell, in
# DIRECTORY with the sysroot's libraries and the given variables, killed after SECONDS.
vm_run() {
  (
    cd "$1" || exit 125
    vm_limit=$2
    shift 2
    export LD_LIBRARY_PATH="$vm_libs"
    while [ "$1" != -- ]; do export "$1"; shift; done
    shift
    exec timeout -s KILL "$vm_limit" "$@"
  ) < /dev/null
}

# vm_case ID DIRECTORY SECONDS [VAR=VALUE...] -- PROGRAM [ARG...]
vm_case() {
  vm_id=$1
  shift
  vm_run "$@" > "$vm_results/case-$vm_id.out" 2>&1
  echo "@@vm-case $vm_id $?"
}

# vm_group NUMBER DIRECTORY SECONDS [VAR=VALUE...] -- PROGRAM [ARG...]: a test program runs the
# cases of its filter in one process; starting a program costs far more here than most cases.
vm_group() {
  vm_number=$1 vm_start=$(date +%s)
  shift
  vm_run "$@" > "$vm_results/group-$vm_number.out" 2>&1
  vm_status=$?
  echo "@@vm-group $vm_number $vm_status $(( $(date +%s) - vm_start ))s"
}

# vm_grouped NUMBER GTEST-NAME ID DIRECTORY SECONDS [VAR=VALUE...] -- PROGRAM [ARG...]: the case
# passed if its group says so; otherwise (failed, skipped or never reached) it runs alone.
vm_grouped() {
  vm_number=$1 vm_gtest=$2
  shift 2
  if grep -qF "[       OK ] $vm_gtest (" "$vm_results/group-$vm_number.out"; then
    echo "@@vm-case $1 0"
  else
    echo "@@vm-alone $1"
    vm_case "$@"
  fi
}

# vm_check NAME PROGRAM [ARG...]: an installed program as users run it, outputs kept apart.
vm_check() {
  vm_name=$1
  shift
  timeout -s KILL 60 "$@" > "$vm_results/check-$vm_name.out" 2> "$vm_results/check-$vm_name.err" \
    < /dev/null
  echo "@@vm-check $vm_name $?"
}

# vm_check_nobody NAME: spe-probe as the user nobody, from a copy of the installed program (the
# shared trees' folders may be closed to other users).
vm_check_nobody() {
  mkdir -p /tmp/dist-aarch64/bin
  cp "$vm_dist/bin/spe-probe" /tmp/dist-aarch64/bin/
  if [ -d "$vm_dist/lib" ]; then cp -r "$vm_dist/lib" /tmp/dist-aarch64/; fi
  chmod -R a+rX /tmp/dist-aarch64
  vm_check "$1" su -s /bin/sh nobody -c "exec /tmp/dist-aarch64/bin/spe-probe"
}

echo "@@vm-paranoid $(cat /proc/sys/kernel/perf_event_paranoid)"
echo "@@vm-cpus $(grep -c ^processor /proc/cpuinfo)"
. "$vm_plan"

# spe-probe on the machine's own sysfs: no SPE PMU here, and a virtual machine.
vm_check probe-sysfs "$vm_dist/bin/spe-probe"

# A fixture tree over the event sources that names a real PMU of this kernel arm_spe_0, with the
# format files an SPE PMU publishes. The events then really open, and the kernel refuses what it
# cannot do for them.
vm_fixture() { # TYPE-SOURCE-DIRECTORY FORMAT-WORD-EDIT
  umount /sys/bus/event_source/devices 2>/dev/null
  rm -rf /tmp/spe-fixture
  mkdir -p /tmp/spe-fixture
  cp -r "$vm_root/tests/vm/spe-pmu" /tmp/spe-fixture/arm_spe_0
  cat "$1/type" > /tmp/spe-fixture/arm_spe_0/type
  if [ -n "$2" ]; then
    for f in /tmp/spe-fixture/arm_spe_0/format/*; do sed -i "$2" "$f"; done
  fi
  mount --bind /tmp/spe-fixture /sys/bus/event_source/devices
}
vm_pmu=$(ls -d /sys/bus/event_source/devices/armv8_pmuv3* 2>/dev/null | head -n 1)
vm_software=/sys/bus/event_source/devices/software
if [ -n "$vm_pmu" ]; then
  vm_fixture "$vm_pmu" ""
  vm_check probe-pmu-root "$vm_dist/bin/spe-probe"
  vm_check_nobody probe-pmu-nobody
else
  echo "@@vm-check probe-pmu-root no-armv8-pmu"
  echo "@@vm-check probe-pmu-nobody no-armv8-pmu"
fi
# The software PMU under the same name, every field moved to config2 (which software events do
# not read): config 0 is the cpu-clock event, which opens and maps its ring buffer on each CPU.
vm_fixture "$vm_software" 's/^config1\?:/config2:/'
vm_check probe-software-root "$vm_dist/bin/spe-probe" --debug
# The same under a seccomp filter that answers perf_event_open with EPERM, then ENOSYS, as a
# container's can: the verdict names the filter.
vm_seccomp="$vm_root/build/aarch64/tests/probe/seccomp-refuse"
vm_check probe-seccomp-eperm env LD_LIBRARY_PATH="$vm_libs" "$vm_seccomp" EPERM \
  "$vm_dist/bin/spe-probe"
vm_check probe-seccomp-enosys env LD_LIBRARY_PATH="$vm_libs" "$vm_seccomp" ENOSYS \
  "$vm_dist/bin/spe-probe"
umount /sys/bus/event_source/devices

# socket-askpass against a local front end: socat listens on a Unix socket and runs, for each
# connection, a front end that reads the prompt (its known text, the newline and the 0x04) and
# answers in one write.
vm_front_end=/tmp/front-end.sh
vm_prompt='Password for alice: '
vm_prompt_bytes=$(( ${#vm_prompt} + 2 ))
printf '#!/bin/sh\ndd bs=1 count=%d of=/tmp/askpass-prompt 2>/dev/null\nprintf "0s3cret\\n"\n' \
  "$vm_prompt_bytes" > "$vm_front_end"
chmod 755 "$vm_front_end"
LD_LIBRARY_PATH="$vm_libs" socat UNIX-LISTEN:/tmp/askpass.sock,fork EXEC:"$vm_front_end" &
vm_socat=$!
vm_wait=0
while [ ! -S /tmp/askpass.sock ] && [ $vm_wait -lt 100 ]; do sleep 0.1; vm_wait=$((vm_wait + 1)); done
ORVEX_REMOTE_ASKPASS_SOCKET=/tmp/askpass.sock vm_check askpass "$vm_dist/bin/socket-askpass" \
  "$vm_prompt"
kill "$vm_socat"
wait "$vm_socat" 2>/dev/null
cp /tmp/askpass-prompt "$vm_results/check-askpass.prompt" 2>/dev/null

# Last, as it gives the machine an arm_spe_0: the stand-in SPE unit, its cases (for which a
# missing unit is a failure, not a skip) and spe-probe on it as users run it.
insmod "$vm_standin"
echo "@@vm-standin-load $?"
export VESPORA_SPE_STANDIN_REQUIRED=1
. "$vm_plan_standin"
vm_check probe-standin-root "$vm_dist/bin/spe-probe"
vm_check_nobody probe-standin-nobody
# A figure, not a check: the share of the unit's records whole sessions count under load
# (docs/benchmarks.md), printed in the stage's output.
{ vm_run "$vm_root/build/aarch64/tests/standin" 300 -- ./standin_yield 2 3 2>&1
  echo "standin_yield: exit status $?"; } | sed 's/^/@@vm-figure /'

# The unit again as two, one per CPU, as the driver registers them for CPUs with two kinds of
# SPE: arm_spe_0 for CPU 0 and arm_spe_1 for CPU 1.
rmmod spe_standin && insmod "$vm_standin" units=2
echo "@@vm-standin2-load $?"
export VESPORA_SPE_STANDIN_UNITS=2
. "$vm_plan_standin2"
true
