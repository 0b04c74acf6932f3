#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, asking apt only for what dpkg
# says is missing, so a second run does no apt work. Usage: cmake/packages.sh run|test
set -euo pipefail
mode=${1:-test}

# Building and running the programs natively.
need=(
  build-essential cmake ninja-build pkg-config file
  libflatbuffers-dev flatbuffers-compiler
  libx11-dev libxau-dev qtbase5-dev qtbase5-dev-tools
  xvfb xfonts-base
  googletest libgtest-dev libgmock-dev libbenchmark-dev
)
if [ "$mode" = test ]; then
  need+=(
    g++-aarch64-linux-gnu qemu-user-static
    clang libclang-rt-14-dev llvm
    libabsl-dev
    x11-utils xauth git python3
    qemu-system-arm cpio
    gcc-12-aarch64-linux-gnu make
  )
fi

missing=()
for p in "${need[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
