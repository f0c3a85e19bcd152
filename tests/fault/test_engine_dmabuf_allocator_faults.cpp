// Tensor creation when the heap or the system refuses: DmabufHeapOpen, DmabufHeapBufferAlloc,
// DmabufHeapBufferSyncStart and mmap failing one at a time. Each creation fails with its lines
// and an empty result, leaves no buffer descriptor or mapping behind, and the next one succeeds.
#include <gtest/gtest.h>

#include <cerrno>

#include "engine_tensor.h"
#include "fault_support.h"

namespace vuna::test {
namespace {

struct TensorFault {
    const char* name;
    FaultCall call;
    bool heapOpenFirst;  // open the shared heap before the baseline: it stays open by design
    bool freesBuffer;    // the failure comes after the heap handed out a buffer
    std::vector<std::string> lines;
};

void PrintTo(const TensorFault& c, std::ostream* os) {
    *os << c.name;
}

class EngineDmabufAllocatorFaults : public ::testing::TestWithParam<TensorFault> {
protected:
    void TearDown() override { FaultReset(); }
    static std::shared_ptr<INeuralNetworkBuffer> Create() {
        std::shared_ptr<INeuralNetworkBuffer> buffer;
        VUNA_CreateNeuralNetworkBuffer(1, 3, 8, 8, DATA_TYPE_FLOAT32, buffer);
        return buffer;
    }
};

TEST_P(EngineDmabufAllocatorFaults, CreationFailsCleanlyAndTheNextOneSucceeds) {
    const TensorFault& c = GetParam();
    if (c.heapOpenFirst) {
        ASSERT_NE(Create(), nullptr);
    }
    const size_t mappings = SharedMappings();
    std::unique_ptr<FdLeakCheck> fds = std::make_unique<FdLeakCheck>();
    LogCapture log;
    const FaultFreedBuffer freedBefore = FaultLastFreedBuffer();
    {
        ArmedFault fault(c.call, 0, ENOMEM);
        std::shared_ptr<INeuralNetworkBuffer> held = Create();  // replaced with nothing on failure
        EXPECT_EQ(held, nullptr);
    }
    const FaultFreedBuffer freed = FaultLastFreedBuffer();
    if (c.freesBuffer) {
        // The buffer goes back with the record the heap filled in: its descriptor and whole length
        // (768 bytes asked for take one 4096-byte page).
        EXPECT_EQ(freed.calls, freedBefore.calls + 1);
        EXPECT_EQ(freed.size, 4096u);
        EXPECT_GT(freed.fd, 0u);
    } else {
        EXPECT_EQ(freed.calls, freedBefore.calls) << "nothing was freed";
    }
    std::vector<std::string> lines = c.lines;
    lines.insert(lines.end(), {"Allocate ion memory failed", "create tensor failed"});
    ExpectErrorsInOrder(log, lines);
    EXPECT_EQ(SharedMappings(), mappings);
    fds->Check();
    fds.reset();

    std::shared_ptr<INeuralNetworkBuffer> next = Create();
    ASSERT_NE(next, nullptr);
    NativeHandle handle{};
    EXPECT_EQ(next->GetHandle(handle), 0);
    EXPECT_TRUE(FdIsOpen(handle.fd));
}

INSTANTIATE_TEST_SUITE_P(
    Calls, EngineDmabufAllocatorFaults,
    ::testing::Values(
        TensorFault{"HeapOpen", FAULT_DMABUF_OPEN, false, false, {"DmabufOpen failed", "Dmabuf open failed"}},
        TensorFault{"BufferAlloc", FAULT_DMABUF_ALLOC, true, false, {"DmabufHeapBufferAlloc failed"}},
        TensorFault{"SyncStart", FAULT_DMABUF_SYNC_START, true, true, {"DmabufHeapBufferSyncStart failed"}},
        TensorFault{"Mmap", FAULT_MMAP, true, true, {"mmap failed"}}),
    [](const ::testing::TestParamInfo<TensorFault>& info) { return info.param.name; });

}  // namespace
}  // namespace vuna::test
