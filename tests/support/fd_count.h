// The test's descriptor leak check, over the accounting of open_fds.h.
#ifndef VUNA_TEST_FD_COUNT_H
#define VUNA_TEST_FD_COUNT_H

#include <gtest/gtest.h>

#include <set>

#include "open_fds.h"

namespace vuna::test {

// Fails the current test when the scope ends holding more descriptors than it started with.
class FdLeakCheck {
public:
    FdLeakCheck() : before_(OpenFds()) {}
    ~FdLeakCheck() { Check(); }
    void Check() const;
    const std::set<int>& Before() const { return before_; }

private:
    std::set<int> before_;
};

}  // namespace vuna::test

inline void vuna::test::FdLeakCheck::Check() const {
    std::set<int> after = OpenFds();
    for (int fd : after) {
        EXPECT_TRUE(before_.count(fd) != 0) << "descriptor " << fd << " leaked";
    }
}

#endif
