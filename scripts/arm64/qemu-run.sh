#!/usr/bin/env bash
# Runs an arm64 binary of the cross build under qemu-aarch64: the cross compiler's C and C++
# libraries, and the unpacked arm64 packages for the rest (set for the arm64 program only, not for
# the host programs it starts, such as the tests' python3 references).
#
# The cross compiler's library folder comes first on purpose. Its loader (QEMU_LD_PREFIX) would
# otherwise search the host's /lib/aarch64-linux-gnu, where a multiarch libc6:arm64 may sit: a C
# library of another build than that loader, whose pthread_create then never returns (it walks the
# loader's thread-stack cache with the other build's layout). Every program that starts a thread
# hung that way, OpenBLAS at start-up and the thread pool among them.
set -euo pipefail
: "${ORVELLA_ARM64_SYSROOT:?the folder of unpacked arm64 packages is not set}"
cross=/usr/aarch64-linux-gnu
libs="$ORVELLA_ARM64_SYSROOT/usr/lib/aarch64-linux-gnu"
export QEMU_LD_PREFIX=$cross
export QEMU_SET_ENV="LD_LIBRARY_PATH=$cross/lib:$libs:$libs/openblas-pthread"
exec qemu-aarch64 "$@"
