// Hostile peers against a running aiengine_server: random frames, too many descriptors,
// descriptors of the wrong kind, sizes that lie, a request file cut short after it was sent,
// connection storms, idle clients and clients that never read their replies. Throughout, a
// well-behaved client on its own connection keeps being served, the server stays up, and its
// descriptor count returns to where it started (the server's count is the one that matters: the
// well-behaved client opens descriptors of its own all the time).
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/vfs.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "emulation.h"
#include "engine_contract.h"
#include "hostile_peers.h"
#include "proc_status.h"
#include "run_as.h"
#include "server_process.h"

namespace vuna::test {
namespace {

// One INIT and then PROCESS after PROCESS on its own connection, until stopped.
class WellBehavedClient {
public:
    WellBehavedClient(const std::string& socketPath, const EngineKind& engine) : engine_(engine) {
        thread_ = std::thread([this, socketPath] { Run(socketPath); });
    }
    ~WellBehavedClient() { Stop(); }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    int Served() const { return served_; }
    int Failed() const { return failed_; }

private:
    void Run(const std::string& socketPath) {
        RawClient client;
        uint64_t id = 0;
        if (!client.Connect(socketPath) || !ReadReplyId(SendInit(client, engine_), id)) {
            ++failed_;
            return;
        }
        while (!stop_) {
            UniqueFd tensor = MakeMemfd(64, 1, true);
            RawReply reply = SendProcess(client, id, {tensor.Get()}, {64});
            ++(reply.wire == wire::WireStatus::OK && reply.status == 0 ? served_ : failed_);
        }
    }

    const EngineKind engine_;
    std::atomic<bool> stop_{false};
    std::atomic<int> served_{0};
    std::atomic<int> failed_{0};
    std::thread thread_;
};

class HostileServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string runtime = tmp_.Path() + "/run";
        ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
        ASSERT_TRUE(server_.Start(runtime, Engine().dir, ExtraArgs()));
        serverFds_ = server_.StableFdCount();
        good_ = std::make_unique<WellBehavedClient>(server_.SocketPath(), Engine());
        for (int i = 0; i < 500 && good_->Served() == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_GT(good_->Served(), 0);
    }
    void TearDown() override {
        if (good_ == nullptr) {
            return;  // SetUp failed
        }
        good_->Stop();
        EXPECT_GT(good_->Served(), 0);
        EXPECT_EQ(good_->Failed(), 0);
        EXPECT_TRUE(ServerAlive());
        good_.reset();
        EXPECT_EQ(server_.StableFdCount(), serverFds_);
    }
    virtual std::vector<std::string> ExtraArgs() const { return {}; }
    virtual const EngineKind& Engine() const { return ECHO; }

    bool ServerAlive() const {
        int status = 0;
        return server_.Pid() > 0 && waitpid(server_.Pid(), &status, WNOHANG) == 0;
    }
    RawClient Connect() const {
        RawClient client;
        EXPECT_TRUE(client.Connect(server_.SocketPath()));
        return client;
    }

    TempDir tmp_;
    ServerProcess server_;
    size_t serverFds_ = 0;
    std::unique_ptr<WellBehavedClient> good_;
};

TEST_F(HostileServerTest, RandomFramesNeverHurtTheServer) {
    std::mt19937 random(20261222);
    RawClient client = Connect();
    int connections = 1;
    for (int frame = 0; frame < 2000; ++frame) {
        std::vector<uint8_t> record(random() % 400);
        for (uint8_t& byte : record) {
            byte = static_cast<uint8_t>(random());
        }
        if (record.size() >= 8 && random() % 4 != 0) {
            const std::vector<uint8_t> header = Header(0, frame);  // our magic and version, the rest random
            std::copy(header.begin(), header.begin() + 8, record.begin());
        }
        std::vector<UniqueFd> attached;
        std::vector<int> raw;
        for (unsigned n = random() % 4; n > 0; --n) {
            attached.push_back(MakeMemfd(16, 0, n % 2 == 0));
            raw.push_back(attached.back().Get());
        }
        if (!SendRecord(client.Socket(), record, raw)) {
            client = Connect();  // the server dropped the last one: not our protocol
            ++connections;
            continue;
        }
        wire::WireMessage answer;  // take whatever the server answered, so it never waits on us
        while (wire::WireChannel::Receive(client.Socket(), answer, 0) == wire::WireStatus::OK) {
        }
    }
    EXPECT_TRUE(ServerAlive());
    RecordProperty("connections", connections);
}

TEST_F(HostileServerTest, TooManyDescriptorsAreRefusedAndClosed) {
    if (RunsEmulated()) {
        GTEST_SKIP() << "the emulator keeps the descriptors that do not fit the server's control buffer open "
                        "and reports no truncation; the kernel's behaviour is checked natively";
    }
    for (uint32_t count : {65u, 100u, 253u}) {
        SCOPED_TRACE(count);
        RawClient client = Connect();
        std::vector<UniqueFd> files;
        std::vector<int> raw;
        for (uint32_t i = 0; i < count; ++i) {
            files.push_back(MakeMemfd(8, 0, false));
            raw.push_back(files.back().Get());
        }
        // The header announces at most what the record holds; either way it is too many.
        const uint64_t sequence = client.TakeSequence();
        ASSERT_TRUE(SendRecord(client.Socket(), Header(std::min(count, 64u), sequence), raw));
        RawReply reply = client.AwaitReply(sequence, 10000);
        ASSERT_EQ(reply.wire, wire::WireStatus::OK);
        EXPECT_NE(reply.status, 0);
        // The connection still answers a well-formed request.
        EXPECT_EQ(SendInit(client).status, 0);
    }
}

struct WrongKind {
    const char* name;
    std::function<UniqueFd(std::vector<UniqueFd>& keep)> make;
};

std::vector<WrongKind> WrongKinds() {
    auto pair = [](int type, std::vector<UniqueFd>& keep) {
        FdPair p = type < 0 ? Pipe() : SocketPair(type);
        keep.push_back(std::move(p.second));
        return std::move(p.first);
    };
    return {
        {"socket", [pair](std::vector<UniqueFd>& keep) { return pair(SOCK_SEQPACKET, keep); }},
        {"pipe", [pair](std::vector<UniqueFd>& keep) { return pair(-1, keep); }},
        {"directory",
         [](std::vector<UniqueFd>&) { return UniqueFd(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }},
        {"/dev/zero", [](std::vector<UniqueFd>&) { return UniqueFd(open("/dev/zero", O_RDWR | O_CLOEXEC)); }},
        {"eventfd", [](std::vector<UniqueFd>&) { return UniqueFd(eventfd(0, EFD_CLOEXEC)); }},
        {"unsealed memfd", [](std::vector<UniqueFd>&) { return MakeMemfd(4096, 0, false); }},
    };
}

TEST_F(HostileServerTest, DescriptorsOfTheWrongKindAreRefused) {
    RawClient client = Connect();
    uint64_t id = 0;
    ASSERT_TRUE(ReadReplyId(SendInit(client), id));
    for (const WrongKind& kind : WrongKinds()) {
        SCOPED_TRACE(kind.name);
        std::vector<UniqueFd> keep;
        UniqueFd asRequest = kind.make(keep);
        ASSERT_TRUE(asRequest.Valid());
        if (std::string(kind.name) != "unsealed memfd") {  // an unsealed request file is legal
            RawReply reply = client.Call(ENGINE_SERVICE_DEINIT, {asRequest.Get()}, {16});
            EXPECT_EQ(reply.status, 5);  // the request file is unusable
        }
        UniqueFd asTensor = kind.make(keep);
        RawReply reply = SendProcess(client, id, {asTensor.Get()}, {16});
        EXPECT_EQ(reply.status, 11);  // the tensor is refused
        EXPECT_TRUE(reply.message.fds.empty());
    }
}

TEST_F(HostileServerTest, SizesThatLieAreRefused) {
    RawClient client = Connect();
    uint64_t id = 0;
    ASSERT_TRUE(ReadReplyId(SendInit(client), id));
    const uint64_t one = id;
    const std::vector<uint8_t> deinit = ItemBytes({{ITEM_SERVICE_ID, 8, &one, nullptr}});
    const struct {
        const char* name;
        uint32_t requestSize;
        uint32_t tensorSize;
        int32_t status;
    } cases[] = {
        {"request claims 4 GiB", 0xFFFFFFFFu, 64, 5},
        {"request claims one byte more", static_cast<uint32_t>(deinit.size()) + 1, 64, 5},
        {"request claims 3 bytes", 3, 64, 5},
        {"tensor claims 4 GiB", 0, 0xFFFFFFFFu, 11},
        {"tensor claims one page more", 0, 4096 + 64, 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawReply reply;
        if (c.requestSize != 0) {
            UniqueFd file = MakeRawFile(deinit);
            reply = client.Call(ENGINE_SERVICE_DEINIT, {file.Get()}, {c.requestSize});
        } else {
            UniqueFd tensor = MakeMemfd(64, 0, true);
            reply = SendProcess(client, id, {tensor.Get()}, {c.tensorSize});
        }
        EXPECT_EQ(reply.status, c.status);
    }
}

TEST_F(HostileServerTest, RequestFileCutShortAfterSendingIsNeverFatal) {
    RawClient client = Connect();
    // A large configuration, so that the server is still reading when the file is cut.
    const uint64_t zero = 0;
    const std::vector<uint8_t> cfg = ContextBytes(Context{{"big", std::string(512 * 1024, 'x')}});
    const std::vector<uint8_t> bytes =
        ItemBytes({{ITEM_SERVICE_ID, 8, &zero, nullptr},
                   {ITEM_SERVICE_TYPE, 4, "echo", nullptr},
                   {ITEM_DLL_PATH, static_cast<uint32_t>(PLUGIN.size()), PLUGIN.data(), nullptr},
                   {ITEM_CONFIG, static_cast<uint32_t>(cfg.size()), cfg.data(), nullptr}});
    int accepted = 0;
    int refused = 0;
    for (int i = 0; i < 50; ++i) {
        UniqueFd file = MakeRawFile(bytes);
        wire::WireMessage request;
        request.sequence = client.TakeSequence();
        request.command = ENGINE_SERVICE_INIT;
        request.sizes = {static_cast<uint32_t>(bytes.size())};
        ASSERT_EQ(wire::WireChannel::Send(client.Socket(), request, {file.Get()}, 10000),
                  wire::WireStatus::OK);
        ASSERT_EQ(ftruncate(file.Get(), i % 2 == 0 ? 0 : 100), 0);
        RawReply reply = client.AwaitReply(request.sequence, 10000);
        ASSERT_EQ(reply.wire, wire::WireStatus::OK);
        ASSERT_TRUE(reply.status == 0 || reply.status == 5) << reply.status;
        ++(reply.status == 0 ? accepted : refused);
        if (reply.status == 0) {
            uint64_t id = 0;
            ASSERT_TRUE(ReadReplyId(reply, id));
            EXPECT_EQ(client.CallItems(1004, {{ITEM_SERVICE_ID, 8, &id, nullptr}}).status, 0);
        }
    }
    EXPECT_GT(refused, 0);  // at least some cuts landed before the server read the file
    RecordProperty("accepted", accepted);
    RecordProperty("refused", refused);
}

TEST_F(HostileServerTest, AThousandConnectionsOpenedAndDropped) {
    for (int round = 0; round < 20; ++round) {
        std::vector<RawClient> clients(50);
        for (RawClient& c : clients) {
            ASSERT_TRUE(c.Connect(server_.SocketPath()));
        }
        if (round % 2 == 1) {  // half of the rounds leave a service behind on every connection
            for (RawClient& c : clients) {
                SendInit(c);
            }
        }
    }
    EXPECT_TRUE(ServerAlive());
}

TEST_F(HostileServerTest, SilentClientsAndClientsThatNeverReadDoNotStallOthers) {
    std::vector<RawClient> silent(20);
    for (RawClient& c : silent) {
        ASSERT_TRUE(c.Connect(server_.SocketPath()));
    }
    // Requests without end, no reply read: the server's sends to this one fill up and wait.
    RawClient deaf = Connect();
    uint64_t id = 0;
    ASSERT_TRUE(ReadReplyId(SendInit(deaf), id));
    const std::vector<uint8_t> para = ContextBytes(Context{{"k", std::string(4096, 'v')}});
    const FixedSizeInfo fixed{id, 0, 0};
    const std::vector<uint8_t> bytes =
        ItemBytes({{ITEM_FIXED_SIZE_INFO, sizeof(fixed), &fixed, nullptr},
                   {ITEM_INPUT, static_cast<uint32_t>(para.size()), para.data(), nullptr}});
    UniqueFd file = MakeRawFile(bytes);
    int sent = 0;
    for (; sent < 2000; ++sent) {
        wire::WireMessage request;
        request.sequence = deaf.TakeSequence();
        request.command = ENGINE_SERVICE_PROCESS;
        request.sizes = {static_cast<uint32_t>(bytes.size())};
        if (wire::WireChannel::Send(deaf.Socket(), request, {file.Get()}, 200) != wire::WireStatus::OK) {
            break;  // our own send buffer is full too: the server has stopped reading from us
        }
    }
    const int before = good_->Served();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_GT(good_->Served(), before);  // served while the deaf client is stuck
    RecordProperty("deafRequestsSent", sent);
}

class LimitedHostileServerTest : public HostileServerTest {
protected:
    std::vector<std::string> ExtraArgs() const override { return {"--max-connections", "8"}; }
};

TEST_F(LimitedHostileServerTest, ConnectionsOverTheLimitAreClosedUnanswered) {
    // The well-behaved client holds one of the eight.
    std::vector<RawClient> clients(20);
    for (RawClient& c : clients) {
        ASSERT_TRUE(c.Connect(server_.SocketPath()));
    }
    int served = 0;
    for (RawClient& c : clients) {
        RawReply reply = SendInit(c);
        served += reply.wire == wire::WireStatus::OK && reply.status == 0 ? 1 : 0;
    }
    EXPECT_LE(served, 7);
    EXPECT_GT(served, 0);
}

// Files whose memory can vanish under a mapping, whose pages were never allocated, or whose reads
// may block: a hugetlbfs memfd (a punched hole or a missing huge page faults the mapper with
// SIGBUS), a sparse memfd (its pages would be allocated and charged to the server as it touches
// them), and a regular file on a disk file system (its reads are not bounded by memory).
class ServerFileTest : public HostileServerTest {
protected:
    const EngineKind& Engine() const override { return TESTKIT; }
};

constexpr uint32_t HUGE_PAGE = 2u << 20;

// A memfd on hugetlbfs of one huge page, sealed against shrinking; invalid when the kernel
// refuses to make one.
UniqueFd MakeHugetlbMemfd() {
    UniqueFd fd(memfd_create("test_hugetlb", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_HUGETLB));
    if (!fd.Valid() || ftruncate(fd.Get(), HUGE_PAGE) != 0 ||
        fcntl(fd.Get(), F_ADD_SEALS, F_SEAL_SHRINK) != 0) {
        return UniqueFd();
    }
    return fd;
}

// A regular file outside tmpfs (the test's working directory, the build tree), unlinked at once.
UniqueFd MakeDiskFile(const std::vector<uint8_t>& bytes) {
    UniqueFd fd(open(".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    struct statfs sfs {};
    if (!fd.Valid() || fstatfs(fd.Get(), &sfs) != 0 || sfs.f_type == TMPFS_MAGIC ||
        pwrite(fd.Get(), bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
        return UniqueFd();
    }
    return fd;
}

// Huge pages of the default size that are free and not reserved, from /proc/meminfo.
long FreeHugePages() {
    std::ifstream meminfo("/proc/meminfo");
    long free = 0;
    long reserved = 0;
    for (std::string line; std::getline(meminfo, line);) {
        if (line.rfind("HugePages_Free:", 0) == 0) {
            free = std::stol(line.substr(15));
        } else if (line.rfind("HugePages_Rsvd:", 0) == 0) {
            reserved = std::stol(line.substr(15));
        }
    }
    return free - reserved;
}

// The attack: the server maps a sealed hugetlbfs memfd, the client punches its page out and takes
// the freed huge page itself, and the server's touch finds no page to fault in (SIGBUS). Needs
// free huge pages; without any the server's mmap of the file already fails.
TEST_F(ServerFileTest, HugetlbMemfdTensorIsRefused) {
    UniqueFd huge = MakeHugetlbMemfd();
    if (!huge.Valid()) {
        GTEST_SKIP() << "this kernel makes no hugetlbfs memfd (errno " << errno << ")";
    }
    // Its page allocated before it is sent, as a real tensor's would be.
    const long freePages = FreeHugePages();
    if (freePages > 0) {
        ASSERT_EQ(fallocate(huge.Get(), 0, 0, HUGE_PAGE), 0);
    }
    RawClient client = Connect();
    uint64_t id = 0;
    ASSERT_TRUE(ReadReplyId(SendInit(client, TESTKIT), id));
    UniqueFd taker(memfd_create("test_hugetlb_taker", MFD_CLOEXEC | MFD_HUGETLB));
    std::thread attacker([&huge, &taker] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the server has mapped it by now
        static_cast<void>(fallocate(huge.Get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, HUGE_PAGE));
        const off_t all = static_cast<off_t>(FreeHugePages()) * HUGE_PAGE;
        if (all > 0 && taker.Valid()) {  // every free huge page, the one just punched out included
            static_cast<void>(fallocate(taker.Get(), 0, 0, all));
        }
    });
    // The engine sleeps, then reads every input byte.
    RawReply reply = SendProcess(client, id, {huge.Get()}, {4096}, Context{{"sleepMs", "400"}});
    attacker.join();
    EXPECT_EQ(reply.wire, wire::WireStatus::OK);
    EXPECT_EQ(reply.status, 11);
    EXPECT_TRUE(ServerAlive());
    if (freePages == 0) {
        RecordProperty("note", "no free huge page: only the refusal was checked, not the hole-punch attack");
    }
}

TEST_F(ServerFileTest, SparseMemfdTensorIsRefused) {
    const uint32_t size = 64u << 20;
    UniqueFd sparse(memfd_create("test_sparse", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    ASSERT_TRUE(sparse.Valid());
    ASSERT_EQ(ftruncate(sparse.Get(), size), 0);
    ASSERT_EQ(fcntl(sparse.Get(), F_ADD_SEALS, F_SEAL_SHRINK), 0);
    RawClient client = Connect();
    uint64_t id = 0;
    ASSERT_TRUE(ReadReplyId(SendInit(client, TESTKIT), id));
    const std::array<uint32_t, 2> sizes{size, 4096 + 1};  // all of it; one byte past its first page
    std::vector<uint8_t> page(4096, 7);
    ASSERT_EQ(pwrite(sparse.Get(), page.data(), page.size(), 0), 4096);  // one page allocated
    for (uint32_t claimed : sizes) {
        SCOPED_TRACE(claimed);
        EXPECT_EQ(SendProcess(client, id, {sparse.Get()}, {claimed}).status, 11);
    }
    // A claim within the allocated page is served.
    EXPECT_EQ(SendProcess(client, id, {sparse.Get()}, {4096}).status, 0);
}

TEST_F(ServerFileTest, RequestFilesOutsideTmpfsAreRefused) {
    RawClient client = Connect();
    uint64_t id = 0;
    ASSERT_TRUE(ReadReplyId(SendInit(client, TESTKIT), id));
    const std::vector<uint8_t> deinit = ItemBytes({{ITEM_SERVICE_ID, 8, &id, nullptr}});
    UniqueFd disk = MakeDiskFile(deinit);
    if (disk.Valid()) {
        EXPECT_EQ(
            client.Call(ENGINE_SERVICE_DEINIT, {disk.Get()}, {static_cast<uint32_t>(deinit.size())}).status,
            5);
    } else {
        ADD_FAILURE() << "no regular file outside tmpfs could be made in the working directory";
    }
    // The same bytes in a memfd, sealed or not, are a request like any other.
    UniqueFd memfd = MakeRawFile(deinit);
    EXPECT_EQ(
        client.Call(ENGINE_SERVICE_DEINIT, {memfd.Get()}, {static_cast<uint32_t>(deinit.size())}).status, 0);
}

// Stopping while commands run, and callers that went away: nothing is written into a client's
// tensors after its call returned, and SIGTERM completes within a bound whatever an engine does.
class ServerStopTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string runtime = tmp_.Path() + "/run";
        ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
        ASSERT_TRUE(server_.Start(runtime, TESTKIT.dir, {"--stop-timeout-ms", "1000"}));
        ASSERT_TRUE(client_.Connect(server_.SocketPath()));
        ASSERT_TRUE(ReadReplyId(SendInit(client_, TESTKIT), id_));
        output_ = MakeMemfd(4096, 0, true);
        ASSERT_TRUE(output_.Valid());
    }

    // The engine's counter in the first 8 bytes of the output tensor.
    uint64_t Written() const {
        uint64_t value = 0;
        return pread(output_.Get(), &value, sizeof(value), 0) == sizeof(value) ? value : 0;
    }
    // Whether the output tensor changes within `ms` milliseconds.
    bool ChangesWithin(int ms) const {
        const uint64_t before = Written();
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return Written() != before;
    }
    // Sends PROCESS with the output tensor and an engine that writes for `para`, without waiting.
    uint64_t StartProcess(const Context& para) {
        const FixedSizeInfo fixed{id_, 0, 1};
        const std::vector<uint8_t> bytes = ContextBytes(para);
        request_ = MakeRawFile(
            ItemBytes({{ITEM_FIXED_SIZE_INFO, sizeof(fixed), &fixed, nullptr},
                       {ITEM_INPUT, static_cast<uint32_t>(bytes.size()), bytes.data(), nullptr}}));
        wire::WireMessage request;
        request.sequence = client_.TakeSequence();
        request.command = ENGINE_SERVICE_PROCESS;
        struct stat st {};
        fstat(request_.Get(), &st);
        request.sizes = {static_cast<uint32_t>(st.st_size), 4096};
        EXPECT_EQ(wire::WireChannel::Send(client_.Socket(), request, {request_.Get(), output_.Get()}, 10000),
                  wire::WireStatus::OK);
        return request.sequence;
    }
    // A cancel naming `sequence`, with `fds` attached (a client sends none).
    void SendCancel(uint64_t sequence, const std::vector<int>& fds = {}) {
        wire::WireMessage cancel;
        cancel.type = wire::WireMessageType::CANCEL;
        cancel.sequence = sequence;
        cancel.sizes.assign(fds.size(), 4);
        EXPECT_EQ(wire::WireChannel::Send(client_.Socket(), cancel, fds, 1000), wire::WireStatus::OK);
    }
    // Waits until the engine is writing.
    void AwaitWriting() const {
        for (int i = 0; i < 500 && Written() == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_NE(Written(), 0u);
    }

    TempDir tmp_;
    ServerProcess server_;
    RawClient client_;
    uint64_t id_ = 0;
    UniqueFd output_;
    UniqueFd request_;
};

TEST_F(ServerStopTest, SigtermAnswersTheRunningCommandBeforeItCloses) {
    const uint64_t sequence = StartProcess(Context{{"writeMs", "20000"}});
    AwaitWriting();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(server_.Pid(), SIGTERM), 0);
    RawReply reply = client_.AwaitReply(sequence, 10000);
    ASSERT_EQ(reply.wire, wire::WireStatus::OK);  // an answer, not a closed connection
    EXPECT_EQ(reply.status, 10);                  // the engine saw the cancellation and failed the call
    EXPECT_FALSE(ChangesWithin(300));             // nothing written after the answer
    EXPECT_EQ(server_.Stop(), 0);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LT(took.count(), 5000);
    RecordProperty("stopMs", static_cast<int>(took.count()));
}

TEST_F(ServerStopTest, AnEngineLearnsThatItsCallerHasGone) {
    StartProcess(Context{{"writeMs", "20000"}});
    AwaitWriting();
    client_.Close();  // the caller gives up and goes, as after a timeout
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(ChangesWithin(300));  // the engine stopped writing
    EXPECT_EQ(server_.Stop(), 0);
}

// What the transport sends when a call times out: the engine learns at once, its answer is the
// failure nobody reads, and the connection serves on. Cancels of other requests are dropped
// unanswered; one that carries a descriptor is refused like any malformed record.
TEST_F(ServerStopTest, ACancelStopsTheRunningCommandAndTheConnectionServesOn) {
    const size_t serverFds = server_.StableFdCount();
    const uint64_t sequence = StartProcess(Context{{"writeMs", "20000"}});
    AwaitWriting();
    const auto start = std::chrono::steady_clock::now();
    SendCancel(sequence + 1000);  // of no request: dropped
    SendCancel(sequence);
    RawReply reply = client_.AwaitReply(sequence, 10000);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ASSERT_EQ(reply.wire, wire::WireStatus::OK);
    EXPECT_EQ(reply.status, 10);  // the engine saw the cancellation and failed the call
    EXPECT_LT(took.count(), 2000);
    EXPECT_FALSE(ChangesWithin(300));
    RecordProperty("answerMs", static_cast<int>(took.count()));

    SendCancel(sequence);  // a late one, of a command already answered
    UniqueFd stray = MakeMemfd(4, 0, true);
    const uint64_t withDescriptor = client_.TakeSequence();
    SendCancel(withDescriptor, {stray.Get()});
    EXPECT_EQ(client_.AwaitReply(withDescriptor, 10000).status, 2);
    const uint64_t next = StartProcess(Context{{"fill", "7"}});
    reply = client_.AwaitReply(next, 10000);
    ASSERT_EQ(reply.wire, wire::WireStatus::OK);
    EXPECT_EQ(reply.status, 0);
    EXPECT_EQ(Written(), 0x0707070707070707u);
    wire::WireMessage extra;  // the cancels were not answered
    EXPECT_EQ(wire::WireChannel::Receive(client_.Socket(), extra, 200), wire::WireStatus::AGAIN);
    EXPECT_EQ(server_.StableFdCount(), serverFds);
}

// A request whose caller gave up while it waited behind another command is answered without
// running its engine: the tensor keeps what the command before it wrote.
TEST_F(ServerStopTest, ARequestCancelledWhileItWaitsDoesNotRun) {
    const uint64_t first = StartProcess(Context{{"sleepMs", "400"}, {"fill", "5"}});  // deaf to cancels
    const uint64_t second = StartProcess(Context{{"writeMs", "5000"}});
    SendCancel(second);
    RawReply reply = client_.AwaitReply(first, 10000);
    EXPECT_EQ(reply.status, 0);
    const auto start = std::chrono::steady_clock::now();
    reply = client_.AwaitReply(second, 10000);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ASSERT_EQ(reply.wire, wire::WireStatus::OK);
    EXPECT_EQ(reply.status, 10);
    EXPECT_LT(took.count(), 1000);
    EXPECT_EQ(Written(), 0x0505050505050505u);  // the first command's fill, not a counter of the second
    EXPECT_FALSE(ChangesWithin(200));
}

TEST_F(ServerStopTest, AnEngineThatNeverReturnsDoesNotStopTheServerFromStopping) {
    StartProcess(Context{{"sleepMs", "600000"}});  // sleeps ten minutes, deaf to cancellation
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(server_.Stop(), 0);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LT(took.count(), 4000);  // --stop-timeout-ms 1000, and the exit
    struct stat st {};
    EXPECT_NE(lstat(server_.SocketPath().c_str(), &st), 0);  // the socket is gone
    wire::WireMessage message;                               // the caller learns at once that the server went
    EXPECT_EQ(wire::WireChannel::Receive(client_.Socket(), message, 1000), wire::WireStatus::CLOSED);
    RecordProperty("stopMs", static_cast<int>(took.count()));
}

TEST_F(ServerStopTest, AClientThatTakesNoReplyDoesNotHoldUpTheStop) {
    // Requests without end, no reply read, until this side's own buffer is full too: the
    // server's reply waits for room that never comes.
    const int sent = SendProcessesWithoutReading(client_, id_);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(server_.Stop(), 0);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LT(took.count(), 900);  // under the stop timeout (1000 here) and far under the send timeout (10 s)
    RecordProperty("requestsSent", sent);
    RecordProperty("stopMs", static_cast<int>(took.count()));
}

// Who may change the runtime directory decides who may put another socket where clients look
// for the server. The server starts only in a directory that no other user can write to (unless
// it is sticky) and that belongs to it or to root, and gives its socket mode 0666 whatever its
// umask, without a path lookup after the bind.
TEST(RuntimeDirTest, OnlyATrustedDirectoryIsServed) {
    const struct {
        const char* name;
        mode_t mode;
        int owner;  // -1: the test's own uid
        bool served;
    } cases[] = {
        {"0700, own", 0700, -1, true},           {"0755, own", 0755, -1, true},
        {"1777 (sticky), own", 01777, -1, true}, {"0777, own", 0777, -1, false},
        {"0775, own", 0775, -1, false},          {"0755, another user's", 0755, 65534, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.owner >= 0 && geteuid() != 0) {
            continue;  // only root can give a directory away; the other cases still run
        }
        TempDir tmp;
        const std::string runtime = tmp.Path() + "/run";
        ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
        ASSERT_EQ(chmod(runtime.c_str(), c.mode), 0);
        if (c.owner >= 0) {
            ASSERT_EQ(chown(runtime.c_str(), static_cast<uid_t>(c.owner), static_cast<gid_t>(c.owner)), 0);
        }
        ServerProcess server;
        const mode_t umaskBefore = umask(0077);  // the server inherits it
        const bool started = server.Start(runtime, ECHO.dir);
        umask(umaskBefore);
        EXPECT_EQ(started, c.served);
        struct stat st {};
        if (started) {
            ASSERT_EQ(lstat(server.SocketPath().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0666u);
            EXPECT_EQ(server.Stop(), 0);
        } else {
            EXPECT_NE(lstat(server.SocketPath().c_str(), &st), 0);  // nothing was created
        }
    }
}

// Connection slots: one client uid cannot take them all (at most half of --max-connections, 64 of
// 128), and a connection that holds no service cannot keep one for ever.
class ConnectionShareTest : public HostileServerTest {
protected:
    std::vector<std::string> ExtraArgs() const override { return {"--idle-timeout-ms", "300"}; }
};

class UidCapTest : public HostileServerTest {
protected:
    std::vector<std::string> ExtraArgs() const override {
        return {"--allow-uid", std::to_string(geteuid()), "--allow-uid", std::to_string(NOBODY)};
    }
};

// A process that opens `count` connections and holds them, silent, until killed; as `uid` when it
// is not negative. Only system calls after the fork; `ready` gets one byte once they are open.
pid_t HoldConnections(const std::string& socketPath, int count, int ready, int uid = -1) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof(addr.sun_path) - 1);
    const pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    if (uid >= 0 && !DropToUid(static_cast<uid_t>(uid))) {
        _exit(1);
    }
    for (int i = 0; i < count; ++i) {
        const int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        static_cast<void>(connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    }
    const char byte = 1;
    static_cast<void>(write(ready, &byte, 1));
    for (;;) {
        pause();
    }
}

// Connections of uid `uid` the server serves now, from the worker lines of its statistics.
size_t ServedConnectionsOf(const ServerProcess& server, uid_t uid) {
    std::istringstream lines(ReadStatSocket(server.StatPath(), ServerProcess::STAT_RECORD_CAPACITY));
    size_t count = 0;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string key;
        uint64_t pid = 0;
        uint64_t owner = 0;
        count += fields >> key >> pid >> owner && key == "worker" && owner == uid ? 1 : 0;
    }
    return count;
}

TEST_F(UidCapTest, OneUidHoldingConnectionsLeavesRoomForOthers) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to hold connections as another uid";
    }
    // nobody must reach the socket.
    ASSERT_EQ(chmod(tmp_.Path().c_str(), 0755), 0);
    ASSERT_EQ(chmod((tmp_.Path() + "/run").c_str(), 0755), 0);
    FdPair ready = Pipe();
    ASSERT_TRUE(ready.first.Valid());
    UniqueFd readEnd = std::move(ready.first);
    UniqueFd writeEnd = std::move(ready.second);
    // Two processes of nobody, as a pid that is reused would be: the cap is the uid's.
    std::vector<pid_t> holders;
    for (int count : {100, 100}) {
        holders.push_back(HoldConnections(server_.SocketPath(), count, writeEnd.Get(), NOBODY));
        ASSERT_GT(holders.back(), 0);
        char byte = 0;
        ASSERT_EQ(read(readEnd.Get(), &byte, 1), 1);
    }
    size_t held = 0;
    for (int i = 0; i < 500 && (held = ServedConnectionsOf(server_, NOBODY)) < 64; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // all accepted or refused
    EXPECT_EQ(ServedConnectionsOf(server_, NOBODY), 64u);
    RawClient late = Connect();  // root: another uid
    RawReply reply = SendInit(late);
    EXPECT_EQ(reply.wire, wire::WireStatus::OK);
    EXPECT_EQ(reply.status, 0);
    for (pid_t holder : holders) {
        kill(holder, SIGKILL);
        int status = 0;
        waitpid(holder, &status, 0);
    }
}

TEST_F(ConnectionShareTest, ASilentConnectionWithoutAServiceIsClosed) {
    // The silent connection's idle time starts once it is connected (measured from there: the
    // other connection's INIT, which starts a worker and loads a plugin, takes time of its own).
    RawClient silent = Connect();
    const auto start = std::chrono::steady_clock::now();
    RawClient holding = Connect();
    uint64_t id = 0;
    ASSERT_TRUE(ReadReplyId(SendInit(holding), id));
    wire::WireMessage message;
    EXPECT_EQ(wire::WireChannel::Receive(silent.Socket(), message, 5000), wire::WireStatus::CLOSED);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_GE(took.count(), 250);
    // The connection that holds a service is kept however long it is silent.
    EXPECT_EQ(wire::WireChannel::Receive(holding.Socket(), message, 1000), wire::WireStatus::AGAIN);
    EXPECT_EQ(SendProcess(holding, id, {}, {}).status, 0);
}

// Only commands an engine answered count as activity: a connection without a service that sends
// cancels, malformed records or commands that reach no engine is closed on the same clock as a
// silent one.
TEST_F(ConnectionShareTest, CancelsAndRefusedRecordsDoNotKeepAConnectionAlive) {
    const struct {
        const char* name;
        std::function<void(RawClient&)> send;
    } cases[] = {
        {"cancel",
         [](RawClient& c) {
             wire::WireMessage cancel;
             cancel.type = wire::WireMessageType::CANCEL;
             cancel.sequence = c.TakeSequence();
             static_cast<void>(wire::WireChannel::Send(c.Socket(), cancel, {}, 1000));
         }},
        {"malformed record",
         [](RawClient& c) {
             const uint64_t id = 1;
             static_cast<void>(c.CallItems(999, {{"serviceId", 8, &id, nullptr}}));
         }},
        {"release of no service",
         [](RawClient& c) {
             const uint64_t id = 77;
             static_cast<void>(c.CallItems(ENGINE_SERVICE_RELEASE, {{"serviceId", 8, &id, nullptr}}));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient busy = Connect();
        const auto start = std::chrono::steady_clock::now();
        bool closed = false;
        while (!closed && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
            c.send(busy);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            pollfd pfd{busy.Socket(), POLLRDHUP, 0};
            closed = poll(&pfd, 1, 0) == 1;
        }
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_TRUE(closed);
        EXPECT_GE(took.count(), 250);
        EXPECT_LT(took.count(), 2000);
    }
}

// The descriptor budget: the server raises its soft limit to the hard one, which its workers
// inherit; one connection's worker must have room for a full message of descriptors, and the
// server fits the number of connections into what it holds for each (two descriptors).
TEST(DescriptorLimitTest, ConnectionsAreFittedIntoTheDescriptorLimit) {
    const struct {
        const char* name;
        rlim_t soft;
        rlim_t hard;
        bool starts;
        int served;  // of 6 connections from this process
    } cases[] = {
        {"soft 100, hard 1000: soft raised, 128 connections fit", 100, 1000, true, 6},
        {"140: room for a worker's connection, 38 connections fit", 140, 140, true, 6},
        {"100: not one connection fits a worker", 100, 100, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const std::string runtime = tmp.Path() + "/run";
        ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
        ServerProcess server;
        server.SetDescriptorLimit(c.soft, c.hard);
        ASSERT_EQ(server.Start(runtime, ECHO.dir), c.starts);
        if (!c.starts) {
            continue;
        }
        rlimit limit{};
        ASSERT_EQ(prlimit(server.Pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
        EXPECT_EQ(limit.rlim_cur, c.hard);
        std::vector<RawClient> clients(6);
        int served = 0;
        for (RawClient& client : clients) {
            ASSERT_TRUE(client.Connect(server.SocketPath()));
            RawReply reply = SendInit(client);
            served += reply.wire == wire::WireStatus::OK && reply.status == 0 ? 1 : 0;
        }
        EXPECT_EQ(served, c.served);
        EXPECT_EQ(server.Stop(), 0);
    }
}

// CPU time (user and system, clock ticks) the process `pid` has used.
long CpuTicks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        ticks += i >= 14 ? std::stol(field) : 0;
    }
    return ticks;
}

// A server out of descriptors cannot accept the connection waiting in its backlog: it must not
// spin on the listener, and it takes the connection once descriptors are free again.
TEST(DescriptorLimitTest, OutOfDescriptorsTheServerWaitsInsteadOfSpinning) {
#if defined(__SANITIZE_ADDRESS__)
    // The undefined-behaviour checker's type check opens a pipe to probe memory; in a server with
    // no free descriptor that probe fails and the check reports a sound object as invalid.
    GTEST_SKIP() << "the sanitizers' runtime needs free descriptors of its own";
#endif
    TempDir tmp;
    const std::string runtime = tmp.Path() + "/run";
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    ServerProcess server;
    ASSERT_TRUE(server.Start(runtime, ECHO.dir));
    rlimit original{};
    ASSERT_EQ(prlimit(server.Pid(), RLIMIT_NOFILE, nullptr, &original), 0);
    // A limit with exactly two free descriptor numbers below it: two more connections, then EMFILE.
    server.StableFdCount();
    std::set<int> open;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(server.Pid()) + "/fd")) {
        open.insert(std::stoi(entry.path().filename().string()));
    }
    rlimit tight = original;
    for (int number = 0, free = 0; free < 2; ++number) {
        free += open.count(number) == 0 ? 1 : 0;
        tight.rlim_cur = static_cast<rlim_t>(number) + 1;
    }
    ASSERT_EQ(prlimit(server.Pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
    std::vector<RawClient> clients(3);
    for (RawClient& client : clients) {
        ASSERT_TRUE(client.Connect(server.SocketPath()));  // the third waits in the backlog
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long before = CpuTicks(server.Pid());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long used = CpuTicks(server.Pid()) - before;
    std::printf("server CPU in 1 s out of descriptors: %ld ticks\n", used);
    RecordProperty("ticksInOneSecond", static_cast<int>(used));
    EXPECT_LT(used, 20);  // well under a fifth of a core
    ASSERT_EQ(prlimit(server.Pid(), RLIMIT_NOFILE, &original, nullptr), 0);
    EXPECT_EQ(SendInit(clients[2]).status, 0);  // accepted after the pause
    EXPECT_EQ(server.Stop(), 0);
}

// Resident memory of the server and the workers serving its connections, in KiB.
long ResidentKib(const ServerProcess& server) {
    long total = StatusNumber(server.Pid(), "VmRSS");
    for (pid_t worker : server.Workers()) {
        total += std::max(0L, StatusNumber(worker, "VmRSS"));
    }
    return total;
}

// Memory the server took for large requests goes back once their connections are gone, however
// many workers served them at once.
class MemoryTest : public HostileServerTest {
protected:
    std::vector<std::string> ExtraArgs() const override {
        return {"--max-connections", "256", "--max-busy-per-process", "128"};
    }
};

TEST_F(MemoryTest, LargeRequestsFromManyConnectionsLeaveNoMemoryBehind) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP()
        << "the sanitizer's allocator (with its quarantine) replaces the one whose arenas this measures";
#endif
    if (RunsEmulated()) {
        // Measured under qemu-aarch64: 21 MiB before, 155 MiB after; the emulator's own resident
        // memory is counted, and it does not hand the memory the server gives back to the host.
        GTEST_SKIP() << "the resident memory read is the emulator's, which keeps what the server gives back";
    }
    const long before = ResidentKib(server_);
    ASSERT_GT(before, 0);
    const std::vector<uint8_t> cfg = ContextBytes(Context{{"big", std::string((1u << 20) - 200, 'x')}});
    std::vector<RawClient> clients(100);
    std::vector<uint64_t> ids(clients.size());
    for (size_t i = 0; i < clients.size(); ++i) {
        ASSERT_TRUE(clients[i].Connect(server_.SocketPath()));
        ASSERT_TRUE(ReadReplyId(SendInit(clients[i]), ids[i]));
    }
    long peak = 0;
    for (int round = 0; round < 3; ++round) {
        // Every connection's request is sent before any answer is awaited, so that they are
        // served at the same time, each on its own thread.
        std::vector<UniqueFd> files;
        std::vector<uint64_t> sequences;
        for (size_t i = 0; i < clients.size(); ++i) {
            const std::vector<uint8_t> bytes =
                ItemBytes({{ITEM_SERVICE_ID, 8, &ids[i], nullptr},
                           {ITEM_SERVICE_TYPE, 4, "echo", nullptr},
                           {ITEM_DLL_PATH, static_cast<uint32_t>(PLUGIN.size()), PLUGIN.data(), nullptr},
                           {ITEM_CONFIG, static_cast<uint32_t>(cfg.size()), cfg.data(), nullptr}});
            files.push_back(MakeRawFile(bytes));
            wire::WireMessage request;
            request.sequence = clients[i].TakeSequence();
            request.command = ENGINE_SERVICE_INIT;
            request.sizes = {static_cast<uint32_t>(bytes.size())};
            ASSERT_EQ(wire::WireChannel::Send(clients[i].Socket(), request, {files.back().Get()}, 10000),
                      wire::WireStatus::OK);
            sequences.push_back(request.sequence);
        }
        peak = std::max(peak, ResidentKib(server_));
        for (size_t i = 0; i < clients.size(); ++i) {
            RawReply reply = clients[i].AwaitReply(sequences[i], 10000);
            ASSERT_EQ(reply.wire, wire::WireStatus::OK);
            ASSERT_EQ(reply.status, 0);
        }
    }
    clients.clear();
    server_.StableFdCount();  // every connection closed
    const long after = ResidentKib(server_);
    RecordProperty("residentBeforeKib", static_cast<int>(before));
    RecordProperty("residentPeakKib", static_cast<int>(peak));
    RecordProperty("residentAfterKib", static_cast<int>(after));
    std::printf("server resident: %ld KiB before, %ld KiB at a peak seen, %ld KiB after\n", before, peak,
                after);
    EXPECT_LT(after - before, 32 * 1024);
}

}  // namespace
}  // namespace vuna::test
