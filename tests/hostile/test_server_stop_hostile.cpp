// SIGTERM against a server whose sends to a client are stuck: the client sends PROCESS after
// PROCESS and never reads a reply, so the server's connection thread waits in a send for room
// that never comes (up to its 10 s send timeout). The stop must not wait for that send: it ends
// within the stop timeout (--stop-timeout-ms), whatever the send timeout.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "fd_count.h"
#include "hostile_peers.h"
#include "server_process.h"

namespace vuna::test {
namespace {

TEST(ServerStopHostileTest, SigtermCompletesWhileAClientNeverReadsItsReplies) {
    FdLeakCheck leaks;
    TempDir tmp;
    const std::string runtime = tmp.Path() + "/run";
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    ServerProcess server;
    ASSERT_TRUE(server.Start(runtime, SAMPLE_PLUGIN_DIR, {"--stop-timeout-ms", "500"}));
    RawClient deaf;
    ASSERT_TRUE(deaf.Connect(server.SocketPath()));
    uint64_t id = 0;
    ASSERT_TRUE(ReadReplyId(SendInit(deaf), id));
    // Our send buffer fills up too: the server then waits in a send to us.
    const int sent = SendProcessesWithoutReading(deaf, id);
    ASSERT_LT(sent, 5000) << "the server never stopped reading";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(server.Stop(), 0);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    EXPECT_LT(ms, 2500);  // at most the 500 ms stop timeout and the exit, far below the send timeout
    RecordProperty("requestsSent", sent);
    RecordProperty("stopMs", static_cast<int>(ms));
}

}  // namespace
}  // namespace vuna::test
