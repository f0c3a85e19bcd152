/*
 * Exercises the two neural network buffer creators through the shared_ptr they fill in: a buffer
 * on success, null on failure. Sizes are checked as the product of the first four dimensions times
 * the element size of the data type, and refused requests by the messages they log. The later
 * tests follow the memory itself: sharing it with a child process through the handle's descriptor,
 * releasing it with the last reference, and creating many buffers from several threads while one
 * heap descriptor serves them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine_tensor.h"
#include "fd_count.h"
#include "log_capture.h"
#include "tensor_support.h"
#include "tensor_test_env.h"

namespace vuna::test {
namespace {

using Dims = std::vector<uint32_t>;
using NeuralNetworkBufferTest = TensorTest;

// Performs no range check, so the cases can also hand the creators numbers such as 10 and -1,
// which have to be refused.
DataType Type(int32_t value) {
    return static_cast<DataType>(value);
}

TEST_F(NeuralNetworkBufferTest, ElementSizeOfEveryDataType) {
    // Indexed by the numeric data type. The dimensions multiply to 2 * 3 * 5 * 7 = 210 elements,
    // so type 1 must give 840 bytes and type 7 must give 1680.
    const uint32_t elementSizes[] = {1, 4, 2, 4, 1, 2, 1, 8, 4, 8};
    FdLeakCheck leaks;
    for (int32_t type = 0; type < 10; ++type) {
        std::shared_ptr<INeuralNetworkBuffer> buffer;
        VUNA_CreateNeuralNetworkBufferWithDims({2, 3, 5, 7}, Type(type), buffer);
        ASSERT_NE(buffer, nullptr) << "data type " << type;
        ExpectUsableTensor(*buffer, 210 * elementSizes[type]);
        EXPECT_EQ(buffer->GetDimension().dataType, Type(type));
    }
}

TEST_F(NeuralNetworkBufferTest, SizesFromTheFirstFourDimensions) {
    struct Case {
        Dims dims;
        int32_t type;
        uint32_t size;
    };
    // Each size is worked out by hand: {1, 3, 4, 5} is 60 elements of 4 bytes, so 240. The
    // five-value list gives 2 * 3 * 4 * 5 = 120; counting the 6 would make it 720.
    const Case cases[] = {
        {{1, 3, 4, 5}, 1, 240},     {{2, 2, 2, 2}, 7, 128},
        {{2, 2, 2, 2}, 0, 16},      {{2, 3, 4, 5, 6}, 0, 120},  // values beyond the fourth do not count
        {{3841, 1, 1, 1}, 0, 3841}, {{1024, 1024, 1, 4}, 9, 32u << 20},
    };
    FdLeakCheck leaks;
    for (const Case& c : cases) {
        std::shared_ptr<INeuralNetworkBuffer> buffer;
        VUNA_CreateNeuralNetworkBufferWithDims(c.dims, Type(c.type), buffer);
        ASSERT_NE(buffer, nullptr) << c.size;
        ExpectUsableTensor(*buffer, c.size);
        // Size and description differ on purpose for the five-value list: the fifth value adds no
        // bytes, yet it must still be reported.
        EXPECT_EQ(buffer->GetDimension().dims, c.dims) << "the whole list is kept";
    }
}

TEST_F(NeuralNetworkBufferTest, FourValueCreatorKeepsTheOrderGiven) {
    std::shared_ptr<INeuralNetworkBuffer> buffer;
    // Four values that all differ, so any swap shows up in the list. The size alone could not
    // reveal one: 7 * 1 * 3 * 2 elements of 2 bytes are 84 in every order.
    VUNA_CreateNeuralNetworkBuffer(7, 1, 3, 2, Type(5), buffer);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->GetDimension().dims, (Dims{7, 1, 3, 2}));
    EXPECT_EQ(buffer->GetDimension().dataType, Type(5));
    EXPECT_EQ(buffer->Size(), 84u);
}

TEST_F(NeuralNetworkBufferTest, FailuresLogTheirCauseAndEmptyTheResult) {
    const std::vector<std::string> allocFailed = {"Allocate ion memory failed", "create tensor failed"};
    struct Case {
        const char* name;
        Dims dims;
        int32_t type;
        std::vector<std::string> messages;
    };
    // The messages run from the innermost cause outwards, and their number shows how far a request
    // got. A bad type or count stops before allocation, a zero product reaches the allocator and
    // is refused there as size 0, and the oversized products add no allocator message of their
    // own. UINT32_MAX one-byte elements still fit in 32 bits, so that case fails only later, when
    // the heap length is rounded up.
    const Case cases[] = {
        {"data type 10", {1, 1, 1, 1}, 10, {"formatSizeMap find failed", "create tensor failed"}},
        {"data type -1", {1, 1, 1, 1}, -1, {"formatSizeMap find failed", "create tensor failed"}},
        {"type looked up before the count",
         {1, 1},
         10,
         {"formatSizeMap find failed", "create tensor failed"}},
        {"three dimensions", {4, 4, 4}, 0, {"dims size error", "create tensor failed"}},
        {"no dimensions", {}, 0, {"dims size error", "create tensor failed"}},
        {"zero dimension",
         {3, 0, 2, 2},
         1,
         {"size is 0", "Allocate ion memory failed", "create tensor failed"}},
        {"zero beside huge values",
         {UINT32_MAX, UINT32_MAX, UINT32_MAX, 0},
         9,
         {"size is 0", "Allocate ion memory failed", "create tensor failed"}},
        // Products beyond 32 bits are refused; wrapped they would give 0 or 4 bytes.
        {"2^32 bytes", {65536, 65536, 1, 1}, 0, allocFailed},
        {"wraps to 4 bytes", {0x40000001u, 1, 1, 1}, 1, allocFailed},
        {"huge product", {UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT32_MAX}, 7, allocFailed},
        {"rounded heap length overflows",
         {UINT32_MAX, 1, 1, 1},
         0,
         {"DmabufHeapBufferAlloc failed", "Allocate ion memory failed", "create tensor failed"}},
    };
    for (const Case& c : cases) {
        FdLeakCheck leaks;
        std::shared_ptr<INeuralNetworkBuffer> result;
        // Starts from a live buffer, so a failing call has something to release. The weak_ptr
        // watches it without keeping it alive; a second shared_ptr here would stop it from ever
        // expiring.
        VUNA_CreateNeuralNetworkBuffer(1, 1, 1, 1, Type(0), result);
        ASSERT_NE(result, nullptr);
        std::weak_ptr<INeuralNetworkBuffer> previous = result;
        // Capture begins after the successful creation, so the list holds only what the failing
        // call logs.
        LogCapture log;
        VUNA_CreateNeuralNetworkBufferWithDims(c.dims, Type(c.type), result);
        EXPECT_EQ(result, nullptr) << c.name;
        EXPECT_TRUE(previous.expired()) << c.name << ": the buffer held before was not released";
        ExpectErrors(log, c.messages, c.name);
    }
}

TEST_F(NeuralNetworkBufferTest, CreatorFailureIsLoggedFromTheCreator) {
    LogCapture log;
    std::shared_ptr<INeuralNetworkBuffer> result;
    VUNA_CreateNeuralNetworkBuffer(1, 1, 1, 1, Type(10), result);
    std::vector<LogLine> lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u);
    // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
    // The second line names the list creator although the four-value one was called, so the latter
    // has to go through the former.
    EXPECT_EQ(lines[0].line.rfind("engine_client_neural_network_buffer_impl.cpp InitTensor(", 0), 0u)
        << lines[0].line;
    EXPECT_EQ(lines[1].line.rfind(
                  "engine_client_neural_network_buffer_impl.cpp VUNA_CreateNeuralNetworkBufferWithDims(", 0),
              0u)
        << lines[1].line;
}

TEST_F(NeuralNetworkBufferTest, MemoryIsSharedWithAChildThroughTheHandle) {
    FdLeakCheck leaks;
    std::shared_ptr<INeuralNetworkBuffer> buffer;
    VUNA_CreateNeuralNetworkBuffer(4, 4, 4, 4, Type(1), buffer);
    ASSERT_NE(buffer, nullptr);
    char* data = static_cast<char*>(buffer->Data());
    // Since 7 is odd, i * 7 runs through all 256 byte values before repeating, so over these 1024
    // bytes a shifted or partial view in the child would not match.
    for (uint32_t i = 0; i < buffer->Size(); ++i) {
        data[i] = static_cast<char>(i * 7);
    }
    NativeHandle handle;
    ASSERT_EQ(buffer->GetHandle(handle), 0);
    EXPECT_EQ(ExchangeThroughChild(handle.fd, std::string(data, buffer->Size()), "from the server side"), "");
    // The text is exactly 20 characters long; the rest of the buffer keeps the pattern and is not
    // compared here.
    EXPECT_EQ(std::string(data, 20), "from the server side");
}

TEST_F(NeuralNetworkBufferTest, DestroyingTheLastReferenceUnmapsAndCloses) {
    std::shared_ptr<INeuralNetworkBuffer> buffer;
    VUNA_CreateNeuralNetworkBuffer(100, 10, 10, 1, Type(3), buffer);
    ASSERT_NE(buffer, nullptr);
    std::vector<int> heaps = HeapFds();
    ASSERT_EQ(heaps.size(), 1u);
    NativeHandle handle;
    ASSERT_EQ(buffer->GetHandle(handle), 0);
    // Address and descriptor are noted as plain values while the buffer lives, because it cannot
    // be asked for them once it is gone.
    void* data = buffer->Data();
    // Shares ownership through the base interface, so the final release happens by way of an
    // ITensor pointer and must still unmap and close.
    std::shared_ptr<ITensor> second = buffer;
    buffer.reset();
    EXPECT_TRUE(FdIsOpen(handle.fd)) << "another reference still holds the buffer";
    second.reset();
    EXPECT_FALSE(FdIsOpen(handle.fd));
    EXPECT_EQ(MappedLength(data), 0u);
    EXPECT_EQ(HeapFds(), heaps) << "the shared heap must stay open";
}

TEST_F(NeuralNetworkBufferTest, ConcurrentCreatorsGiveDistinctCorrectBuffers) {
    constexpr int THREADS = 12;
    constexpr int PER_THREAD = 20;
    FdLeakCheck leaks;
    // Sized before the threads start, and each thread appends only to its own inner vector, so no
    // lock is needed. Declared after the leak check, so the buffers are destroyed before it.
    std::vector<std::vector<std::shared_ptr<INeuralNetworkBuffer>>> made(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&made, t] {
            for (int i = 0; i < PER_THREAD; ++i) {
                std::shared_ptr<INeuralNetworkBuffer> buffer;
                VUNA_CreateNeuralNetworkBuffer(static_cast<uint32_t>(t + 1), static_cast<uint32_t>(i + 1), 3,
                                               1, Type(i % 10), buffer);
                // A null buffer is only stored here; the main thread reports it after the join.
                if (buffer != nullptr) {
                    std::memset(buffer->Data(), t, buffer->Size());
                }
                made[t].push_back(buffer);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    const uint32_t elementSizes[] = {1, 4, 2, 4, 1, 2, 1, 8, 4, 8};
    std::set<int> fds;
    for (int t = 0; t < THREADS; ++t) {
        for (int i = 0; i < PER_THREAD; ++i) {
            const auto& buffer = made[t][i];
            ASSERT_NE(buffer, nullptr);
            // For t = 11 and i = 19 this is 12 * 20 * 3 = 720 elements of type 9, at 8 bytes each
            // 5760 bytes.
            ASSERT_EQ(buffer->Size(), static_cast<uint32_t>((t + 1) * (i + 1) * 3) * elementSizes[i % 10]);
            const char* bytes = static_cast<const char*>(buffer->Data());
            // Read back only after all threads have finished, with every buffer still alive: had
            // two of them shared memory, one thread's fill would have overwritten the other's.
            EXPECT_EQ(std::string(bytes, buffer->Size()), std::string(buffer->Size(), static_cast<char>(t)));
            NativeHandle handle;
            ASSERT_EQ(buffer->GetHandle(handle), 0);
            fds.insert(handle.fd);
        }
    }
    // Buffers that are alive together cannot share a descriptor number, so the set must hold 12 *
    // 20 = 240 of them.
    EXPECT_EQ(fds.size(), static_cast<size_t>(THREADS * PER_THREAD));
    EXPECT_EQ(HeapFds().size(), 1u);
}

}  // namespace
}  // namespace vuna::test
