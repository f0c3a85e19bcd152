// The owners every layer holds its descriptors and mappings in: what each operation leaves open,
// closed, mapped or unmapped, and that errno survives a reset.
#include "scoped_mapping.h"
#include "unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "fd_count.h"

namespace vuna::test {
namespace {

int NewFd() {
    // The name matters: OwnerTestMappings finds the mappings of these files by it, so the two must
    // change together.
    return memfd_create("owner_test", MFD_CLOEXEC);
}

// Two owners, holding descriptors A and B, go through one operation.
struct FdCase {
    const char* name;
    // The raw numbers are passed as well, because an owner that has let go of its descriptor can
    // no longer tell which one it was.
    std::function<void(UniqueFd& a, UniqueFd& b, int fdA, int fdB)> operation;
    char heldByA;  // 'A', 'B' or '-' (nothing)
    char heldByB;
    bool aOpen;  // descriptor A still open after the operation
    bool bOpen;
};

TEST(UniqueFdTest, EachOperationLeavesTheDescriptorsAsDocumented) {
    // Each row gives what a and b hold afterwards, then whether A and B are open. In "move
    // assign", a ends up empty and b holds A, while B, which b held before, must have been closed
    // by the assignment.
    const FdCase cases[] = {
        {"move construct", [](UniqueFd& a, UniqueFd& b, int, int) { b = UniqueFd(std::move(a)); }, '-', 'A',
         true, false},
        {"move assign", [](UniqueFd& a, UniqueFd& b, int, int) { b = std::move(a); }, '-', 'A', true, false},
        {"self-move", [](UniqueFd& a, UniqueFd&, int, int) { a = std::move(*&a); }, 'A', 'B', true, true},
        {"release",
         [](UniqueFd& a, UniqueFd&, int fdA, int) {
             // Release must give the number back without closing it; the close that follows is why
             // this row expects A not to be open.
             EXPECT_EQ(a.Release(), fdA);
             ::close(fdA);  // the caller's now
         },
         '-', 'B', false, true},
        {"reset to nothing", [](UniqueFd& a, UniqueFd&, int, int) { a.Reset(); }, '-', 'B', false, true},
        {"reset to the same descriptor", [](UniqueFd& a, UniqueFd&, int fdA, int) { a.Reset(fdA); }, 'A', 'B',
         true, true},
        {"reset to another descriptor", [](UniqueFd& a, UniqueFd& b, int, int) { a.Reset(b.Release()); }, 'B',
         '-', false, true},
    };
    for (const FdCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the owners, so it is destroyed after them.
        FdLeakCheck fds;
        const int fdA = NewFd();
        const int fdB = NewFd();
        ASSERT_GE(fdA, 0);
        ASSERT_GE(fdB, 0);
        {
            UniqueFd a(fdA);
            UniqueFd b(fdB);
            c.operation(a, b, fdA, fdB);
            // Turns the letter of a row into the descriptor number of this round; '-' becomes -1,
            // which is also what Get must return for an empty owner.
            auto held = [&](char which) { return which == 'A' ? fdA : which == 'B' ? fdB : -1; };
            EXPECT_EQ(a.Get(), held(c.heldByA));
            EXPECT_EQ(b.Get(), held(c.heldByB));
            EXPECT_EQ(a.Valid(), c.heldByA != '-');
            // Asks about the descriptors themselves, since an owner can report the right number
            // and still have closed it too early or forgotten to close the old one.
            EXPECT_EQ(FdIsOpen(fdA), c.aOpen);
            EXPECT_EQ(FdIsOpen(fdB), c.bOpen);
        }
        // Whatever the owners still held is closed now, exactly once.
        EXPECT_FALSE(FdIsOpen(fdA));
        EXPECT_FALSE(FdIsOpen(fdB));
    }
}

TEST(UniqueFdTest, ResetKeepsErrno) {
    for (int fd : {NewFd(), 1 << 20}) {  // a real descriptor, and one whose close fails with EBADF
        UniqueFd owner(fd);
        // Neither close would leave ENOSPC by itself: the failing one sets EBADF, so the value
        // survives only if Reset restores it.
        errno = ENOSPC;
        owner.Reset();
        EXPECT_EQ(errno, ENOSPC) << fd;
    }
    errno = 0;
}

TEST(UniqueFdTest, SocketPairAndPipeHandOutConnectedCloseOnExecOwners) {
    FdLeakCheck fds;
    for (bool pipe : {false, true}) {
        SCOPED_TRACE(pipe ? "Pipe" : "SocketPair");
        FdPair pair = pipe ? Pipe() : SocketPair(SOCK_SEQPACKET);
        ASSERT_TRUE(pair.first.Valid());
        ASSERT_TRUE(pair.second.Valid());
        for (int fd : {pair.first.Get(), pair.second.Get()}) {
            EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
        }
        const char byte = 'x';
        char received = 0;
        // Written to second and read from first because a pipe carries data one way only; a socket
        // pair would work in either direction.
        ASSERT_EQ(write(pair.second.Get(), &byte, 1), 1);
        ASSERT_EQ(read(pair.first.Get(), &received, 1), 1);
        EXPECT_EQ(received, byte);
    }
    FdPair refused = SocketPair(-1);  // no such socket type
    EXPECT_FALSE(refused.first.Valid());
    EXPECT_FALSE(refused.second.Valid());
}

// Counts over the whole process, so the tests compare it with a count taken beforehand and not
// with a fixed number.
size_t OwnerTestMappings() {
    return MappingCount("memfd:owner_test");
}

struct MappingCase {
    const char* name;
    std::function<void(ScopedMapping& a, ScopedMapping& b)> operation;
    // Whether each owner still holds a mapping after the operation.
    bool aValid;
    bool bValid;
    size_t mappedAfter;  // mappings of the file left while both owners live
};

TEST(ScopedMappingTest, EachOperationLeavesTheMappingsAsDocumented) {
    const size_t length = 4096;
    const int fd = NewFd();
    ASSERT_GE(fd, 0);
    UniqueFd file(fd);
    ASSERT_EQ(ftruncate(fd, length), 0);
    // Both mappings start at file offset 0, so even side by side they are not contiguous in the
    // file and the kernel keeps them as two areas; the counts below rely on that.
    auto map = [&] { return mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0); };
    // Set only by the "release" row, whose mapping then has no owner and must be unmapped by the
    // loop.
    void* released = nullptr;
    // Two mappings exist before each operation. Moving a onto b unmaps the old one of b and leaves
    // 1, a self-move must leave both, and a release also leaves 2, as the mapping outlives its
    // owner.
    const MappingCase cases[] = {
        {"move construct", [](ScopedMapping& a, ScopedMapping& b) { b = ScopedMapping(std::move(a)); }, false,
         true, 1},
        {"move assign onto a mapping", [](ScopedMapping& a, ScopedMapping& b) { b = std::move(a); }, false,
         true, 1},
        {"self-move", [](ScopedMapping& a, ScopedMapping&) { a = std::move(*&a); }, true, true, 2},
        {"release", [&released](ScopedMapping& a, ScopedMapping&) { released = a.Release(); }, false, true,
         2},
        {"reset", [](ScopedMapping& a, ScopedMapping&) { a.Reset(); }, false, true, 1},
        {"failed mapping", [](ScopedMapping& a, ScopedMapping&) { a = ScopedMapping(MAP_FAILED, 4096); },
         false, true, 1},
    };
    for (const MappingCase& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = OwnerTestMappings();
        released = nullptr;
        {
            ScopedMapping a(map(), length);
            ScopedMapping b(map(), length);
            ASSERT_TRUE(a.Valid());
            ASSERT_TRUE(b.Valid());
            c.operation(a, b);
            EXPECT_EQ(a.Valid(), c.aValid);
            EXPECT_EQ(b.Valid(), c.bValid);
            // An owner without a mapping must report length 0, not the length it once had.
            EXPECT_EQ(a.Length(), c.aValid ? length : 0u);
            EXPECT_EQ(a.Get() != nullptr, c.aValid);
            EXPECT_EQ(OwnerTestMappings(), before + c.mappedAfter);
        }
        // With both owners gone only a released mapping may remain, so the count is one above the
        // start for that row and back at the start for the others.
        EXPECT_EQ(OwnerTestMappings(), before + (released != nullptr ? 1 : 0));
        if (released != nullptr) {
            // Otherwise the mapping would stay for the rest of the process.
            munmap(released, length);
        }
    }
}

TEST(ScopedMappingTest, ANullOrFailedResultIsNoMapping) {
    for (void* result : {MAP_FAILED, static_cast<void*>(nullptr)}) {
        // MAP_FAILED is not null, so a check for null alone would accept it; the length of 4096
        // given with it must be dropped too.
        ScopedMapping mapping(result, 4096);
        EXPECT_FALSE(mapping.Valid());
        EXPECT_EQ(mapping.Length(), 0u);
        EXPECT_EQ(mapping.Release(), nullptr);
    }
}

TEST(ScopedMappingTest, MapOwnsWhatItMapsWithTheAskedAndThePageRoundedLength) {
    // Asked at run time because the page size differs between systems; the cases below are built
    // from it.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    UniqueFd file(NewFd());
    ASSERT_TRUE(file.Valid());
    // Three pages, so that the longest case still lies within the file.
    ASSERT_EQ(ftruncate(file.Get(), static_cast<off_t>(3 * page)), 0);
    ASSERT_EQ(pwrite(file.Get(), "ab", 2, 0), 2);
    const size_t before = OwnerTestMappings();
    const struct {
        size_t length;
        // The length rounded up to whole pages: with 4096-byte pages, 4095 gives 4096 and 4097
        // gives 8192.
        size_t mapped;
    } cases[] = {{1, page}, {page - 1, page}, {page, page}, {page + 1, 2 * page}, {3 * page, 3 * page}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        {
            const ScopedMapping mapping = ScopedMapping::Map(file, c.length, PROT_READ);
            ASSERT_TRUE(mapping.Valid());
            EXPECT_EQ(mapping.Length(), c.length);
            EXPECT_EQ(mapping.MappedLength(), c.mapped);
            // Finding the 'a' written above shows that the mapping begins at the start of the
            // file.
            EXPECT_EQ(static_cast<const char*>(mapping.Get())[0], 'a');
            EXPECT_EQ(OwnerTestMappings(), before + 1);
        }
        EXPECT_EQ(OwnerTestMappings(), before);
    }
    const struct {
        int fd;
        size_t length;
        int error;
    } refusals[] = {{file.Get(), 0, EINVAL}, {-1, page, EBADF}};
    for (const auto& r : refusals) {
        // Cleared so that the error compared below can only come from this call, not from the
        // refusal before it.
        errno = 0;
        const ScopedMapping none = ScopedMapping::Map(r.fd, r.length, PROT_READ);
        EXPECT_FALSE(none.Valid());
        EXPECT_EQ(none.Length(), 0u);
        EXPECT_EQ(errno, r.error);
    }
}

}  // namespace
}  // namespace vuna::test
