// A bounded soak of the server under failure: 8 clients call Process on the testkit engine
// through the client library, while random workers are SIGKILLed and, in the first half, the
// server itself is SIGKILLed and started again. Every call reported as a success must have run
// (its output holds the fill byte asked for) with the right result (the input's sum); calls that
// fail are retried on a new client. The server's descriptors and resident memory stay steady.
// VUNA_SOAK_SECONDS sets the length (default 10).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine_service.h"
#include "engine_tensor.h"
#include "fd_count.h"
#include "proc_status.h"
#include "server_process.h"
#include "temp_dir.h"

namespace vuna::test {
namespace {

constexpr const char* TESTKIT = "libaiengine_plugin_testkit.so";
constexpr int CLIENTS = 8;

long ResidentKib(pid_t pid) {
    return StatusNumber(pid, "VmRSS");
}

struct Counts {
    std::atomic<uint64_t> ok{0};
    std::atomic<uint64_t> failed{0};
    std::atomic<uint64_t> wrong{0};
};

// One client's loop until `stop`: a fresh client after every failure.
void Call(uint32_t seed, const std::atomic<bool>& stop, Counts& counts) {
    std::mt19937 random(seed);
    std::shared_ptr<IEngineService> client;
    while (!stop) {
        if (client == nullptr) {
            CreateEngineClient("testkit", TESTKIT, client);
            if (client == nullptr || client->Init(Context{}) != 0) {
                client.reset();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
        }
        const int32_t bytes = 16 + static_cast<int32_t>(random() % 4080);
        std::shared_ptr<IImageBuffer> input;
        std::shared_ptr<IImageBuffer> output;
        VUNA_CreateImageBuffer(1, 1, bytes, IMAGE_FORMAT_GRAY8, 0, 0, input);
        VUNA_CreateImageBuffer(1, 1, 64, IMAGE_FORMAT_GRAY8, 0, 0, output);
        if (input == nullptr || output == nullptr) {
            ++counts.failed;
            continue;
        }
        uint64_t sum = 0;
        auto* in = static_cast<uint8_t*>(input->Data());
        for (int32_t i = 0; i < bytes; ++i) {
            in[i] = static_cast<uint8_t>(random());
            sum += in[i];
        }
        const uint8_t fill = static_cast<uint8_t>(1 + random() % 250);
        Context out;
        const int result = client->Process(Context{{"fill", std::to_string(fill)}}, {input}, {output}, out);
        if (result != 0) {
            ++counts.failed;
            client.reset();
            continue;
        }
        const auto* written = static_cast<const uint8_t*>(output->Data());
        bool right = out.Find("inputSum") != nullptr && *out.Find("inputSum") == std::to_string(sum);
        for (int i = 0; i < 64; ++i) {
            right = right && written[i] == fill;
        }
        ++(right ? counts.ok : counts.wrong);
    }
}

TEST(ServerSoakTest, KilledWorkersAndServersLoseNoCallReportedAsSuccess) {
    const char* seconds = getenv("VUNA_SOAK_SECONDS");
    const int length = seconds != nullptr ? std::max(2, atoi(seconds)) : 10;
    TempDir tmp;
    const std::string runtime = tmp.Path() + "/run";
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    setenv("AIENGINE_RUNTIME_DIR", runtime.c_str(), 1);
    ServerProcess server;
    ASSERT_TRUE(server.Start(runtime, TESTKIT_PLUGIN_DIR));
    const size_t startFds = server.StableFdCount();
    uint64_t workerKills = 0;
    uint64_t serverKills = 0;
    long residentMid = 0;
    long residentEnd = 0;
    size_t endFds = 0;
    Counts counts;
    {
        // The heap opens its device once per process, and a first client loads the transport
        // once: both before any descriptor is counted.
        std::shared_ptr<IImageBuffer> warm;
        VUNA_CreateImageBuffer(1, 1, 1, IMAGE_FORMAT_GRAY8, 0, 0, warm);
        std::shared_ptr<IEngineService> first;
        CreateEngineClient("testkit", TESTKIT, first);
        first.reset();
        FdLeakCheck leaks;
        std::atomic<bool> stop{false};
        std::vector<std::thread> clients;
        for (int i = 0; i < CLIENTS; ++i) {
            clients.emplace_back([i, &stop, &counts] { Call(static_cast<uint32_t>(i + 1), stop, counts); });
        }
        std::mt19937 random(42);
        const auto start = std::chrono::steady_clock::now();
        const auto half = start + std::chrono::seconds(length) / 2;
        const auto end = start + std::chrono::seconds(length);
        auto nextServerKill = start + std::chrono::milliseconds(1500);
        while (std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 200));
            const auto now = std::chrono::steady_clock::now();
            if (now < half && now >= nextServerKill) {
                server.Kill();
                ASSERT_TRUE(server.Start(runtime, TESTKIT_PLUGIN_DIR));
                ++serverKills;
                nextServerKill = now + std::chrono::milliseconds(1500);
                continue;
            }
            if (residentMid == 0 && now >= half) {
                residentMid = ResidentKib(server.Pid());
            }
            const std::vector<pid_t> workers = server.Workers();
            if (!workers.empty()) {
                kill(workers[random() % workers.size()], SIGKILL);
                ++workerKills;
            }
        }
        stop = true;
        for (std::thread& thread : clients) {
            thread.join();
        }
        residentEnd = ResidentKib(server.Pid());
        endFds = server.StableFdCount();
    }
    unsetenv("AIENGINE_RUNTIME_DIR");
    std::printf(
        "%d s, %d clients: %llu calls served, %llu failed and retried, %llu wrong; %llu workers and %llu "
        "servers killed; server %zu descriptors at start, %zu at the end; resident %ld KiB at half "
        "time, %ld KiB at the end\n",
        length, CLIENTS, static_cast<unsigned long long>(counts.ok.load()),
        static_cast<unsigned long long>(counts.failed.load()),
        static_cast<unsigned long long>(counts.wrong.load()), static_cast<unsigned long long>(workerKills),
        static_cast<unsigned long long>(serverKills), startFds, endFds, residentMid, residentEnd);
    RecordProperty("calls", static_cast<int>(counts.ok.load()));
    RecordProperty("failed", static_cast<int>(counts.failed.load()));
    EXPECT_EQ(counts.wrong.load(), 0u);
    EXPECT_GT(counts.ok.load(), 0u);
    EXPECT_GT(workerKills, 0u);
    EXPECT_GT(serverKills, 0u);
    EXPECT_EQ(endFds, startFds);  // every connection's worker gone, nothing left in the server
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A sanitizer's allocator keeps freed memory in its quarantine: the growth would be its.
    EXPECT_LT(residentEnd - residentMid, 8 * 1024);
#endif
    EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace vuna::test
