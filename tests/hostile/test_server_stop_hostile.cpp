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
#include "raw_client.h"
#include "server_process.h"

namespace vuna::test {
namespace {

constexpr int32_t INIT = 1000;
constexpr int32_t PROCESS = 1001;
const std::string PLUGIN = "libaiengine_plugin_echo.so";

TEST(ServerStopHostileTest, SigtermCompletesWhileAClientNeverReadsItsReplies) {
    FdLeakCheck leaks;
    TempDir tmp;
    const std::string runtime = tmp.Path() + "/run";
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    ServerProcess server;
    ASSERT_TRUE(server.Start(runtime, SAMPLE_PLUGIN_DIR, {"--stop-timeout-ms", "500"}));
    RawClient deaf;
    ASSERT_TRUE(deaf.Connect(server.SocketPath()));
    const uint64_t zero = 0;
    const std::vector<uint8_t> cfg = ContextBytes(Context{});
    uint64_t id = 0;
    ASSERT_TRUE(ReadReplyId(
        deaf.CallItems(INIT, {{"serviceId", 8, &zero, nullptr},
                              {"serviceType", 4, "echo", nullptr},
                              {"dllPath", static_cast<uint32_t>(PLUGIN.size()), PLUGIN.data(), nullptr},
                              {"cfgPara", static_cast<uint32_t>(cfg.size()), cfg.data(), nullptr}}),
        id));
    uint8_t fixed[16] = {};
    std::memcpy(fixed, &id, 8);
    const std::vector<uint8_t> para = ContextBytes(Context{{"k", std::string(4096, 'v')}});
    const std::vector<uint8_t> bytes =
        ItemBytes({{"fixedSizeInfo", 16, fixed, nullptr},
                   {"inPara", static_cast<uint32_t>(para.size()), para.data(), nullptr}});
    UniqueFd file = MakeRawFile(bytes);
    int sent = 0;
    for (; sent < 5000; ++sent) {
        wire::WireMessage request;
        request.sequence = deaf.TakeSequence();
        request.command = PROCESS;
        request.sizes = {static_cast<uint32_t>(bytes.size())};
        if (wire::WireChannel::Send(deaf.Socket(), request, {file.Get()}, 200) != wire::WireStatus::OK) {
            break;  // our send buffer is full too: the server waits in a send to us
        }
    }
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
