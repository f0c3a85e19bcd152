// The udmabuf backend of the heap library: real dma-bufs made from sealed memfds. These tests need
// /dev/udmabuf (the VM runs have it); elsewhere they skip, unless VUNA_REQUIRE_KERNEL_DMABUF names
// udmabuf, in which case its absence is a failure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "dmabufheap.h"
#include "fd_count.h"
#include "kernel_dmabuf.h"
#include "tensor_support.h"

namespace vuna::test {
namespace {

#define SKIP_WITHOUT_UDMABUF() REQUIRE_KERNEL_DMABUF_DEVICE("udmabuf", "/dev/udmabuf")

std::string FdTarget(int fd) {
    char link[64];
    char target[256];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    ssize_t len = readlink(link, target, sizeof(target) - 1);
    return len > 0 ? std::string(target, static_cast<size_t>(len)) : std::string();
}

uint64_t PageRounded(uint64_t size) {
    uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    return (size + page - 1) / page * page;
}

// One buffer of `size` bytes: a dma-buf (no memfd left behind) of whole pages, close-on-exec,
// with working sync ioctls, whose memory two mappings and a child process share.
void CheckBuffer(int heap, uint64_t size) {
    SCOPED_TRACE("size " + std::to_string(size));
    size_t fdsBefore = OpenFds().size();
    DmabufHeapBuffer buffer = {0, size, 0};
    ASSERT_EQ(DmabufHeapBufferAlloc(heap, &buffer), 0);
    int fd = static_cast<int>(buffer.fd);
    EXPECT_EQ(OpenFds().size(), fdsBefore + 1) << "the memfd must not outlive the allocation";
    EXPECT_TRUE(IsCloseOnExec(fd));
    EXPECT_EQ(FdTarget(fd).rfind("/dmabuf:", 0), 0u) << FdTarget(fd);
    EXPECT_EQ(fcntl(fd, F_GET_SEALS), -1) << "a dma-buf, not the memfd it was made from";
    const uint64_t length = PageRounded(size);
    EXPECT_EQ(FileLength(fd), static_cast<int64_t>(length));
    EXPECT_EQ(DmabufHeapBufferSyncStart(buffer.fd, DMABUFHEAP_SYNC_READ_WRITE), 0);
    char* first = static_cast<char*>(mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    char* second = static_cast<char*>(mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(first, MAP_FAILED);
    ASSERT_NE(second, MAP_FAILED);
    std::memcpy(first + length - 7, "caller", 7);
    EXPECT_STREQ(second + length - 7, "caller");
    EXPECT_EQ(ExchangeThroughChild(fd, std::string(first, 8), "child"), "");
    EXPECT_EQ(std::memcmp(second, "child", 5), 0);
    munmap(first, length);
    munmap(second, length);
    EXPECT_EQ(DmabufHeapBufferSyncEnd(buffer.fd, DMABUFHEAP_SYNC_READ_WRITE), 0);
    EXPECT_EQ(DmabufHeapBufferFree(&buffer), 0);
    EXPECT_FALSE(FdIsOpen(fd));
}

TEST(HeapUdmabufTest, ForcedBackendHandsOutRealDmabufsOfWholePages) {
    SKIP_WITHOUT_UDMABUF();
    ScopedBackendEnv env(std::string("udmabuf"));
    FdLeakCheck leaks;
    int heap = DmabufHeapOpen("system_heap");
    ASSERT_GE(heap, 0) << strerror(-heap);
    EXPECT_TRUE(IsCloseOnExec(heap));
    EXPECT_EQ(DmabufHeapGetBackend(heap), DMABUFHEAP_BACKEND_UDMABUF);
    for (uint64_t size : {uint64_t{1}, uint64_t{4096}, uint64_t{5000}, uint64_t{3 * 4096 + 1}}) {
        CheckBuffer(heap, size);
    }
    EXPECT_EQ(DmabufHeapClose(heap), 0);
    EXPECT_FALSE(FdIsOpen(heap));
}

TEST(HeapUdmabufTest, RefusalsLeaveTheRecordAndNoDescriptorBehind) {
    SKIP_WITHOUT_UDMABUF();
    ScopedBackendEnv env(std::string("udmabuf"));
    FdLeakCheck leaks;
    int heap = DmabufHeapOpen("system_heap");
    ASSERT_GE(heap, 0) << strerror(-heap);
    // Beyond any file, and beyond the kernel's per-buffer limit (64 MiB by default).
    for (uint64_t size : {UINT64_MAX, uint64_t{INT64_MAX}, uint64_t{65} << 20}) {
        DmabufHeapBuffer buffer = {0, size, 0};
        EXPECT_LT(DmabufHeapBufferAlloc(heap, &buffer), 0) << size;
        EXPECT_EQ(buffer.fd, 0u);
        EXPECT_EQ(buffer.size, size);
    }
    EXPECT_EQ(DmabufHeapClose(heap), 0);
}

// Hides /dev/dma_heap in a private mount namespace of a child, as on a kernel without heaps.
TEST(HeapUdmabufTest, WithoutAKernelHeapTheAutomaticChoiceIsUdmabuf) {
    SKIP_WITHOUT_UDMABUF();
    if (geteuid() != 0) {
        GTEST_SKIP() << "hiding /dev/dma_heap needs a mount namespace, which needs root";
    }
    ScopedBackendEnv env(std::nullopt);
    std::string failures = RunInChild([](std::vector<std::string>& failed) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            failed.push_back(std::string("no private mount namespace: ") + strerror(errno));
            return;
        }
        if (access("/dev/dma_heap", F_OK) == 0 && mount("none", "/dev/dma_heap", "tmpfs", 0, nullptr) != 0) {
            failed.push_back(std::string("cannot hide /dev/dma_heap: ") + strerror(errno));
            return;
        }
        int heap = DmabufHeapOpen("system_heap");
        if (heap < 0 || DmabufHeapGetBackend(heap) != DMABUFHEAP_BACKEND_UDMABUF) {
            failed.push_back("the automatic choice did not take udmabuf");
        }
        DmabufHeapClose(heap);
    });
    EXPECT_EQ(failures, "");
}

}  // namespace
}  // namespace vuna::test
