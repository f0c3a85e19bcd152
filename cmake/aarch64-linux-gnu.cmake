# Cross build for 64-bit Arm Linux with Debian's g++-aarch64-linux-gnu.
# VUNA_AARCH64_SYSROOT names an arm64 Debian 12 tree (tools/aarch64-sysroot: OpenCV, libsystemd and
# the other target libraries with libc and libstdc++). It is the compiler's --sysroot, where CMake
# finds the target's libraries, and the tree from which qemu-aarch64 (package qemu-user) takes the
# loader and every library when the test binaries run. Without it, the cross toolchain's own tree
# /usr/aarch64-linux-gnu is used, which holds only libc and the compiler's runtime. A tree without
# the target's OpenCV is configured with -DVUNA_REQUIRE_OPENCV=OFF, which leaves the OpenCV engines
# and what needs them out (cmake/requirements.cmake).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(VUNA_CROSS_TRIPLE aarch64-linux-gnu)
# Debian's multiarch directory of the target: where its libraries are found and ours installed.
set(CMAKE_LIBRARY_ARCHITECTURE ${VUNA_CROSS_TRIPLE})
# try_compile projects read this file again: they get the tree from the same cache entry.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VUNA_AARCH64_SYSROOT)
if(NOT VUNA_AARCH64_SYSROOT AND DEFINED ENV{VUNA_AARCH64_SYSROOT})
  set(VUNA_AARCH64_SYSROOT $ENV{VUNA_AARCH64_SYSROOT})
endif()

set(CMAKE_C_COMPILER ${VUNA_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VUNA_CROSS_TRIPLE}-g++)

if(VUNA_AARCH64_SYSROOT)
  if(NOT EXISTS ${VUNA_AARCH64_SYSROOT}/lib/ld-linux-aarch64.so.1)
    message(FATAL_ERROR "VUNA_AARCH64_SYSROOT=${VUNA_AARCH64_SYSROOT} holds no AArch64 loader (tools/aarch64-sysroot makes the tree)")
  endif()
  set(VUNA_CROSS_SYSROOT ${VUNA_AARCH64_SYSROOT})
  # Headers and libraries of the tree after the toolchain's own libc and libstdc++ (the same glibc
  # 2.36 and GCC 12.2). The linker resolves the libraries' own dependencies inside the tree.
  set(CMAKE_SYSROOT ${VUNA_AARCH64_SYSROOT})
  set(rpath_link "-Wl,-rpath-link,${VUNA_AARCH64_SYSROOT}/usr/lib/${VUNA_CROSS_TRIPLE}")
  string(APPEND rpath_link " -Wl,-rpath-link,${VUNA_AARCH64_SYSROOT}/lib/${VUNA_CROSS_TRIPLE}")
  set(CMAKE_EXE_LINKER_FLAGS_INIT "${rpath_link}")
  set(CMAKE_SHARED_LINKER_FLAGS_INIT "${rpath_link}")
  set(CMAKE_MODULE_LINKER_FLAGS_INIT "${rpath_link}")
else()
  set(VUNA_CROSS_SYSROOT /usr/${VUNA_CROSS_TRIPLE})
endif()

# Libraries, headers and packages come from the target's tree only; programs (code generators,
# the emulator) from the build machine.
set(CMAKE_FIND_ROOT_PATH ${VUNA_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(VUNA_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${VUNA_QEMU_AARCH64} -L ${VUNA_CROSS_SYSROOT})
