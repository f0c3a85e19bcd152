// The server keeps a connection's tensor mappings between its commands: a buffer passed again is
// not mapped again, yet every command sees exactly the memory it passes. Counted through the
// statistics socket (tensors mapped afresh, cache hits) and the /proc/<pid>/maps of the server and
// its workers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fd_count.h"
#include "raw_client.h"
#include "server_commands.h"
#include "server_process.h"
#include "stat_record.h"
#include "temp_dir.h"

namespace vuna::test {
namespace {

namespace fs = std::filesystem;
constexpr uint32_t PAGE = 4096;
constexpr uint32_t MIB = 1u << 20;

// A memfd named `name` of `size` bytes of `fill`, sealed against shrinking.
UniqueFd NamedMemfd(const char* name, uint32_t size, uint8_t fill) {
    UniqueFd fd(memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
    std::vector<uint8_t> bytes(size, fill);
    if (!fd.Valid() || ftruncate(fd.Get(), size) != 0 ||
        (size > 0 && pwrite(fd.Get(), bytes.data(), size, 0) != static_cast<ssize_t>(size)) ||
        fcntl(fd.Get(), F_ADD_SEALS, F_SEAL_SHRINK) != 0) {
        return UniqueFd();
    }
    return fd;
}

// The bytes of `pid`'s mappings of memfds named `name`.
uint64_t MappedBytesOf(pid_t pid, const std::string& name) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    uint64_t total = 0;
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        uint64_t from = 0;
        uint64_t to = 0;
        char dash = 0;
        std::string skip;
        std::string path;
        fields >> std::hex >> from >> dash >> to >> skip >> skip >> skip >> skip;
        std::getline(fields >> std::ws, path);
        if (path == "/memfd:" + name + " (deleted)" || path == "/memfd:" + name) {
            total += to - from;
        }
    }
    return total;
}

// The bytes of such mappings in the server and the workers serving its connections.
uint64_t MappedBytes(const ServerProcess& server, const std::string& name) {
    uint64_t total = MappedBytesOf(server.Pid(), name);
    for (pid_t worker : server.Workers()) {
        total += MappedBytesOf(worker, name);
    }
    return total;
}

// Every byte of `fd`'s first `size` bytes is `fill`.
bool Holds(int fd, uint32_t size, uint8_t fill) {
    std::vector<uint8_t> bytes(size);
    return pread(fd, bytes.data(), size, 0) == static_cast<ssize_t>(size) &&
           std::all_of(bytes.begin(), bytes.end(), [fill](uint8_t b) { return b == fill; });
}

class MappingCacheTest : public ::testing::Test {
protected:
    void StartServer(const std::vector<std::string>& extra = {}) {
        runtimeDir_ = tmp_.Path() + "/run";
        fs::create_directories(runtimeDir_);
        ASSERT_TRUE(server_.Start(runtimeDir_, TESTKIT_PLUGIN_DIR, extra));
    }

    // A connection with an initialised testkit service.
    bool Open(RawClient& client, uint64_t& id) {
        RawReply init;
        return client.Connect(server_.SocketPath()) && (init = SendInit(client, 0)).status == 0 &&
               ReadReplyId(init, id);
    }

    // PROCESS of `in` into `out` (each fd, size); the engine's "inputSum", or -1 on failure.
    long Sum(RawClient& client, uint64_t id, const std::vector<std::pair<int, uint32_t>>& in,
             const std::vector<std::pair<int, uint32_t>>& outputs, uint8_t fill = 90) {
        std::vector<int> fds;
        std::vector<uint32_t> sizes;
        for (const auto& tensor : in) {
            fds.push_back(tensor.first);
            sizes.push_back(tensor.second);
        }
        for (const auto& tensor : outputs) {
            fds.push_back(tensor.first);
            sizes.push_back(tensor.second);
        }
        RawReply reply = SendProcess(client, id, {{"fill", std::to_string(fill)}}, fds, sizes,
                                     static_cast<uint32_t>(in.size()), static_cast<uint32_t>(outputs.size()));
        if (reply.status != 0) {
            return -1;
        }
        const Context out = OutPara(reply);
        const std::string* sum = out.Find("inputSum");
        return sum != nullptr ? std::stol(*sum) : -1;
    }

    // The testkit record's {tensors mapped afresh, cache hits}.
    std::vector<uint64_t> Counts() {
        const std::string record = ReadRecord(runtimeDir_ + "/" + aiengine::STAT_SOCKET_NAME);
        const std::vector<std::string> lines = TypeLines(record, "testkit");
        const std::vector<uint64_t> tensors = Numbers(lines, "tensors");
        const std::vector<uint64_t> hits = Numbers(lines, "cache_hits");
        return {tensors.empty() ? 0 : tensors[0], hits.empty() ? 0 : hits[0]};
    }

    TempDir tmp_;
    std::string runtimeDir_;
    ServerProcess server_;
};

// Two buffers used in turn: each is mapped once, each command sees its own, and the output goes
// into the buffer passed, not one mapped for an earlier command.
TEST_F(MappingCacheTest, ABufferPassedAgainIsMappedOnceAndNeverTakenForAnother) {
    StartServer();
    FdLeakCheck leaks;
    RawClient client;
    uint64_t id = 0;
    ASSERT_TRUE(Open(client, id));
    UniqueFd a = NamedMemfd("cache_a", PAGE, 1);
    UniqueFd b = NamedMemfd("cache_b", PAGE, 2);
    UniqueFd outA = NamedMemfd("cache_out_a", PAGE, 0);
    UniqueFd outB = NamedMemfd("cache_out_b", PAGE, 0);
    ASSERT_TRUE(a.Valid() && b.Valid() && outA.Valid() && outB.Valid());
    const std::vector<uint64_t> before = Counts();
    for (int round = 0; round < 3; ++round) {
        const uint8_t fill = static_cast<uint8_t>(10 + round);
        EXPECT_EQ(Sum(client, id, {{a.Get(), PAGE}}, {{outA.Get(), PAGE}}, fill), long{PAGE} * 1);
        EXPECT_EQ(Sum(client, id, {{b.Get(), PAGE}}, {{outB.Get(), PAGE}}, fill + 100), long{PAGE} * 2);
        EXPECT_TRUE(Holds(outA.Get(), PAGE, fill)) << round;
        EXPECT_TRUE(Holds(outB.Get(), PAGE, fill + 100)) << round;
    }
    // Both in one command, and the same one as input and output.
    EXPECT_EQ(Sum(client, id, {{a.Get(), PAGE}, {b.Get(), PAGE}}, {{a.Get(), PAGE}}, 5), long{PAGE} * 3);
    EXPECT_TRUE(Holds(a.Get(), PAGE, 5));
    const std::vector<uint64_t> after = Counts();
    EXPECT_EQ(after[0] - before[0], 4u);           // a, b, outA, outB: once each
    EXPECT_EQ(after[1] - before[1], 12u - 4 + 3);  // every other use
    EXPECT_EQ(MappedBytes(server_, "cache_a"), PAGE);
}

// What a new buffer under an old descriptor number, or a buffer grown, gets.
TEST_F(MappingCacheTest, NewMemoryUnderAnOldNumberAndAGrownBufferAreMappedAgain) {
    StartServer();
    FdLeakCheck leaks;
    RawClient client;
    uint64_t id = 0;
    ASSERT_TRUE(Open(client, id));
    UniqueFd first = NamedMemfd("cache_first", PAGE, 1);
    ASSERT_TRUE(first.Valid());
    const int number = first.Get();
    EXPECT_EQ(Sum(client, id, {{number, PAGE}}, {}), long{PAGE} * 1);
    // The buffer freed and a new one put under its number (dup2 closes the old file there).
    UniqueFd second = NamedMemfd("cache_second", PAGE, 3);
    ASSERT_TRUE(second.Valid());
    ASSERT_EQ(dup2(second.Get(), first.Release()), number);
    UniqueFd same(number);
    second.Reset();
    std::vector<uint64_t> before = Counts();
    EXPECT_EQ(Sum(client, id, {{number, PAGE}}, {}), long{PAGE} * 3);
    EXPECT_EQ(Counts()[0] - before[0], 1u);

    // Grown by a page of 4s: a claim of the new size is mapped again, the old size is not.
    std::vector<uint8_t> fours(PAGE, 4);
    ASSERT_EQ(ftruncate(number, 2 * PAGE), 0);
    ASSERT_EQ(pwrite(number, fours.data(), PAGE, PAGE), static_cast<ssize_t>(PAGE));
    before = Counts();
    EXPECT_EQ(Sum(client, id, {{number, 2 * PAGE}}, {}), long{PAGE} * 7);
    EXPECT_EQ(Sum(client, id, {{number, PAGE}}, {}), long{PAGE} * 3);
    EXPECT_EQ(Sum(client, id, {{number, 2 * PAGE}}, {}), long{PAGE} * 7);
    const std::vector<uint64_t> after = Counts();
    EXPECT_EQ(after[0] - before[0], 1u);
    EXPECT_EQ(after[1] - before[1], 2u);
    EXPECT_EQ(MappedBytes(server_, "cache_second"), 2u * PAGE);  // the short mapping went
    // A kept mapping (its pages resident by now) does not excuse a check: a hole punched since is
    // refused, also when a page allocated past the end makes the block count whole again.
    ASSERT_EQ(fallocate(number, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, PAGE), 0);
    ASSERT_EQ(fallocate(number, FALLOC_FL_KEEP_SIZE, 2 * PAGE, PAGE), 0);
    struct stat st {};
    ASSERT_EQ(fstat(number, &st), 0);
    ASSERT_GE(static_cast<uint64_t>(st.st_blocks) * 512, 2u * PAGE);
    EXPECT_EQ(Sum(client, id, {{number, 2 * PAGE}}, {}), -1);
    EXPECT_EQ(Sum(client, id, {{number, PAGE}}, {}), -1);
}

// Fresh 8 MiB buffers, one per command: what the server keeps stays within the smaller of the two
// bounds, and goes when the connection closes.
TEST_F(MappingCacheTest, KeptMappingsStayWithinTheBoundAndGoWithTheConnection) {
    struct Bound {
        std::vector<std::string> options;
        uint64_t bytes;
    };
    const Bound bounds[] = {{{"--max-mapped-bytes", std::to_string(32 * MIB)}, 32 * MIB},
                            {{"--max-mapped-tensors", "2"}, 16 * MIB},
                            {{"--max-mapped-tensors", "0"}, 0}};
    for (const Bound& bound : bounds) {
        SCOPED_TRACE(bound.options[0] + " " + bound.options[1]);
        server_.Stop();
        StartServer(bound.options);
        FdLeakCheck leaks;
        RawClient client;
        uint64_t id = 0;
        ASSERT_TRUE(Open(client, id));
        uint64_t most = 0;
        for (int i = 0; i < 12; ++i) {
            UniqueFd fresh = NamedMemfd("cache_bound", 8 * MIB, 1);
            ASSERT_TRUE(fresh.Valid());
            ASSERT_EQ(Sum(client, id, {{fresh.Get(), 8 * MIB}}, {}), long{8 * MIB});
            most = std::max(most, MappedBytes(server_, "cache_bound"));
        }
        EXPECT_EQ(most, bound.bytes);
        client.Close();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (MappedBytes(server_, "cache_bound") != 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(MappedBytes(server_, "cache_bound"), 0u);
    }
}

// The same buffer on two connections is mapped by each: a connection never serves another's
// mapping. Run by several threads at once, each with its own connection.
TEST_F(MappingCacheTest, ConnectionsNeverShareAMapping) {
    StartServer();
    FdLeakCheck leaks;
    constexpr int CONNECTIONS = 4;
    constexpr int ROUNDS = 25;
    UniqueFd shared = NamedMemfd("cache_shared", PAGE, 1);
    ASSERT_TRUE(shared.Valid());
    const std::vector<uint64_t> before = Counts();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < CONNECTIONS; ++c) {
        threads.emplace_back([&, c] {
            RawClient client;
            uint64_t id = 0;
            if (!Open(client, id)) {
                ++wrong;
                return;
            }
            UniqueFd own = NamedMemfd("cache_own", PAGE, static_cast<uint8_t>(10 + c));
            for (int round = 0; round < ROUNDS; ++round) {
                if (Sum(client, id, {{shared.Get(), PAGE}, {own.Get(), PAGE}}, {}) != long{PAGE} * (11 + c)) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    const std::vector<uint64_t> after = Counts();
    EXPECT_EQ(after[0] - before[0], 2u * CONNECTIONS);  // shared and own, by each connection
    EXPECT_EQ(after[1] - before[1], 2u * CONNECTIONS * (ROUNDS - 1));
}

}  // namespace
}  // namespace vuna::test

namespace vuna::test {
namespace {

// The client file bytes a worker maps, kept and in flight, stay within its own bound (its kept
// mappings are dropped to make room), and those of all workers of one uid (both clients here are
// of one) within half the service's; what a worker held is freed when it ends.
TEST_F(MappingCacheTest, ClientFileBytesStayWithinTheWorkersAndTheUidsBounds) {
    server_.Stop();
    StartServer(
        {"--worker-file-bytes-max", std::to_string(16 * MIB), "--file-bytes-max", std::to_string(40 * MIB)});
    FdLeakCheck leaks;
    auto status = [](RawClient& client, uint64_t id, uint64_t bytes) {
        UniqueFd fresh = NamedMemfd("cache_budget", bytes, 1);
        return SendProcess(client, id, {}, {fresh.Get()}, {static_cast<uint32_t>(bytes)}, 1, 0).status;
    };
    RawClient a;
    RawClient b;
    uint64_t idA = 0;
    uint64_t idB = 0;
    ASSERT_TRUE(Open(a, idA));
    ASSERT_TRUE(Open(b, idB));
    EXPECT_EQ(status(a, idA, 8 * MIB), 0);                          // a keeps 8 MiB mapped
    EXPECT_EQ(status(a, idA, 20 * MIB), aiengine::SERVER_E_LIMIT);  // over a's 16 on its own
    EXPECT_EQ(status(a, idA, 12 * MIB), 0);                         // 8 + 12: the 8 kept go, 12 kept
    EXPECT_EQ(status(b, idB, 12 * MIB), aiengine::SERVER_E_LIMIT);  // 12 + 12 over the uid's 20
    EXPECT_EQ(status(b, idB, 8 * MIB), 0);                          // 12 + 8: the uid's 20, kept
    a.Close();  // its worker ends: its 12 MiB are the uid's again
    int32_t last = -1;
    for (int i = 0; i < 200 && (last = status(b, idB, 12 * MIB)) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(last, 0);
}

}  // namespace
}  // namespace vuna::test
