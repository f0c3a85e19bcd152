// What every fuzzer does when a property it checks does not hold: says which, and aborts, so that
// libFuzzer keeps the input as a crash.
#ifndef VUNA_FUZZ_FAIL_H
#define VUNA_FUZZ_FAIL_H

#include <cstdio>
#include <cstdlib>

namespace vuna {
namespace fuzz {

[[noreturn]] inline void Fail(const char* what) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
}

}  // namespace fuzz
}  // namespace vuna

#endif
