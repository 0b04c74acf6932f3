#!/usr/bin/env bash
# A small arm64 Linux machine under full-system emulation, made from Debian's arm64 packages
# (unpacked, never installed): Debian's own arm64 kernel and a busybox initramfs. It runs a
# job script on the arm64 kernel with host directories shared at their own paths, so programs
# built for AArch64 run there unchanged.
#
# Usage: cmake/arm64-vm.sh prepare VMDIR SYSROOT
#          Downloads and unpacks the packages, builds VMDIR/initramfs.cpio.gz (once per list).
#        cmake/arm64-vm.sh module VMDIR SOURCE OUT
#          Builds the kernel module whose Kbuild and sources are in SOURCE for VMDIR's kernel,
#          in OUT (a copy of SOURCE), with that kernel's own headers and compiler.
#        cmake/arm64-vm.sh run VMDIR SYSROOT SECONDS LOG JOB [DIR...]
#          Boots the machine, shares SYSROOT and each DIR by 9p at the same path, sources JOB
#          (a busybox sh script) in the guest and powers off. The console goes to LOG. Status 0
#          when the job ran to its end with status 0; 1 when it ended with another status;
#          2 when the machine did not boot, did not finish within SECONDS (it is then killed
#          by its pid) or crashed; the console log is printed in those cases.
#
# In the guest: root, paranoid level as Debian's kernel sets it, /tmp on tmpfs, the C and C++
# run-times of SYSROOT's packages in /lib and /usr/lib (no other system libraries), busybox
# applets, socat, flatc, nm, a user "nobody", and
# vm_step NAME COMMAND... which runs a command and prints "@@vm-step NAME STATUS" on the
# console: the guest cannot set qemu's exit status, so statuses travel as console markers.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

# Guest packages beyond the kernel: busybox for the userland; socat and the libraries it needs
# that the sysroot lacks, as a Unix-socket server for the askpass check; flatc, which a
# serialisation test runs on the file it wrote; nm (binutils), which a symbols test runs on the
# signal-safe library.
guest_packages=(busybox-static socat libwrap0 libnsl2 libtirpc3 flatbuffers-compiler
  binutils-aarch64-linux-gnu libbinutils)
# Loaded in this order: 9p over virtio-mmio for the shared directories.
modules=(fs/netfs/netfs.ko fs/fscache/fscache.ko net/9p/9pnet.ko net/9p/9pnet_virtio.ko
  fs/9p/9p.ko drivers/virtio/virtio_mmio.ko)
# Packages whose libraries the guest has in its system directories.
system_lib_packages=(libc6 libstdc++6 libgcc-s1)

die() { echo "arm64-vm: $*" >&2; exit 2; }

download_guest() { # DIR
  local kernel
  kernel=$(apt-cache depends linux-image-arm64:arm64 2>/dev/null \
           | sed -n 's/^ *Depends: \(linux-image-[0-9][^:]*\)\(:arm64\)\?$/\1/p' | head -n 1)
  [ -n "$kernel" ] || return 1
  local names=("$kernel:arm64") p
  for p in "${guest_packages[@]}"; do names+=("$p:arm64"); done
  rm -f "$1"/*.deb
  (cd "$1" && apt-get download -qq "${names[@]}" 2>/dev/null)
}

# The sysroot's own packages of the C and C++ run-times.
system_lib_debs() { # SYSROOT
  local p deb
  for p in "${system_lib_packages[@]}"; do
    deb=$(ls "$1.debs/${p}"_*_arm64.deb 2>/dev/null | head -n 1)
    [ -n "$deb" ] || return 1
    echo "$deb"
  done
}

# The headers of exactly the kernel the machine boots, for building test modules against it:
# Debian's arm64 headers package and its common tree, with the build tools (linux-kbuild) of the
# host's architecture, all of the image's version. Unpacked, never installed; the headers'
# Makefile is pointed at the unpacked common tree. VMDIR/kbuild-dir names the tree to build in.
kbuild_tree() { # VMDIR RELEASE VERSION
  local vm=$1 release=$2 version=$3
  local abi=${release%-*} series
  series=$(echo "$release" | cut -d. -f1,2)
  local debs="$vm/kbuild-debs" tree="$vm/kbuild"
  mkdir -p "$debs" "$tree"
  tree=$(realpath "$tree")
  local names=("linux-headers-$release:arm64=$version" "linux-headers-$abi-common=$version"
               "linux-kbuild-$series:$(dpkg --print-architecture)=$version")
  if ! (cd "$debs" && apt-get download -qq "${names[@]}" 2>/dev/null); then
    apt-get update -qq
    (cd "$debs" && apt-get download -qq "${names[@]}" 2>/dev/null) || return 1
  fi
  local deb
  for deb in "$debs"/*.deb; do dpkg-deb -x "$deb" "$tree"; done
  local headers="$tree/usr/src/linux-headers-$release"
  [ -f "$headers/Makefile" ] || return 1
  echo "include $tree/usr/src/linux-headers-$abi-common/Makefile" > "$headers/Makefile"
  echo "$headers" > "$vm/kbuild-dir"
}

# Builds in a copy of the source folder: kbuild writes its objects beside the sources.
build_module() { # VMDIR SOURCE OUT
  local vm=$1 src=$2 out=$3
  [ -f "$vm/kbuild-dir" ] || die "$vm has no kernel headers; prepare it first"
  rm -rf "$out"
  mkdir -p "$out"
  cp -r "$src"/. "$out"/
  make -s -C "$(cat "$vm/kbuild-dir")" M="$(realpath "$out")" ARCH=arm64 \
    CROSS_COMPILE=aarch64-linux-gnu- modules
}

prepare() {
  local vm=$1 sysroot=$2
  local stamp="$vm/.complete"
  local hash
  local debs
  debs=$(system_lib_debs "$sysroot") || die "no C and C++ run-time packages beside $sysroot"
  hash=$( (printf '%s\n' "${guest_packages[@]}" "${modules[@]}" $debs;
           cat "$here/arm64-vm.sh" "$here/arm64-vm-init.sh") | sha256sum | cut -c1-16)
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$hash" ] && [ -f "$vm/initramfs.cpio.gz" ]; then
    return 0
  fi
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    dpkg --add-architecture arm64
    apt-get update -qq
  fi
  rm -rf "$vm"
  mkdir -p "$vm/debs"
  # The meta package names the current versioned kernel package; stale package lists may
  # name one the archive no longer has, so a failed download is retried after an update.
  if ! download_guest "$vm/debs"; then
    apt-get update -qq
    download_guest "$vm/debs" || die "could not download the arm64 kernel and ${guest_packages[*]}"
  fi

  local kpkg="$vm/kernel" root="$vm/root"
  mkdir -p "$kpkg" "$root"
  dpkg-deb -x "$vm"/debs/linux-image-*.deb "$kpkg"
  cp "$kpkg"/boot/vmlinuz-* "$vm/vmlinuz"
  local release
  release=$(basename "$(ls -d "$kpkg"/lib/modules/*)")
  echo "$release" > "$vm/release"
  kbuild_tree "$vm" "$release" "$(dpkg-deb -f "$vm"/debs/linux-image-*.deb Version)" \
    || die "could not download the headers of the arm64 kernel $release"

  # The initramfs: busybox with its applets, the modules, socat, the init script.
  for deb in "$vm"/debs/*.deb; do
    case "$(basename "$deb")" in linux-image-*) continue ;; esac
    dpkg-deb -x "$deb" "$root"
  done
  rm -rf "$root/usr/lib/aarch64-linux-gnu/ldscripts"
  find "$root/usr/bin" -name 'aarch64-linux-gnu-*' ! -name 'aarch64-linux-gnu-nm' -delete
  mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,proc,sys,dev,tmp,etc,modules,run}
  local applet
  for applet in $(qemu-aarch64-static "$root/bin/busybox" --list); do
    case "$applet" in busybox) continue ;; esac
    [ -e "$root/bin/$applet" ] || ln -s busybox "$root/bin/$applet"
  done
  for m in "${modules[@]}"; do
    cp "$kpkg/lib/modules/$release/kernel/$m" "$root/modules/"
  done
  printf '%s\n' "${modules[@]##*/}" > "$root/modules/order"
  # The C and C++ run-times, as on an arm64 system: real files, so that an unprivileged user
  # needs no access to the shared trees to start a program. No character-set converters.
  for deb in $(system_lib_debs "$sysroot"); do
    dpkg-deb -x "$deb" "$root"
  done
  rm -rf "$root/usr/share" "$root/usr/lib/aarch64-linux-gnu/gconv"
  printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/sh\n' \
    > "$root/etc/passwd"
  printf 'root:x:0:\nnogroup:x:65534:\n' > "$root/etc/group"
  cp "$here/arm64-vm-init.sh" "$root/init"
  chmod 755 "$root/init"
  (cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) | gzip -1 > "$vm/initramfs.cpio.gz"
  echo "$hash" > "$stamp"
}

run() {
  local vm=$1 sysroot=$2 seconds=$3 log=$4 job=$5
  shift 5
  [ -f "$vm/initramfs.cpio.gz" ] || die "$vm is not prepared"
  sysroot=$(realpath "$sysroot")
  job=$(realpath "$job")
  # Each directory once, at its real path; a directory inside another shared one needs no share.
  local dirs=("$sysroot") d
  for d in "$@"; do dirs+=("$(realpath "$d")"); done
  local shares=() args=() i=0 s inside
  for d in "${dirs[@]}"; do
    inside=0
    for s in "${dirs[@]}"; do
      [ "$s" != "$d" ] && [[ $d == "$s"/* ]] && inside=1
    done
    [ $inside -eq 1 ] && continue
    case " ${shares[*]} " in *" $d "*) continue ;; esac
    shares+=("$d")
    args+=(-fsdev "local,id=fs$i,path=$d,security_model=none"
           -device "virtio-9p-device,fsdev=fs$i,mount_tag=share$i")
    i=$((i + 1))
  done
  local cmdline="console=ttyAMA0 quiet panic=-1 vmjob=$job"
  cmdline+=" vmshares=$(IFS=:; echo "${shares[*]}")"

  : > "$log"
  qemu-system-aarch64 -M virt -cpu neoverse-n1 -smp 2 -m 1024 -nic none -nographic \
    -no-reboot -kernel "$vm/vmlinuz" -initrd "$vm/initramfs.cpio.gz" -append "$cmdline" \
    "${args[@]}" </dev/null >"$log" 2>&1 &
  local pid=$! start=$SECONDS timed_out=0
  while kill -0 "$pid" 2>/dev/null; do
    if [ $((SECONDS - start)) -ge "$seconds" ]; then
      timed_out=1
      kill "$pid" 2>/dev/null || true
      sleep 2
      kill -9 "$pid" 2>/dev/null || true
      break
    fi
    sleep 1
  done
  wait "$pid" 2>/dev/null || true

  local end
  end=$(sed -n 's/^@@vm-job-end \([0-9]*\).*/\1/p' "$log" | tr -d '\r' | tail -n 1)
  if [ $timed_out -eq 1 ] || [ -z "$end" ]; then
    echo "=== arm64 VM console log ($log)"
    cat "$log"
    if [ $timed_out -eq 1 ]; then
      echo "arm64-vm: the machine did not finish within ${seconds}s and was killed"
    else
      echo "arm64-vm: the machine stopped before its job ended"
    fi
    return 2
  fi
  [ "$end" -eq 0 ]
}

cmd=${1:-}
shift || true
case "$cmd" in
  prepare) [ $# -eq 2 ] || die "usage: arm64-vm.sh prepare VMDIR SYSROOT"; prepare "$@" ;;
  module) [ $# -eq 3 ] || die "usage: arm64-vm.sh module VMDIR SOURCE OUT"; build_module "$@" ;;
  run) [ $# -ge 5 ] || die "usage: arm64-vm.sh run VMDIR SYSROOT SECONDS LOG JOB [DIR...]"; run "$@" ;;
  *) die "usage: arm64-vm.sh prepare|module|run ..." ;;
esac
