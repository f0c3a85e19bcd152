// A well-behaved client's latency while one hostile client process floods the server, compared in
// one run with its latency unloaded (alternating rounds, so that other work on the machine weighs
// on both alike). Runs alone (RUN_SERIAL): the rest of the suite would weigh on one side only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "emulation.h"
#include "engine_contract.h"
#include "hostile_peers.h"
#include "proc_status.h"
#include "server_process.h"
#include "spare_cores.h"

namespace vuna::test {
namespace {

// Latencies of a well-behaved client's PROCESS calls, in microseconds.
struct Latencies {
    std::vector<double> us;
    double Percentile(double p) const {
        if (us.empty()) {
            return 0;
        }
        std::vector<double> sorted = us;
        std::sort(sorted.begin(), sorted.end());
        return sorted[std::min(sorted.size() - 1,
                               static_cast<size_t>(p * static_cast<double>(sorted.size())))];
    }
};

// `count` PROCESS calls on `client`, each timed; false when one fails.
bool TimeCalls(RawClient& client, uint64_t id, int count, Latencies& into) {
    UniqueFd tensor = MakeMemfd(64, 1, true);
    for (int i = 0; i < count; ++i) {
        const auto start = std::chrono::steady_clock::now();
        RawReply reply = SendProcess(client, id, {tensor.Get()}, {64});
        const auto end = std::chrono::steady_clock::now();
        if (reply.wire != wire::WireStatus::OK || reply.status != 0) {
            return false;
        }
        into.us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    return true;
}

// One request a flooding client sends again and again: its descriptors (the request file first,
// when it has one) and their sizes; `raw` when it is a record built by hand instead.
struct FloodRequest {
    int32_t command = 0;
    std::vector<int> fds;
    std::vector<uint32_t> sizes;
    std::vector<uint8_t> raw;
};

// The floods: each a number of connections of one hostile process, set up on a fresh
// connection (`prepare`, e.g. an INIT) and then sending its request as fast as the server takes it.
struct Flood {
    const char* name;
    int connections;
    bool sends;  // false: the connections are only held, silent
    std::function<FloodRequest(RawClient&, std::vector<UniqueFd>& keep)> prepare;
};

// A hostile process running `flood` until SIGKILL; it writes one byte to `ready` once all its
// connections are open and set up. The test process has no other thread when it forks, so the
// child may use everything.
pid_t StartFlood(const std::string& socketPath, const Flood& flood, int ready) {
    const pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    std::vector<RawClient> clients(static_cast<size_t>(flood.connections));
    std::vector<FloodRequest> requests;
    std::vector<UniqueFd> keep;
    for (RawClient& client : clients) {
        if (!client.Connect(socketPath)) {
            _exit(1);
        }
        if (flood.sends) {
            requests.push_back(flood.prepare(client, keep));
        }
    }
    const char byte = 1;
    if (write(ready, &byte, 1) != 1) {
        _exit(1);
    }
    if (!flood.sends) {
        for (;;) {
            pause();
        }
    }
    // One request outstanding per connection: the next goes as soon as the last is answered, so
    // the server always has work from every connection and the queues stay short (a stopped
    // flood leaves at most one request per connection behind). Four threads share the
    // connections and wait in poll for answers, as an attacker that wastes no time would.
    auto send = [&clients, &requests](size_t i) {
        const FloodRequest& request = requests[i];
        if (!request.raw.empty()) {
            static_cast<void>(SendRawRecord(clients[i].Socket(), request.raw.data(), request.raw.size(),
                                            request.fds.data(), request.fds.size(), MSG_DONTWAIT));
            return;
        }
        wire::WireMessage message;
        message.sequence = clients[i].TakeSequence();
        message.command = request.command;
        message.sizes = request.sizes;
        static_cast<void>(wire::WireChannel::Send(clients[i].Socket(), message, request.fds, 0));
    };
    constexpr size_t THREADS = 4;
    std::vector<std::thread> threads;
    for (size_t t = 0; t < THREADS; ++t) {
        threads.emplace_back([&clients, &send, t] {
            std::vector<size_t> mine;
            std::vector<pollfd> fds;
            for (size_t i = t; i < clients.size(); i += THREADS) {
                mine.push_back(i);
                fds.push_back(pollfd{clients[i].Socket(), POLLIN, 0});
                send(i);
            }
            for (;;) {
                if (poll(fds.data(), fds.size(), 100) <= 0) {
                    for (size_t k = 0; k < mine.size(); ++k) {
                        send(mine[k]);  // an answer lost to a refusal of ours: start again
                    }
                    continue;
                }
                for (size_t k = 0; k < mine.size(); ++k) {
                    if ((fds[k].revents & POLLIN) == 0) {
                        continue;
                    }
                    wire::WireMessage answer;  // replies and their files are dropped as they come
                    while (wire::WireChannel::Receive(clients[mine[k]].Socket(), answer, 0) ==
                           wire::WireStatus::OK) {
                    }
                    send(mine[k]);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    _exit(0);
}

void StopFlood(pid_t pid) {
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
}

// 64 descriptors in a DEINIT, which takes one: refused with status 4.
FloodRequest RefusedDescriptors(RawClient&, std::vector<UniqueFd>& keep) {
    FloodRequest request;
    RawWireHeader header;
    header.sequence = 1;
    header.command = ENGINE_SERVICE_DEINIT;
    header.handleCount = 64;
    header.sizes.assign(64, 16);
    request.raw = header.Bytes();
    keep.push_back(MakeMemfd(16, 0, false));
    request.fds.assign(64, keep.back().Get());
    return request;
}

// A well-formed PROCESS with 63 input tensors of 4 KiB: served, every tensor mapped.
FloodRequest SixtyThreeTensors(RawClient& client, std::vector<UniqueFd>& keep) {
    uint64_t id = 0;
    ReadReplyId(SendInit(client), id);
    const FixedSizeInfo fixed{id, 63, 0};
    const std::vector<uint8_t> para = ContextBytes(Context{{"k", "v"}});
    const std::vector<uint8_t> bytes =
        ItemBytes({{ITEM_FIXED_SIZE_INFO, sizeof(fixed), &fixed, nullptr},
                   {ITEM_INPUT, static_cast<uint32_t>(para.size()), para.data(), nullptr}});
    keep.push_back(MakeRawFile(bytes));
    FloodRequest request;
    request.command = ENGINE_SERVICE_PROCESS;
    request.fds.push_back(keep.back().Get());
    request.sizes.push_back(static_cast<uint32_t>(bytes.size()));
    keep.push_back(MakeMemfd(4096, 1, true));
    request.fds.insert(request.fds.end(), 63, keep.back().Get());
    request.sizes.insert(request.sizes.end(), 63, 4096);
    return request;
}

// INIT of the connection's service again, with a configuration that fills a 1 MiB request.
FloodRequest MegabyteRequests(RawClient& client, std::vector<UniqueFd>& keep) {
    uint64_t id = 0;
    ReadReplyId(SendInit(client), id);
    const std::vector<uint8_t> cfg = ContextBytes(Context{{"big", std::string((1u << 20) - 200, 'x')}});
    const std::vector<uint8_t> bytes =
        ItemBytes({{ITEM_SERVICE_ID, 8, &id, nullptr},
                   {ITEM_SERVICE_TYPE, 4, "echo", nullptr},
                   {ITEM_DLL_PATH, static_cast<uint32_t>(PLUGIN.size()), PLUGIN.data(), nullptr},
                   {ITEM_CONFIG, static_cast<uint32_t>(cfg.size()), cfg.data(), nullptr}});
    keep.push_back(MakeRawFile(bytes));
    FloodRequest request;
    request.command = ENGINE_SERVICE_INIT;
    request.fds.push_back(keep.back().Get());
    request.sizes.push_back(static_cast<uint32_t>(bytes.size()));
    return request;
}

const Flood FLOODS[] = {
    {"64 descriptors per message, refused", 64, true, RefusedDescriptors},
    {"PROCESS with 63 tensors, served", 16, true, SixtyThreeTensors},
    {"1 MiB requests, served", 16, true, MegabyteRequests},
    {"200 silent connections held", 200, false, nullptr},
};

class FloodTest : public ::testing::TestWithParam<size_t> {};

constexpr int ROUND_PAIRS = 8;
constexpr int CALLS_PER_ROUND = 500;

struct Measured {
    Latencies unloaded;
    Latencies flooded;
    bool served = true;
    bool started = true;  // every hostile process had its connections open and set up in time
    int unsettled = 0;    // unloaded rounds begun before the server had closed the last flood's connections
};

// A hostile process running `flood`, once it has its connections open and set up (up to 10 s);
// -1 when it has not.
pid_t StartedFlood(const std::string& socketPath, const Flood& flood) {
    FdPair ready = Pipe();
    if (!ready.first.Valid()) {
        return -1;
    }
    UniqueFd readEnd = std::move(ready.first);
    UniqueFd writeEnd = std::move(ready.second);
    const pid_t pid = StartFlood(socketPath, flood, writeEnd.Get());
    if (pid <= 0) {
        return -1;
    }
    writeEnd.Reset();
    pollfd pfd{readEnd.Get(), POLLIN, 0};
    char byte = 0;
    if (poll(&pfd, 1, 10000) != 1 || read(readEnd.Get(), &byte, 1) != 1) {
        StopFlood(pid);
        return -1;
    }
    return pid;
}

// Threads of the process `pid`; 0 when unknown.
int ThreadCount(pid_t pid) {
    return static_cast<int>(std::max(0L, StatusNumber(pid, "Threads")));
}

// Waits until the server has a thread for each connection it took: its thread count unchanged for
// 50 ms (up to 2 s). The count only grows while a flood connects; messages do not move it.
void WaitForConnectionThreads(pid_t server) {
    int last = ThreadCount(server);
    for (int still = 0, i = 0; still < 5 && i < 200; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const int now = ThreadCount(server);
        still = now == last ? still + 1 : 0;
        last = now;
    }
}

// Rounds of 500 calls, alternately with a hostile process flooding and with none, so that bursts
// of other work on the host fall on both sides alike. Each flooded round has a fresh hostile
// process, set up and taken in by the server before the round starts; it is killed after the round, and the
// next unloaded round waits (up to 5 s) until the server has closed its connections again: a stopped process
// instead would leave its connections and their queued work in the server.
Measured Measure(const ServerProcess& server, RawClient& client, uint64_t id, const Flood& flood) {
    Measured m;
    const size_t serverFds = server.StableFdCount();
    for (int round = 0; round < 2 * ROUND_PAIRS && m.served && m.started; ++round) {
        const bool flooding = round % 2 == 1;
        pid_t hostile = -1;
        if (flooding) {
            hostile = StartedFlood(server.SocketPath(), flood);
            m.started = hostile > 0;
            if (!m.started) {
                break;
            }
            WaitForConnectionThreads(server.Pid());
            std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the flood under way
        }
        Latencies calls;
        m.served = TimeCalls(client, id, CALLS_PER_ROUND, calls);
        Latencies& side = flooding ? m.flooded : m.unloaded;
        side.us.insert(side.us.end(), calls.us.begin(), calls.us.end());
        if (flooding) {
            StopFlood(hostile);
            int waited = 0;
            for (; waited < 500 && server.FdCount() > serverFds; ++waited) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            m.unsettled += waited == 500 ? 1 : 0;
        }
    }
    return m;
}

// The flood whose p99 must stay within twice the unloaded one is the first (the descriptor
// flood): the p99 of its 4,000 flooded calls at most twice that of the 4,000 calls of the rounds
// in between, in one of up to three measurements (other work on the host can spoil one), judged
// where the host has cores to spare; elsewhere every call must still succeed. The other floods are measured
// and reported, and every call of the good client must succeed under each.
TEST_P(FloodTest, AGoodClientIsServedThroughout) {
    const Flood& flood = FLOODS[GetParam()];
    TempDir tmp;
    const std::string runtime = tmp.Path() + "/run";
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    ServerProcess server;
    ASSERT_TRUE(server.Start(runtime, ECHO.dir));
    RawClient client;
    ASSERT_TRUE(client.Connect(server.SocketPath()));
    uint64_t id = 0;
    ASSERT_TRUE(ReadReplyId(SendInit(client), id));
    Latencies warm;
    ASSERT_TRUE(TimeCalls(client, id, 500, warm));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const bool judged = false;  // instrumented server and client: the times are the sanitizer's
    const std::string unjudged = "an instrumented build";
#else
    // An emulated server's times are the emulator's; on a busy or small host they are the host's.
    std::string unjudged = RunsEmulated() ? "an emulated server" : "";
    const bool judged = GetParam() == 0 && unjudged.empty() && HasCoresToSpare(unjudged);
#endif
    bool within = false;
    for (int attempt = 1; attempt <= (judged ? 3 : 1) && !within; ++attempt) {
        const Measured m = Measure(server, client, id, flood);
        ASSERT_TRUE(m.served);
        ASSERT_TRUE(m.started) << "a hostile process did not get its connections set up";
        const double p50Unloaded = m.unloaded.Percentile(0.5);
        const double p99Unloaded = m.unloaded.Percentile(0.99);
        const double p50Flooded = m.flooded.Percentile(0.5);
        const double p99Flooded = m.flooded.Percentile(0.99);
        within = p99Flooded <= 2 * p99Unloaded;
        const std::string suffix = std::to_string(attempt);
        RecordProperty("p50UnloadedUs" + suffix, static_cast<int>(p50Unloaded));
        RecordProperty("p99UnloadedUs" + suffix, static_cast<int>(p99Unloaded));
        RecordProperty("p50FloodedUs" + suffix, static_cast<int>(p50Flooded));
        RecordProperty("p99FloodedUs" + suffix, static_cast<int>(p99Flooded));
        RecordProperty("unsettledRounds" + suffix, m.unsettled);
        std::printf(
            "%s, measurement %d: good client, 4000 calls each: unloaded p50 %.0f us p99 %.0f us; "
            "flooded p50 %.0f us p99 %.0f us; %d unloaded rounds begun before the server had settled\n",
            flood.name, attempt, p50Unloaded, p99Unloaded, p50Flooded, p99Flooded, m.unsettled);
    }
    if (judged) {
        EXPECT_TRUE(within) << "the flooded p99 exceeded twice the unloaded one in every measurement";
    } else if (GetParam() == 0) {
        std::printf("p99 not judged: %s\n", unjudged.c_str());
        RecordProperty("p99NotJudged", unjudged);
    }
    EXPECT_EQ(server.Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Floods, FloodTest, ::testing::Range<size_t>(0, std::size(FLOODS)));

}  // namespace
}  // namespace vuna::test
