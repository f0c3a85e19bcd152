/*
 * Drives the heap library through its whole cycle: open a heap, allocate a buffer, bracket access
 * with sync calls, map, free, close. CheckBackend holds the cycle that the memfd and kernel
 * backends must both pass, while the remaining tests cover backend choice, sealing and refused
 * arguments. The backend comes from an environment variable, so each test that opens a heap sets
 * up its ScopedBackendEnv before DmabufHeapOpen. Failures come back as negative errno values, and
 * the tests compare the exact code.
 */
#include "dmabufheap.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "emulation.h"
#include "fd_count.h"
#include "kernel_dmabuf.h"
#include "scoped_mapping.h"
#include "tensor_support.h"

namespace vuna::test {
namespace {

// A read-write mapping of a buffer descriptor, released at scope end.
ScopedMapping MapBuffer(uint32_t fd, size_t length) {
    return ScopedMapping::Map(static_cast<int>(fd), length, PROT_READ | PROT_WRITE);
}

char* Bytes(const ScopedMapping& mapping) {
    return static_cast<char*>(mapping.Get());
}

// What every backend must give: close-on-exec descriptors, a buffer of exactly the asked length that
// two mappings (and a child process) share, working sync calls, and nothing left open afterwards.
void CheckBackend(DmabufHeapBackend backend) {
    FdLeakCheck leaks;
    int heap = DmabufHeapOpen("system_heap");
    ASSERT_GE(heap, 0) << strerror(-heap);
    EXPECT_TRUE(IsCloseOnExec(heap));
    EXPECT_EQ(DmabufHeapGetBackend(heap), backend);

    // The length is 12288 bytes, a whole number of 4096-byte pages, so a backend that rounds up to
    // pages still has to report exactly 3 * 4096.
    DmabufHeapBuffer buffer = {0, 3 * 4096, 0};
    ASSERT_EQ(DmabufHeapBufferAlloc(heap, &buffer), 0);
    EXPECT_TRUE(IsCloseOnExec(static_cast<int>(buffer.fd)));
    EXPECT_EQ(FileLength(static_cast<int>(buffer.fd)), 3 * 4096);
    // Both backends run through here, so the sync calls have to return 0 on a memfd as well as on
    // a kernel dma-buf.
    EXPECT_EQ(DmabufHeapBufferSyncStart(buffer.fd, DMABUFHEAP_SYNC_READ_WRITE), 0);
    {
        const ScopedMapping first = MapBuffer(buffer.fd, buffer.size);
        const ScopedMapping second = MapBuffer(buffer.fd, buffer.size);
        ASSERT_TRUE(first.Valid());
        ASSERT_TRUE(second.Valid());
        // The text and its terminator fill bytes 8190 to 8196, crossing the page boundary at 8192,
        // so the second and third pages must both be shared.
        std::strcpy(Bytes(first) + 8190, "caller");
        EXPECT_STREQ(Bytes(second) + 8190, "caller");
        // The 8197 bytes run from the start through the terminator at 8196. The child compares
        // them all, then writes its five-byte reply at offset 0, which the parent reads back
        // through a mapping made before the fork.
        EXPECT_EQ(ExchangeThroughChild(static_cast<int>(buffer.fd), std::string(Bytes(first), 8197), "child"),
                  "");
        EXPECT_EQ(std::memcmp(Bytes(first), "child", 5), 0);
    }
    EXPECT_EQ(DmabufHeapBufferSyncEnd(buffer.fd, DMABUFHEAP_SYNC_READ_WRITE), 0);
    // Freeing overwrites buffer.fd with DMABUFHEAP_INVALID_FD, so the number is kept here to check
    // that the descriptor itself was closed.
    int bufferFd = static_cast<int>(buffer.fd);
    EXPECT_EQ(DmabufHeapBufferFree(&buffer), 0);
    EXPECT_FALSE(FdIsOpen(bufferFd));
    EXPECT_EQ(buffer.fd, DMABUFHEAP_INVALID_FD);
    EXPECT_EQ(DmabufHeapClose(heap), 0);
    EXPECT_FALSE(FdIsOpen(heap));
}

TEST(DmabufHeapTest, EmulatedBackendGivesSharedMemoryOfTheAskedLength) {
    ScopedBackendEnv env(std::string("memfd"));
    CheckBackend(DMABUFHEAP_BACKEND_MEMFD);
}

TEST(DmabufHeapTest, KernelBackendGivesSharedMemoryOfTheAskedLength) {
    if (!KernelHeapPresent()) {
        if (KernelDmabufRequired("heap")) {
            FAIL() << "no kernel DMA-BUF system heap under /dev/dma_heap on a machine that must have one";
        }
        GTEST_SKIP() << "no kernel DMA-BUF system heap under /dev/dma_heap on this machine";
    }
    ScopedBackendEnv env(std::string("heap"));
    CheckBackend(DMABUFHEAP_BACKEND_KERNEL);
}

// The kernel heap first, then real dma-bufs from udmabuf where this process may open it, and the
// emulated heap last.
TEST(DmabufHeapTest, WithoutAForcedBackendTheKernelHeapIsPreferred) {
    // The variable is unset for the scope because the run itself may carry a forced backend, which
    // would decide the choice under test.
    ScopedBackendEnv env(std::nullopt);
    FdLeakCheck leaks;
    // The probe opens the device instead of calling access with F_OK, since a node can exist that
    // this process has no permission to open. It is closed again before the heap is opened.
    int udmabuf = open("/dev/udmabuf", O_RDWR | O_CLOEXEC);
    const bool udmabufUsable = udmabuf >= 0;
    if (udmabufUsable) {
        close(udmabuf);
    }
    int heap = DmabufHeapOpen("system_heap");
    ASSERT_GE(heap, 0);
    EXPECT_EQ(DmabufHeapGetBackend(heap), KernelHeapPresent() ? DMABUFHEAP_BACKEND_KERNEL
                                          : udmabufUsable     ? DMABUFHEAP_BACKEND_UDMABUF
                                                              : DMABUFHEAP_BACKEND_MEMFD);
    EXPECT_EQ(DmabufHeapClose(heap), 0);
}

TEST(DmabufHeapTest, EmulatedBuffersCannotShrinkOrGrowButStayWritable) {
    ScopedBackendEnv env(std::string("memfd"));
    FdLeakCheck leaks;
    int heap = DmabufHeapOpen("system_heap");
    ASSERT_GE(heap, 0);
    // 5000 is deliberately not a page multiple: 4096 tries to shrink the buffer, 8192 tries to
    // grow it, and offset 4999 is its last byte.
    DmabufHeapBuffer buffer = {0, 5000, 0};
    ASSERT_EQ(DmabufHeapBufferAlloc(heap, &buffer), 0);
    int fd = static_cast<int>(buffer.fd);
    EXPECT_EQ(ftruncate(fd, 4096), -1);
    EXPECT_EQ(ftruncate(fd, 8192), -1);
    EXPECT_EQ(pwrite(fd, "x", 1, 4999), 1);
    EXPECT_EQ(FileLength(fd), 5000);
    // If F_GET_SEALS failed, its -1 would have all bits set and the F_SEAL_WRITE check below would
    // catch it.
    int seals = fcntl(fd, F_GET_SEALS);
    EXPECT_NE(seals & F_SEAL_SHRINK, 0);
    EXPECT_EQ(seals & F_SEAL_WRITE, 0);
    EXPECT_EQ(fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE), -1) << "a peer could freeze the caller's buffer";
    EXPECT_EQ(DmabufHeapBufferFree(&buffer), 0);
    EXPECT_EQ(DmabufHeapClose(heap), 0);
}

TEST(DmabufHeapTest, ForcedBackendsNeverFallBack) {
    struct Case {
        const char* value;
        int expected;
    };
    // The second value shows that names are matched case-sensitively, as the lowercase form is a
    // valid backend.
    const Case cases[] = {
        {"bogus", -EINVAL},
        {"HEAP", -EINVAL},
    };
    FdLeakCheck leaks;
    for (const Case& c : cases) {
        ScopedBackendEnv env(std::string(c.value));
        EXPECT_EQ(DmabufHeapOpen("system_heap"), c.expected) << c.value;
    }
    // This block and the next one run only where the device is missing. The expected codes differ,
    // -ENOENT for the kernel heap and -ENOTSUP for udmabuf, and neither open may turn to the memfd
    // backend.
    if (!KernelHeapPresent()) {
        ScopedBackendEnv env(std::string("heap"));
        EXPECT_EQ(DmabufHeapOpen("system_heap"), -ENOENT);
    }
    if (access("/dev/udmabuf", F_OK) != 0) {
        ScopedBackendEnv env(std::string("udmabuf"));
        EXPECT_EQ(DmabufHeapOpen("system_heap"), -ENOTSUP);
    }
    ScopedBackendEnv empty(std::string(""));
    int heap = DmabufHeapOpen("system_heap");
    EXPECT_GE(heap, 0) << "an empty value means no forced backend";
    EXPECT_EQ(DmabufHeapClose(heap), 0);
}

TEST(DmabufHeapTest, RefusesBadHeapNames) {
    ScopedBackendEnv env(std::nullopt);
    FdLeakCheck leaks;
    // 63 characters is the longest name that opens, and 64 is the first length refused.
    const std::string longest(63, 'h');
    const std::string tooLong(64, 'h');
    for (const char* name :
         {static_cast<const char*>(nullptr), "", "a/b", "/system_heap", ".", "..", tooLong.c_str()}) {
        EXPECT_EQ(DmabufHeapOpen(name), -EINVAL) << (name != nullptr ? name : "null");
    }
    int heap = DmabufHeapOpen(longest.c_str());
    EXPECT_GE(heap, 0);
    DmabufHeapClose(heap);
}

TEST(DmabufHeapTest, AllocRefusesBadRecordsAndForeignDescriptors) {
    ScopedBackendEnv env(std::string("memfd"));
    FdLeakCheck leaks;
    int heap = DmabufHeapOpen("system_heap");
    ASSERT_GE(heap, 0);
    int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    int plainMemfd = memfd_create("plain", MFD_CLOEXEC);
    struct Case {
        const char* name;
        int heapFd;
        DmabufHeapBuffer record;
        int expected;
    };
    // Each record lists descriptor, size and heap flags. Apart from the bad heap descriptors,
    // every case uses a valid heap, so the code returned belongs to the record alone.
    const Case cases[] = {
        {"size 0", heap, {0, 0, 0}, -EINVAL},
        {"heap flags", heap, {0, 4096, 1}, -EINVAL},
        {"negative heap", -1, {0, 4096, 0}, -EBADF},
        {"/dev/null as heap", devNull, {0, 4096, 0}, -EBADF},
        {"plain memfd as heap", plainMemfd, {0, 4096, 0}, -EBADF},
        {"beyond a file's length", heap, {0, UINT64_MAX, 0}, -EFBIG},
    };
    for (const Case& c : cases) {
        // The call works on a copy, so c.record stays as the reference: a refused allocation must
        // leave the caller's record as it was passed.
        DmabufHeapBuffer record = c.record;
        EXPECT_EQ(DmabufHeapBufferAlloc(c.heapFd, &record), c.expected) << c.name;
        EXPECT_EQ(std::memcmp(&record, &c.record, sizeof(record)), 0) << c.name << ": record changed";
    }
    EXPECT_EQ(DmabufHeapBufferAlloc(heap, nullptr), -EINVAL);
    EXPECT_EQ(DmabufHeapClose(devNull), -EBADF);
    EXPECT_TRUE(FdIsOpen(devNull)) << "closing a foreign descriptor as a heap must close nothing";
    EXPECT_EQ(DmabufHeapGetBackend(plainMemfd), DMABUFHEAP_BACKEND_NONE);
    close(devNull);
    close(plainMemfd);
    EXPECT_EQ(DmabufHeapClose(heap), 0);
    EXPECT_EQ(DmabufHeapGetBackend(heap), DMABUFHEAP_BACKEND_NONE);
}

TEST(DmabufHeapTest, SyncAndFreeRefuseWhatIsNoBuffer) {
    if (RunsEmulated()) {
        GTEST_SKIP()
            << "the emulator answers the dma-buf sync ioctl itself (ENOSYS), the kernel never sees it";
    }
    FdLeakCheck leaks;
    int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    EXPECT_EQ(DmabufHeapBufferSyncStart(static_cast<unsigned>(devNull), DMABUFHEAP_SYNC_READ_WRITE), -ENOTTY);
    // /dev/null would answer -ENOTTY, as above, so -EINVAL here shows that the sync type is
    // checked before the ioctl's answer counts.
    EXPECT_EQ(
        DmabufHeapBufferSyncStart(static_cast<unsigned>(devNull), static_cast<DmabufHeapBufferSyncType>(0)),
        -EINVAL);
    EXPECT_EQ(DmabufHeapBufferSyncEnd(DMABUFHEAP_INVALID_FD, DMABUFHEAP_SYNC_READ), -EBADF);
    close(devNull);
    // The same number is used again after its close, so the result changes from -ENOTTY to -EBADF.
    EXPECT_EQ(DmabufHeapBufferSyncStart(static_cast<unsigned>(devNull), DMABUFHEAP_SYNC_WRITE), -EBADF);
    // This is the descriptor value that a successful free leaves in a record, and freeing such a
    // record is an error, not a silent success.
    DmabufHeapBuffer empty = {DMABUFHEAP_INVALID_FD, 0, 0};
    EXPECT_EQ(DmabufHeapBufferFree(&empty), -EINVAL);
    EXPECT_EQ(DmabufHeapBufferFree(nullptr), -EINVAL);
}

}  // namespace
}  // namespace vuna::test
