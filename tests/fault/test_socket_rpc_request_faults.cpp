// The transport's socket calls failing under a real client against the reference server: a
// request that cannot be sent and a reply that cannot be received. Init reports the transport's
// code, the next client is served, and neither this process nor the server keeps a descriptor.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#include "ai_hidl_request_client.h"
#include "engine_service.h"
#include "fault_support.h"
#include "server_process.h"

namespace vuna::test {
namespace {

class SocketRpcRequestFaults : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string runtime = tmp_.Path() + "/run";
        ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
        ASSERT_TRUE(server_.Start(runtime, SAMPLE_PLUGIN_DIR));
        setenv("AIENGINE_RUNTIME_DIR", runtime.c_str(), 1);
    }
    void TearDown() override { FaultReset(); }

    static std::shared_ptr<IEngineService> NewClient() {
        std::shared_ptr<IEngineService> client;
        CreateEngineClient("echo", "libaiengine_plugin_echo.so", client);
        return client;
    }

    TempDir tmp_;
    ServerProcess server_;
};

TEST_F(SocketRpcRequestFaults, FailedSocketCallsFailTheCommandOnly) {
    const struct {
        const char* name;
        FaultCall call;
        int result;
    } cases[] = {{"sendmsg", FAULT_SENDMSG, rpc::TRANSPORT_E_SEND},
                 {"recvmsg", FAULT_RECVMSG, rpc::TRANSPORT_E_DISCONNECTED}};
    const size_t serverFds = server_.StableFdCount();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FdLeakCheck fds;
        LogCapture log;
        {
            // Armed before the connection exists, so that the reader thread's first receive is
            // the one that fails, whenever that thread gets to run.
            ArmedFault fault(c.call, 0, EIO);
            std::shared_ptr<IEngineService> client = NewClient();
            ASSERT_NE(client, nullptr);
            EXPECT_EQ(client->Init(Context{}), c.result);
        }
        ExpectErrorsInOrder(log, {"INIT command execute failed"});
        std::shared_ptr<IEngineService> next = NewClient();
        EXPECT_EQ(next->Init(Context{}), 0);
        next.reset();
        EXPECT_EQ(server_.StableFdCount(), serverFds);
    }
}

}  // namespace
}  // namespace vuna::test
