// Which kernel DMA-BUF backends this machine must have. VUNA_REQUIRE_KERNEL_DMABUF lists them by the
// names DMABUFHEAP_BACKEND uses, comma-separated ("heap" for the system heap, "udmabuf"); "1" names
// every one. A test of a required backend fails when the backend's device is missing; a test of one
// that is not required skips then (most machines have neither; the VM runs list what their kernel
// offers).
#ifndef VUNA_TEST_KERNEL_DMABUF_H
#define VUNA_TEST_KERNEL_DMABUF_H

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

}  // namespace vuna::test

#endif  // VUNA_TEST_KERNEL_DMABUF_H
