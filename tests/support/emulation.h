// Whether this test process runs under the emulator of a cross build (qemu user mode), which answers
// some system calls itself (the dma-buf ioctls, descriptors beyond a control buffer) instead of
// handing them to the kernel, and before which every helper program must be started too.
//
// A cross build is made to run under its emulator (VUNA_TEST_EMULATED=1). When its binaries boot on a
// kernel of their own architecture instead (the AArch64 VM run), VUNA_TEST_NATIVE=1 in the
// environment says so: no helper is started through the emulator and no emulator-only skip applies.
#ifndef VUNA_TEST_EMULATION_H
#define VUNA_TEST_EMULATION_H

#include <cstdlib>
#include <cstring>

#ifndef VUNA_TEST_EMULATED
#error "VUNA_TEST_EMULATED must say whether the build runs under an emulator (tests/CMakeLists.txt)"
#endif

namespace vuna::test {

inline bool RunsEmulated() {
    const char* native = std::getenv("VUNA_TEST_NATIVE");
    return VUNA_TEST_EMULATED != 0 && !(native != nullptr && std::strcmp(native, "1") == 0);
}

}  // namespace vuna::test

#endif  // VUNA_TEST_EMULATION_H
