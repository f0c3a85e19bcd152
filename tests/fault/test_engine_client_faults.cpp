// Process when a tensor descriptor cannot be duplicated: the request still goes out, carrying -1
// for that tensor; the other duplicates and the request file are closed afterwards and the
// tensors keep their own descriptors.
#include <gtest/gtest.h>

#include <cerrno>

#include "engine_tensor.h"
#include "fault_client.h"
#include "fault_support.h"

namespace vuna::test {
namespace {

using EngineClientFaults = FaultClientTest;

std::shared_ptr<ITensor> Tensor() {
    std::shared_ptr<INeuralNetworkBuffer> buffer;
    VUNA_CreateNeuralNetworkBuffer(1, 1, 4, 4, DATA_TYPE_UINT8, buffer);
    return buffer;
}

TEST_F(EngineClientFaults, FailedDuplicationSendsMinusOneAndClosesTheRest) {
    std::shared_ptr<IEngineService> client = InitialisedClient();
    const std::vector<std::shared_ptr<ITensor>> inputs{Tensor(), Tensor()};
    const std::vector<std::shared_ptr<ITensor>> outputs{Tensor()};
    ASSERT_TRUE(inputs[0] && inputs[1] && outputs[0]);
    QueueReply({ContextBytes({{"k", "v"}})});
    FdLeakCheck fds;
    Context out;
    {
        ArmedFault fault(FAULT_DUP, 1, EMFILE);  // the second input's duplicate
        EXPECT_EQ(client->Process(Context{}, inputs, outputs, out), 0);
    }
    ASSERT_EQ(fake_->executeCount(), 2u);
    FakeExecuteRecord record{};
    ASSERT_EQ(fake_->execute(1, &record), 0);
    ASSERT_EQ(record.inputCount, 4u);
    FakeHandleRecord handles[4]{};
    for (uint32_t i = 0; i < 4; ++i) {
        ASSERT_EQ(fake_->handle(1, i, &handles[i]), 0);
    }
    EXPECT_TRUE(handles[1].open);
    EXPECT_EQ(handles[2].fd, -1);
    EXPECT_TRUE(handles[3].open);
    EXPECT_EQ(out.Values(), (Context::Map{{"k", "v"}}));
    for (const auto& tensor : {inputs[0], inputs[1], outputs[0]}) {
        NativeHandle handle{};
        tensor->GetHandle(handle);
        EXPECT_TRUE(FdIsOpen(handle.fd));
    }
}

}  // namespace
}  // namespace vuna::test
