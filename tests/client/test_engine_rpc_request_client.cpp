// The request adapter, exercised through the client library copy it is part of: where it opens
// the transport from, what it logs while doing so, and what every command does without a
// transport request object.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "fake_road.h"
#include "fd_count.h"
#include "log_capture.h"

namespace vuna::test {
namespace {

// Runs a client library loaded from a chosen root directory against the transport found for that
// same root, and judges it by log lines, return codes and the call counters of a fake transport. A
// test normally opens the fake, resets it, loads the client, creates an engine client and then
// reads logs and counters. Loaded libraries and the fake's counters outlive a single test, so the
// reset has to come before the client is created. One test also changes the working directory,
// which the whole process shares, and has to put it back.
std::string Resolved(const std::string& path) {
    char buffer[PATH_MAX] = {};
    // realpath fails for a path that does not exist; the path then comes back unchanged, so a
    // failed comparison still shows a readable value.
    return realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : path;
}

// Searching backwards from position 0 can match at the very start and nowhere else, so the rest of
// a long text is not scanned.
bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

TEST(EngineRpcRequestClient, ConstructionOpensTheTransportBesideTheClientCopy) {
    const FakeTransportControl* fake = OpenFake(VUNA_FAKE_ROOT);
    ASSERT_NE(fake, nullptr);
    fake->reset();
    CreateEngineClientFunc* create = LoadClient(VUNA_FAKE_ROOT);
    ASSERT_NE(create, nullptr);

    // dladdr tells which loaded file the function's address belongs to, which proves that create
    // comes from the copy under the fake root and not from another client library in the process.
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(create), &info), 0);
    EXPECT_EQ(std::string(info.dli_fname), ClientPath(VUNA_FAKE_ROOT));
    EXPECT_FALSE(IsLoaded(VUNA_REAL_CLIENT_LIBRARY)) << "the client of build/lib must not be in use";
    const std::string realClient = VUNA_REAL_CLIENT_LIBRARY;
    // Keeps the directory part: "/x/lib/a.so" becomes "/x/lib". The last check uses it to build
    // the path of the transport that must stay unopened.
    const std::string realLibraries = realClient.substr(0, realClient.rfind('/'));

    // Declared before the client, so it is destroyed after it, even when an ASSERT leaves the test
    // early.
    FdLeakCheck fds;
    LogCapture log;
    std::shared_ptr<IEngineService> client;
    create("type", "path", client);
    ASSERT_NE(client, nullptr);

    const std::string transport = TransportPath(VUNA_FAKE_ROOT);
    // The success line carries the path as realpath resolves it, the two lines before it the path
    // as it was built; the two differ when a symbolic link is involved.
    const std::vector<std::string> expected{
        "Create new CVEngineDllParser for lib[" + transport + "].",
        "Start to dlopen Load lib[" + transport + "].",
        "dlopen load lib[" + Resolved(transport) + "] success.",
        "InitEnv succ",
    };
    EXPECT_EQ(log.Messages(), expected);
    const std::vector<LogLine> lines = log.Lines();
    // Must stop the test on a mismatch, because the loop indexes the two four-element arrays by
    // the number of lines.
    ASSERT_EQ(lines.size(), 4u);
    const char* tags[] = {"CVEngineDllParser", "CVEngineDllParser", "CVEngineDllParser", "ENGINE"};
    const char* origins[] = {"cv_engine_dll_parser.cpp CVEngineDllParser(", "cv_engine_dll_parser.cpp Load(",
                             "cv_engine_dll_parser.cpp Load(",
                             "engine_rpc_request_client.cpp EngineRpcRequestClient("};
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].level, 1) << i;
        EXPECT_EQ(lines[i].tag, tags[i]) << i;
        EXPECT_TRUE(StartsWith(lines[i].line, origins[i])) << lines[i].line;
    }
    EXPECT_EQ(fake->createCount(), 1u);
    EXPECT_STREQ(fake->createServiceName(), "aiengine_server");
    EXPECT_EQ(fake->createRequestType(), 1);

    // A second client gets an adapter, a loader and a request object of its own.
    std::shared_ptr<IEngineService> second;
    create("type", "path", second);
    EXPECT_EQ(fake->createCount(), 2u);

    log.Clear();
    client.reset();
    EXPECT_EQ(fake->destroyCount(), 1u);
    EXPECT_EQ(log.Messages(), (std::vector<std::string>{"dlopen Unload so [" + transport + "] start.",
                                                        "dlopen Unload so [" + transport + "] end."}));
    second.reset();
    EXPECT_EQ(fake->destroyCount(), 2u);
    // Creating and destroying clients alone must send no command, and with no listener set there
    // is none to take back.
    EXPECT_EQ(fake->executeCount(), 0u);
    EXPECT_EQ(fake->unsetListenerCount(), 0u);
    EXPECT_TRUE(IsLoaded(transport)) << "the transport stays loaded after its last adapter";
    EXPECT_FALSE(IsLoaded(TransportPath(realLibraries))) << "nothing is opened from build/lib";
}

// One way in which opening the transport goes wrong. The opening lines are compared as prefixes
// because some end in a path or a loader error text that differs between machines.
struct BrokenCase {
    const char* name;
    const char* root;
    bool factoryReturnsNull;
    // What the construction logs after "Start to dlopen Load lib[...]." (prefixes).
    std::vector<std::string> openLines;
};
// googletest finds this overload through the argument's namespace and prints the case name instead
// of the raw bytes of the struct.
void PrintTo(const BrokenCase& c, std::ostream* os) {
    *os << c.name;
}

class BrokenTransport : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenTransport, EveryCommandFailsWithTheAdaptersLines) {
    const BrokenCase& c = GetParam();
    const std::string transport = TransportPath(c.root);
    // Stays null when the root has no transport file; the checks at the end use that to tell a
    // library that was opened from one that was not.
    const FakeTransportControl* fake = nullptr;
    if (access(transport.c_str(), F_OK) == 0) {
        fake = OpenFake(c.root);
        ASSERT_NE(fake, nullptr);
        fake->reset();
        // Has to be set before create runs, since the factory is already called during
        // construction.
        fake->setFactoryReturnsNull(c.factoryReturnsNull ? 1 : 0);
    }
    CreateEngineClientFunc* create = LoadClient(c.root);
    ASSERT_NE(create, nullptr);
    FdLeakCheck fds;
    LogCapture log;

    std::shared_ptr<IEngineService> client;
    create("type", "path", client);
    ASSERT_NE(client, nullptr) << "the client is handed out even without a transport";
    std::vector<std::string> construction{"Create new CVEngineDllParser for lib[" + transport + "].",
                                          "Start to dlopen Load lib[" + transport + "]."};
    // Two common lines, the lines of the case and one closing line: Missing expects 2 + 2 + 1 = 5
    // messages, WithoutFactory 2 + 3 + 1 = 6.
    construction.insert(construction.end(), c.openLines.begin(), c.openLines.end());
    construction.push_back("InitEnv error");
    const std::vector<std::string> messages = log.Messages();
    ASSERT_EQ(messages.size(), construction.size()) << ::testing::PrintToString(messages);
    for (size_t i = 0; i < messages.size(); ++i) {
        EXPECT_TRUE(StartsWith(messages[i], construction[i])) << messages[i] << " vs " << construction[i];
    }

    log.Clear();
    EXPECT_EQ(client->Init(Context{{"a", "1"}}), 1);
    EXPECT_EQ(log.Messages(),
              (std::vector<std::string>{"failed, rpcRequest_ is nullptr.", "INIT command execute failed"}));
    log.Clear();
    EXPECT_EQ(client->RegisterListener(nullptr), 1);
    EXPECT_EQ(log.Messages(),
              (std::vector<std::string>{"engine_client RegisterListener start", "SetListener start",
                                        "rpcRequest_ is nullptr.", "engine_client SetListener FAILURE"}));
    Context out;
    EXPECT_EQ(client->Process(Context{}, {}, {}, out), 1);
    EXPECT_EQ(client->Deinit(), 0);

    // Drops the lines of Process and Deinit, so what follows is the output of destruction alone.
    log.Clear();
    client.reset();
    // Without an open library the loader has nothing to forget and logs only its start line.
    std::vector<std::string> destruction{"unnecessary, rpcRequest_ is nullptr.",
                                         "dlopen Unload so [" + transport + "] start."};
    if (fake != nullptr) {
        destruction.push_back("dlopen Unload so [" + transport + "] end.");
    }
    EXPECT_EQ(log.Messages(), destruction);
    if (fake != nullptr) {
        EXPECT_EQ(fake->executeCount(), 0u);
        EXPECT_EQ(fake->destroyCount(), 0u);
        // WithoutFactory has a fake but no factory symbol to call, so its count stays 0.
        // FactoryReturnsNull is called once and yields no object, which is why nothing is
        // destroyed either.
        EXPECT_EQ(fake->createCount(), c.factoryReturnsNull ? 1u : 0u);
    } else {
        EXPECT_FALSE(IsLoaded(transport));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenTransport,
    ::testing::Values(BrokenCase{"Missing",
                                 VUNA_FAKE_ROOT_NO_TRANSPORT,
                                 false,
                                 {"realpath failed!", "CreateRpcRequestWithServiceNameAndType is nullptr."}},
                      BrokenCase{"WithoutFactory",
                                 VUNA_FAKE_ROOT_NO_FACTORY,
                                 false,
                                 {"dlopen load lib[", "dlopen dlsym failed, errmsg [",
                                  "CreateRpcRequestWithServiceNameAndType is nullptr."}},
                      BrokenCase{"FactoryReturnsNull",
                                 VUNA_FAKE_ROOT,
                                 true,
                                 {"dlopen load lib[", "rpcRequest is nullptr."}}),
    [](const ::testing::TestParamInfo<BrokenCase>& info) { return std::string(info.param.name); });

// Whoever can write into the working directory must not get code run inside the application.
TEST(EngineRpcRequestClient, TransportInTheWorkingDirectoryIsNotLoaded) {
    const std::string planted = TransportPath(VUNA_FAKE_ROOT);
    ASSERT_EQ(access(planted.c_str(), F_OK), 0);
    // The first test leaves this same library loaded, and IsLoaded could not tell that from a load
    // made here, so the test needs a process of its own to reach its checks.
    if (IsLoaded(planted)) {
        GTEST_SKIP() << "the planted transport was loaded by an earlier test of this process";
    }
    char previous[PATH_MAX] = {};
    ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
    ASSERT_EQ(chdir(VUNA_FAKE_ROOT), 0);

    CreateEngineClientFunc* create = LoadClient(VUNA_FAKE_ROOT_NO_TRANSPORT);
    FdLeakCheck fds;
    LogCapture log;
    std::shared_ptr<IEngineService> client;
    // No ASSERT between the two chdir calls: it would return at once and leave later tests in the
    // wrong directory. Results are stored and checked after the way back.
    if (create != nullptr) {
        create("type", "path", client);
    }
    // -1 stands for no client at all and cannot pass for the expected 1.
    const int initResult = client != nullptr ? client->Init(Context{}) : -1;
    // Read while the client is still alive, so that its destruction cannot affect the answer.
    const bool plantedLoaded = IsLoaded(planted);
    client.reset();
    ASSERT_EQ(chdir(previous), 0);

    EXPECT_EQ(initResult, 1);
    EXPECT_FALSE(plantedLoaded);
    EXPECT_TRUE(log.Contains("Create new CVEngineDllParser for lib[" +
                             TransportPath(VUNA_FAKE_ROOT_NO_TRANSPORT) + "]."));
    EXPECT_TRUE(log.Contains("realpath failed!"));
}

TEST(EngineRpcRequestClient, TransportCodesPassThroughExecuteButNotSetListener) {
    const FakeTransportControl* fake = OpenFake(VUNA_FAKE_ROOT);
    ASSERT_NE(fake, nullptr);
    fake->reset();
    CreateEngineClientFunc* create = LoadClient(VUNA_FAKE_ROOT);
    ASSERT_NE(create, nullptr);
    FdLeakCheck fds;
    std::shared_ptr<IEngineService> client;
    create("type", "path", client);
    LogCapture log;

    // The transport's 7 must come out of Init unchanged, whereas the same 7 from the listener call
    // below is turned into the general 1.
    QueueAnswer(fake, 7, {});
    EXPECT_EQ(client->Init(Context{}), 7);

    log.Clear();
    fake->setListenerResult(7);
    EXPECT_EQ(client->RegisterListener(nullptr), 1);
    EXPECT_EQ(log.Messages(),
              (std::vector<std::string>{"engine_client RegisterListener start", "SetListener start",
                                        "SetListener FAILURE", "engine_client SetListener FAILURE"}));
    // The one execute is the Init above.
    EXPECT_EQ(fake->executeCount(), 1u) << "no REGISTER_LISTENER after a refused listener";
    EXPECT_EQ(fake->setListenerCount(), 1u);
    client.reset();
    // The listener was refused, so destroying the client has nothing to unset.
    EXPECT_EQ(fake->unsetListenerCount(), 0u);
}

}  // namespace
}  // namespace vuna::test
