# Cross build for 64-bit Arm Linux with Debian's g++-aarch64-linux-gnu.
# Test binaries run under qemu-aarch64 (package qemu-user), with the target's libraries and
# dynamic loader taken from the cross sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(VUNA_CROSS_TRIPLE aarch64-linux-gnu)
set(VUNA_CROSS_SYSROOT /usr/${VUNA_CROSS_TRIPLE})

set(CMAKE_C_COMPILER ${VUNA_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VUNA_CROSS_TRIPLE}-g++)

# Libraries, headers and packages come from the target's tree only; programs (code generators,
# the emulator) from the build machine.
set(CMAKE_FIND_ROOT_PATH ${VUNA_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(VUNA_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${VUNA_QEMU_AARCH64} -L ${VUNA_CROSS_SYSROOT})
