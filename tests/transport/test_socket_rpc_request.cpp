// The socket transport against fake servers in this process that answer as each test scripts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ai_hidl_request_client.h"
#include "dedicated_serializer.h"
#include "fake_server.h"
#include "fd_count.h"
#include "log_capture.h"
#include "recording_listener.h"
#include "temp_dir.h"
#include "transport_config.h"
#include "wire_channel.h"

namespace vuna::rpc {
namespace {

using test::FdLeakCheck;
using test::RecordingListener;
using Clock = std::chrono::steady_clock;

using TransportTest = FakeServerTest;

// Each unusable name must give a null request and at least one log line. The names cover null,
// empty, one with a slash, one of 200 characters, too long for a Unix socket path, and a plausible
// one that has no socket in the test's directory.
TEST_F(TransportTest, FactoryRefusesWhatItCannotReach) {
    FdLeakCheck leaks;
    test::LogCapture logs;
    const std::string longName(200, 'n');
    for (const char* name :
         {static_cast<const char*>(nullptr), "", "a/b", longName.c_str(), "nobody_listens"}) {
        SCOPED_TRACE(name == nullptr ? "(null)" : name);
        // Cleared for each name, so that an earlier name's lines can't satisfy the checks of this
        // one.
        logs.Clear();
        EXPECT_EQ(CreateRpcRequestWithServiceNameAndType(name, 1), nullptr);
        EXPECT_FALSE(logs.Lines().empty());
        EXPECT_EQ(logs.Lines().back().level, 3);
        // The transport's own tag and framing: never the client library's "[CV]" marker.
        for (const test::LogLine& line : logs.Lines()) {
            test::LineFields fields;
            EXPECT_EQ(line.tag, "AIENGINE_TRANSPORT") << line.line;
            EXPECT_TRUE(test::ParsePlainLine(line.line, fields)) << line.line;
            EXPECT_EQ(line.line.find("[CV]"), std::string::npos) << line.line;
        }
    }
}

// A connect that fails says in one line which errno it was and what that usually means.
TEST_F(TransportTest, AFailedConnectNamesItsErrnoAndWhatToDo) {
    // Every attempt fails, so each socket opened for a connect must be closed again on the error
    // path.
    FdLeakCheck leaks;
    // A socket file nobody listens on, as a server that crashed leaves it.
    const std::string stale = dir_.Path() + "/stale";
    // A subdirectory keeps the stale socket apart from dir_ itself, which must stay without a
    // socket file for the ENOENT case.
    ASSERT_EQ(mkdir(stale.c_str(), 0700), 0);
    {
        // The socket is bound, never listened on, and closed without unlink, so only its file
        // remains. With no socket behind the file, connect gives ECONNREFUSED before the socket
        // type matters, so SOCK_STREAM will do here.
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = stale + "/aiengine_server.sock";
        // The extra byte copies the terminating null; path and null together must fit sun_path.
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
        close(fd);
    }
    // `named` starts at the end of the socket's path, so it checks path, errno and advice
    // together. In the last case the directory is itself the socket file, giving
    // ".../aiengine_server.sock/aiengine_server.sock", whose middle part is no directory.
    const struct {
        std::string runtimeDir;
        const char* named;
    } cases[] = {
        {dir_.Path(),
         "aiengine_server.sock]: ENOENT, no such socket: no server runs in this runtime directory"},
        {stale,
         "aiengine_server.sock]: ECONNREFUSED, nothing listens on it: no server runs there, or the socket "
         "was left by a server that crashed (restart the server)"},
        {stale + "/aiengine_server.sock",
         "]: ENOTDIR, a part of the path is no directory: AIENGINE_RUNTIME_DIR "
         "must name the server's directory, not its socket"},
    };
    test::LogCapture logs;
    for (const auto& c : cases) {
        logs.Clear();
        // Replaces the directory that SetUp put in the environment; the transport has to read the
        // variable when the request is created. TearDown clears it.
        setenv("AIENGINE_RUNTIME_DIR", c.runtimeDir.c_str(), 1);
        EXPECT_EQ(CreateRpcRequestWithServiceNameAndType("aiengine_server", 1), nullptr) << c.runtimeDir;
        const std::vector<std::string> messages = logs.Messages();
        // Exactly one message per failure. It is an ASSERT because the lines below index the first
        // element.
        ASSERT_EQ(messages.size(), 1u) << c.runtimeDir;
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(messages[0].rfind("cannot connect to [" + c.runtimeDir + "/", 0), 0u) << messages[0];
        EXPECT_NE(messages[0].find(c.named), std::string::npos) << messages[0];
    }
}

// Accepted values run from 1 to 86400000 ms, which is 24 hours. Anything else falls back to the
// default of 60000 and is not clamped: 86400001 gives 60000, not the maximum. "12x" shows that
// trailing characters spoil the whole value.
TEST_F(TransportTest, TimeoutComesFromTheEnvironmentWithinRange) {
    const struct {
        const char* value;
        int expected;
    } cases[] = {{nullptr, 60000}, {"", 60000},    {"1", 1},       {"86400000", 86400000}, {"0", 60000},
                 {"-5", 60000},    {"12x", 60000}, {"abc", 60000}, {"86400001", 60000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
        if (c.value == nullptr) {
            unsetenv("AIENGINE_TIMEOUT_MS");
        } else {
            setenv("AIENGINE_TIMEOUT_MS", c.value, 1);
        }
        // The variable changes between rounds within one process, so the value must not be cached
        // after the first read.
        EXPECT_EQ(TransportConfig::TimeoutMs(), c.expected);
    }
}

// Accepted values run from 4 to the largest uint32_t; all others give the default of 4194304, 4
// MiB. 4294967296 is 2^32 and would become 0 if it were narrowed before the range check, and the
// twenty-digit value doesn't fit 64 bits either.
TEST_F(TransportTest, ReplySizeLimitComesFromTheEnvironmentWithinRange) {
    const struct {
        const char* value;
        uint32_t expected;
    } cases[] = {{nullptr, 4194304},
                 {"", 4194304},
                 {"4", 4},
                 {"4294967295", 4294967295u},
                 {"3", 4194304},
                 {"0", 4194304},
                 {"-5", 4194304},
                 {"4294967296", 4194304},
                 {"12x", 4194304},
                 {"abc", 4194304},
                 {"99999999999999999999", 4194304}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
        if (c.value == nullptr) {
            unsetenv("AIENGINE_MAX_REPLY_BYTES");
        } else {
            setenv("AIENGINE_MAX_REPLY_BYTES", c.value, 1);
        }
        EXPECT_EQ(TransportConfig::MaxReplyBytes(), c.expected);
    }
    unsetenv("AIENGINE_MAX_REPLY_BYTES");
}

TEST_F(TransportTest, ExecuteCarriesArgumentsAndDescriptorsBothWays) {
    // Declared before the server and the request, and so destroyed after both. The fake lives in
    // this process, so its descriptors count here too.
    FdLeakCheck leaks;
    // A descriptor gets a new number when it passes through the socket, so the files are
    // recognised by inode.
    std::vector<ino_t> seenInodes;
    WireMessage seen;
    FakeServer server(dir_.Path(), [&](int socket, WireMessage& request) {
        // The inodes must be read inside the handler, because the server clears the message and
        // closes its descriptors as soon as the handler returns.
        for (const UniqueFd& fd : request.fds) {
            struct stat st {};
            fstat(fd.Get(), &st);
            seenInodes.push_back(st.st_ino);
        }
        // Only plain fields are copied out; the descriptors stay owned by the request. The test
        // reads `seen` after Execute has returned, and that needs the reply sent below, after
        // these writes.
        seen.flags = request.flags;
        seen.clientCode = request.clientCode;
        seen.command = request.command;
        seen.sizes = request.sizes;
        // Both files are closed when the handler returns. The sent message holds its own
        // references to them, so the client still receives open descriptors.
        UniqueFd a = SealedFile("reply-a"), b = SealedFile("bb");
        Reply(socket, request.sequence, 0, {a.Get(), b.Get()}, {7, 2});
    });
    RequestPtr request = Connect(server);
    ASSERT_NE(request, nullptr);
    UniqueFd in0(memfd_create("in0", MFD_CLOEXEC)), in1(memfd_create("in1", MFD_CLOEXEC));
    std::vector<RpcHandle> outputs;
    // Flags 5, client code 123 and command 1001 are distinct numbers, so swapped fields would show
    // in the checks below.
    ASSERT_EQ(request->Execute(5, 123, 1001, {{in0.Get(), 10}, {in1.Get(), 20}}, outputs), 0);
    EXPECT_EQ(seen.flags, 5);
    EXPECT_EQ(seen.clientCode, 123);
    EXPECT_EQ(seen.command, 1001);
    EXPECT_EQ(seen.sizes, (std::vector<uint32_t>{10, 20}));
    struct stat st0 {
    }, st1{};
    fstat(in0.Get(), &st0);  // still open, still ours
    fstat(in1.Get(), &st1);
    // The order counts as well: the first handle passed must be the first one received.
    EXPECT_EQ(seenInodes, (std::vector<ino_t>{st0.st_ino, st1.st_ino}));
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[0].size, 7u);
    EXPECT_EQ(outputs[1].size, 2u);
    // Eight zeroed bytes for seven read, so the text is terminated for EXPECT_STREQ.
    char text[8] = {};
    EXPECT_EQ(pread(outputs[0].fd, text, 7, 0), 7);
    EXPECT_STREQ(text, "reply-a");
    for (const RpcHandle& h : outputs) {
        EXPECT_NE(fcntl(h.fd, F_GETFD) & FD_CLOEXEC, 0);
    }
    // After a successful call the output descriptors belong to the caller; without this the leak
    // check would find them.
    DedicatedSerializer::CloseRpcHandles(outputs);
}

// Separates what a server may say from what breaks the protocol. Status 7 reaches the caller
// unchanged, while statuses 1 and -3 and malformed files are turned into TRANSPORT_E_PROTOCOL. In
// all cases `outputs` must stay empty, even when the reply carried a handle.
TEST_F(TransportTest, ServerStatusesPassThroughAndBadRepliesAreRefused) {
    using Script = std::function<void(int socket, uint64_t sequence)>;
    const struct {
        const char* name;
        Script reply;
        int expected;
    } cases[] = {
        {"status 7", [](int s, uint64_t q) { Reply(s, q, 7); }, 7},
        {"status 7 with a handle",
         [](int s, uint64_t q) {
             // A handle that comes with a failure status is not passed on, and the leak check
             // requires the transport to close it.
             UniqueFd f = SealedFile("x");
             Reply(s, q, 7, {f.Get()}, {1});
         },
         7},
        {"status 1", [](int s, uint64_t q) { Reply(s, q, 1); }, TRANSPORT_E_PROTOCOL},
        {"status -3", [](int s, uint64_t q) { Reply(s, q, -3); }, TRANSPORT_E_PROTOCOL},
        {"unsealed reply file",
         [](int s, uint64_t q) {
             // Without the seal the sender could still shrink the file after its size was checked,
             // and reading a mapping past the new end raises SIGBUS.
             UniqueFd f = SealedFile("abcd", false);
             Reply(s, q, 0, {f.Get()}, {4});
         },
         TRANSPORT_E_PROTOCOL},
        {"reply file shorter than its size",
         [](int s, uint64_t q) {
             // The file holds 4 bytes but the reply claims 5.
             UniqueFd f = SealedFile("abcd");
             Reply(s, q, 0, {f.Get()}, {5});
         },
         TRANSPORT_E_PROTOCOL},
        {"reply of size 0",
         [](int s, uint64_t q) {
             UniqueFd f = SealedFile("abcd");
             Reply(s, q, 0, {f.Get()}, {0});
         },
         TRANSPORT_E_PROTOCOL},
    };
    // One connection per case: a broken protocol ends the connection, and every later call on it
    // fails at once with the same code, sending nothing (so the destructor's RELEASE of the client
    // library does not wait for a deadline).
    setenv("AIENGINE_TIMEOUT_MS", "2000", 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One check per case, around that case's server and request, so a leak is reported under
        // the name of the case that caused it.
        FdLeakCheck leaks;
        // The first message gets the case's scripted reply and later ones get status 8. Only the
        // server's thread touches the counter, so it needs no lock.
        size_t handled = 0;
        FakeServer server(dir_.Path(), [&](int socket, WireMessage& m) {
            if (handled++ == 0) {
                c.reply(socket, m.sequence);
            } else {
                Reply(socket, m.sequence, 8);
            }
        });
        RequestPtr request = Connect(server);
        ASSERT_NE(request, nullptr);
        std::vector<RpcHandle> outputs;
        EXPECT_EQ(request->Execute(0, 123, 1000, {}, outputs), c.expected);
        EXPECT_TRUE(outputs.empty());
        // The reply can arrive before the handler has closed its files. Waiting here makes sure
        // the handler is done with the first message.
        EXPECT_TRUE(server.WaitHandled(1));  // the fake's own copies are gone too
        const auto start = Clock::now();
        const int next = request->Execute(0, 123, 1004, {}, outputs);
        if (c.expected == TRANSPORT_E_PROTOCOL) {
            EXPECT_EQ(next, TRANSPORT_E_PROTOCOL);
            EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(100));
            EXPECT_TRUE(server.WaitClosed(1000));  // dropped by the transport, not by the fake
        } else {
            // 8 is what the handler gives to a second message, so it proves that this call really
            // reached the server.
            EXPECT_EQ(next, 8);  // still connected
        }
        request.reset();
    }
}

// A list with an invalid descriptor or one handle too many is refused as a whole. A list of
// exactly WIRE_MAX_HANDLES must go through, which also shows that the refusals left the connection
// usable.
TEST_F(TransportTest, BadHandleListsAreRefusedBeforeSending) {
    std::atomic<int> received{0};
    FakeServer server(dir_.Path(), [&](int socket, WireMessage& m) {
        ++received;
        Reply(socket, m.sequence, 0);
    });
    RequestPtr request = Connect(server);
    ASSERT_NE(request, nullptr);
    UniqueFd file(memfd_create("x", MFD_CLOEXEC));
    std::vector<RpcHandle> outputs;
    // The bad handle comes second, so checking only the first would not be enough.
    EXPECT_EQ(request->Execute(0, 123, 1001, {{file.Get(), 4}, {-1, 4}}, outputs), TRANSPORT_E_BAD_ARGUMENT);
    const std::vector<RpcHandle> tooMany(wire::WIRE_MAX_HANDLES + 1, RpcHandle{file.Get(), 4});
    EXPECT_EQ(request->Execute(0, 123, 1001, tooMany, outputs), TRANSPORT_E_BAD_ARGUMENT);
    // The same descriptor fills every slot; duplicates are allowed.
    const std::vector<RpcHandle> atCap(wire::WIRE_MAX_HANDLES, RpcHandle{file.Get(), 4});
    EXPECT_EQ(request->Execute(0, 123, 1001, atCap, outputs), 0);
    // Only the list at the limit arrived, so the two refusals were made on the client's side.
    EXPECT_EQ(received.load(), 1);
}

// The late reply to the first call arrives while the second is waiting. It must be recognised by
// its sequence and skipped, so that the second call returns its own 9 and not the stale 8.
TEST_F(TransportTest, SilentServerTimesOutAndALateReplyIsDropped) {
    // Set before connecting, and short so that the test doesn't wait out the 60 second default.
    setenv("AIENGINE_TIMEOUT_MS", "200", 1);
    FdLeakCheck leaks;
    uint64_t silentSequence = 0;
    FakeServer server(dir_.Path(), [&](int socket, WireMessage& m) {
        // Zero stands for "nothing received yet", which relies on the first request having a
        // nonzero sequence. The cancel sent on timeout never gets here, because the fake only
        // counts cancels by default.
        if (silentSequence == 0) {
            silentSequence = m.sequence;  // no answer for now
            return;
        }
        // The late reply carries a file, so the leak check also covers closing the descriptor of a
        // reply that nobody waits for.
        UniqueFd late = SealedFile("late");
        Reply(socket, silentSequence, 8, {late.Get()}, {4});
        Reply(socket, m.sequence, 9);
    });
    RequestPtr request = Connect(server);
    ASSERT_NE(request, nullptr);
    std::vector<RpcHandle> outputs;
    const auto start = Clock::now();
    EXPECT_EQ(request->Execute(0, 123, 1001, {}, outputs), TRANSPORT_E_TIMEOUT);
    const auto elapsed = Clock::now() - start;
    // The lower bound shows that the call waited its full 200 ms; the upper one leaves room for a
    // slow machine yet is far below the default deadline.
    EXPECT_GE(elapsed, std::chrono::milliseconds(200));
    EXPECT_LT(elapsed, std::chrono::milliseconds(1000));
    EXPECT_EQ(request->Execute(0, 123, 1001, {}, outputs), 9);
}

// A call that times out sends a cancel naming its request, carrying nothing, before it returns;
// the connection stays usable, also with a server that predates cancels and answers one as any
// record of an unknown type (status 2, the record's sequence).
TEST_F(TransportTest, ATimedOutCallCancelsItsRequestAndTheConnectionGoesOn) {
    setenv("AIENGINE_TIMEOUT_MS", "200", 1);
    FdLeakCheck leaks;
    for (const bool oldServer : {false, true}) {
        SCOPED_TRACE(oldServer ? "a server that refuses cancels" : "a server that takes them");
        // Atomic because the server's thread writes it and the test's thread reads it.
        std::atomic<uint64_t> silent{0};
        FakeServer server(
            dir_.Path(),
            [&](int socket, WireMessage& m) {
                if (m.type == WireMessageType::CANCEL) {
                    EXPECT_TRUE(m.fds.empty());
                    // This reply names a request the client has already given up. It must be
                    // dropped, or the next call would return 2 instead of 9.
                    Reply(socket, m.sequence, 2);
                } else if (silent == 0) {
                    silent = m.sequence;  // never answered
                } else {
                    Reply(socket, m.sequence, 9);
                }
            },
            oldServer);
        RequestPtr request = Connect(server);
        ASSERT_NE(request, nullptr);
        std::vector<RpcHandle> outputs;
        EXPECT_EQ(request->Execute(0, 123, 1002, {}, outputs), TRANSPORT_E_TIMEOUT);
        EXPECT_EQ(request->Execute(0, 123, 1002, {}, outputs), 9);
        // No wait is needed: the cancel precedes the second request on the same socket, and the
        // fake records it before receiving the next message. The single element also rules out a
        // second cancel.
        EXPECT_EQ(server.Cancels(), std::vector<uint64_t>{silent.load()});
        EXPECT_TRUE(outputs.empty());
    }
}

TEST_F(TransportTest, ACallThatGivesUpLeavesTheSocketToACallStillWaiting) {
    // The first call is never answered; the second is answered after the first gave up but
    // before its own deadline, so it must read the socket once the first stops reading.
    setenv("AIENGINE_TIMEOUT_MS", "600", 1);
    FakeServer server(dir_.Path(), [&](int socket, WireMessage& m) {
        // Command 1 gets no answer. For command 2 the sleep also holds up the fake's only thread,
        // so the first call's cancel is read only afterwards.
        if (m.command == 2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            Reply(socket, m.sequence, 2);
        }
    });
    RequestPtr request = Connect(server);
    ASSERT_NE(request, nullptr);
    int first = 0;
    std::thread unanswered([&] {
        std::vector<RpcHandle> outputs;
        first = request->Execute(0, 123, 1, {}, outputs);
    });
    // The timeline from the first call: the second starts at about 200 ms, the first gives up at
    // 600, the answer leaves at 700, and the second's own deadline is 800. Changing one of the
    // three delays means checking that 700 still lies between 600 and 800.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<RpcHandle> outputs;
    EXPECT_EQ(request->Execute(0, 123, 2, {}, outputs), 2);
    // The join comes before `first` is read, because the other thread writes it without a lock.
    unanswered.join();
    EXPECT_EQ(first, TRANSPORT_E_TIMEOUT);
}

TEST_F(TransportTest, ServerThatHangsUpFailsTheCallAndEveryLaterOne) {
    // The handler needs the server it is passed to, which doesn't exist yet at that point. The
    // pointer is set before a client connects, so no message can find it null.
    FakeServer* self = nullptr;
    FakeServer server(dir_.Path(), [&](int, WireMessage&) { self->Hangup(); });
    self = &server;
    RequestPtr request = Connect(server);
    ASSERT_NE(request, nullptr);
    // Starts after the connection is made and ends before the request and the server are
    // destroyed, so it covers just the failing calls and the file they pass.
    FdLeakCheck leaks;
    UniqueFd file(memfd_create("x", MFD_CLOEXEC));
    std::vector<RpcHandle> outputs;
    EXPECT_EQ(request->Execute(0, 123, 1000, {{file.Get(), 4}}, outputs), TRANSPORT_E_DISCONNECTED);
    const auto start = Clock::now();
    EXPECT_EQ(request->Execute(0, 123, 1000, {{file.Get(), 4}}, outputs), TRANSPORT_E_DISCONNECTED);
    // The second call must fail at once, without waiting for a deadline.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(100));
    // The transport must leave the caller's descriptor open, also when the call fails.
    EXPECT_GE(fcntl(file.Get(), F_GETFD), 0);
    EXPECT_TRUE(server.WaitHandled(1));  // the fake's copy of our file is gone too
}

// Eight threads share one request, and each call must get the reply with its own sequence although
// replies come back out of order. The handler echoes the command as the status, so a mixed-up
// reply shows as a wrong return value.
TEST_F(TransportTest, ConcurrentExecutesEachGetTheirOwnReply) {
    // Replies go out in reverse order of arrival, a few at a time.
    std::vector<uint64_t> held;
    std::vector<int32_t> heldCommands;
    FakeServer server(dir_.Path(), [&](int socket, WireMessage& m) {
        held.push_back(m.sequence);
        heldCommands.push_back(m.command);
        WireMessage more;
        // The handler reads further messages itself, up to four in a batch, and gives up after 2
        // ms so that a lone request isn't held back. The size is tested first: otherwise a fifth
        // message would be received and then lost.
        while (held.size() < 4 && WireChannel::Receive(socket, more, 2) == WireStatus::OK) {
            held.push_back(more.sequence);
            heldCommands.push_back(more.command);
        }
        // Counts down with an unsigned index: the test runs before the decrement, so the loop
        // visits size - 1 down to 0 and stops without wrapping.
        for (size_t i = held.size(); i-- > 0;) {
            Reply(socket, held[i], heldCommands[i]);
        }
        held.clear();
        heldCommands.clear();
    });
    RequestPtr request = Connect(server);
    ASSERT_NE(request, nullptr);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // Each command is unique, since i stays below 1000: thread 0 starts at 2 and
                // thread 7 ends at 7201. Starting at 2 avoids 0, which means success, and 1, which
                // the transport refuses as a status.
                const int command = 2 + t * 1000 + i;
                std::vector<RpcHandle> outputs;
                wrong += request->Execute(0, 123, command, {}, outputs) == command ? 0 : 1;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(TransportTest, EventsReachTheListenerInOrderOnItsOwnThread) {
    FakeServer server(dir_.Path(), [&](int socket, WireMessage& m) {
        if (m.command == 1) {
            // The event goes out before the reply, at a time when no listener is set. It must be
            // dropped and not kept for the listener registered later.
            SendEvent(socket, 41, {{"n", "dropped: no listener yet"}});
        } else if (m.command == 2) {
            SendEvent(socket, 42, {{"n", "bad"}}, false);  // unsealed: dropped
            WireMessage bare;                              // no handle: dropped
            bare.type = WireMessageType::EVENT;
            WireChannel::Send(socket, bare, {}, 1000);
            for (int i = 0; i < 3; ++i) {
                SendEvent(socket, 43, {{"n", std::to_string(i)}});
            }
        }
        Reply(socket, m.sequence, 0);
    });
    RequestPtr request = Connect(server);
    ASSERT_NE(request, nullptr);
    std::vector<RpcHandle> outputs;
    ASSERT_EQ(request->Execute(0, 123, 1, {}, outputs), 0);
    auto listener = std::make_shared<RecordingListener>();
    // -1 marks that the nested call has not been made; its expected result is 0.
    std::atomic<int> nested{-1};
    listener->onEvent = [&] {
        // Only the first event makes the nested call. It can finish only if delivering an event
        // holds nothing that Execute needs.
        if (nested.load() == -1) {  // a listener may call back into the transport
            std::vector<RpcHandle> none;
            nested = request->Execute(0, 123, 3, {}, none);
        }
    };
    ASSERT_EQ(request->SetListener(123, {}, listener), 0);
    ASSERT_EQ(request->Execute(0, 123, 2, {}, outputs), 0);
    ASSERT_TRUE(listener->WaitFor(3));
    // Gives a wrongly delivered event time to arrive, so that the count of exactly 3 below means
    // something.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto events = listener->Events();
    const auto threads = listener->Threads();
    ASSERT_EQ(events.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        // Events for services 41 and 42 must be missing, leaving the three for 43 in the order
        // sent.
        EXPECT_EQ(events[i].first, 43u);
        EXPECT_EQ(events[i].second, (Context{{"n", std::to_string(i)}}));
        EXPECT_NE(threads[i], std::this_thread::get_id());
    }
    EXPECT_EQ(nested.load(), 0);
}

// The event is sent 50 ms after the reply, when no call is reading the socket, so the transport
// has to keep receiving on its own between calls.
TEST_F(TransportTest, EventsBetweenCallsReachTheListener) {
    FakeServer server(dir_.Path(), [&](int socket, WireMessage& m) {
        Reply(socket, m.sequence, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the call has returned
        SendEvent(socket, 44, {{"n", "later"}});
    });
    RequestPtr request = Connect(server);
    ASSERT_NE(request, nullptr);
    auto listener = std::make_shared<RecordingListener>();
    ASSERT_EQ(request->SetListener(123, {}, listener), 0);
    std::vector<RpcHandle> outputs;
    ASSERT_EQ(request->Execute(0, 123, 1, {}, outputs), 0);
    ASSERT_TRUE(listener->WaitFor(1));
    EXPECT_EQ(listener->Events()[0].second, (Context{{"n", "later"}}));
}

// Events whose item buffer or Context does not decode are dropped, each with a line of the
// transport's own that says why; the shared codec under it leaves no line of the client library.
TEST_F(TransportTest, UndecodableEventsAreDroppedWithTheTransportsOwnLines) {
    std::string badTail = EventBytes({{"n", "1"}});
    // Flips one bit in the last byte, which belongs to the tail that closes the item buffer; the
    // items before it stay intact.
    badTail.back() ^= 1;
    std::string shortContext(EventBytes({{"n", "1"}}));
    // Byte 4 is the first of the Context, as the item's 4-byte size comes before it.
    shortContext[4] = 2;  // the Context's count: two entries, of which it holds one
    std::string pastEnd(12, '\0');
    pastEnd[0] = 100;  // an item of 100 bytes in a 12-byte file
    const struct {
        std::string bytes;
        const char* why;
    } cases[] = {{badTail, "tail magic number error"},
                 {shortContext, "event:setDestFunc failed"},
                 {pastEnd, "event:sizeSum is larger than bufferSize line72"}};
    FakeServer server(dir_.Path(), [&](int socket, WireMessage& m) {
        // Three bad events, a good one and then the reply, all on one ordered socket. The bad ones
        // use service 45 and the good one 46, so the listener's first event tells which got
        // through.
        for (const auto& c : cases) {
            SendEventFile(socket, 45, c.bytes);
        }
        SendEvent(socket, 46, {{"n", "good"}});
        Reply(socket, m.sequence, 0);
    });
    RequestPtr request = Connect(server);
    ASSERT_NE(request, nullptr);
    auto listener = std::make_shared<RecordingListener>();
    ASSERT_EQ(request->SetListener(123, {}, listener), 0);
    // Capture starts after connecting and registering, so that only lines from the calls and
    // events below are collected.
    test::LogCapture log;
    std::vector<RpcHandle> outputs;
    ASSERT_EQ(request->Execute(0, 123, 1, {}, outputs), 0);
    ASSERT_TRUE(listener->WaitFor(1));  // events are decoded in order: the bad ones are behind us
    EXPECT_EQ(listener->Events()[0].first, 46u);

    std::vector<std::string> dropped;
    for (const test::LogLine& line : log.Lines()) {
        test::LineFields fields;
        EXPECT_EQ(line.tag, "AIENGINE_TRANSPORT") << line.line;
        EXPECT_EQ(line.line.find("[CV]"), std::string::npos) << line.line;
        // Without the parsed message the comparison below would have nothing to compare, so a line
        // in another format ends the test.
        ASSERT_TRUE(test::ParsePlainLine(line.line, fields)) << line.line;
        dropped.push_back(fields.message);
    }
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        expected.push_back(std::string("undecodable event of service 45 dropped: ") + c.why);
    }
    // Whole lists are compared, so a missing, repeated or additional line fails the test, as does
    // a wrong order.
    EXPECT_EQ(dropped, expected);
}

// A listener is registered first, so destruction also has to end event delivery. The leak check
// covers both ends of the connection, since the fake runs in this process.
TEST_F(TransportTest, DestroyingTheRequestClosesTheConnection) {
    FdLeakCheck leaks;
    FakeServer server(dir_.Path(), [](int socket, WireMessage& m) { Reply(socket, m.sequence, 0); });
    RequestPtr request = Connect(server);
    ASSERT_NE(request, nullptr);
    ASSERT_EQ(request->SetListener(123, {}, std::make_shared<RecordingListener>()), 0);
    // Calls DestroyRpcRequest through the deleter while the server is still running, so the server
    // can observe the closed connection.
    request.reset();
    // Returns as soon as the fake's receive loop ends; the 2 seconds are only the limit for a
    // failing run.
    EXPECT_TRUE(server.WaitClosed(2000));
}

}  // namespace
}  // namespace vuna::rpc
