// The transport library when the dynamic linker refuses: dlopen and each of the two dlsym
// look-ups failing. The client is still handed out; its commands fail with 1 without a request
// file being made, and nothing stays open.
#include <gtest/gtest.h>

#include <cerrno>

#include "fault_client.h"
#include "fault_support.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
// The request object that the client abandons below is lost on purpose; the leak checker is told.
#define ABANDONED_ON_PURPOSE() __lsan::ScopedDisabler abandonedOnPurpose
#else
#define ABANDONED_ON_PURPOSE() static_cast<void>(0)
#endif

namespace vuna::test {
namespace {

using EngineRpcRequestClientFaults = FaultClientTest;

TEST_F(EngineRpcRequestClientFaults, LoadingFailuresLeaveABrokenButUsableClient) {
    const struct {
        const char* name;
        FaultCall call;
        std::vector<std::string> lines;
    } cases[] = {
        {"dlopen",
         FAULT_DLOPEN,
         {"dlopen load lib failed, lib [" VUNA_FAULT_ROOT "/libai_hidl_request_client.so], errmsg "
          "[/nonexistent/vuna-fault-injected.so: cannot open shared object file...",
          "CreateRpcRequestWithServiceNameAndType is nullptr.", "InitEnv error"}},
        {"dlsym of the factory",
         FAULT_DLSYM,
         {"dlopen dlsym failed, errmsg [...", "CreateRpcRequestWithServiceNameAndType is nullptr.",
          "InitEnv error"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FdLeakCheck fds;
        LogCapture log;
        std::shared_ptr<IEngineService> client;
        {
            ArmedFault fault(c.call, 0, 0);
            client = NewClient();
        }
        ASSERT_NE(client, nullptr);
        EXPECT_EQ(client->Init(Context{}), 1);
        EXPECT_EQ(client->RegisterListener(nullptr), 1);
        client.reset();
        ExpectErrorsInOrder(log, c.lines);
        // The client never reached the transport.
        ExpectErrorsInOrder(
            log, {"failed, rpcRequest_ is nullptr.", "INIT command execute failed", "rpcRequest_ is nullptr.",
                  "engine_client SetListener FAILURE", "unnecessary, rpcRequest_ is nullptr."});
        EXPECT_EQ(fake_->createCount(), 0u);
        EXPECT_EQ(fake_->executeCount(), 0u);
    }
}

TEST_F(EngineRpcRequestClientFaults, MissingDestroyFunctionAbandonsTheRequestObject) {
    FdLeakCheck fds;
    LogCapture log;
    {
        std::shared_ptr<IEngineService> client;
        {
            ABANDONED_ON_PURPOSE();
            client = NewClient();
        }
        ArmedFault fault(FAULT_DLSYM, 0, 0);  // the next look-up is the destroy function's
        client.reset();
    }
    ExpectErrorsInOrder(log, {"dlopen dlsym failed, errmsg [...", "DestroyRpcRequest is nullptr."});
    EXPECT_EQ(fake_->createCount(), 1u);
    EXPECT_EQ(fake_->destroyCount(), 0u);
}

}  // namespace
}  // namespace vuna::test
