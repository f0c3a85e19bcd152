// The checks the server makes before it maps a tensor or reads a request file, in-process, on
// files of every kind a client can make: only memory that cannot fault the server, be charged to
// it, or keep its thread waiting passes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fd_count.h"
#include "request_file.h"
#include "tensor_mapper.h"
#include "unique_fd.h"

namespace {

using vuna::UniqueFd;
constexpr uint32_t PAGE = 4096;
constexpr off_t HUGE_PAGE = 2 << 20;

// A memfd of `size` bytes; `written` bytes from `from` on are written (allocated); sealed
// against shrinking when asked.
UniqueFd Memfd(off_t size, off_t from, off_t written, bool seal) {
    UniqueFd fd(memfd_create("check", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    std::vector<uint8_t> bytes(static_cast<size_t>(written), 1);
    if (!fd.Valid() || ftruncate(fd.Get(), size) != 0 ||
        (written > 0 && pwrite(fd.Get(), bytes.data(), bytes.size(), from) != written) ||
        (seal && fcntl(fd.Get(), F_ADD_SEALS, F_SEAL_SHRINK) != 0)) {
        return UniqueFd();
    }
    return fd;
}

UniqueFd HugetlbMemfd() {
    UniqueFd fd(memfd_create("check_huge", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_HUGETLB));
    if (!fd.Valid() || ftruncate(fd.Get(), HUGE_PAGE) != 0 ||
        fcntl(fd.Get(), F_ADD_SEALS, F_SEAL_SHRINK) != 0) {
        return UniqueFd();
    }
    return fd;
}

// A regular file on the file system of the working directory (the build tree, not tmpfs).
UniqueFd DiskFile(uint32_t size) {
    UniqueFd fd(open(".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    std::vector<uint8_t> bytes(size, 1);
    if (!fd.Valid() || pwrite(fd.Get(), bytes.data(), size, 0) != static_cast<ssize_t>(size)) {
        return UniqueFd();
    }
    return fd;
}

struct Case {
    const char* name;
    std::function<UniqueFd()> make;
    uint32_t size;
    bool tensor;   // TensorMapper::Check passes
    bool request;  // RequestFile::Read passes
};

TEST(ServerFileChecks, OnlyAllocatedTmpfsMemoryPasses) {
    const size_t fdsBefore = vuna::test::OpenFdCount();
    const std::vector<Case> cases = {
        {"sealed, written memfd", [] { return Memfd(PAGE, 0, PAGE, true); }, PAGE, true, true},
        {"sealed memfd, claim of 0", [] { return Memfd(0, 0, 0, true); }, 0, true, false},
        {"unsealed, written memfd", [] { return Memfd(PAGE, 0, PAGE, false); }, PAGE, false, true},
        {"sealed, sparse memfd", [] { return Memfd(16 * PAGE, 0, 0, true); }, 16 * PAGE, false, true},
        {"sealed memfd, claim past its written page", [] { return Memfd(16 * PAGE, 0, PAGE, true); },
         PAGE + 1, false, true},
        {"sealed memfd, a hole before its written pages",
         [] { return Memfd(4 * PAGE, 2 * PAGE, 2 * PAGE, true); }, 2 * PAGE, false, true},
        {"file on disk", [] { return DiskFile(PAGE); }, PAGE, false, false},
        {"pipe", [] { return vuna::Pipe().first; }, PAGE, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UniqueFd fd = c.make();
        ASSERT_TRUE(fd.Valid());
        EXPECT_EQ(aiengine::TensorMapper::Check(fd.Get(), c.size), c.tensor);
        std::vector<uint8_t> bytes;
        EXPECT_EQ(aiengine::RequestFile::Read(fd.Get(), c.size, 1u << 20, bytes), c.request);
    }
    EXPECT_EQ(vuna::test::OpenFdCount(), fdsBefore);
}

// Sealing forbids shrinking, not punching a hole: a mapped huge page can be taken away.
TEST(ServerFileChecks, HugetlbMemfdIsRefused) {
    UniqueFd fd = HugetlbMemfd();
    if (!fd.Valid()) {
        GTEST_SKIP() << "this kernel makes no hugetlbfs memfd";
    }
    EXPECT_FALSE(aiengine::TensorMapper::Check(fd.Get(), PAGE));
    std::vector<uint8_t> bytes;
    EXPECT_FALSE(aiengine::RequestFile::Read(fd.Get(), 16, 1u << 20, bytes));
}

// A command's own views stay mapped while it runs, whatever the bound: with room for one kept
// mapping, three tensors of one command (one of them the same file again with a larger claim) are
// all mapped, each onto its own file, and only one mapping is kept afterwards.
TEST(ServerFileChecks, AMappingACommandUsesIsNotDroppedUnderIt) {
    aiengine::TensorMapper mapper(PAGE, 1);
    UniqueFd a = Memfd(2 * PAGE, 0, 2 * PAGE, true);
    UniqueFd b = Memfd(PAGE, 0, PAGE, true);
    ASSERT_TRUE(a.Valid() && b.Valid());
    for (int round = 0; round < 2; ++round) {
        std::vector<AieTensorView> views;
        {
            aiengine::TensorMapper::Command command(mapper);
            const std::pair<int, uint32_t> tensors[] = {
                {a.Get(), PAGE}, {b.Get(), PAGE}, {a.Get(), 2 * PAGE}};
            for (const auto& tensor : tensors) {
                bool hit = false;
                aiengine::TensorFile file;
                ASSERT_TRUE(command.Map(tensor.first, tensor.second, views, hit, file));
            }
            std::memset(views[0].data, 7, PAGE);  // a faulted or foreign mapping crashes or misleads here
            std::memset(views[1].data, 8, PAGE);
            std::memset(static_cast<uint8_t*>(views[2].data) + PAGE, 9, PAGE);
            EXPECT_EQ(static_cast<uint8_t*>(views[2].data)[0], 7);
        }
        EXPECT_EQ(mapper.KeptEntries(), 1u);
        EXPECT_LE(mapper.KeptBytes(), PAGE);
        uint8_t bytes[3] = {};
        ASSERT_EQ(pread(a.Get(), &bytes[0], 1, 0), 1);
        ASSERT_EQ(pread(b.Get(), &bytes[1], 1, 0), 1);
        ASSERT_EQ(pread(a.Get(), &bytes[2], 1, PAGE), 1);
        EXPECT_EQ(bytes[0], 7);
        EXPECT_EQ(bytes[1], 8);
        EXPECT_EQ(bytes[2], 9);
    }
    mapper.Clear();
    EXPECT_EQ(mapper.KeptEntries(), 0u);
    EXPECT_EQ(mapper.KeptBytes(), 0u);
}

}  // namespace
