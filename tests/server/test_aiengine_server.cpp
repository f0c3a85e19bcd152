// aiengine_server as a child process, driven over the wire by a client that may send anything.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine_contract.h"
#include "fd_count.h"
#include "proc_status.h"
#include "raw_client.h"
#include "raw_record.h"
#include "run_as.h"
#include "scoped_mapping.h"
#include "server_commands.h"
#include "server_process.h"
#include "server_status.h"
#include "stat_record.h"
#include "temp_dir.h"
#include "worker_link.h"

namespace vuna::test {
namespace {

namespace fs = std::filesystem;
using aiengine::ServerStatus;

// A missing key gives a text no test expects, so it shows in the failure message and is not
// mistaken for an empty value.
std::string Get(const Context& context, const std::string& key) {
    const std::string* value = context.Find(key);
    return value != nullptr ? *value : "<missing>";
}

// Gives each test a server process of its own, with its runtime and plugin directories under a
// fresh temporary directory, and one connected client. Derived fixtures change the server's
// command line through ExtraArgs.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        runtimeDir_ = tmp_.Path() + "/run";
        pluginDir_ = tmp_.Path() + "/plugins";
        fs::create_directories(runtimeDir_);
        fs::create_directories(pluginDir_ + "/a");
        fs::copy_file(TESTKIT_PLUGIN_PATH, pluginDir_ + "/" + PLUGIN);
        // A real plugin one level down, so that asking for "a/b.so" can be refused for its name
        // but not for its content.
        fs::copy_file(TESTKIT_PLUGIN_PATH, pluginDir_ + "/a/b.so");
        fs::create_symlink(TESTKIT_PLUGIN_PATH, pluginDir_ + "/escape.so");  // resolves outside
        std::ofstream(pluginDir_ + "/notaplugin.so") << "plain text";
        // The directories and plugins have to be in place before the server starts, and the server
        // has to be up before the client connects. A failed assertion here keeps the test body
        // from running.
        ASSERT_TRUE(server_.Start(runtimeDir_, pluginDir_, ExtraArgs()));
        ASSERT_TRUE(client_.Connect(server_.SocketPath()));
    }
    // Called from SetUp, when tmp_ already exists, so an override may build paths from it.
    virtual std::vector<std::string> ExtraArgs() const { return {}; }

    // INIT with id 0 asks for a new service, and the id comes back in the reply file. On failure
    // the test is marked failed and 0 is normally returned.
    uint64_t NewService(RawClient& client, const Context& config = {}) {
        RawReply reply = SendInit(client, 0, config);
        uint64_t id = 0;
        EXPECT_EQ(reply.status, 0);
        EXPECT_TRUE(ReadReplyId(reply, id));
        return id;
    }

    // A PROCESS with one sealed input of bytes 1 and one sealed output; returns its outPara.
    Context ProcessOnce(RawClient& client, uint64_t id, const Context& in = {}) {
        // Sixteen bytes of value 1 add up to 16, which is why callers expect "inputSum" to be
        // "16".
        UniqueFd input = MakeMemfd(16, 1, true);
        UniqueFd output = MakeMemfd(8, 0, true);
        RawReply reply = SendProcess(client, id, in, {input.Get(), output.Get()}, {16, 8}, 1, 1);
        EXPECT_EQ(reply.status, 0);
        // A failed call yields an empty Context, so a following Get gives "<missing>" and no
        // absent reply file is read.
        return reply.status == 0 ? OutPara(reply) : Context{};
    }

    // Members are destroyed in reverse order: the client, then the server, and the directory they
    // use last.
    TempDir tmp_;
    std::string runtimeDir_;
    std::string pluginDir_;
    ServerProcess server_;
    RawClient client_;
};

// Takes one service through REGISTER, INIT, PROCESS, a second INIT, DEINIT and RELEASE, and checks
// at each stage which commands it accepts.
TEST_F(ServerTest, LifecycleFollowsTheServiceStates) {
    // REGISTER with id 0 creates a service, as INIT does, but does not initialise it, so the
    // PROCESS below is refused.
    RawReply registered = SendRegister(client_, 0);
    uint64_t id = 0;
    ASSERT_EQ(registered.status, 0);
    ASSERT_TRUE(ReadReplyId(registered, id));
    EXPECT_NE(id, 0u);

    UniqueFd input = MakeMemfd(16, 1, true);
    UniqueFd output = MakeMemfd(8, 0, true);
    EXPECT_EQ(SendProcess(client_, id, {}, {input.Get(), output.Get()}, {16, 8}, 1, 1).status,
              aiengine::SERVER_E_NOT_INITIALISED);

    RawReply init = SendInit(client_, id, {{"tag", "first"}});
    uint64_t again = 0;
    ASSERT_EQ(init.status, 0);
    ASSERT_TRUE(ReadReplyId(init, again));
    // INIT with a known id initialises that service and hands the same id back instead of making
    // another.
    EXPECT_EQ(again, id);

    RawReply processed =
        SendProcess(client_, id, {{"fill", "7"}}, {input.Get(), output.Get()}, {16, 8}, 1, 1);
    ASSERT_EQ(processed.status, 0);
    Context out = OutPara(processed);
    EXPECT_EQ(Get(out, "inputSum"), "16");
    // The tag was given to INIT, not to this PROCESS, so the engine must have kept its
    // configuration between commands.
    EXPECT_EQ(Get(out, "tag"), "first");
    // The engine wrote into our own memory.
    const ScopedMapping view = ScopedMapping::Map(output, 8, PROT_READ);
    ASSERT_TRUE(view.Valid());
    const auto* mapped = static_cast<const uint8_t*>(view.Get());
    // "fill" was "7", so each of the eight output bytes must now be 7, read through this process's
    // own mapping of the memfd.
    EXPECT_EQ(std::vector<uint8_t>(mapped, mapped + 8), std::vector<uint8_t>(8, 7));

    EXPECT_EQ(SendInit(client_, id, {{"tag", "second"}}).status, 0);  // again, new configuration
    EXPECT_EQ(Get(ProcessOnce(client_, id), "tag"), "second");
    // The count of 2 shows that the second INIT reached the same engine; a fresh one would report
    // 1.
    EXPECT_EQ(Get(ProcessOnce(client_, id), "inits"), "2");

    EXPECT_EQ(SendIdCommand(client_, ENGINE_SERVICE_DEINIT, id).status, 0);
    // DEINIT may be repeated and succeeds both times, unlike RELEASE below, which finds no service
    // the second time.
    EXPECT_EQ(SendIdCommand(client_, ENGINE_SERVICE_DEINIT, id).status, 0);
    EXPECT_EQ(SendProcess(client_, id, {}, {input.Get(), output.Get()}, {16, 8}, 1, 1).status,
              aiengine::SERVER_E_NOT_INITIALISED);
    EXPECT_EQ(SendIdCommand(client_, ENGINE_SERVICE_RELEASE, id).status, 0);
    EXPECT_EQ(SendIdCommand(client_, ENGINE_SERVICE_RELEASE, id).status, aiengine::SERVER_E_UNKNOWN_SERVICE);
    // A non-zero id that is not known is refused. It does not make INIT create a service under
    // that number.
    EXPECT_EQ(SendInit(client_, id).status, aiengine::SERVER_E_UNKNOWN_SERVICE);
}

// Two connections take turns, and each service is released before the next is made, so an id
// handed out again after release, or given to both connections, would collide in the set.
TEST_F(ServerTest, ServiceIdsAreNeverZeroAndNeverReused) {
    RawClient other;
    ASSERT_TRUE(other.Connect(server_.SocketPath()));
    std::set<uint64_t> seen;
    for (int round = 0; round < 5; ++round) {
        for (RawClient* client : {&client_, &other}) {
            uint64_t id = NewService(*client);
            EXPECT_NE(id, 0u);
            EXPECT_TRUE(seen.insert(id).second) << "id " << id << " handed out twice";
            EXPECT_EQ(SendIdCommand(*client, ENGINE_SERVICE_RELEASE, id).status, 0);
        }
    }
}

TEST_F(ServerTest, FailedInitLeavesNoService) {
    // The "fail" key makes the engine refuse its configuration. The reply then carries a status
    // and no file with an id.
    RawReply reply = SendInit(client_, 0, {{"fail", ""}});
    EXPECT_EQ(reply.status, aiengine::SERVER_E_ENGINE_FAILED);
    EXPECT_TRUE(reply.message.fds.empty());
    uint64_t id = NewService(client_);
    // "live" counts this new service's engine and no other, so the engine of the failed INIT is
    // gone.
    EXPECT_EQ(Get(ProcessOnce(client_, id), "live"), "1");
}

// One malformed request: the status it must be answered with, and a function that sends it on a
// connection where service `id` exists and is initialised.
struct HostileCase {
    const char* name;
    int32_t expected;
    std::function<RawReply(RawClient&, uint64_t id)> send;
};

// The claimed size is separate from the bytes, so a case can announce more or less than the file
// holds.
RawReply SendRawFile(RawClient& client, int32_t command, const std::vector<uint8_t>& bytes,
                     uint32_t claimed) {
    UniqueFd file = MakeRawFile(bytes);
    return client.Call(command, {file.Get()}, {claimed});
}

// Announces one input and no outputs. The descriptor is held until the reply has come, then closed
// on return.
RawReply SendProcessWithTensor(RawClient& client, uint64_t id, UniqueFd tensor, uint32_t size) {
    return SendProcess(client, id, {}, {tensor.Get()}, {size}, 1, 0);
}

std::vector<HostileCase> HostileCases() {
    using S = ServerStatus;
    // A well-formed item buffer with service id 1 as eight little-endian bytes. The cases built on
    // it are wrong in one respect each, so that one thing has to cause the refusal.
    const std::vector<uint8_t> valid = ItemBytes({{ITEM_SERVICE_ID, 8, "\1\0\0\0\0\0\0\0", nullptr}});
    std::vector<uint8_t> badTail = valid;
    // The buffer ends with its tail, so flipping the last byte spoils the tail and leaves the
    // length and the id intact.
    badTail.back() ^= 0xFF;
    // The lambdas capture the buffers by value because they run after this function has returned.
    return {
        {"unknown command 999", S::SERVER_E_UNKNOWN_COMMAND,
         [valid](RawClient& c, uint64_t) { return SendRawFile(c, 999, valid, valid.size()); }},
        {"unknown command 1005", S::SERVER_E_UNKNOWN_COMMAND,
         [valid](RawClient& c, uint64_t) { return SendRawFile(c, 1005, valid, valid.size()); }},
        {"no descriptor", S::SERVER_E_BAD_HANDLES,
         [](RawClient& c, uint64_t) { return c.Call(ENGINE_SERVICE_DEINIT, {}, {}); }},
        {"two descriptors for DEINIT", S::SERVER_E_BAD_HANDLES,
         [valid](RawClient& c, uint64_t) {
             // Both files are valid and their sizes honest, which leaves their number as the one
             // thing wrong.
             UniqueFd a = MakeRawFile(valid), b = MakeRawFile(valid);
             return c.Call(ENGINE_SERVICE_DEINIT, {a.Get(), b.Get()},
                           {uint32_t(valid.size()), uint32_t(valid.size())});
         }},
        {"file shorter than claimed", S::SERVER_E_BAD_REQUEST,
         [valid](RawClient& c, uint64_t) {
             // One byte more than the file holds, the smallest overstatement there is.
             return SendRawFile(c, ENGINE_SERVICE_DEINIT, valid, valid.size() + 1);
         }},
        {"claimed size 0", S::SERVER_E_BAD_REQUEST,
         [valid](RawClient& c, uint64_t) { return SendRawFile(c, ENGINE_SERVICE_DEINIT, valid, 0); }},
        {"request over the size limit", S::SERVER_E_BAD_REQUEST,
         [](RawClient& c, uint64_t) {
             // The file really has 1048577 bytes, one over 1 MiB, so the claim is honest and the
             // file is not short.
             return SendRawFile(c, ENGINE_SERVICE_DEINIT, std::vector<uint8_t>((1u << 20) + 1),
                                (1u << 20) + 1);
         }},
        {"bad tail magic", S::SERVER_E_BAD_REQUEST,
         [badTail](RawClient& c, uint64_t) {
             return SendRawFile(c, ENGINE_SERVICE_DEINIT, badTail, badTail.size());
         }},
        {"service id of 4 bytes", S::SERVER_E_BAD_REQUEST,
         [](RawClient& c, uint64_t) {
             // The item is well formed in itself, but an id takes eight bytes. Reading eight from
             // it would run into whatever follows.
             return c.CallItems(ENGINE_SERVICE_DEINIT, {{ITEM_SERVICE_ID, 4, "\1\0\0\0", nullptr}});
         }},
        {"request file is a pipe", S::SERVER_E_BAD_REQUEST,
         [](RawClient& c, uint64_t) {
             // Nothing is ever written to this pipe. A server that simply waited for 16 bytes from
             // it would hang, and the reply would not come.
             vuna::FdPair pipe = vuna::Pipe();
             return c.Call(ENGINE_SERVICE_DEINIT, {pipe.first.Get()}, {16});
         }},
        {"inPara length near 2^32", S::SERVER_E_BAD_REQUEST,
         [](RawClient& c, uint64_t id) {
             const FixedSizeInfo fixed{id, 0, 0};
             // Two little-endian words, 1 and 0xFFFFFFFC, then a single byte. Adding 4 to
             // 4294967292 in 32 bits gives 0, so a bounds check done in 32 bits could accept a
             // length far beyond these nine bytes.
             const uint8_t para[] = {1, 0, 0, 0, 0xFC, 0xFF, 0xFF, 0xFF, 'k'};
             return c.CallItems(
                 ENGINE_SERVICE_PROCESS,
                 {{ITEM_FIXED_SIZE_INFO, sizeof(fixed), &fixed, nullptr}, {ITEM_INPUT, 9, para, nullptr}});
         }},
        {"INIT with only two items", S::SERVER_E_BAD_REQUEST,
         [](RawClient& c, uint64_t) {
             const uint64_t zero = 0;
             // Both items are valid; the refusal has to come from the ones INIT needs and does not
             // find.
             return c.CallItems(ENGINE_SERVICE_INIT, {{ITEM_SERVICE_ID, 8, &zero, nullptr},
                                                      {ITEM_SERVICE_TYPE, 7, "testkit", nullptr}});
         }},
        {"PROCESS announcing a tensor it lacks", S::SERVER_E_BAD_HANDLES,
         [](RawClient& c, uint64_t id) { return SendProcess(c, id, {}, {}, {}, 1, 0); }},
        {"PROCESS with an unannounced tensor", S::SERVER_E_BAD_HANDLES,
         [](RawClient& c, uint64_t id) {
             // The tensor itself is sealed and of the claimed size; what is wrong is that the
             // counts say there is none.
             UniqueFd t = MakeMemfd(8, 0, true);
             return SendProcess(c, id, {}, {t.Get()}, {8}, 0, 0);
         }},
        {"PROCESS counts that wrap in 32 bits", S::SERVER_E_BAD_HANDLES,
         [](RawClient& c, uint64_t id) { return SendProcess(c, id, {}, {}, {}, 0xFFFFFFFFu, 0); }},
        {"tensor memfd not sealed", S::SERVER_E_TENSOR_REFUSED,
         [](RawClient& c, uint64_t id) { return SendProcessWithTensor(c, id, MakeMemfd(8, 0, false), 8); }},
        {"tensor shorter than claimed", S::SERVER_E_TENSOR_REFUSED,
         [](RawClient& c, uint64_t id) { return SendProcessWithTensor(c, id, MakeMemfd(8, 0, true), 4096); }},
        {"unsealed tensor claiming 0 bytes", S::SERVER_E_TENSOR_REFUSED,
         [](RawClient& c, uint64_t id) { return SendProcessWithTensor(c, id, MakeMemfd(8, 0, false), 0); }},
        {"tensor is a plain file", S::SERVER_E_TENSOR_REFUSED,
         [](RawClient& c, uint64_t id) {
             // This file is far longer than the 8 bytes claimed, so the refusal must come from
             // what kind of file it is and not from its length.
             return SendProcessWithTensor(c, id, UniqueFd(open("/proc/self/exe", O_RDONLY | O_CLOEXEC)), 8);
         }},
        {"PROCESS on a service of nobody", S::SERVER_E_UNKNOWN_SERVICE,
         [](RawClient& c, uint64_t id) {
             // The tensor is a good one, so the unknown id is the one thing to refuse.
             UniqueFd t = MakeMemfd(8, 0, true);
             return SendProcess(c, id + 1000000, {}, {t.Get()}, {8}, 1, 0);
         }},
        {"PROCESS on id 0", S::SERVER_E_UNKNOWN_SERVICE,
         [](RawClient& c, uint64_t) { return SendProcess(c, 0, {}, {}, {}, 0, 0); }},
        {"a reply sent to the server", S::SERVER_E_BAD_MESSAGE,
         [](RawClient& c, uint64_t) {
             // Built by hand, since Call sends requests and nothing else. The error comes back
             // under the same sequence number, which is how AwaitReply finds it.
             wire::WireMessage m;
             m.type = wire::WireMessageType::REPLY;
             m.sequence = c.TakeSequence();
             wire::WireChannel::Send(c.Socket(), m, {}, 1000);
             return c.AwaitReply(m.sequence, 10000);
         }},
        {"header longer than its handle count says", S::SERVER_E_BAD_MESSAGE,
         [](RawClient& c, uint64_t) {
             wire::WireMessage m;
             m.sequence = c.TakeSequence();
             m.sizes = {4};
             UniqueFd f = MakeRawFile({0, 0, 0, 0});
             wire::WireChannel::Send(c.Socket(), m, {f.Get()}, 1000);
             // Same record plus four stray bytes, sent raw.
             RawWireHeader header;
             header.sequence = c.TakeSequence();
             const uint64_t seq = header.sequence;
             std::vector<uint8_t> bytes = header.Bytes();
             // resize appends eight zero bytes after the header's own.
             bytes.resize(bytes.size() + 8);
             // The first message's reply is taken off the socket here and its status ignored; the
             // case is judged by the reply to the raw record sent next.
             c.AwaitReply(m.sequence, 10000);
             send(c.Socket(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
             return c.AwaitReply(seq, 10000);
         }},
    };
}

// Runs the cases one after another on a single connection with a single service, so damage done by
// one would show in its own follow-up or in a later case.
TEST_F(ServerTest, HostileRequestsFailAndLeaveTheConnectionUsable) {
    const uint64_t id = NewService(client_);
    // Taken after the INIT, when the service and the files kept for that command are already
    // counted.
    const size_t serverFds = server_.StableFdCount();
    for (const HostileCase& c : HostileCases()) {
        SCOPED_TRACE(c.name);
        FdLeakCheck leaks;
        RawReply reply = c.send(client_, id);
        // The server has to answer with a status. Closing the connection would leave nothing for
        // the remaining cases to use, hence ASSERT.
        ASSERT_EQ(reply.wire, wire::WireStatus::OK);
        EXPECT_EQ(reply.status, c.expected);
        EXPECT_TRUE(reply.message.fds.empty());
        EXPECT_EQ(Get(ProcessOnce(client_, id), "inputSum"), "16");  // still served
    }
    // Each round ended with a good PROCESS, so the server again holds the request and reply file
    // of one small command, just as it did after the INIT when the first count was taken.
    EXPECT_EQ(server_.StableFdCount(), serverFds);  // nothing of ours kept open in the server
}

// The server keeps the request and reply files of a connection's last answered command (so the
// client's close of them frees nothing on the client's time) and no more: nothing piles up over
// many commands, a request file over 64 KiB is not kept, and all goes with the connection.
TEST_F(ServerTest, OnlyTheLastAnsweredCommandsSmallFilesAreKept) {
    // The fixture's own client is already connected and stays so, which makes this the level to
    // return to once the second client has closed.
    const size_t withoutClient = server_.StableFdCount();
    RawClient client;
    ASSERT_TRUE(client.Connect(server_.SocketPath()));
    const uint64_t id = NewService(client);
    const size_t afterInit = server_.StableFdCount();  // the socket, the INIT's two files, a spare reply file
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(Get(ProcessOnce(client, id), "inputSum"), "16");
    }
    // Twenty commands later the count is the same: each answered command's files replace those of
    // the one before.
    EXPECT_EQ(server_.StableFdCount(), afterInit);
    // 100 * 1024 is 102400 bytes, well over the 65536 up to which a request file is kept.
    EXPECT_EQ(Get(ProcessOnce(client, id, {{"big", std::string(100 * 1024, 'x')}}), "inputSum"), "16");
    EXPECT_EQ(server_.StableFdCount(), afterInit - 1);  // its reply kept, its request not
    // A small command after the big one brings the count back up, so skipping one file does not
    // stop later ones from being kept.
    EXPECT_EQ(Get(ProcessOnce(client, id), "inputSum"), "16");
    EXPECT_EQ(server_.StableFdCount(), afterInit);
    client.Close();
    EXPECT_EQ(server_.StableFdCount(), withoutClient);
}

// The rows cover names with a path in them, an empty name, a link out of the directory, an absent
// file and a file that is no plugin. The last row names a good plugin but an engine type it lacks,
// which has a status of its own.
TEST_F(ServerTest, PluginNamesOutsideThePluginDirectoryAreRefused) {
    const struct {
        const char* dll;
        const char* type;
        int32_t expected;
    } cases[] = {
        {"../x.so", "testkit", aiengine::SERVER_E_PLUGIN_REFUSED},
        {"/tmp/x.so", "testkit", aiengine::SERVER_E_PLUGIN_REFUSED},
        {"a/b.so", "testkit", aiengine::SERVER_E_PLUGIN_REFUSED},
        {"..", "testkit", aiengine::SERVER_E_PLUGIN_REFUSED},
        {"", "testkit", aiengine::SERVER_E_PLUGIN_REFUSED},
        {"escape.so", "testkit", aiengine::SERVER_E_PLUGIN_REFUSED},
        {"missing.so", "testkit", aiengine::SERVER_E_PLUGIN_REFUSED},
        {"notaplugin.so", "testkit", aiengine::SERVER_E_PLUGIN_REFUSED},
        {PLUGIN, "no_such_engine", aiengine::SERVER_E_NO_ENGINE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dll);
        // INIT and REGISTER can both be the command that loads a plugin, so each name is tried
        // through both.
        EXPECT_EQ(SendInit(client_, 0, {}, c.dll, c.type).status, c.expected);
        EXPECT_EQ(SendRegister(client_, 0, c.dll).status,
                  std::string(c.type) == "testkit" ? c.expected : 0);  // REGISTER uses "testkit"
    }
}

// A second connection tries each service command with the first one's id. It gets the same answer
// as for an id that does not exist, so it cannot tell that the service is there.
TEST_F(ServerTest, ServicesBelongToTheConnectionThatCreatedThem) {
    const uint64_t mine = NewService(client_);
    RawClient intruder;
    ASSERT_TRUE(intruder.Connect(server_.SocketPath()));
    UniqueFd t = MakeMemfd(8, 0, true);
    EXPECT_EQ(SendProcess(intruder, mine, {}, {t.Get()}, {8}, 1, 0).status,
              aiengine::SERVER_E_UNKNOWN_SERVICE);
    EXPECT_EQ(SendIdCommand(intruder, ENGINE_SERVICE_DEINIT, mine).status,
              aiengine::SERVER_E_UNKNOWN_SERVICE);
    EXPECT_EQ(SendIdCommand(intruder, ENGINE_SERVICE_RELEASE, mine).status,
              aiengine::SERVER_E_UNKNOWN_SERVICE);
    EXPECT_EQ(SendInit(intruder, mine).status, aiengine::SERVER_E_UNKNOWN_SERVICE);
    EXPECT_EQ(SendRegister(intruder, mine).status, aiengine::SERVER_E_UNKNOWN_SERVICE);
    // One init means the other connection's INIT did not reach the engine, and the successful
    // PROCESS means its DEINIT and RELEASE had no effect.
    EXPECT_EQ(Get(ProcessOnce(client_, mine), "inits"), "1");  // untouched
}

TEST_F(ServerTest, ClosingAConnectionReleasesItsServices) {
    {
        // Goes out of scope with three services still open and sends no RELEASE, so the closed
        // connection alone has to free them.
        RawClient leaving;
        ASSERT_TRUE(leaving.Connect(server_.SocketPath()));
        for (int i = 0; i < 3; ++i) {
            NewService(leaving);
        }
    }
    const uint64_t id = NewService(client_);
    std::string live;
    // The clean-up happens in the server's own time after the close, so this asks again for about
    // two seconds before giving up. "1" means that this service's engine is the one left.
    for (int i = 0; i < 200 && live != "1"; ++i) {
        live = Get(ProcessOnce(client_, id), "live");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(live, "1");
}

TEST_F(ServerTest, EventsGoOnlyToServicesWithAListener) {
    // Created by INIT, this service has no listener: the engine's emit is told 1 and no message
    // goes out.
    const uint64_t quiet = NewService(client_);
    EXPECT_EQ(Get(ProcessOnce(client_, quiet, {{"emit", "x"}}), "emitResult"), "1");
    EXPECT_TRUE(client_.Events().empty());

    // REGISTER with an existing id adds a listener to that service instead of creating a new one,
    // and emit then returns 0.
    RawReply registered = SendRegister(client_, quiet);
    ASSERT_EQ(registered.status, 0);
    EXPECT_EQ(Get(ProcessOnce(client_, quiet, {{"emit", "hello"}}), "emitResult"), "0");
    // No waiting is needed: events that arrive before the reply are stored by AwaitReply, so this
    // one must have been sent ahead of the PROCESS reply.
    ASSERT_EQ(client_.Events().size(), 1u);
    EXPECT_EQ(client_.Events()[0].serviceId, quiet);
    Context event;
    ASSERT_TRUE(ReadReplyContext(client_.Events()[0], ITEM_EVENT, event));
    EXPECT_EQ(event, (Context{{"event", "hello"}}));
    // The mask ignores other seals and demands both of these. With them the file cannot change
    // size while a receiver has it mapped.
    EXPECT_EQ(fcntl(client_.Events()[0].fds[0].Get(), F_GET_SEALS) & (F_SEAL_SHRINK | F_SEAL_GROW),
              F_SEAL_SHRINK | F_SEAL_GROW);
}

TEST_F(ServerTest, RepliesAreSealedFilesOfTheirSize) {
    RawReply reply = SendInit(client_, 0);
    ASSERT_EQ(reply.message.fds.size(), 1u);
    const int fd = reply.message.fds[0].Get();
    // 4 + 8 + 4 bytes.
    EXPECT_EQ(reply.message.sizes[0], 16u);  // length word, id, tail
    EXPECT_EQ(fcntl(fd, F_GET_SEALS) & (F_SEAL_SHRINK | F_SEAL_GROW), F_SEAL_SHRINK | F_SEAL_GROW);
    // Tries the seal as well as reading it: cutting the file to 4 bytes must fail.
    EXPECT_NE(ftruncate(fd, 4), 0);
    // Close-on-exec belongs to a descriptor and does not travel over a socket, so the receiving
    // side has to set it. Without it a program started later would inherit the reply file.
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
}

// Stops the server while a client is connected and has a live service. Neither may hold up the
// exit or change its status of 0.
TEST_F(ServerTest, StopsOnSigtermAndRemovesItsSocket) {
    NewService(client_);
    EXPECT_EQ(server_.Stop(), 0);
    EXPECT_FALSE(fs::exists(server_.SocketPath()));
    wire::WireMessage message;
    // The client must see an orderly end of the connection and not run into the 5000 ms timeout.
    EXPECT_EQ(wire::WireChannel::Receive(client_.Socket(), message, 5000), wire::WireStatus::CLOSED);
}

// The same fixture with at most two services for a connection.
class LimitedServerTest : public ServerTest {
    std::vector<std::string> ExtraArgs() const override { return {"--max-services", "2"}; }
};

TEST_F(LimitedServerTest, ServicesPerConnectionAreLimited) {
    NewService(client_);
    const uint64_t second = NewService(client_);
    // Both commands create a service when given id 0, so both have to respect the limit.
    EXPECT_EQ(SendInit(client_, 0).status, aiengine::SERVER_E_LIMIT);
    EXPECT_EQ(SendRegister(client_, 0).status, aiengine::SERVER_E_LIMIT);
    EXPECT_EQ(SendIdCommand(client_, ENGINE_SERVICE_RELEASE, second).status, 0);
    // Releasing one service frees its place, so the limit applies to services that exist now and
    // not to the number ever made.
    EXPECT_NE(NewService(client_), 0u);
}

TEST_F(ServerTest, PeerOfAnotherUidIsRefused) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a client as another uid";
    }
    // The stranger connects and is answered with nothing.
    EXPECT_TRUE(AsNobody([&] {
        RawClient stranger;
        // connect can succeed as soon as the kernel queues the connection, before the server has
        // looked at the peer. The refusal therefore shows at the first command, as a closed
        // connection and not as an error status.
        return stranger.Connect(server_.SocketPath()) &&
               SendInit(stranger, 0).wire == wire::WireStatus::CLOSED;
    }));
    EXPECT_NE(NewService(client_), 0u);  // the server carries on
}

// A model or cascade directory named on the command line must be one; the defaults may be absent.
TEST(ServerModelDirTest, ANamedModelOrCascadeDirectoryMustExist) {
    // The fixture is not used because it would already have started a server; here the start
    // itself is under test.
    TempDir tmp;
    const std::string runtimeDir = tmp.Path() + "/run";
    const std::string pluginDir = tmp.Path() + "/plugins";
    fs::create_directories(runtimeDir);
    fs::create_directories(pluginDir);
    fs::create_directories(tmp.Path() + "/models");
    std::ofstream(tmp.Path() + "/file") << "not a directory";
    // Each option is tried with a path that does not exist and with one that is a plain file, then
    // with a real directory to show that the option itself is accepted.
    for (const std::string option : {"--model-dir", "--cascade-dir"}) {
        for (const std::string& bad : {tmp.Path() + "/missing", tmp.Path() + "/file"}) {
            ServerProcess server;
            EXPECT_FALSE(server.Start(runtimeDir, pluginDir, {option, bad})) << option << " " << bad;
        }
        ServerProcess server;
        EXPECT_TRUE(server.Start(runtimeDir, pluginDir, {option, tmp.Path() + "/models"})) << option;
        EXPECT_EQ(server.Stop(), 0);
    }
}

}  // namespace
}  // namespace vuna::test

namespace vuna::test {
namespace {

// Where each open descriptor of `pid` leads (readlink of /proc/<pid>/fd/<n>), by number.
std::map<int, std::string> DescriptorsOf(pid_t pid) {
    // The map is ordered by descriptor number. With an error_code, a process that cannot be listed
    // gives an empty map instead of an exception.
    std::map<int, std::string> found;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) {
        const int number = std::stoi(entry.path().filename().string());
        // For a socket the link reads "socket:[inode]" and for a memfd it contains the name the
        // memfd was created with. A descriptor closed in the meantime is kept with an empty text.
        found[number] = fs::read_symlink(entry.path(), ec).string();
    }
    return found;
}

// The one worker serving a connection that `before` did not list.
pid_t NewWorker(const ServerProcess& server, const std::vector<pid_t>& before) {
    // Polls for about five seconds and returns the first pid not in `before`, or -1. The answer is
    // meaningful if just one connection was opened since `before` was taken.
    for (int i = 0; i < 500; ++i) {
        for (pid_t pid : server.Workers()) {
            if (std::find(before.begin(), before.end(), pid) == before.end()) {
                return pid;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// A server whose log goes to a file, with helpers to find the worker process behind a given client
// and to read the log and the statistics.
class ProcessModelTest : public ServerTest {
protected:
    std::vector<std::string> ExtraArgs() const override {
        return {"--log-file", tmp_.Path() + "/server.log"};
    }
    // Reads the whole file again on each call, so a loop can wait for a line to appear.
    std::string Log() const { return FileText(tmp_.Path() + "/server.log"); }
    // A second client with a service, and the worker serving it.
    pid_t OpenOther(RawClient& other, uint64_t& id) {
        // The fixture's client is connected at once, but handed over in the server's own time.
        for (int i = 0; i < 500 && server_.Workers().empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Taken once the fixture client's worker is listed. Any earlier, that worker could turn up
        // as the new one, and a test would kill the bystander's process.
        const std::vector<pid_t> before = server_.Workers();
        if (!other.Connect(server_.SocketPath())) {
            return -1;
        }
        id = NewService(other);
        // The reply to INIT has been received by now, so the worker for this connection is already
        // running.
        return NewWorker(server_, before);
    }
    std::string StatRecord() const { return ReadRecord(runtimeDir_ + "/aiengine_stat.sock"); }
    // Sends a PROCESS of service `id` with `para` and the 16-byte input and 8-byte output, and
    // waits for no reply; false when it did not go out.
    static bool SendUnanswered(RawClient& client, uint64_t id, const Context& para, const UniqueFd& input,
                               const UniqueFd& output) {
        // One input and one output, matching the two descriptors sent after the request file.
        const FixedSizeInfo fixed{id, 1, 1};
        const std::vector<uint8_t> bytes = ContextBytes(para);
        // Builds the PROCESS request by hand, because the usual helper would block until the
        // reply.
        UniqueFd file =
            MakeRawFile(ItemBytes({{"fixedSizeInfo", sizeof(fixed), &fixed, nullptr},
                                   {"inPara", static_cast<uint32_t>(bytes.size()), bytes.data(), nullptr}}));
        wire::WireMessage request;
        request.sequence = client.TakeSequence();
        request.command = ENGINE_SERVICE_PROCESS;
        struct stat st {};
        if (fstat(file.Get(), &st) != 0) {
            return false;
        }
        // Sizes go in the order of the descriptors: request file, input, output.
        request.sizes = {static_cast<uint32_t>(st.st_size), 16, 8};
        // Descriptors sent over a socket are duplicated for the receiver, so the request file may
        // be closed on return even though the command is still running.
        return wire::WireChannel::Send(client.Socket(), request, {file.Get(), input.Get(), output.Get()},
                                       1000) == wire::WireStatus::OK;
    }
};

// A worker holds its standard streams, its control socket, the client's connection and what it
// made itself: none of the server's sockets, nor the regions it was handed once mapped.
TEST_F(ProcessModelTest, AWorkerHoldsOnlyItsOwnDescriptors) {
    RawClient other;
    uint64_t id = 0;
    const pid_t worker = OpenOther(other, id);
    ASSERT_GT(worker, 0);
    // A command is run first, so the plugin is loaded and tensors have been passed before the
    // descriptors are listed.
    EXPECT_EQ(Get(ProcessOnce(other, id), "inputSum"), "16");
    int sockets = 0;
    for (const auto& entry : DescriptorsOf(worker)) {
        SCOPED_TRACE(std::to_string(entry.first) + " -> " + entry.second);
        sockets += entry.second.rfind("socket:", 0) == 0 ? 1 : 0;
        EXPECT_EQ(entry.second.find("aiengine-worker-stats"), std::string::npos);
        EXPECT_EQ(entry.second.find("aiengine-client-share"), std::string::npos);
        EXPECT_EQ(entry.second.find("aiengine_server.sock"), std::string::npos);
        if (entry.first == 3) {
            // The control socket is expected at this fixed number, 3, the first after the standard
            // streams.
            EXPECT_EQ(entry.second.rfind("socket:", 0), 0u);  // the control socket
        }
    }
    // An inherited listener would be a third one.
    EXPECT_EQ(sockets, 2);  // control and connection; the listeners stay in the server
}

// A worker that crashes or aborts ends its own client's connection at once, and nobody else's;
// the server logs one line for it and counts how it ended.
TEST_F(ProcessModelTest, AWorkerThatDiesAffectsOnlyItsClient) {
    // The bystander's service, used after each death to show that its own worker was not touched.
    const uint64_t mine = NewService(client_);
    const struct {
        const char* name;
        Context para;
        bool killed;  // SIGKILL while the call runs; else the engine aborts the worker itself
        const char* logged;
    } cases[] = {
        {"SIGKILL mid-command", {{"sleepMs", "3000"}}, true, "killed by signal 9 (SIGKILL)"},
        {"abort in the engine", {{"abort", "1"}}, false, "killed by signal 6 (SIGABRT)"},
    };
    // Workers ended by a signal so far: both cases end that way, so the statistics must finally
    // say 2.
    int ended = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient other;
        uint64_t id = 0;
        const pid_t worker = OpenOther(other, id);
        ASSERT_GT(worker, 0);
        UniqueFd input = MakeMemfd(16, 1, true);
        UniqueFd output = MakeMemfd(8, 0, true);
        std::atomic<int64_t> returnedNs{0};
        // Start of the measured time. In the abort case it stays here, before the call, so the
        // time includes the whole call; in the kill case it is set again just before the signal.
        auto death = std::chrono::steady_clock::now();
        // The call blocks until the connection ends, so it needs its own thread while this one
        // kills the worker.
        std::thread call([&] {
            RawReply reply = SendProcess(other, id, c.para, {input.Get(), output.Get()}, {16, 8}, 1, 1);
            EXPECT_EQ(reply.wire, wire::WireStatus::CLOSED);  // the client library's -103
            returnedNs = std::chrono::steady_clock::now().time_since_epoch().count();
        });
        if (c.killed) {
            // Long enough for the command to be inside its 3000 ms sleep when the signal comes.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            death = std::chrono::steady_clock::now();
            kill(worker, SIGKILL);
        }
        call.join();
        ++ended;
        // returnedNs is read after the join. Both times come from the steady clock, so they can be
        // subtracted.
        const auto took = std::chrono::nanoseconds(returnedNs.load()) - death.time_since_epoch();
        // Far less than the 3000 ms the engine would sleep, so the call ended because the worker
        // died and not because the engine finished.
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 100);
        // The bystander sees nothing.
        EXPECT_EQ(Get(ProcessOnce(client_, mine), "inputSum"), "16");
        std::string log;
        // The server logs in its own time, so this waits up to about two seconds. The assignment
        // in the condition keeps the last text read for the failure message.
        for (int i = 0; i < 200 && (log = Log()).find(c.logged) == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_NE(log.find("worker " + std::to_string(worker) + " " + c.logged), std::string::npos) << log;
    }
    // The newline makes the number match exactly: "ended signal 2" would otherwise also be found
    // in "ended signal 20".
    const std::string counted = "ended signal " + std::to_string(ended) + "\n";
    std::string record;
    for (int i = 0; i < 200 && (record = StatRecord()).find(counted) == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(record.find(counted), std::string::npos) << record;
    EXPECT_NE(record.find("last_ended "), std::string::npos) << record;
}

// The worker's memory budget: an engine that allocates past it fails its command (the allocation
// is refused) and the worker goes on serving; without the mechanism (a sanitizer build, whose
// shadow memory a data limit would refuse at once) the server says so and nothing is refused.
class MemoryBudgetTest : public ProcessModelTest {
protected:
    std::vector<std::string> ExtraArgs() const override {
        // This override replaces the parent's arguments, so the log file has to be named again for
        // Log to work. The budget is 96 MiB, 100663296 bytes.
        return {"--log-file", tmp_.Path() + "/server.log", "--worker-memory-max", std::to_string(96u << 20)};
    }
};

TEST_F(MemoryBudgetTest, AnEngineAllocatingPastTheBudgetFailsItsCommandOnly) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Decides both the status expected for the large allocation and whether the server must have
    // logged that the limit is not enforced.
    constexpr bool enforced = false;
#else
    constexpr bool enforced = true;
#endif
    if (RunsEmulated()) {
        GTEST_SKIP() << "qemu user mode accepts RLIMIT_DATA without applying it";
    }
    const uint64_t mine = NewService(client_);
    RawClient other;
    uint64_t id = 0;
    ASSERT_GT(OpenOther(other, id), 0);
    UniqueFd input = MakeMemfd(16, 1, true);
    UniqueFd output = MakeMemfd(8, 0, true);
    // 16 is well within the budget of 96, which shows that the limit does not refuse ordinary
    // work; the 200 asked for next is over it.
    EXPECT_EQ(SendProcess(other, id, {{"allocMb", "16"}}, {input.Get(), output.Get()}, {16, 8}, 1, 1).status,
              0);
    const RawReply over =
        SendProcess(other, id, {{"allocMb", "200"}}, {input.Get(), output.Get()}, {16, 8}, 1, 1);
    // The connection is still up and a reply came, so the worker survived the failed allocation.
    EXPECT_EQ(over.wire, wire::WireStatus::OK);
    EXPECT_EQ(over.status, enforced ? aiengine::SERVER_E_ENGINE_FAILED : 0);
    EXPECT_EQ(Get(ProcessOnce(client_, mine), "inputSum"), "16");  // the bystander
    if (!enforced) {
        EXPECT_NE(Log().find("--worker-memory-max not enforced"), std::string::npos) << Log();
    }
}

// An engine deaf to cancellation that still runs when its client has gone is ended with its
// worker soon after; the client's place is free again.
TEST_F(ProcessModelTest, AnEngineStillBusyAfterItsClientWentEndsWithItsWorker) {
    RawClient other;
    uint64_t id = 0;
    const pid_t worker = OpenOther(other, id);
    ASSERT_GT(worker, 0);
    UniqueFd input = MakeMemfd(16, 1, true);
    UniqueFd output = MakeMemfd(8, 0, true);
    // The engine would sleep for a minute, far beyond any wait below, so if the worker ends in
    // time it is not because the engine finished.
    ASSERT_TRUE(SendUnanswered(other, id, Context{{"sleepMs", "60000"}}, input, output));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the engine is asleep
    other.Close();
    const auto closed = std::chrono::steady_clock::now();
    bool gone = false;
    while (!gone && std::chrono::steady_clock::now() - closed < std::chrono::seconds(5)) {
        // Signal 0 sends nothing and just asks whether the process exists. A process that has
        // ended but was not yet reaped still counts, so `gone` also means the server has collected
        // it.
        gone = kill(worker, 0) != 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(gone);
    // The loop waits up to five seconds although the limit is one, so a slow end can be told from
    // none at all.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closed)
                  .count(),
              1000);
    std::string log;
    for (int i = 0; i < 200 && (log = Log()).find("still busy") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(log.find("engine still busy after its client went"), std::string::npos) << log;
    // The fixture's connection can still open services after the other worker was ended.
    EXPECT_EQ(NewService(client_) != 0, true);
}

// Once its client has gone a worker ends within a bound whatever its libraries do: one whose
// library blocks in an exit handler leaves without running it, and one stuck where nothing of it
// runs (stopped) is killed by the server a bound after the hang-up (200 ms), logged and counted.
TEST_F(ProcessModelTest, AWorkerEndsSoonAfterItsClientWhateverItsLibrariesDo) {
    // The first worker must leave by itself, which counts as a clean end and needs no log line.
    // The second cannot run at all, so the server has to kill it, and that is both counted and
    // logged.
    const struct {
        const char* name;
        Context config;
        Context para;  // of a Process sent last, answered unless the worker stops itself
        bool answered;
        const char* counted;  // the end in the statistics
        const char* logged;   // the server's line, or null for none
    } cases[] = {
        {"a library blocking at exit", {{"blockAtExit", "1"}}, {}, true, "ended clean 1\n", nullptr},
        {"a worker stopped where it stands",
         {},
         {{"stopSelf", "1"}},
         false,
         "ended killed_after_client_went 1\n",
         "ms after its connection ended, killed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient other;
        uint64_t id = 0;
        const pid_t worker = OpenOther(other, id);
        ASSERT_GT(worker, 0);
        // OpenOther made the service with an empty configuration, so a second INIT on the same id
        // brings this case's settings to the engine.
        ASSERT_EQ(SendInit(other, id, c.config).status, 0);
        UniqueFd input = MakeMemfd(16, 1, true);
        UniqueFd output = MakeMemfd(8, 0, true);
        if (c.answered) {
            EXPECT_EQ(SendProcess(other, id, c.para, {input.Get(), output.Get()}, {16, 8}, 1, 1).status, 0);
        } else {
            // The worker stops itself in the middle of this command, so waiting for a reply would
            // run into the timeout.
            ASSERT_TRUE(SendUnanswered(other, id, c.para, input, output));
            bool stopped = false;
            for (int i = 0; i < 500 && !stopped; ++i) {
                // 'T' is the state of a stopped process. The hang-up must find the worker already
                // stopped, or it might still leave by itself and the case would test something
                // else.
                stopped = ProcState(worker) == 'T';
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            ASSERT_TRUE(stopped);
        }
        other.Close();
        const auto closed = std::chrono::steady_clock::now();
        // Polled each millisecond, since the time measured is compared with a limit of 200 ms.
        while (kill(worker, 0) == 0 && std::chrono::steady_clock::now() - closed < std::chrono::seconds(5)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const auto tookMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closed)
                .count();
        // Asks once more after the loop, which may also have ended because its five seconds ran
        // out.
        EXPECT_NE(kill(worker, 0), 0) << "worker " << worker << " still there";
        // Within the limit when the worker left by itself; not before it, and soon after, when killed.
        const int limit = aiengine::WORKER_GONE_LIMIT_MS;
        // With a limit of 200, a worker that leaves by itself has to be gone in under 200 ms, and
        // a killed one in under 500.
        EXPECT_LT(tookMs, c.answered ? limit : limit + 300);
        if (!c.answered) {
            // The clock here starts after Close has returned, so the server may have seen the
            // hang-up slightly earlier. The 10 ms allow for that: 190 still passes, while a kill
            // well before the bound fails.
            EXPECT_GE(tookMs, limit - 10);
        }
        std::printf("%s: worker gone %lld ms after its client\n", c.name, static_cast<long long>(tookMs));
        std::string record;
        for (int i = 0; i < 200 && (record = StatRecord()).find(c.counted) == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The cases share one server but end in different ways, so each count is 1.
        EXPECT_NE(record.find(c.counted), std::string::npos) << record;
        if (c.logged != nullptr) {
            // With a limit of 200 this reads "worker <pid> still running 200 ms after its
            // connection ended, killed". The log is read once, without polling, so the line has to
            // be there by the time the count has appeared.
            const std::string line = "worker " + std::to_string(worker) + " still running " +
                                     std::to_string(aiengine::WORKER_GONE_LIMIT_MS) + " " + c.logged;
            EXPECT_NE(Log().find(line), std::string::npos) << Log();
        }
    }
    // After both endings the fixture's own client can still open a service and use it.
    EXPECT_EQ(Get(ProcessOnce(client_, NewService(client_)), "inputSum"), "16");  // the bystander
}

}  // namespace
}  // namespace vuna::test
