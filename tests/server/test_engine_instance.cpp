// An engine instance in-process, over a plugin table whose entries throw: whatever a plugin lets
// out of an entry point is caught at the server's side of the call, logged, and becomes result 10.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine_instance.h"
#include "log_capture.h"
#include "unique_fd.h"

namespace {

using aiengine::EngineInstance;

// Which entries of the table throw, and what.
struct Throwing {
    // The flags are read when an entry is called, not when the instance is made, so a test can
    // turn one on, see the call fail, and turn it off again for the same instance.
    bool create = false;
    bool init = false;
    bool process = false;
    bool deinit = false;
    bool destroy = false;
    bool unknownType = false;  // throw an int rather than a std::exception
    int destroyed = 0;
};
Throwing g_throwing;
int g_engine;  // the one engine's address

// Both paths throw, so an entry gets to its own return only while its flag is off. With
// unknownType set the text in what is dropped, and a test can then match only the fixed words of
// the log line.
void Throw(const char* what) {
    if (g_throwing.unknownType) {
        throw 42;
    }
    throw std::runtime_error(what);
}

// The initialisers are positional: the lambdas must stay in the order create, init, process,
// deinit, destroy. They capture nothing, as they have to convert to plain function pointers, which
// is why their switches live in a global.
const AiePluginApi THROWING_API = {
    AIENGINE_PLUGIN_ABI_VERSION,
    "thrower",
    [](const char*, uint32_t, AieEmitEvent, void*) -> void* {
        if (g_throwing.create) {
            Throw("create threw");
        }
        return &g_engine;
    },
    [](void*, const AieKeyValues*) -> int {
        if (g_throwing.init) {
            Throw("init threw");
        }
        return 0;
    },
    [](void*, const AieKeyValues*, const AieTensorView*, uint32_t, const AieTensorView*, uint32_t,
       AieOutput*) -> int {
        if (g_throwing.process) {
            // The line break is there on purpose: the test expects the log to show this text with
            // a space in its place.
            Throw("process threw\nover two lines");
        }
        return 0;
    },
    [](void*) -> int {
        if (g_throwing.deinit) {
            Throw("deinit threw");
        }
        return 0;
    },
    [](void*) {
        // Counted before the throw, so a destroy that throws still counts as having run.
        ++g_throwing.destroyed;
        if (g_throwing.destroy) {
            Throw("destroy threw");
        }
    },
};

class EngineInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The global outlives a test, so flags and count left by an earlier one must be wiped
        // here.
        g_throwing = Throwing();
        vuna::FdPair pair = vuna::SocketPair(SOCK_SEQPACKET);
        ASSERT_TRUE(pair.first.Valid());
        // Nothing reads this end, but the fixture holds it so that the channel's socket keeps its
        // peer for the whole test.
        peer_ = std::move(pair.second);
        channel_ = std::make_shared<aiengine::ConnectionChannel>(std::move(pair.first), 0, 4096);
    }
    std::unique_ptr<EngineInstance> Make() { return EngineInstance::Create(7, &THROWING_API, "t", channel_); }
    // Searches all captured messages, so a line left from an earlier step also matches; call
    // log_.Clear() before checking for a text that was logged before.
    bool Logged(const std::string& text) const {
        for (const std::string& m : log_.Messages()) {
            if (m.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    aiengine::ServerStatus Process(EngineInstance& instance) {
        vuna::Context output;
        return instance.Process(vuna::Context(), {}, {}, 4096, output);
    }

    vuna::UniqueFd peer_;
    std::shared_ptr<aiengine::ConnectionChannel> channel_;
    vuna::test::LogCapture log_;
};

// One instance goes through the whole sequence in each round: after a throw out of init, process
// or deinit, the next call with the flag off must succeed on that same instance.
TEST_F(EngineInstanceTest, AnExceptionOutOfAnEntryIsResultTenWithALineNamingTheCommand) {
    for (const bool unknownType : {false, true}) {
        SCOPED_TRACE(unknownType ? "an int" : "a std::exception");
        log_.Clear();
        g_throwing = Throwing();
        g_throwing.unknownType = unknownType;
        std::unique_ptr<EngineInstance> instance = Make();
        ASSERT_NE(instance, nullptr);

        g_throwing.init = true;
        EXPECT_EQ(instance->Init(vuna::Context()), aiengine::SERVER_E_ENGINE_FAILED);
        EXPECT_FALSE(instance->Initialised());
        EXPECT_TRUE(Logged("service 7: engine \"t\" of plugin thrower threw out of INIT: " +
                           std::string(unknownType ? "an exception of unknown type" : "init threw")));
        g_throwing.init = false;
        ASSERT_EQ(instance->Init(vuna::Context()), aiengine::SERVER_OK);

        g_throwing.process = true;
        EXPECT_EQ(Process(*instance), aiengine::SERVER_E_ENGINE_FAILED);
        // An int carries no message, so for that case only the status is checked.
        if (!unknownType) {
            EXPECT_TRUE(Logged("threw out of PROCESS: process threw over two lines"));
        }
        g_throwing.process = false;
        EXPECT_EQ(Process(*instance), aiengine::SERVER_OK);

        g_throwing.deinit = true;
        EXPECT_EQ(instance->Deinit(), aiengine::SERVER_E_ENGINE_FAILED);
        EXPECT_TRUE(Logged("threw out of DEINIT"));

        // Destroying an initialised engine runs deinit and destroy, each throwing.
        ASSERT_EQ(instance->Init(vuna::Context()), aiengine::SERVER_OK);
        g_throwing.destroy = true;
        // The explicit Deinit above already logged the DEINIT line; without this the check after
        // the reset would pass on that old line.
        log_.Clear();
        // The destructor runs here, and an exception leaving it would end the test process, so
        // both throws have to be caught inside.
        instance.reset();
        EXPECT_EQ(g_throwing.destroyed, 1);
        EXPECT_TRUE(Logged("threw out of DEINIT"));
        EXPECT_TRUE(Logged("threw out of DESTROY"));
    }
}

TEST_F(EngineInstanceTest, AnExceptionOutOfCreateGivesNoInstance) {
    g_throwing.create = true;
    EXPECT_EQ(Make(), nullptr);
    EXPECT_TRUE(Logged("plugin thrower threw out of create: create threw"));
    // No engine came out of create, so there is nothing for destroy to be called on.
    EXPECT_EQ(g_throwing.destroyed, 0);
}

}  // namespace
