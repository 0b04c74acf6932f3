#!/usr/bin/env bash
# Copies the shared libraries a cross-built program needs from the arm64 sysroot into the
# install tree's lib/internal, so the AArch64 tree runs on an Arm host that lacks them.
# The C and C++ run-times are left to the host. Usage: bundle-libs.sh PROGRAM LIBDIR SYSROOT
set -euo pipefail
prog=$1 libdir=$2 sysroot=$3
readelf=${READELF:-aarch64-linux-gnu-readelf}
search=("$sysroot/usr/lib/aarch64-linux-gnu" "$sysroot/lib/aarch64-linux-gnu")
skip='^(libc|libm|libpthread|libdl|librt|libstdc\+\+|libgcc_s|ld-linux-aarch64)\.so'

mkdir -p "$libdir"
queue=("$prog")
declare -A seen=()
while [ ${#queue[@]} -gt 0 ]; do
  file=${queue[0]}
  queue=("${queue[@]:1}")
  for lib in $("$readelf" -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    [[ $lib =~ $skip ]] && continue
    [ -n "${seen[$lib]:-}" ] && continue
    seen[$lib]=1
    for dir in "${search[@]}"; do
      if [ -e "$dir/$lib" ]; then
        cp -L "$dir/$lib" "$libdir/$lib"
        queue+=("$dir/$lib")
        break
      fi
    done
  done
done
