// Request and reply files when the system refuses: memfd_create, ftruncate, fallocate and mmap
// failing one at a time under Init, each with its lines, no command sent for a request that could
// not be written, and nothing left open or mapped.
#include <gtest/gtest.h>

#include <cerrno>

#include "dedicated_serializer.h"
#include "fault_client.h"
#include "fault_support.h"
#include "securec.h"

namespace vuna::test {
namespace {

struct InitFault {
    const char* name;
    FaultCall call;
    unsigned skip;
    int error;
    uint32_t executes;  // commands that reached the transport
    std::vector<std::string> lines;
};

void PrintTo(const InitFault& c, std::ostream* os) {
    *os << c.name;
}

class DedicatedSerializerFaults : public FaultClientTest, public ::testing::WithParamInterface<InitFault> {};

TEST_P(DedicatedSerializerFaults, InitFailsWithItsLinesAndLeavesNothingBehind) {
    const InitFault& c = GetParam();
    std::shared_ptr<IEngineService> client = NewClient();
    QueueReply({U64Bytes(5)});
    const size_t mappings = SharedMappings();
    FdLeakCheck fds;
    LogCapture log;
    {
        ArmedFault fault(c.call, c.skip, c.error);
        EXPECT_EQ(client->Init(Context{{"k", "v"}}), 1);
    }
    ExpectErrorsInOrder(log, c.lines);
    EXPECT_EQ(fake_->executeCount(), c.executes);
    EXPECT_EQ(SharedMappings(), mappings);
    fds.Check();
    // The client stays usable: the next Init goes through.
    QueueReply({U64Bytes(5)});
    EXPECT_EQ(client->Init(Context{}), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, DedicatedSerializerFaults,
    ::testing::Values(
        InitFault{"MemfdCreate",
                  FAULT_MEMFD_CREATE,
                  0,
                  EMFILE,
                  0,
                  {"mem fd create fail.", "AshmemAllocator::CreateFd failed", "SerializeToHandle failed"}},
        InitFault{"Ftruncate",
                  FAULT_FTRUNCATE,
                  0,
                  ENOSPC,
                  0,
                  {"mem truncat fail.", "AshmemAllocator::CreateFd failed", "SerializeToHandle failed"}},
        InitFault{"Fallocate",
                  FAULT_FALLOCATE,
                  0,
                  ENOSPC,
                  0,
                  {"mem truncat fail.", "AshmemAllocator::CreateFd failed", "SerializeToHandle failed"}},
        InitFault{"MmapOfTheRequest",
                  FAULT_MMAP,
                  0,
                  ENOMEM,
                  0,
                  {"AshmemAllocator::Mmap failed", "SerializeToHandle failed"}},
        InitFault{
            "MmapOfTheReply",
            FAULT_MMAP,
            1,
            ENOMEM,
            1,
            {"AshmemAllocator::Mmap failed", "DeserializeFromHandle failed", "ExtractServiceId failed"}}),
    [](const ::testing::TestParamInfo<InitFault>& info) { return info.param.name; });

// The handle states the caller sees, for each call that can fail while a request is written.
TEST(DedicatedSerializerHandleFaults, FailedWritesLeaveTheHandleAsDocumented) {
    const uint64_t id = 1;
    const std::vector<SerializeItem> items{{"serviceId", 8, &id, nullptr}};
    const struct {
        FaultCall call;
        int32_t fd;
        uint32_t size;  // 99: left as it was
    } cases[] = {{FAULT_MEMFD_CREATE, -1, 99},
                 {FAULT_FTRUNCATE, -1, 99},
                 {FAULT_FALLOCATE, -1, 99},
                 {FAULT_MMAP, -1, 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        FdLeakCheck fds;
        rpc::RpcHandle handle{0, 99};
        {
            ArmedFault fault(c.call, 0, ENOMEM);
            EXPECT_EQ(DedicatedSerializer::SerializeToHandle(items, handle), -1);
        }
        EXPECT_EQ(handle.fd, c.fd);
        EXPECT_EQ(handle.size, c.size);
    }
}

// A refused bounded copy while a Context is written: one error line from WriteContextToBuffer itself,
// with the copy's result, whether the key's copy or the value's copy was refused.
TEST(DedicatedSerializerCopyFaults, ARefusedCopyIsLoggedByWriteContextToBuffer) {
    const Context context{{"key", "value"}};
    const uint32_t size = DedicatedSerializer::GetContextItemSize(context);
    for (unsigned skip : {0u, 1u}) {
        SCOPED_TRACE(skip == 0 ? "key" : "value");
        std::vector<uint8_t> buffer(size);
        LogCapture log;
        {
            ArmedFault fault(FAULT_MEMCPY_S, skip, SEC_ERANGE);
            EXPECT_EQ(DedicatedSerializer::WriteContextToBuffer(context, buffer.data(), size), -1);
        }
        const std::vector<LogLine> lines = log.Lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, 3);
        EXPECT_EQ(lines[0].tag, "ENGINE");
        EXPECT_TRUE(LineIs(lines[0].line, "dedicated_serializer.cpp", "WriteContextToBuffer",
                           "WriteContextToBuffer::memcpy_s failed 34"))
            << lines[0].line;
    }
}

}  // namespace
}  // namespace vuna::test
