#!/usr/bin/env bash
# Runs an arm64 binary of the cross build under qemu-aarch64: the cross compiler's C library, and
# the unpacked arm64 packages for the rest (set for the arm64 program only, not for the host
# programs it starts, such as the tests' python3 references). OpenBLAS's thread server spins
# forever at start-up under qemu-user, and the runtimes run OpenBLAS on one thread anyway.
set -euo pipefail
: "${ORVELLA_ARM64_SYSROOT:?the folder of unpacked arm64 packages is not set}"
libs="$ORVELLA_ARM64_SYSROOT/usr/lib/aarch64-linux-gnu"
export QEMU_LD_PREFIX=/usr/aarch64-linux-gnu
export QEMU_SET_ENV="LD_LIBRARY_PATH=$libs:$libs/openblas-pthread,OPENBLAS_NUM_THREADS=1"
exec qemu-aarch64 "$@"
