// The server's command handler, in-process, when the shared codecs fail under it: a request that
// does not decode, and a refused bounded copy while a reply or an event Context is encoded. Each
// failure is logged by the server, in its own framing, and no line carries the client library's
// marker, although the codecs are the ones the client library uses too.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "command_handler.h"
#include "connection_channel.h"
#include "fault_support.h"
#include "fd_count.h"
#include "plugin_registry.h"
#include "raw_client.h"
#include "securec.h"
#include "server_commands.h"

namespace vuna::test {
namespace {

// Runs one table of failures through a CommandHandler held in the test process, with no server
// process. Each row gives a command, its payload, whether a bounded copy is refused, and the
// status and error lines expected. The fixture first brings up a testkit service and a listener,
// so a row's request reaches a live service id. The test then builds the request, arms the fault
// if the row asks for it, calls Handle once and checks the reply status and the captured log.
struct CodecFailure {
    const char* name;
    bool refuseCopy;  // the bounded copy after the PROCESS request's fixed-size head is refused
    int32_t command;
    Context input;                    // PROCESS: its inPara
    std::vector<uint8_t> rawRequest;  // other commands: the request file's bytes
    aiengine::ServerStatus status;
    std::vector<std::string> lines;  // the server's error lines, in order
};

// gtest finds this by argument-dependent lookup and prints the row's name in failure messages
// instead of a dump of its bytes.
void PrintTo(const CodecFailure& c, std::ostream* os) {
    *os << c.name;
}

std::vector<uint8_t> BadTail() {
    const uint64_t id = 1;
    std::vector<uint8_t> bytes = ItemBytes({{ITEM_SERVICE_ID, SERVICE_ID_SIZE, &id, nullptr}});
    // Flipping one bit changes the last byte whatever its value, and the length stays the same, so
    // the decoder gets as far as the tail check before refusing.
    bytes.back() ^= 1;
    return bytes;
}

class CommandHandlerFaults : public ::testing::TestWithParam<CodecFailure> {
protected:
    void SetUp() override {
        ASSERT_TRUE(plugins_.Open());
        // INIT goes out with id 0; the service's real id comes back in the reply file and lands in
        // id_.
        const uint64_t id = 0;
        const std::string type = "testkit";
        const std::string dll = PLUGIN;
        std::vector<SerializeItem> identity = IdentityItems(id, type, dll);
        const std::vector<uint8_t> config = ContextBytes({});
        // The item holds a pointer into config, so config has to outlive the ItemBytes call below.
        identity.push_back({ITEM_CONFIG, static_cast<uint32_t>(config.size()), config.data(), nullptr});
        aiengine::CommandReply init =
            handler_.Handle(RequestMessage(ENGINE_SERVICE_INIT, ItemBytes(identity)));
        ASSERT_EQ(init.status, aiengine::SERVER_OK);
        // The reply must hold a single 8-byte item, the service id. Later requests use id_, so a
        // failure here stops the test before its body.
        ASSERT_EQ(DedicatedSerializer::DeserializeFromHandle({{ITEM_SERVICE_ID, 8, &id_, nullptr}},
                                                             rpc::RpcHandle{init.file.Get(), init.size}),
                  0);
        // The engine's events go out only once its service listens.
        const aiengine::CommandReply listen = handler_.Handle(
            RequestMessage(ENGINE_SERVICE_REGISTER_LISTENER, ItemBytes(IdentityItems(id_, type, dll))));
        ASSERT_EQ(listen.status, aiengine::SERVER_OK);
    }
    // gtest also runs this when an assertion in SetUp fails, so it has to cope with a service that
    // never started.
    void TearDown() override {
        handler_.ReleaseAll();
        channel_->Close();
    }

    wire::WireMessage Request(const CodecFailure& c) const {
        if (c.command != ENGINE_SERVICE_PROCESS) {
            return RequestMessage(c.command, c.rawRequest);
        }
        // Zero inputs and zero outputs: the request carries no tensor descriptors, only its own
        // items.
        const FixedSizeInfo fixed{id_, 0, 0};
        const std::vector<uint8_t> para = ContextBytes(c.input);
        return RequestMessage(
            ENGINE_SERVICE_PROCESS,
            ItemBytes({{ITEM_FIXED_SIZE_INFO, sizeof(fixed), &fixed, nullptr},
                       {ITEM_INPUT, static_cast<uint32_t>(para.size()), para.data(), nullptr}}));
    }

    aiengine::ServerSettings settings_;
    aiengine::PluginRegistry plugins_{TESTKIT_PLUGIN_DIR, nullptr};
    FdPair peers_ = SocketPair(SOCK_SEQPACKET);
    std::shared_ptr<aiengine::ConnectionChannel> channel_ =
        std::make_shared<aiengine::ConnectionChannel>(std::move(peers_.first), 0, 4096);
    // Declared after settings_, plugins_ and channel_ because members are initialised in
    // declaration order and the handler is built from all three.
    aiengine::CommandHandler handler_{settings_, plugins_, channel_};
    uint64_t id_ = 0;
};

TEST_P(CommandHandlerFaults, TheServerLogsTheFailureAsItself) {
    const CodecFailure& c = GetParam();
    // Built before the fault is armed, so copies made while encoding the request cannot use up the
    // fault's count.
    const wire::WireMessage request = Request(c);
    LogCapture log;
    aiengine::CommandReply reply;
    if (c.refuseCopy) {
        // Skip 1 lets the first bounded copy inside Handle through and refuses the second with
        // SEC_ERANGE, the 34 in the expected lines. The block ends the fault before the checks
        // run.
        ArmedFault fault(FAULT_MEMCPY_S, 1, SEC_ERANGE);
        reply = handler_.Handle(request);
    } else {
        reply = handler_.Handle(request);
    }
    // A failed outPara fails the command, while a failed event leaves the status at SERVER_OK and
    // shows only in the log.
    EXPECT_EQ(reply.status, c.status);
    ExpectErrorsInOrder(log, c.lines);
    // Checks every captured line, not just the expected errors. ENGINE is the tag the client
    // library's codec logs under.
    for (const LogLine& line : log.Lines()) {
        LineFields fields;
        EXPECT_NE(line.tag, "ENGINE") << line.line;
        EXPECT_EQ(line.line.find("[CV]"), std::string::npos) << line.line;
        EXPECT_TRUE(ParsePlainLine(line.line, fields)) << line.line;
    }
}

// DEINIT takes its bytes from rawRequest and ignores input; the PROCESS rows do the reverse. The
// "emit" key makes the engine raise an event, so the second copy falls in the event's Context
// instead of the reply's. Names become test name suffixes, so they must be unique and
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(Codecs, CommandHandlerFaults,
                         ::testing::Values(CodecFailure{"RequestThatDoesNotDecode",
                                                        false,
                                                        ENGINE_SERVICE_DEINIT,
                                                        {},
                                                        BadTail(),
                                                        aiengine::SERVER_E_BAD_REQUEST,
                                                        {"request refused: tail magic number error"}},
                                           CodecFailure{
                                               "ReplyContextCopyRefused",
                                               true,
                                               ENGINE_SERVICE_PROCESS,
                                               {{"k", "v"}},
                                               {},
                                               aiengine::SERVER_E_INTERNAL,
                                               {"Context not encoded: bounded copy refused with 34",
                                                "reply file not written: outPara:getSrcFunc failed"}},
                                           CodecFailure{"EventContextCopyRefused",
                                                        true,
                                                        ENGINE_SERVICE_PROCESS,
                                                        {{"emit", "x"}},
                                                        {},
                                                        aiengine::SERVER_OK,
                                                        {"Context not encoded: bounded copy refused with 34",
                                                         "reply file not written: event:getSrcFunc failed"}}),
                         [](const ::testing::TestParamInfo<CodecFailure>& info) { return info.param.name; });

}  // namespace
}  // namespace vuna::test
