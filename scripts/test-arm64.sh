#!/usr/bin/env bash
# Cross-builds the runtime libraries (runtime/common, runtime/lm, runtime/asr) and their tests for
# arm64 with Debian's g++-aarch64-linux-gnu, and runs the tests under qemu-aarch64.
#   ORVELLA_ARM64_BUILD_DIR  build folder (default: build-arm64)
#   ORVELLA_JOBS             parallel compile and test jobs (default: the processors)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${ORVELLA_ARM64_BUILD_DIR:-$root/build-arm64}
jobs=${ORVELLA_JOBS:-$(nproc)}
sysroot=$build/sysroot

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive

# The cross compiler and qemu run on the host.
HOST_PACKAGES=(g++-aarch64-linux-gnu qemu-user cmake ninja-build pkg-config)
missing=()
for p in "${HOST_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The arm64 libraries are unpacked into a folder of their own rather than installed beside the
# host's: some (sentencepiece) are not multi-arch and would replace the amd64 packages, and others
# would pull amd64 upgrades along. apt only has to know the architecture to download them.
ARM64_PACKAGES=(
  libhwy-dev libhwy1
  libopenblas-dev libopenblas-pthread-dev libopenblas0-pthread libopenblas0 libgfortran5
  libfftw3-dev libfftw3-double3 libfftw3-single3 libfftw3-long3
  libsentencepiece-dev libsentencepiece0
  libicu-dev libicu72
  libgtest-dev libgmock-dev
)
ALL_PACKAGES=(nlohmann-json3-dev)  # headers only
wanted="${ARM64_PACKAGES[*]} ${ALL_PACKAGES[*]}"
if [ "$(cat "$sysroot/.packages" 2>/dev/null)" != "$wanted" ]; then
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    $SUDO dpkg --add-architecture arm64
    $SUDO apt-get update
  fi
  rm -rf "$sysroot"
  mkdir -p "$sysroot/debs"
  download() { (cd "$sysroot/debs" && apt-get download "${ARM64_PACKAGES[@]/%/:arm64}" "${ALL_PACKAGES[@]}"); }
  download || { $SUDO apt-get update && download; }
  for deb in "$sysroot"/debs/*.deb; do dpkg-deb -x "$deb" "$sysroot"; done
  # What Debian's alternatives would link: OpenBLAS's pthread build as "openblas".
  lib=$sysroot/usr/lib/aarch64-linux-gnu
  ln -sf openblas-pthread/libopenblas.so "$lib/libopenblas.so"
  ln -sf openblas-pthread/libopenblas.so.0 "$lib/libopenblas.so.0"
  ln -sf ../openblas-pthread/pkgconfig/openblas.pc "$lib/pkgconfig/openblas.pc"
  echo "$wanted" > "$sysroot/.packages"
fi

export ORVELLA_ARM64_SYSROOT=$sysroot
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/scripts/arm64/toolchain.cmake" \
  -DORVELLA_ARM64_SYSROOT="$sysroot" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVELLA_RUNTIMES_ONLY=ON -DORVELLA_BUILD_APP=OFF -DORVELLA_BUILD_BENCH=OFF
cmake --build "$build" -j "$jobs"
# The death test needs a fresh process of its own binary, which qemu-user cannot start: without
# binfmt_misc the host kernel refuses to exec an arm64 file. The host runs it.
ctest --test-dir "$build" -j "$jobs" --output-on-failure -E '^CpuTargetDeathTest\.'
