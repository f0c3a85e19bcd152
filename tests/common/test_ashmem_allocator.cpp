/*
 * Compares what the allocator reports with the kernel's view of its files: size, blocks, flags,
 * seals and name through the descriptor, then content through a mapping and again through pread.
 * The order is create, map, unmap, destroy, and the bytes outlive the unmap.
 */
#include "ashmem_allocator.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "fd_count.h"

namespace vuna {
namespace {

TEST(AshmemAllocatorTest, CreatesAReservedCloseOnExecFileOfExactSize) {
    test::FdLeakCheck leaks;
    int fd = AshmemAllocator::CreateFd(10000);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 10000);
    // st_blocks counts units of 512 bytes, so 10000 bytes need at least 20 of them; a sparse file
    // would show fewer.
    EXPECT_GE(st.st_blocks * 512, 10000) << "pages are reserved up front";
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    // A memfd created without MFD_ALLOW_SEALING would report F_SEAL_SEAL here instead of 0.
    EXPECT_EQ(fcntl(fd, F_GET_SEALS), 0) << "sealing allowed, no seal applied";
    char link[64];
    char target[256] = {};
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    // readlink adds no terminator; the zeroed array and the byte held back supply it.
    ASSERT_GT(readlink(link, target, sizeof(target) - 1), 0);
    EXPECT_EQ(std::string(target).rfind("/memfd:ashmem", 0), 0u) << target;

    void* addr = AshmemAllocator::Mmap(fd, 10000);
    ASSERT_NE(addr, nullptr);
    EXPECT_EQ(static_cast<unsigned char*>(addr)[9999], 0) << "a new file reads as zeros";
    std::memset(addr, 0x5A, 10000);
    AshmemAllocator::Unmap(addr, 10000);
    unsigned char last = 0;
    ASSERT_EQ(pread(fd, &last, 1, 9999), 1);
    EXPECT_EQ(last, 0x5A) << "the mapping is shared with the file";
    AshmemAllocator::DestroyFd(fd);
    EXPECT_FALSE(test::FdIsOpen(fd));
}

TEST(AshmemAllocatorTest, IgnoresNegativeDescriptorsAndNullAddresses) {
    test::FdLeakCheck leaks;
    EXPECT_EQ(AshmemAllocator::Mmap(-1, 16), nullptr);
    AshmemAllocator::DestroyFd(-1);
    AshmemAllocator::Unmap(nullptr, 16);
    // A descriptor that cannot be mapped shared and writable gives null, not MAP_FAILED.
    int ro = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ro, 0);
    EXPECT_EQ(AshmemAllocator::Mmap(ro, 16), nullptr);
    close(ro);
}

}  // namespace
}  // namespace vuna
