// Which kernel DMA-BUF backends this machine must have. VUNA_REQUIRE_KERNEL_DMABUF lists them by the
// names DMABUFHEAP_BACKEND uses, comma-separated ("heap" for the system heap, "udmabuf"); "1" names
// every one. A test of a required backend fails when the backend's device is missing; a test of one
// that is not required skips then (most machines have neither; the VM runs list what their kernel
// offers).
#ifndef VUNA_TEST_KERNEL_DMABUF_H
#define VUNA_TEST_KERNEL_DMABUF_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

namespace vuna::test {

inline bool KernelDmabufRequired(const std::string& backend) {
    const char* value = std::getenv("VUNA_REQUIRE_KERNEL_DMABUF");
    if (value == nullptr) {
        return false;
    }
    if (std::string(value) == "1") {
        return true;
    }
    std::stringstream list(value);
    for (std::string name; std::getline(list, name, ',');) {
        if (name == backend) {
            return true;
        }
    }
    return false;
}

// The kernel backend a test runs on: the one DMABUFHEAP_BACKEND names, "heap" when it is unset.
inline std::string ChosenKernelBackend() {
    const char* named = std::getenv("DMABUFHEAP_BACKEND");
    return named != nullptr && named[0] != '\0' ? named : "heap";
}

// The device a kernel backend allocates from; null for a name that is no kernel backend.
inline const char* KernelBackendDevice(const std::string& backend) {
    return backend == "heap" ? "/dev/dma_heap/system" : backend == "udmabuf" ? "/dev/udmabuf" : nullptr;
}

}  // namespace vuna::test

// Ends the test when `device` of `backend` is missing: a failure where the backend is required, a
// skip elsewhere.
#define REQUIRE_KERNEL_DMABUF_DEVICE(backend, device)                                      \
    do {                                                                                   \
        if (access(device, F_OK) != 0) {                                                   \
            if (::vuna::test::KernelDmabufRequired(backend)) {                             \
                FAIL() << (device) << " is missing on a machine that must have it";        \
            }                                                                              \
            GTEST_SKIP() << "no " << (device) << " on this machine (the VM runs have it)"; \
        }                                                                                  \
    } while (0)

#endif  // VUNA_TEST_KERNEL_DMABUF_H
