// An engine client whose adapter could not be allocated: every command fails with 1 and a log line
// instead of touching the empty request pointer. Linked with a CreateRpcRequest that always fails.
#include <gtest/gtest.h>

#include "engine_client.h"
#include "engine_rpc_request_client.h"
#include "fd_count.h"
#include "log_capture.h"

namespace vuna {

std::shared_ptr<rpc::IRpcRequest> CreateRpcRequest() {
    return nullptr;
}

namespace {

using test::LogCapture;

TEST(EngineClientWithoutRequest, EveryCommandFailsWithoutDereferencing) {
    test::FdLeakCheck fds;
    LogCapture log;
    EngineClient client(123, "type", "path");
    EXPECT_TRUE(log.Lines().empty());

    EXPECT_EQ(client.Init(Context{{"a", "b"}}), 1);
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"request_ is nullptr."});
    log.Clear();
    EXPECT_EQ(client.RegisterListener(nullptr), 1);
    EXPECT_EQ(log.Messages(),
              (std::vector<std::string>{"engine_client RegisterListener start", "request_ is nullptr."}));
    log.Clear();
    Context out;
    EXPECT_EQ(client.Process(Context{}, {}, {}, out), 1);
    EXPECT_EQ(log.Messages(), std::vector<std::string>{"Process failed, illegal serviceId[0]"});
    EXPECT_EQ(client.Deinit(), 0);
}

TEST(EngineClientWithoutRequest, CreateEngineClientStillHandsOutAClient) {
    std::shared_ptr<IEngineService> client;
    CreateEngineClient("type", "path", client);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->Init(Context{}), 1);
}

}  // namespace
}  // namespace vuna
