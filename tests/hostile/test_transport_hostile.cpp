// A hostile server against the transport and the client library, played by a fake server in this
// process: reply files that are unsafe to map (hugetlbfs, sparse, oversized, on disk), replies
// that would take long to decode, a flood of large events behind a slow listener, and a request
// object used in a child of fork. Each case checks that the attack fails and what the caller sees.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/falloc.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ai_hidl_request_client.h"
#include "engine_service.h"
#include "fake_server.h"
#include "fd_count.h"
#include "log_capture.h"
#include "run_queue.h"
#include "temp_dir.h"

namespace vuna::rpc {
namespace {

using test::FdLeakCheck;
using Clock = std::chrono::steady_clock;

constexpr uint32_t DEFAULT_LIMIT = 4u << 20;  // AIENGINE_MAX_REPLY_BYTES unset

// Bounds of resident memory are those of a plain build; the sanitizers keep shadow memory (and
// ASan a quarantine of freed blocks) in proportion to what the program allocates.
// Latencies are judged in a plain build only: instrumented code on a loaded host says little.
#if defined(__SANITIZE_THREAD__)
constexpr size_t MEMORY_FACTOR = 8;
constexpr bool LATENCY_JUDGED = false;
#elif defined(__SANITIZE_ADDRESS__)
constexpr size_t MEMORY_FACTOR = 4;
constexpr bool LATENCY_JUDGED = false;
#else
constexpr size_t MEMORY_FACTOR = 1;
constexpr bool LATENCY_JUDGED = true;
#endif
constexpr uint32_t TAIL_MAGIC = 123456;

int64_t MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Resident memory of this process, from /proc/self/statm.
size_t ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    size_t total = 0;
    size_t resident = 0;
    statm >> total >> resident;
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Growth of resident memory since `before` (0 when it shrank).
size_t GrownSince(size_t before) {
    const size_t now = ResidentBytes();
    return now > before ? now - before : 0;
}

void Put32(UniqueFd& fd, uint32_t value, off_t offset) {
    ASSERT_EQ(pwrite(fd.Get(), &value, 4, offset), 4);
}

UniqueFd Memfd(unsigned flags = 0) {
    return UniqueFd(memfd_create("hostile", MFD_CLOEXEC | MFD_ALLOW_SEALING | flags));
}

void Seal(const UniqueFd& fd) {
    ASSERT_EQ(fcntl(fd.Get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW), 0);
}

// A sealed memfd of `size` bytes, every one of them written.
UniqueFd DenseFile(uint32_t size) {
    UniqueFd fd = Memfd();
    const std::string bytes(size, 'x');
    EXPECT_EQ(pwrite(fd.Get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(size));
    Seal(fd);
    return fd;
}

// A sealed memfd of `size` bytes with only its first and last page written: an item buffer of one
// item holding a Context of as many empty entries as fit, which reads back as zeros in between.
UniqueFd SparseContextReply(uint64_t size) {
    UniqueFd fd = Memfd();
    EXPECT_EQ(ftruncate(fd.Get(), static_cast<off_t>(size)), 0);
    const uint32_t item = static_cast<uint32_t>(size - 8);
    Put32(fd, item, 0);
    Put32(fd, (item - 4) / 8, 4);  // entry count; each empty entry is two zero length words
    Put32(fd, TAIL_MAGIC, static_cast<off_t>(size - 4));
    Seal(fd);
    return fd;
}

// A sealed, fully written reply of at most `limit` bytes: one item holding a Context of distinct
// three-byte keys with empty values, as many as fit.
UniqueFd DistinctKeysReply(uint32_t limit, uint32_t& size) {
    const uint32_t entries = (limit - 12) / 11;
    std::string context(4 + 11 * static_cast<size_t>(entries), '\0');
    std::memcpy(&context[0], &entries, 4);
    for (uint32_t i = 0; i < entries; ++i) {
        char* entry = &context[4 + 11 * static_cast<size_t>(i)];
        const uint32_t three = 3;
        std::memcpy(entry, &three, 4);
        entry[4] = static_cast<char>(i >> 16);
        entry[5] = static_cast<char>(i >> 8);
        entry[6] = static_cast<char>(i);
        // value length 0: the four zero bytes already there
    }
    std::string bytes(4, '\0');
    const auto item = static_cast<uint32_t>(context.size());
    std::memcpy(&bytes[0], &item, 4);
    bytes += context;
    bytes.append(reinterpret_cast<const char*>(&TAIL_MAGIC), 4);
    size = static_cast<uint32_t>(bytes.size());
    return SealedFile(bytes);
}

// A hugetlbfs memfd, sealed, of one huge page; with a free huge page it holds a real page (the
// attack punches it out under the reader's mapping); without one it is sized but holds none.
UniqueFd HugetlbFile(bool& backed) {
    UniqueFd fd = Memfd(MFD_HUGETLB);
    backed = false;
    if (!fd.Valid()) {
        return fd;
    }
    const off_t huge = 2 << 20;
    if (ftruncate(fd.Get(), huge) != 0) {
        return UniqueFd();
    }
    backed = fallocate(fd.Get(), 0, 0, huge) == 0;
    Seal(fd);
    return fd;
}

// The reply of INIT: the item "serviceId".
void ReplyServiceId(int socket, uint64_t sequence, uint64_t serviceId) {
    std::string bytes(4, '\0');
    const uint32_t eight = 8;
    std::memcpy(&bytes[0], &eight, 4);
    bytes.append(reinterpret_cast<const char*>(&serviceId), 8);
    bytes.append(reinterpret_cast<const char*>(&TAIL_MAGIC), 4);
    UniqueFd reply = SealedFile(bytes);
    Reply(socket, sequence, 0, {reply.Get()}, {static_cast<uint32_t>(bytes.size())});
}

bool LogMentions(const test::LogCapture& logs, const std::string& text) {
    for (const std::string& line : logs.Messages()) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Commands time out after 2 s, so a stuck exchange fails the case instead of hanging it.
class HostileTransportTest : public FakeServerTest {
protected:
    HostileTransportTest() : FakeServerTest("2000") {}
};

// Every file the fake answers with; each entry is refused for its own reason (the logged one), the
// call fails with -105, nothing is handed out, and the connection is gone at once.
TEST_F(HostileTransportTest, RepliesUnsafeToMapAreRefusedAndEndTheConnection) {
    struct Case {
        const char* name;
        std::function<void(std::vector<UniqueFd>& files, std::vector<uint32_t>& sizes)> make;
        const char* reason;  // empty: accepted
    };
    bool hugeBacked = false;
    const Case cases[] = {
        {"hugetlbfs memfd",
         [&](std::vector<UniqueFd>& f, std::vector<uint32_t>& s) {
             f.push_back(HugetlbFile(hugeBacked));
             s.push_back(4096);
         },
         "not a memory file of tmpfs"},
        {"regular file on disk",
         [&](std::vector<UniqueFd>& f, std::vector<uint32_t>& s) {
             const std::string path = dir_.Path() + "/reply";
             UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
             EXPECT_EQ(pwrite(fd.Get(), "abcdefgh", 8, 0), 8);
             unlink(path.c_str());
             f.push_back(std::move(fd));
             s.push_back(8);
         },
         "not a memory file of tmpfs"},
        {"sparse memfd within the limit",
         [](std::vector<UniqueFd>& f, std::vector<uint32_t>& s) {
             f.push_back(SparseContextReply(1 << 20));
             s.push_back(1 << 20);
         },
         "not backed by allocated pages"},
        {"sparse memfd of 4 GiB",
         [](std::vector<UniqueFd>& f, std::vector<uint32_t>& s) {
             f.push_back(SparseContextReply(0xFFFFFFFFull));
             s.push_back(0xFFFFFFFFu);
         },
         "over the reply size limit"},
        {"dense memfd one byte over the limit",
         [](std::vector<UniqueFd>& f, std::vector<uint32_t>& s) {
             f.push_back(DenseFile(DEFAULT_LIMIT + 1));
             s.push_back(DEFAULT_LIMIT + 1);
         },
         "over the reply size limit"},
        {"two dense memfds over the limit together",
         [](std::vector<UniqueFd>& f, std::vector<uint32_t>& s) {
             for (int i = 0; i < 2; ++i) {
                 f.push_back(DenseFile(DEFAULT_LIMIT / 2 + 1));
                 s.push_back(DEFAULT_LIMIT / 2 + 1);
             }
         },
         "over the reply size limit"},
        {"dense memfd of exactly the limit",
         [](std::vector<UniqueFd>& f, std::vector<uint32_t>& s) {
             f.push_back(DenseFile(DEFAULT_LIMIT));
             s.push_back(DEFAULT_LIMIT);
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FdLeakCheck leaks;
        test::LogCapture logs;
        std::vector<UniqueFd> files;
        std::vector<uint32_t> sizes;
        c.make(files, sizes);
        if (!files.empty() && !files[0].Valid()) {
            // No hugetlbfs here: the file on disk stands for the file systems other than tmpfs.
            EXPECT_STREQ(c.name, "hugetlbfs memfd") << "cannot make the file";
            RecordProperty("hugetlbfs", "memfd_create(MFD_HUGETLB) failed: case skipped");
            continue;
        }
        FakeServer server(dir_.Path(), [&](int socket, WireMessage& m) {
            std::vector<int> raw;
            for (const UniqueFd& fd : files) {
                raw.push_back(fd.Get());
            }
            Reply(socket, m.sequence, m.command == 1000 ? 0 : 8, m.command == 1000 ? raw : std::vector<int>{},
                  m.command == 1000 ? sizes : std::vector<uint32_t>{});
        });
        RequestPtr request = Connect(server);
        ASSERT_NE(request, nullptr);
        std::vector<RpcHandle> outputs;
        const int result = request->Execute(0, 123, 1000, {}, outputs);
        const auto start = Clock::now();
        const int next = request->Execute(0, 123, 1004, {}, outputs);
        if (c.reason[0] == '\0') {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(outputs.size(), files.size());
            EXPECT_EQ(next, 8);
            DedicatedSerializer::CloseRpcHandles(outputs);
            continue;
        }
        EXPECT_EQ(result, TRANSPORT_E_PROTOCOL);
        EXPECT_TRUE(outputs.empty());
        EXPECT_TRUE(LogMentions(logs, c.reason)) << "expected the reason: " << c.reason;
        EXPECT_EQ(next, TRANSPORT_E_PROTOCOL);
        EXPECT_LT(MsSince(start), 100);
        EXPECT_TRUE(server.WaitClosed(1000));
        DedicatedSerializer::CloseRpcHandles(outputs);  // none, unless the attack got through
        request.reset();
        files.clear();
    }
    RecordProperty("hugetlbPageBacked", hugeBacked ? "yes" : "no (no free huge page: sized, sealed, empty)");
}

TEST_F(HostileTransportTest, ReplySizeLimitFollowsTheEnvironment) {
    const struct {
        const char* limit;
        uint32_t size;
        int expected;
    } cases[] = {
        {"64", 64, 0},
        {"64", 65, TRANSPORT_E_PROTOCOL},
        {"8388608", 6u << 20, 0},
        {"0", DEFAULT_LIMIT, 0},  // refused value: the default
        {"0", DEFAULT_LIMIT + 1, TRANSPORT_E_PROTOCOL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.limit) + " / " + std::to_string(c.size));
        setenv("AIENGINE_MAX_REPLY_BYTES", c.limit, 1);  // read when the request object is made
        UniqueFd file = DenseFile(c.size);
        FakeServer server(dir_.Path(), [&](int socket, WireMessage& m) {
            Reply(socket, m.sequence, 0, {file.Get()}, {c.size});
        });
        RequestPtr request = Connect(server);
        ASSERT_NE(request, nullptr);
        std::vector<RpcHandle> outputs;
        EXPECT_EQ(request->Execute(0, 123, 1000, {}, outputs), c.expected);
        DedicatedSerializer::CloseRpcHandles(outputs);
    }
}

// The client library decodes the reply after Execute has returned, so the deadline can cover the
// decoding only through what the transport lets through: a reply that arrives just before the
// deadline must still be decoded (or refused) soon after it.
TEST_F(HostileTransportTest, ProcessEndsSoonAfterItsDeadlineWhateverTheReply) {
    constexpr int DEADLINE_MS = 1000;
    setenv("AIENGINE_TIMEOUT_MS", std::to_string(DEADLINE_MS).c_str(), 1);
    struct Case {
        const char* name;
        std::function<UniqueFd(uint32_t& size)> make;
        int expected;
        int64_t allowanceMs;  // past the deadline
    };
    const Case cases[] = {
        {"sparse 1 GiB of empty entries",
         [](uint32_t& size) {
             size = 1u << 30;
             return SparseContextReply(size);
         },
         TRANSPORT_E_PROTOCOL, 300},
        {"sparse 4 MiB of empty entries",
         [](uint32_t& size) {
             size = DEFAULT_LIMIT;
             return SparseContextReply(size);
         },
         TRANSPORT_E_PROTOCOL, 300},
        {"4 MiB of distinct keys", [](uint32_t& size) { return DistinctKeysReply(DEFAULT_LIMIT, size); }, 0,
         3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FdLeakCheck leaks;
        uint32_t size = 0;
        UniqueFd file = c.make(size);
        const uint64_t serviceId = 77;
        FakeServer server(dir_.Path(), [&](int socket, WireMessage& m) {
            if (m.command == 1000) {
                ReplyServiceId(socket, m.sequence, serviceId);
            } else if (m.command == 1001) {  // PROCESS: the hostile reply, at the last moment
                std::this_thread::sleep_for(std::chrono::milliseconds(DEADLINE_MS - 150));
                Reply(socket, m.sequence, 0, {file.Get()}, {size});
            } else {
                Reply(socket, m.sequence, 0);
            }
        });
        std::shared_ptr<IEngineService> client;
        CreateEngineClient("echo", "libaiengine_plugin_echo.so", client);
        ASSERT_NE(client, nullptr);
        ASSERT_EQ(client->Init(Context{}), 0);
        const size_t residentBefore = ResidentBytes();
        Context output;
        const auto start = Clock::now();
        EXPECT_EQ(client->Process(Context{}, {}, {}, output), c.expected);
        const int64_t elapsed = MsSince(start);
        const size_t grown = GrownSince(residentBefore);
        EXPECT_LT(elapsed, DEADLINE_MS + c.allowanceMs);
        EXPECT_LT(grown, MEMORY_FACTOR * (size_t{128} << 20));
        RecordProperty(std::string(c.name) + ": Process ms", static_cast<int>(elapsed));
        RecordProperty(std::string(c.name) + ": resident MiB grown", static_cast<int>(grown >> 20));
        RecordProperty(std::string(c.name) + ": entries", static_cast<int>(output.Size()));
        client.reset();
    }
}

// Blocks in OnEvent until released, and counts what it was given.
class SlowListener : public IRPCListener {
public:
    // Releases the listener when the scope ends, on every path: a request object cannot be
    // destroyed while its listener is stuck.
    struct ReleaseAtExit {
        std::shared_ptr<SlowListener> listener;
        ~ReleaseAtExit() { listener->Release(); }
    };
    void OnEvent(uint64_t, const Context&) override {
        std::unique_lock<std::mutex> lock(mutex_);
        ++delivered_;
        released_.wait(lock, [this] { return open_; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        released_.notify_all();
    }
    // The count once no event has arrived for 200 ms (at most 10 s).
    size_t SettledCount() {
        size_t last = Delivered();
        for (int still = 0, i = 0; still < 4 && i < 200; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const size_t now = Delivered();
            still = now == last ? still + 1 : 0;
            last = now;
        }
        return last;
    }
    size_t Delivered() {
        std::lock_guard<std::mutex> lock(mutex_);
        return delivered_;
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    size_t delivered_ = 0;
    bool open_ = false;
};

// A fake server that answers every command with status 0 and, before it answers `command`, sends
// `count` events of service 5, each the file `eventFd` of `size` bytes.
FakeServer::Handler EventsBeforeReply(int32_t command, int count, int eventFd, size_t size) {
    return [=](int socket, WireMessage& m) {
        if (m.command == command) {
            WireMessage event;
            event.type = WireMessageType::EVENT;
            event.serviceId = 5;
            event.sizes = {static_cast<uint32_t>(size)};
            for (int i = 0; i < count; ++i) {
                WireChannel::Send(socket, event, {eventFd}, 1000);
            }
        }
        Reply(socket, m.sequence, 0);
    };
}

TEST_F(HostileTransportTest, EventFloodBehindASlowListenerIsBoundedInBytes) {
    setenv("AIENGINE_TIMEOUT_MS", "30000", 1);  // the flood comes before the first reply
    FdLeakCheck leaks;
    constexpr int EVENTS = 1100;
    const std::string bytes = EventBytes(Context{{"frame", std::string(1 << 20, 'e')}});  // about 1 MiB
    UniqueFd eventFile = SealedFile(bytes);  // sent again and again: each copy is decoded on its own
    FakeServer server(dir_.Path(), EventsBeforeReply(1, EVENTS, eventFile.Get(), bytes.size()));
    RequestPtr request = Connect(server);
    ASSERT_NE(request, nullptr);
    auto listener = std::make_shared<SlowListener>();
    const SlowListener::ReleaseAtExit release{listener};
    ASSERT_EQ(request->SetListener(123, {}, listener), 0);
    const size_t residentBefore = ResidentBytes();
    std::vector<RpcHandle> outputs;
    const auto start = Clock::now();
    ASSERT_EQ(request->Execute(0, 123, 1, {}, outputs), 0);  // the flood came before this reply
    const int64_t floodMs = MsSince(start);
    const size_t grown = GrownSince(residentBefore);
    // Replies still flow while the listener is stuck.
    const auto again = Clock::now();
    EXPECT_EQ(request->Execute(0, 123, 2, {}, outputs), 0);
    EXPECT_LT(MsSince(again), 500);
    listener->Release();
    const size_t delivered = listener->SettledCount();
    // One event in the listener's hands, the rest what 16 MiB hold at about 1 MiB each.
    const size_t perEvent = bytes.size() + 128;
    EXPECT_GE(delivered, 2u);
    EXPECT_LE(delivered, 1 + (size_t{16} << 20) / perEvent);
    EXPECT_LT(grown, MEMORY_FACTOR * (size_t{96} << 20));
    RecordProperty("delivered", static_cast<int>(delivered));
    RecordProperty("residentMiBGrown", static_cast<int>(grown >> 20));
    RecordProperty("floodMs", static_cast<int>(floodMs));
}

// p50 and p99 of `samples` (microseconds), sorted in place.
std::pair<int64_t, int64_t> Percentiles(std::vector<int64_t>& samples) {
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

// A client's commands on the connection whose listener is stuck, with and without eight 1 MiB
// events in front of every reply: events that no longer fit are dropped unread, so the commands
// pay little for the flood. Quiet and flooded calls alternate, so that other work on the host
// weighs on both alike, and a call during which this process's threads waited over 1 ms for a CPU
// is left out of both (the host's delay, not the client's): more calls are made instead, up to
// four times as many.
TEST_F(HostileTransportTest, CommandLatencyDuringAnEventFloodBehindAStuckListener) {
    FdLeakCheck leaks;
    constexpr size_t CALLS = 300;
    constexpr int EVENTS_PER_REPLY = 8;
    constexpr uint64_t DISTURBED_NS = 1000000;
    const std::string bytes = EventBytes(Context{{"frame", std::string(1 << 20, 'e')}});
    UniqueFd eventFile = SealedFile(bytes);  // the same file every time: the fake's cost stays small
    FakeServer server(dir_.Path(), EventsBeforeReply(3, EVENTS_PER_REPLY, eventFile.Get(), bytes.size()));
    RequestPtr request = Connect(server);
    ASSERT_NE(request, nullptr);
    auto listener = std::make_shared<SlowListener>();
    const SlowListener::ReleaseAtExit release{listener};
    ASSERT_EQ(request->SetListener(123, {}, listener), 0);
    std::vector<int64_t> samples[2];  // command 2 (quiet), command 3 (eight events before the reply)
    int disturbed = 0;
    for (size_t i = 0; i < 8 * CALLS && (samples[0].size() < CALLS || samples[1].size() < CALLS); ++i) {
        const size_t side = i % 2;
        std::vector<RpcHandle> outputs;
        const uint64_t waitedBefore = test::RunQueueWaitNs();
        const auto start = Clock::now();
        ASSERT_EQ(request->Execute(0, 123, side == 0 ? 2 : 3, {}, outputs), 0);
        const auto took = Clock::now() - start;
        if (test::RunQueueWaitNs() - waitedBefore > DISTURBED_NS) {
            ++disturbed;
            continue;
        }
        if (samples[side].size() < CALLS) {
            samples[side].push_back(std::chrono::duration_cast<std::chrono::microseconds>(took).count());
        }
    }
    ASSERT_FALSE(samples[0].empty() || samples[1].empty()) << disturbed << " calls disturbed by the host";
    const std::pair<int64_t, int64_t> quiet = Percentiles(samples[0]);
    const std::pair<int64_t, int64_t> flood = Percentiles(samples[1]);
    listener->Release();
    EXPECT_LE(listener->SettledCount(), 1 + (size_t{16} << 20) / (bytes.size() + 128));
    if (LATENCY_JUDGED) {
        EXPECT_LT(flood.second, 2 * quiet.second + 5000)
            << samples[0].size() << " quiet and " << samples[1].size() << " flooded calls judged, "
            << disturbed << " left out";
    }
    RecordProperty("quiet p50 us", static_cast<int>(quiet.first));
    RecordProperty("quiet p99 us", static_cast<int>(quiet.second));
    RecordProperty("flood p50 us", static_cast<int>(flood.first));
    RecordProperty("flood p99 us", static_cast<int>(flood.second));
    RecordProperty("calls left out", disturbed);
}

// A child of fork holds a copy of the request object and of its connection. Its calls fail with
// -107 and send nothing; destroying its copy leaves the parent's connection as it was.
TEST_F(HostileTransportTest, ChildOfForkCannotUseOrCloseTheParentsConnection) {
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's allocator is not kept consistent across fork: a child that allocates
    // (its log line does) can wait forever on an allocator lock the fake server's thread held.
    GTEST_SKIP() << "the sanitizer's allocator is not fork-safe in a threaded process";
#endif
    setenv("AIENGINE_TIMEOUT_MS", "1000", 1);
    for (bool withListener : {false, true}) {
        SCOPED_TRACE(withListener ? "reader thread" : "callers read");
        FdLeakCheck leaks;
        std::atomic<int> received{0};
        FakeServer server(dir_.Path(), [&](int socket, WireMessage& m) {
            ++received;
            Reply(socket, m.sequence, m.command == 1004 ? 0 : 9);
        });
        RequestPtr request = Connect(server);
        ASSERT_NE(request, nullptr);
        if (withListener) {
            ASSERT_EQ(request->SetListener(123, {}, std::make_shared<SlowListener>()), 0);
        }
        std::vector<RpcHandle> outputs;
        ASSERT_EQ(request->Execute(0, 123, 1000, {}, outputs), 9);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Exit codes: 0 all as expected, 1 Execute, 2 SetListener.
            std::vector<RpcHandle> none;
            int code = request->Execute(0, 123, 1000, {}, none) == TRANSPORT_E_FORKED && none.empty() ? 0 : 1;
            if (code == 0 &&
                request->SetListener(123, {}, std::make_shared<SlowListener>()) != TRANSPORT_E_FORKED) {
                code = 2;
            }
            request->UnsetListener(123);
            request.reset();  // the client library's destroy call
            _exit(code);
        }
        int status = -1;
        const auto start = Clock::now();
        while (waitpid(child, &status, WNOHANG) == 0 && MsSince(start) < 5000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (MsSince(start) >= 5000) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            ADD_FAILURE() << "the child hung";
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
        EXPECT_EQ(received.load(), 1);  // the child sent nothing
        EXPECT_EQ(request->Execute(0, 123, 1000, {}, outputs), 9);
        EXPECT_EQ(request->Execute(0, 123, 1004, {}, outputs), 0);
        EXPECT_EQ(received.load(), 3);
    }
}

// The same through the client library: in the child, the commands of the parent's client fail with
// -107, RegisterListener with 1, and its destructor's RELEASE is refused without a byte sent.
TEST_F(HostileTransportTest, ClientLibraryInAForkChildLeavesTheParentsClientWorking) {
    setenv("AIENGINE_TIMEOUT_MS", "1000", 1);
    FdLeakCheck leaks;
    std::atomic<int> received{0};
    FakeServer server(dir_.Path(), [&](int socket, WireMessage& m) {
        ++received;
        if (m.command == 1000) {
            ReplyServiceId(socket, m.sequence, 42);
        } else {
            const std::string bytes = EventBytes(Context{{"out", "1"}});  // "outPara" holding one entry
            UniqueFd file = SealedFile(bytes);
            Reply(socket, m.sequence, 0, {file.Get()}, {static_cast<uint32_t>(bytes.size())});
        }
    });
    std::shared_ptr<IEngineService> client;
    CreateEngineClient("echo", "libaiengine_plugin_echo.so", client);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(server.WaitConnected());
    ASSERT_EQ(client->Init(Context{}), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit codes: 0 as expected, 1 Process, 2 Deinit, 3 RegisterListener.
        Context out;
        int code = client->Process(Context{}, {}, {}, out) == TRANSPORT_E_FORKED ? 0 : 1;
        code = code != 0 || client->Deinit() == TRANSPORT_E_FORKED ? code : 2;
        code = code != 0 || client->RegisterListener(std::make_shared<SlowListener>()) == 1 ? code : 3;
        client.reset();
        _exit(code);
    }
    int status = -1;
    const auto start = Clock::now();
    while (waitpid(child, &status, WNOHANG) == 0 && MsSince(start) < 5000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (MsSince(start) >= 5000) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        ADD_FAILURE() << "the child hung";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    EXPECT_EQ(received.load(), 1);  // INIT only: the child sent nothing, not even RELEASE
    Context out;
    EXPECT_EQ(client->Process(Context{}, {}, {}, out), 0);
    EXPECT_EQ(out, (Context{{"out", "1"}}));
    client.reset();  // RELEASE
    EXPECT_EQ(received.load(), 3);
}

}  // namespace
}  // namespace vuna::rpc
