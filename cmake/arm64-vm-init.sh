#!/bin/sh
# /init of the arm64 machine made by cmake/arm64-vm.sh (busybox sh). The kernel hands the
# unknown command-line words vmshares= and vmjob= to init as variables.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs -o mode=1777 tmpfs /tmp
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs -o mode=1777 tmpfs /dev/shm
hostname arm64-vm
echo "@@vm-booted $(uname -r)"

vm_fail() {
  echo "@@vm-error $*"
  echo "@@vm-job-end 2"
  poweroff -f
}

while read -r module; do
  insmod "/modules/$module" || vm_fail "insmod $module"
done < /modules/order

# Each share at the path it has on the host, so absolute paths built into programs hold.
i=0
old_ifs=$IFS
IFS=:
for dir in $vmshares; do
  mkdir -p "$dir"
  tries=0
  until mount -t 9p -o trans=virtio,version=9p2000.L,cache=loose,msize=512000 "share$i" "$dir"; do
    tries=$((tries + 1))
    [ $tries -lt 20 ] || vm_fail "mount share$i at $dir"
    sleep 0.1
  done
  i=$((i + 1))
done
IFS=$old_ifs

# Under emulation the kernel would otherwise lower perf_event_max_sample_rate by itself, and a
# throttled task-clock event then reports counts many times too large.
echo 0 > /proc/sys/kernel/perf_cpu_time_max_percent

# vm_step NAME COMMAND...: runs the command and reports its status on the console.
vm_step() {
  vm_step_name=$1
  shift
  "$@"
  vm_step_status=$?
  echo "@@vm-step $vm_step_name $vm_step_status"
  return $vm_step_status
}

cd /
echo "@@vm-job-begin"
( . "$vmjob" )
status=$?
sync
echo "@@vm-job-end $status"
poweroff -f
