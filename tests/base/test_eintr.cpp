// The EINTR idiom: a call is repeated only while a signal interrupted it.
#include "eintr.h"

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cerrno>

namespace vuna::test {
namespace {

TEST(EintrTest, RepeatsOnlyInterruptedCallsAndKeepsTheLastErrno) {
    const struct {
        int interruptions;  // times the call fails with EINTR first
        int finalErrno;     // 0: the call then succeeds; else it then fails with this errno
    } cases[] = {{0, 0}, {3, 0}, {0, EBADF}, {2, EAGAIN}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.interruptions << " interruptions, then errno " << c.finalErrno);
        int calls = 0;
        const ssize_t result = RetryOnEintr([&]() -> ssize_t {
            if (calls++ < c.interruptions) {
                errno = EINTR;
                return -1;
            }
            errno = c.finalErrno;
            return c.finalErrno == 0 ? 7 : -1;
        });
        EXPECT_EQ(calls, c.interruptions + 1);
        EXPECT_EQ(result, c.finalErrno == 0 ? 7 : -1);
        EXPECT_EQ(errno, c.finalErrno);
    }
}

TEST(EintrTest, AResultOtherThanMinusOneIsNeverRepeatedWhateverErrnoSays) {
    int calls = 0;
    errno = EINTR;  // left over from an earlier call: a short read of 0 bytes is still a result
    EXPECT_EQ(RetryOnEintr([&] { return ++calls, 0; }), 0);
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace vuna::test
