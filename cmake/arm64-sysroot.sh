#!/usr/bin/env bash
# Builds a private arm64 sysroot from Debian's arm64 packages, unpacked rather than installed,
# so the host's own packages stay untouched. Used by the AArch64 cross build and by qemu to run
# its tests. Usage: cmake/arm64-sysroot.sh DIR
set -euo pipefail
dest=${1:?usage: arm64-sysroot.sh DIR}
stamp="$dest/.complete"

# Run-time libraries and development files of what our AArch64 programs link: the C and C++
# run-times (for qemu), libX11 and libXau (orvex-offline), Qt 5 Core and Network (socket-askpass)
# and FlatBuffers' headers (spe-probe), each with the shared libraries it pulls in.
# qt5-qmake only for its linux-g++ mkspec directory, which Qt 5 Core's CMake files require.
packages=(
  libc6 libstdc++6 libgcc-s1
  libx11-6 libx11-dev libxau6 libxau-dev libxcb1 libxdmcp6 libbsd0 libmd0
  libqt5core5a libqt5network5 libqt5dbus5 qtbase5-dev qt5-qmake
  libicu72 libpcre2-16-0 libpcre2-8-0 libdouble-conversion3 libzstd1 zlib1g
  libglib2.0-0 libffi8 libmount1 libblkid1 libselinux1
  libgssapi-krb5-2 libkrb5-3 libk5crypto3 libcom-err2 libkrb5support0 libkeyutils1 libssl3
  libdbus-1-3 libsystemd0 libcap2 libgcrypt20 liblz4-1 liblzma5 libgpg-error0
  libflatbuffers-dev libflatbuffers2
)
arch_all=(x11proto-dev)

list_hash=$(printf '%s\n' "${packages[@]}" "${arch_all[@]}" | sha256sum | cut -c1-16)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$list_hash" ]; then
  exit 0
fi

if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  dpkg --add-architecture arm64
  apt-get update -qq
fi

debs="$dest.debs"
mkdir -p "$debs"
rm -rf "$dest"
mkdir -p "$dest"
(
  cd "$debs"
  names=()
  for p in "${packages[@]}"; do names+=("$p:arm64"); done
  names+=("${arch_all[@]}")
  apt-get download -qq "${names[@]}" >/dev/null 2>&1 || {
    apt-get update -qq
    apt-get download -qq "${names[@]}"
  }
)
for deb in "$debs"/*.deb; do
  dpkg-deb -x "$deb" "$dest"
done

# Debian keeps some libraries in /lib and links to them with absolute paths; make every
# absolute link inside the sysroot point inside it.
find "$dest" -type l | while read -r link; do
  target=$(readlink "$link")
  case "$target" in
    /*) ln -sfn "$dest$target" "$link" ;;
  esac
done
echo "$list_hash" > "$stamp"
