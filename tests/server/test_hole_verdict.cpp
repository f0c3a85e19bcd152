// The kept "no hole" verdict of a memfd claim: recorded only when the ctime its fstat saw is
// strictly before the coarse clock read before that fstat, and taken only while the file shows the
// same ctime, size and allocation and the claim is no larger. The clock is a fake one here, so the
// same-tick case (a change the ctime cannot show) is made at will.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "hole_verdict.h"
#include "tensor_mapper.h"
#include "unique_fd.h"

namespace {

using aiengine::FileState;
using aiengine::HoleVerdict;
constexpr uint32_t PAGE = 4096;

timespec At(time_t sec, long nsec) {
    timespec t{};
    t.tv_sec = sec;
    t.tv_nsec = nsec;
    return t;
}

TEST(HoleVerdictTest, RecordedOnlyForACtimeStrictlyBeforeTheClockAndTakenOnlyForTheSameFile) {
    const FileState seen{At(100, 500), 8 * PAGE, 8 * PAGE};
    struct Case {
        const char* name;
        timespec start;  // the clock before the fstat that saw `seen`
        uint32_t claim;  // of the later command
        FileState now;   // what its fstat sees
        bool holds;
    };
    const std::vector<Case> cases = {
        {"clock a second later", At(101, 0), 4 * PAGE, seen, true},
        {"clock a nanosecond later", At(100, 501), 8 * PAGE, seen, true},
        {"clock in the ctime's tick", At(100, 500), 8 * PAGE, seen, false},
        {"clock before the ctime (set back)", At(99, 999), 8 * PAGE, seen, false},
        {"a larger claim", At(101, 0), 8 * PAGE + 1, seen, false},
        {"ctime changed", At(101, 0), 8 * PAGE, {At(100, 501), 8 * PAGE, 8 * PAGE}, false},
        {"size changed", At(101, 0), 8 * PAGE, {At(100, 500), 9 * PAGE, 8 * PAGE}, false},
        {"allocation changed", At(101, 0), 8 * PAGE, {At(100, 500), 8 * PAGE, 7 * PAGE}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HoleVerdict verdict;
        EXPECT_FALSE(verdict.Holds(c.claim, c.now)) << "a verdict never recorded holds";
        verdict.Record(8 * PAGE, seen, c.start);
        EXPECT_EQ(verdict.Holds(c.claim, c.now), c.holds);
    }
}

// The look runs whenever the verdict does not hold, and a failed look leaves no verdict.
TEST(HoleVerdictTest, TheLookIsSkippedOnlyWhileTheVerdictHolds) {
    const FileState seen{At(100, 0), PAGE, PAGE};
    HoleVerdict verdict;
    uint64_t looks = 0;
    int asked = 0;
    const auto clean = [&] { return ++asked, true; };
    const auto holed = [&] { return ++asked, false; };
    EXPECT_TRUE(verdict.HoleFree(PAGE, seen, At(100, 1), looks, clean));
    EXPECT_TRUE(verdict.HoleFree(PAGE, seen, At(100, 1), looks, holed)) << "the kept verdict answers";
    EXPECT_EQ(asked, 1);
    const FileState changed{At(100, 2), PAGE, PAGE};
    EXPECT_FALSE(verdict.HoleFree(PAGE, changed, At(100, 3), looks, holed));
    EXPECT_FALSE(verdict.HoleFree(PAGE, seen, At(100, 3), looks, holed)) << "the old verdict came back";
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(looks, 3u);
}

// Through the mapper, on a real file: with the clock in the tick of the file's ctime no verdict is
// kept (a hole punched in that tick may leave the ctime as it was), so every command looks again;
// with the clock past it, the second command takes the first one's verdict.
timespec g_fakeNow{};
timespec FakeClock() {
    return g_fakeNow;
}

TEST(HoleVerdictTest, AMapperWhoseClockIsInTheCtimesTickLooksEveryTime) {
    vuna::UniqueFd fd(memfd_create("verdict", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    std::vector<uint8_t> bytes(2 * PAGE, 1);
    ASSERT_TRUE(fd.Valid());
    ASSERT_EQ(pwrite(fd.Get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(fcntl(fd.Get(), F_ADD_SEALS, F_SEAL_SHRINK), 0);
    struct stat st {};
    ASSERT_EQ(fstat(fd.Get(), &st), 0);
    const auto mapOnce = [&fd](aiengine::TensorMapper& mapper) {
        aiengine::TensorMapper::Command command(mapper);
        AieTensorView view{};
        bool hit = false;
        aiengine::TensorFile file;
        return command.Map(fd.Get(), 2 * PAGE, view, hit, file);
    };
    for (const bool sameTick : {true, false}) {
        SCOPED_TRACE(sameTick ? "clock in the ctime's tick" : "clock past the ctime");
        g_fakeNow = sameTick ? st.st_ctim : At(st.st_ctim.tv_sec + 1, 0);
        aiengine::TensorMapper mapper(1u << 20, 4, FakeClock);
        ASSERT_TRUE(mapOnce(mapper));
        ASSERT_TRUE(mapOnce(mapper));
        EXPECT_EQ(mapper.FullHoleChecks(), sameTick ? 2u : 1u);
    }
}

}  // namespace
