/*
 * Checks an echo engine that hands its input pairs back as output and, when the key emitEvent is
 * present, also sends an event to the server. A test creates an engine, initialises it where the
 * case needs that, and runs one call at a time through the fixture. Replies land in out_ and
 * events in recorder_; both can be told to refuse, which lets one test cause each failure in turn.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "plugin_fixture.h"

namespace aie::test {
namespace {

using Map = std::map<std::string, std::string>;

class EchoPluginTest : public PluginTest {};

TEST_F(EchoPluginTest, CreatesOnlyTheEchoEngine) {
    EXPECT_NE(Create("echo"), nullptr);
    EXPECT_EQ(Create("ech"), nullptr);
    EXPECT_EQ(Create("echo "), nullptr);
}

TEST_F(EchoPluginTest, ReturnsEveryInputEntryAndLeavesTensorsAlone) {
    void* engine = CreateInitialised("echo");
    // The explicit lengths keep the zero bytes: read as C strings, this key would shrink to k and
    // its value to nothing, so the pair comes back whole only if lengths travel with the data.
    const Pairs input = {{"", "empty key"}, {std::string("k\0z", 3), std::string("\0\1", 2)}, {"plain", ""}};
    MemfdView tensor(64);
    std::memset(tensor.Data(), 0x5A, tensor.Size());
    // One mapping serves as the input and as both outputs, so a write through any of the views
    // would disturb the 0x5A fill.
    ASSERT_EQ(Process(engine, input, {tensor.View()}, {tensor.View(), tensor.View()}), 0);
    EXPECT_EQ(out_.values, Map(input.begin(), input.end()));
    for (size_t i = 0; i < tensor.Size(); ++i) {
        ASSERT_EQ(tensor.Data()[i], 0x5A) << "byte " << i;
    }
    EXPECT_TRUE(recorder_.events.empty());
    // Emptied so that the check below speaks for the second call alone.
    out_.values.clear();
    ASSERT_EQ(Process(engine, {}, {}, {}), 0);
    EXPECT_TRUE(out_.values.empty());
}

TEST_F(EchoPluginTest, EmitsOneEventWhenAsked) {
    void* engine = CreateInitialised("echo");
    ASSERT_EQ(Process(engine, {{"emitEvent", "frame-7"}, {"x", "y"}}, {}, {}), 0);
    ASSERT_EQ(recorder_.events.size(), 1u);
    EXPECT_EQ(recorder_.events[0], (Map{{"event", "frame-7"}}));
    EXPECT_EQ(out_.values, (Map{{"emitEvent", "frame-7"}, {"x", "y"}}));
    // An empty value is still a request.
    ASSERT_EQ(Process(engine, {{"emitEvent", ""}}, {}, {}), 0);
    // Events add up over the calls, so the second request is found at index 1.
    ASSERT_EQ(recorder_.events.size(), 2u);
    EXPECT_EQ(recorder_.events[1], (Map{{"event", ""}}));
}

// Each failure says why in the server's log.
TEST_F(EchoPluginTest, FailsWhenTheServerRefusesTheEventOrTheOutput) {
    void* engine = CreateInitialised("echo");
    CancellingHost host(EmitContext());
    ASSERT_TRUE(GiveHost(host.Get()));
    recorder_.result = 1;
    EXPECT_EQ(Process(engine, {{"emitEvent", "e"}}, {}, {}), AIE_PLUGIN_EVENT_REFUSED);
    recorder_.result = 0;
    out_.refuse = true;
    EXPECT_EQ(Process(engine, {{"a", "b"}}, {}, {}), AIE_PLUGIN_OUTPUT_REFUSED);
    out_.refuse = false;
    ASSERT_EQ(api_->deinit(engine), 0);
    EXPECT_EQ(Process(engine, {{"a", "b"}}, {}, {}), AIE_PLUGIN_NOT_INITIALISED);
    // Lines add up in call order, one for each failed call; the entry index in the second line
    // counts from zero.
    EXPECT_EQ(
        host.lines,
        (std::vector<std::string>{
            "process failed: event: the server did not queue it (no listener registered, or its queue is "
            "full)",
            "process failed: output: the server refused entry 0 of 1 (the reply would pass its limit)",
            "process refused: not initialised (after Deinit)"}));
}

TEST_F(EchoPluginTest, ProcessesOnlyBetweenInitAndDeinit) {
    void* engine = Create("echo");
    ASSERT_NE(engine, nullptr);
    // Before init the call must fail without side effects, hence the two emptiness checks that
    // follow.
    EXPECT_EQ(Process(engine, {{"emitEvent", "e"}}, {}, {}), AIE_PLUGIN_NOT_INITIALISED);
    EXPECT_TRUE(recorder_.events.empty());
    EXPECT_TRUE(out_.values.empty());
    KeyValues none;
    ASSERT_EQ(api_->init(engine, none.Get()), 0);
    EXPECT_EQ(Process(engine, {{"a", "b"}}, {}, {}), 0);
    ASSERT_EQ(api_->deinit(engine), 0);
    EXPECT_EQ(Process(engine, {{"a", "b"}}, {}, {}), AIE_PLUGIN_NOT_INITIALISED);
}

}  // namespace
}  // namespace aie::test
