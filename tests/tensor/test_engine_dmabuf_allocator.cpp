/*
 * Tests EngineAllocator, which takes a buffer from the shared heap, maps it and gives both back on
 * destruction, and the EngineBufManager that keeps the heap descriptor open. The length of the
 * buffer in the heap and the length of its mapping are checked separately, because only the former
 * includes the extra 256 bytes. Other tests cover refused sizes, release, and visibility of writes
 * through a second mapping and a child process.
 */
#include "engine_dmabuf_allocator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fd_count.h"
#include "log_capture.h"
#include "scoped_mapping.h"
#include "tensor_support.h"

namespace vuna::test {
namespace {

using Messages = std::vector<std::string>;

// Mappings cover whole pages, so the expected length is rounded up: with 4096-byte pages, 1 gives
// 4096 and 4097 gives 8192.
size_t PageRounded(size_t size) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return (size + page - 1) / page * page;
}

// The heap descriptor is process-wide and stays open once opened, so it is opened before any case
// counts descriptors.
class EngineAllocatorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_GE(EngineBufManager::GetInstance().BufOpen(), 0); }
};

TEST_F(EngineAllocatorTest, HeapLengthIsSizePlus256RoundedTo4096) {
    struct Case {
        uint32_t size;
        int64_t heapLength;
    };
    // The sizes sit on both sides of each step: 3840 + 256 is exactly 4096, while 3841 + 256 =
    // 4097 needs 8192. For 3841 the mapping still takes a single 4096-byte page, which tells the
    // two lengths apart.
    const Case cases[] = {
        {1, 4096},    {4096 - 256, 4096}, {4096 - 255, 8192},
        {4096, 8192}, {8192 - 256, 8192}, {8192 - 255, 12288},
    };
    FdLeakCheck leaks;
    for (const Case& c : cases) {
        EngineAllocator allocator;
        ASSERT_EQ(allocator.Allocate(c.size), 0) << c.size;
        EXPECT_EQ(allocator.GetSize(), c.size);
        EXPECT_EQ(FileLength(allocator.GetBufferFd()), c.heapLength) << c.size;
        EXPECT_EQ(MappedLength(allocator.GetData()), PageRounded(c.size))
            << "mapping covers only the requested size";
        EXPECT_TRUE(IsCloseOnExec(allocator.GetBufferFd()));
    }
}

TEST_F(EngineAllocatorTest, RefusesWithItsMessagesAndHoldsNothing) {
    struct Case {
        const char* name;
        uint32_t size;
        Messages messages;
    };
    // 0xFFFFEF01 + 256 is 0xFFFFF001, which rounds up to 2^32 and no longer fits. One byte less
    // would give 0xFFFFF000, already a multiple of 4096.
    const Case cases[] = {
        {"size 0", 0, {"size is 0"}},
        // The rounded heap length of these no longer fits in 32 bits: refused, never wrapped.
        {"largest size whose rounding overflows", 0xFFFFEF01u, {"DmabufHeapBufferAlloc failed"}},
        {"UINT32_MAX", UINT32_MAX, {"DmabufHeapBufferAlloc failed"}},
    };
    for (const Case& c : cases) {
        FdLeakCheck leaks;
        LogCapture log;
        {
            // The inner scope destroys the allocator before the log is read, so anything logged
            // while cleaning up after a failure would count as well.
            EngineAllocator allocator;
            EXPECT_EQ(allocator.Allocate(c.size), -1) << c.name;
            EXPECT_EQ(allocator.GetData(), nullptr) << c.name;
            EXPECT_EQ(allocator.GetBufferFd(), -1) << c.name;
        }
        EXPECT_EQ(log.Messages(), c.messages) << c.name;
        for (const LogLine& line : log.Lines()) {
            EXPECT_EQ(line.level, 3);
            EXPECT_EQ(line.tag, "ENGINE");
            EXPECT_EQ(line.line.rfind("engine_dmabuf_allocator.cpp Allocate(", 0), 0u) << line.line;
        }
    }
}

TEST_F(EngineAllocatorTest, DestroyUnmapsAndClosesTheBufferButLeavesTheHeapOpen) {
    auto first = std::make_unique<EngineAllocator>();
    ASSERT_EQ(first->Allocate(10000), 0);
    std::vector<int> heaps = HeapFds();
    ASSERT_EQ(heaps.size(), 1u);
    FdLeakCheck leaks;
    void* data = first->GetData();
    int fd = first->GetBufferFd();
    ASSERT_GT(MappedLength(data), 0u);
    ASSERT_TRUE(FdIsOpen(fd));
    first.reset();
    EXPECT_EQ(MappedLength(data), 0u);
    // Has to be checked before the second allocation, because the system reuses the lowest free
    // descriptor number and could make this one valid again.
    EXPECT_FALSE(FdIsOpen(fd));
    EXPECT_EQ(HeapFds(), heaps);
    EngineAllocator second;
    ASSERT_EQ(second.Allocate(10), 0);
    EXPECT_EQ(HeapFds(), heaps) << "a second allocation must reuse the open heap";
    EXPECT_EQ(EngineBufManager::GetInstance().BufOpen(), heaps[0]);
}

TEST_F(EngineAllocatorTest, MemoryIsSharedWithOtherMappingsAndProcesses) {
    FdLeakCheck leaks;
    EngineAllocator allocator;
    // 12305 bytes leave only 17 in the last page, so the text written at the very end shows
    // whether the mappings reach that far.
    const uint32_t size = 3 * 4096 + 17;
    ASSERT_EQ(allocator.Allocate(size), 0);
    char* data = static_cast<char*>(allocator.GetData());
    std::memset(data, 'a', size);
    // Six bytes include the terminating zero of "tail!".
    std::memcpy(data + size - 6, "tail!", 6);

    const ScopedMapping other = ScopedMapping::Map(allocator.GetBufferFd(), size, PROT_READ | PROT_WRITE);
    ASSERT_TRUE(other.Valid());
    EXPECT_EQ(std::memcmp(other.Get(), data, size), 0);
    std::memcpy(other.Get(), "second", 6);
    EXPECT_EQ(std::memcmp(data, "second", 6), 0);

    // The expected content is copied at this point, so it already includes "second" written
    // through the other mapping.
    EXPECT_EQ(ExchangeThroughChild(allocator.GetBufferFd(), std::string(data, size), "child"), "");
    EXPECT_EQ(std::memcmp(data, "child", 5), 0);
}

}  // namespace
}  // namespace vuna::test
