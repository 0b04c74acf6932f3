# Cross build for AArch64 with Debian's aarch64-linux-gnu compilers. Libraries beyond the C and
# C++ run-times come from a private sysroot unpacked from arm64 Debian packages
# (cmake/arm64-sysroot.sh); the tests run under qemu with that sysroot as library prefix.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

if(NOT VESPORA_ARM64_SYSROOT)
  set(VESPORA_ARM64_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build/sysroot-arm64")
endif()
get_filename_component(VESPORA_ARM64_SYSROOT "${VESPORA_ARM64_SYSROOT}" ABSOLUTE)
set(VESPORA_ARM64_SYSROOT "${VESPORA_ARM64_SYSROOT}" CACHE PATH "Unpacked arm64 libraries")

set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu "${VESPORA_ARM64_SYSROOT}")
# An AArch64 install tree named by CMAKE_PREFIX_PATH (dist-aarch64/ for a consumer of the SPE
# package) is searched where it is: a prefix that lies in a root path is not re-rooted.
list(APPEND CMAKE_FIND_ROOT_PATH ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Shared libraries pull in others from the sysroot at link time.
set(_vespora_libdirs
  "${VESPORA_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu" "${VESPORA_ARM64_SYSROOT}/lib/aarch64-linux-gnu")
foreach(dir IN LISTS _vespora_libdirs)
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,-rpath-link,${dir}")
  string(APPEND CMAKE_SHARED_LINKER_FLAGS_INIT " -Wl,-rpath-link,${dir}")
endforeach()

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L "${VESPORA_ARM64_SYSROOT}")
