// The checks the server makes before it maps a tensor or reads a request file, in-process, on
// files of every kind a client can make: only memory that cannot fault the server, be charged to
// it, or keep its thread waiting passes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "emulation.h"
#include "fd_count.h"
#include "page_fault_guard.h"
#include "request_file.h"
#include "scoped_mapping.h"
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

// A sealed memfd of `size` bytes reserved with fallocate and never written; a page's hole punched
// at `punched` when it is not negative.
UniqueFd ReservedMemfd(off_t size, off_t punched) {
    UniqueFd fd = Memfd(size, 0, 0, false);
    if (!fd.Valid() || fallocate(fd.Get(), 0, 0, size) != 0 ||
        (punched >= 0 &&
         fallocate(fd.Get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, punched, PAGE) != 0) ||
        fcntl(fd.Get(), F_ADD_SEALS, F_SEAL_SHRINK) != 0) {
        return UniqueFd();
    }
    return fd;
}

// Whether the kernel counts a file's pages for a range (cachestat), which the server asks when a
// reserved page looks like a hole to SEEK_HOLE.
bool KernelCountsFilePages() {
    UniqueFd fd(memfd_create("probe", MFD_CLOEXEC));
    uint64_t range[2] = {0, 0};
    uint64_t counts[5] = {};
    return fd.Valid() && syscall(451, fd.Get(), range, counts, 0) == 0;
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
    bool tensor;               // TensorMapper::Check passes
    bool request;              // RequestFile::Read passes
    bool countsPages = false;  // needs a kernel that counts a file's pages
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
        {"sealed memfd, reserved with fallocate, never written", [] { return ReservedMemfd(4 * PAGE, -1); },
         4 * PAGE, true, true, true},
        {"sealed memfd, reserved, then a hole punched", [] { return ReservedMemfd(4 * PAGE, 2 * PAGE); },
         4 * PAGE, false, true},
        {"sealed memfd, reserved past a hole at its start", [] { return ReservedMemfd(4 * PAGE, 0); },
         4 * PAGE, false, true},
        {"file on disk", [] { return DiskFile(PAGE); }, PAGE, false, false},
        {"pipe", [] { return vuna::Pipe().first; }, PAGE, false, false},
    };
    const bool countsPages = KernelCountsFilePages();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.countsPages && !countsPages) {
            std::printf("skipped, the kernel counts no file pages (cachestat): %s\n", c.name);
            continue;
        }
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
                views.emplace_back();
                ASSERT_TRUE(command.Map(tensor.first, tensor.second, views.back(), hit, file));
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

// With the process's page fault guard open, a store into a page of a memfd mapping that was
// punched out after the checks raises SIGBUS instead of allocating the page again, on a new
// mapping and on a kept one reused by a later command (a load from it too); pages that are there (written, or
// reserved with fallocate and not yet written) are stored into as before. Each case runs in a child of its
// own, which the signal ends.
TEST(ServerFileChecks, AGuardedMappingFaultsNoPunchedPageBackIn) {
    int error = 0;
    if (!aiengine::PageFaultGuard::Open(&error)) {
        std::printf("no page fault guard here (errno %d): not tested\n", error);
        GTEST_SKIP() << "userfaultfd in SIGBUS mode is not available, errno " << error;
    }
    aiengine::PageFaultGuard::Close();
    constexpr uint32_t CLAIM = 4 * PAGE;
    constexpr int SIGNALLED = 77;  // the child's status when its touch raised SIGBUS
    const struct {
        const char* name;
        bool reserved;  // reserved with fallocate, never written; else written
        bool kept;      // the store is into a kept mapping, at the second command using it
        bool punched;   // a page of the claim is punched out once the command has mapped it
        // The last command loads from its view (a read fault on a hole of a tmpfs file allocates a
        // page too); else it stores into it.
        bool load = false;
    } cases[] = {
        {"new mapping, punched", false, false, true},
        {"kept mapping, punched", false, true, true},
        {"kept mapping, punched, read", false, true, true, true},
        {"new mapping, whole", false, false, false},
        {"kept mapping, whole", false, true, false},
        {"reserved, never written", true, true, false},
    };
    vuna::test::FdLeakCheck leaks;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UniqueFd fd = c.reserved ? ReservedMemfd(CLAIM, -1) : Memfd(CLAIM, 0, CLAIM, true);
        ASSERT_TRUE(fd.Valid());
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            struct sigaction bus {};
            bus.sa_handler = [](int) { _exit(SIGNALLED); };
            if (sigaction(SIGBUS, &bus, nullptr) != 0 || !aiengine::PageFaultGuard::Open()) {
                _exit(1);
            }
            aiengine::TensorMapper mapper(1u << 20, 4);
            for (int command = 0; command < (c.kept ? 2 : 1); ++command) {
                aiengine::TensorMapper::Command running(mapper);
                AieTensorView view{};
                bool hit = false;
                aiengine::TensorFile file;
                if (!running.Map(fd.Get(), CLAIM, view, hit, file) || hit != (command == 1)) {
                    _exit(2);
                }
                const bool last = command == (c.kept ? 1 : 0);
                if (last && c.punched &&
                    fallocate(fd.Get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 2 * PAGE, PAGE) != 0) {
                    _exit(3);
                }
                if (last && c.load) {
                    for (uint32_t at = 0; at < CLAIM; at += PAGE) {
                        static_cast<void>(static_cast<volatile uint8_t*>(view.data)[at]);
                    }
                    _exit(0);
                }
                std::memset(view.data, 5 + command, CLAIM);
            }
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), c.punched ? SIGNALLED : 0);
        struct stat st {};
        ASSERT_EQ(fstat(fd.Get(), &st), 0);
        if (c.punched) {
            // The punched page stays a hole: nothing was allocated for it.
            EXPECT_EQ(static_cast<uint64_t>(st.st_blocks) * 512, uint64_t{CLAIM - PAGE});
            EXPECT_EQ(lseek(fd.Get(), 2 * PAGE, SEEK_HOLE), 2 * PAGE);
        } else {
            std::vector<uint8_t> bytes(CLAIM);
            ASSERT_EQ(pread(fd.Get(), bytes.data(), CLAIM, 0), static_cast<ssize_t>(CLAIM));
            EXPECT_EQ(bytes, std::vector<uint8_t>(CLAIM, c.kept ? 6 : 5));
        }
    }
}

// One command of one tensor: whether `mapper` served it; if so, its view equals `expected`.
bool MapOnce(aiengine::TensorMapper& mapper, int fd, uint32_t size, const uint8_t* expected) {
    aiengine::TensorMapper::Command command(mapper);
    AieTensorView view{};
    bool hit = false;
    aiengine::TensorFile file;
    if (!command.Map(fd, size, view, hit, file)) {
        return false;
    }
    EXPECT_EQ(std::memcmp(view.data, expected, size), 0);  // a stale or foreign mapping shows here
    return true;
}

// Waits until the coarse clock has passed `fd`'s ctime, so that a check now may leave a verdict.
bool WaitPastCtime(int fd) {
    struct stat st {};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (fstat(fd, &st) == 0 && std::chrono::steady_clock::now() < deadline) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (now.tv_sec > st.st_ctim.tv_sec ||
            (now.tv_sec == st.st_ctim.tv_sec && now.tv_nsec > st.st_ctim.tv_nsec)) {
            return true;
        }
        usleep(1000);
    }
    return false;
}

// A kept memfd mapping skips the look for a hole only while the file provably has not changed since
// a command found none. The file: 9 pages, the first 8 written, the claim those 8; the client maps
// all 9 (its written pages already faulted in), the mapper keeps a mapping of the 8. Every change is
// made right after a command (in the same clock tick). Where `settle` is set, the clock passes the
// file's ctime first and the command before the change is shown to take the verdict; otherwise the
// file was written just before it.
TEST(ServerFileChecks, AKeptMappingSkipsTheHoleCheckOnlyWhileTheFileIsUnchanged) {
    constexpr uint32_t ALL = 8 * PAGE;
    using Step = std::function<bool(int fd, uint8_t* client)>;
    const Step none = [](int, uint8_t*) { return true; };
    const Step writeMapped = [](int, uint8_t* client) {
        std::memset(client, 3, ALL);
        return true;
    };
    const Step rewrite = [](int fd, uint8_t*) {
        const uint8_t byte = 4;
        return pwrite(fd, &byte, 1, 0) == 1;
    };
    // Each hole is hidden from the block count and from everything fstat shows but ctime: reading
    // the hole past the claim through the client's mapping allocates a page and changes no time.
    const auto hidden = [](uint32_t at, bool madvised) {
        return [at, madvised](int fd, uint8_t* client) {
            const bool made = madvised
                                  ? madvise(client + at, PAGE, MADV_REMOVE) == 0
                                  : fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, at, PAGE) == 0;
            const volatile uint8_t* past = client + ALL;
            return made && *past == 0;
        };
    };
    const Step punch = hidden(2 * PAGE, false);
    const Step remove = hidden(2 * PAGE, true);
    const Step grow = [](int fd, uint8_t*) { return ftruncate(fd, 2 * ALL) == 0; };
    const Step growOverHole = [](int fd, uint8_t*) {
        return ftruncate(fd, 2 * ALL) == 0 && fallocate(fd, FALLOC_FL_KEEP_SIZE, 2 * ALL, ALL) == 0;
    };
    struct Case {
        const char* name;
        Step prepare;  // before the commands that leave a verdict
        bool settle;
        uint32_t verdictClaim;
        Step change;
        uint32_t claim;  // of the command after the change
        bool served;
        bool fullCheck;         // that command looked for a hole
        bool madvised = false;  // the change is made with madvise, which qemu user mode answers itself
    };
    const std::vector<Case> cases = {
        {"written through the client's mapping", none, true, ALL, writeMapped, ALL, true, false},
        {"written with pwrite", none, true, ALL, rewrite, ALL, true, true},
        {"a hole punched", none, true, ALL, punch, ALL, false, true},
        {"a hole removed through the client's mapping", none, true, ALL, remove, ALL, false, true, true},
        {"just written, then a hole punched", rewrite, false, ALL, punch, ALL, false, true},
        {"just written, then a hole removed", rewrite, false, ALL, remove, ALL, false, true, true},
        {"grown, the old claim", none, true, ALL, grow, ALL, true, true},
        {"grown, a claim over a hole in the grown part", none, true, ALL, growOverHole, 2 * ALL, false, true},
        {"a claim past the verdict's, over a hole it did not cover", hidden(6 * PAGE, false), true, 4 * PAGE,
         none, ALL, false, true},
    };
    const size_t fdsBefore = vuna::test::OpenFdCount();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.madvised && vuna::test::RunsEmulated()) {
            std::printf("skipped under the emulator, whose madvise removes no page: %s\n", c.name);
            continue;
        }
        UniqueFd fd = Memfd(ALL + PAGE, 0, ALL, true);
        ASSERT_TRUE(fd.Valid());
        vuna::ScopedMapping client = vuna::ScopedMapping::Map(fd, ALL + PAGE, PROT_READ | PROT_WRITE);
        ASSERT_TRUE(client.Valid());
        uint8_t* bytes = static_cast<uint8_t*>(client.Get());
        std::memset(bytes, 1, ALL);  // faults the client's pages in
        aiengine::TensorMapper mapper(1u << 30, 4);
        ASSERT_TRUE(MapOnce(mapper, fd.Get(), ALL, bytes));  // kept: a mapping of 8 pages
        ASSERT_TRUE(c.prepare(fd.Get(), bytes));
        if (c.settle) {
            ASSERT_TRUE(WaitPastCtime(fd.Get()));
            ASSERT_TRUE(MapOnce(mapper, fd.Get(), c.verdictClaim, bytes));
        }
        const uint64_t checks = mapper.FullHoleChecks();
        ASSERT_TRUE(MapOnce(mapper, fd.Get(), c.verdictClaim, bytes));
        if (c.settle) {
            EXPECT_EQ(mapper.FullHoleChecks(), checks) << "an unchanged file is looked at again";
        }
        ASSERT_TRUE(c.change(fd.Get(), bytes));
        const uint64_t before = mapper.FullHoleChecks();
        EXPECT_EQ(MapOnce(mapper, fd.Get(), c.claim, bytes), c.served);
        EXPECT_EQ(mapper.FullHoleChecks() - before, c.fullCheck ? 1u : 0u);
    }
    EXPECT_EQ(vuna::test::OpenFdCount(), fdsBefore);
}

// A client may take away other users' right to write its memfd (chmod), and mincore then answers
// "all resident" to the server, hole or not. A kept, populated mapping whose file had a hole
// punched after that must still be refused. Run in a child under another uid, as the server runs.
TEST(ServerFileChecks, AKeptMappingOfAFileTheServerMayNotWriteIsLookedAtInTheFile) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to take on another uid";
    }
    UniqueFd fd = Memfd(5 * PAGE, 0, 4 * PAGE, true);  // the claim: the 4 written pages
    ASSERT_TRUE(fd.Valid());
    vuna::ScopedMapping client(mmap(nullptr, 5 * PAGE, PROT_READ, MAP_SHARED, fd.Get(), 0), 5 * PAGE);
    ASSERT_TRUE(client.Valid());
    ASSERT_EQ(fchmod(fd.Get(), 0400), 0);  // by its owner, this process; the child is none
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // 1: setup failed, 2: a command failed before the punch, 3: the hole was not found.
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(1);
        }
        aiengine::TensorMapper mapper(1u << 20, 4);
        const auto mapOnce = [&] {
            aiengine::TensorMapper::Command command(mapper);
            AieTensorView view{};
            bool hit = false;
            aiengine::TensorFile file;
            return command.Map(fd.Get(), 4 * PAGE, view, hit, file);
        };
        const uint8_t byte = 2;
        if (!mapOnce() || pwrite(fd.Get(), &byte, 1, 0) != 1 || !mapOnce()) {  // kept, then populated
            _exit(2);
        }
        // The hole is hidden from the block count: reading past the claim allocates a page.
        const volatile uint8_t* past = static_cast<const uint8_t*>(client.Get()) + 4 * PAGE;
        if (fallocate(fd.Get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, PAGE, PAGE) != 0 || *past != 0 ||
            !WaitPastCtime(fd.Get())) {  // else the punch's fresh ctime alone sends it to the file
            _exit(1);
        }
        _exit(mapOnce() ? 3 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
