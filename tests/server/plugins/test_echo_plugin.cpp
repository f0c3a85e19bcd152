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
    const Pairs input = {{"", "empty key"}, {std::string("k\0z", 3), std::string("\0\1", 2)}, {"plain", ""}};
    MemfdView tensor(64);
    std::memset(tensor.Data(), 0x5A, tensor.Size());
    ASSERT_EQ(Process(engine, input, {tensor.View()}, {tensor.View(), tensor.View()}), 0);
    EXPECT_EQ(out_.values, Map(input.begin(), input.end()));
    for (size_t i = 0; i < tensor.Size(); ++i) {
        ASSERT_EQ(tensor.Data()[i], 0x5A) << "byte " << i;
    }
    EXPECT_TRUE(recorder_.events.empty());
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
    ASSERT_EQ(recorder_.events.size(), 2u);
    EXPECT_EQ(recorder_.events[1], (Map{{"event", ""}}));
}

TEST_F(EchoPluginTest, FailsWhenTheServerRefusesTheEventOrTheOutput) {
    void* engine = CreateInitialised("echo");
    recorder_.result = 1;
    EXPECT_EQ(Process(engine, {{"emitEvent", "e"}}, {}, {}), AIE_PLUGIN_EVENT_REFUSED);
    recorder_.result = 0;
    out_.refuse = true;
    EXPECT_EQ(Process(engine, {{"a", "b"}}, {}, {}), AIE_PLUGIN_OUTPUT_REFUSED);
}

TEST_F(EchoPluginTest, ProcessesOnlyBetweenInitAndDeinit) {
    void* engine = Create("echo");
    ASSERT_NE(engine, nullptr);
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
