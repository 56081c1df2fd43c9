# Cross build for arm64 with Debian's g++-aarch64-linux-gnu. Libraries and headers come from
# ORVELLA_ARM64_SYSROOT (the arm64 packages unpacked by scripts/test-arm64.sh) and the cross
# compiler's own /usr/aarch64-linux-gnu; nothing of the host's /usr/include or /usr/lib is used.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

if(NOT ORVELLA_ARM64_SYSROOT)
  set(ORVELLA_ARM64_SYSROOT "$ENV{ORVELLA_ARM64_SYSROOT}")
endif()
if(NOT ORVELLA_ARM64_SYSROOT)
  message(FATAL_ERROR "ORVELLA_ARM64_SYSROOT: the folder of unpacked arm64 packages is not set")
endif()
# Kept for try_compile projects, which see only the cache and these variables.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORVELLA_ARM64_SYSROOT)

set(CMAKE_FIND_ROOT_PATH "${ORVELLA_ARM64_SYSROOT}" /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(ENV{PKG_CONFIG_SYSROOT_DIR} "${ORVELLA_ARM64_SYSROOT}")
set(ENV{PKG_CONFIG_LIBDIR}
    "${ORVELLA_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${ORVELLA_ARM64_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The unpacked libraries are not where the arm64 loader looks, and some reach others (OpenBLAS its
# Fortran runtime) that no run path of ours names.
set(_libs "${ORVELLA_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_libs} -Wl,-rpath-link,${_libs}/openblas-pthread")

# Test discovery and ctest run the binaries under qemu.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/qemu-run.sh")
