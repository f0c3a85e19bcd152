// The transport's socket calls failing under a real client against the reference server: a
// request that cannot be sent and a reply that cannot be received. Init reports the transport's
// code, the next client is served, and neither this process nor the server keeps a descriptor.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

#include "ai_hidl_request_client.h"
#include "engine_service.h"
#include "fault_support.h"
#include "recording_listener.h"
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
    // Without a listener the waiting caller reads the socket itself; with one a reader thread
    // does, and the command is the registration.
    const struct {
        const char* name;
        FaultCall call;
        bool listen;
        int result;
        const char* line;
    } cases[] = {
        {"sendmsg", FAULT_SENDMSG, false, rpc::TRANSPORT_E_SEND, "INIT command execute failed"},
        {"recvmsg", FAULT_RECVMSG, false, rpc::TRANSPORT_E_DISCONNECTED, "INIT command execute failed"},
        {"recvmsg of the reader thread", FAULT_RECVMSG, true, rpc::TRANSPORT_E_DISCONNECTED,
         "engine_client Execute ENGINE_SERVICE_REGISTER_LISTENER FAILURE"},
    };
    const size_t serverFds = server_.StableFdCount();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FdLeakCheck fds;
        LogCapture log;
        {
            // Armed before the connection exists, so that the first receive, by whichever thread,
            // is the one that fails.
            ArmedFault fault(c.call, 0, EIO);
            std::shared_ptr<IEngineService> client = NewClient();
            ASSERT_NE(client, nullptr);
            const int result = c.listen ? client->RegisterListener(std::make_shared<RecordingListener>())
                                        : client->Init(Context{});
            EXPECT_EQ(result, c.result);
        }
        ExpectErrorsInOrder(log, {c.line});
        std::shared_ptr<IEngineService> next = NewClient();
        EXPECT_EQ(next->Init(Context{}), 0);
        next.reset();
        EXPECT_EQ(server_.StableFdCount(), serverFds);
    }
}

}  // namespace
}  // namespace vuna::test
