/*
 * Checks an engine that computes x * scale + bias over float tensors. Both parameters come from
 * init, and a single call may override them through its input pairs. The fixture class below fills
 * mapped tensors, runs one call and reads the output back, so most tests compare a returned vector
 * with the values Expected computes. The refusal tests also compare the logged lines, and the
 * cancellation test counts how far the output was written. Outputs are filled with a marker value
 * beforehand, which tells a refused call from one that ran.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "plugin_fixture.h"

namespace aie::test {
namespace {

// Adds helpers that move floats in and out of byte views with memcpy, which needs no alignment and
// breaks no aliasing rule.
class NnPluginTest : public PluginTest {
protected:
    // Fills a float tensor of `values` in a memfd mapping.
    static void Fill(const MemfdView& view, const std::vector<float>& values) {
        // A failed ASSERT returns from this helper alone; the calling test goes on with the view
        // unfilled, but is marked as failed.
        ASSERT_EQ(view.Size(), values.size() * sizeof(float));
        std::memcpy(view.Data(), values.data(), view.Size());
    }
    // The view's size must be a multiple of 4, because the copy takes all its bytes while the
    // vector holds whole floats only.
    static std::vector<float> Read(const MemfdView& view) {
        std::vector<float> values(view.Size() / sizeof(float));
        std::memcpy(values.data(), view.Data(), view.Size());
        return values;
    }
    // Runs one call on a fresh input {-2, -0.5, 0, 1, 3, 1024} and returns the output values.
    std::vector<float> Run(void* engine, const Pairs& input, int expectedResult = 0) {
        MemfdView in(kInput.size() * sizeof(float));
        MemfdView out(kInput.size() * sizeof(float));
        Fill(in, kInput);
        // The sevens are the marker: a call refused before it writes returns them unchanged, and
        // callers compare against exactly that.
        Fill(out, std::vector<float>(kInput.size(), 7.0f));
        EXPECT_EQ(Process(engine, input, {in.View()}, {out.View()}), expectedResult);
        return Read(out);
    }
    // Repeats the engine's formula in float; the results are compared with ==, so scale and bias
    // must be values for which no step rounds.
    std::vector<float> Expected(float scale, float bias) const {
        std::vector<float> values;
        for (float x : kInput) {
            values.push_back(x * scale + bias);
        }
        return values;
    }
    // Small sums of powers of two, on both sides of zero. With scale 0.5 and bias 1.25, for
    // instance, 1024 becomes exactly 513.25.
    const std::vector<float> kInput = {-2.0f, -0.5f, 0.0f, 1.0f, 3.0f, 1024.0f};
};

TEST_F(NnPluginTest, CreatesOnlyTheScaleAddEngine) {
    EXPECT_NE(Create("scale_add"), nullptr);
    EXPECT_EQ(Create("scale_ad"), nullptr);
    EXPECT_EQ(Create("echo"), nullptr);
}

// The values are exact in float, so the expectations hold bit for bit.
TEST_F(NnPluginTest, ScalesAndAddsWithConfiguredAndPerCallParameters) {
    void* defaults = CreateInitialised("scale_add");
    // Output equal to input shows the defaults: scale 1 and bias 0.
    EXPECT_EQ(Run(defaults, {}), kInput);
    EXPECT_EQ(out_.values, (std::map<std::string, std::string>{{"elements", "6"}}));

    void* configured = CreateInitialised("scale_add", {{"bias", "1.25"}, {"scale", "0.5"}});
    EXPECT_EQ(Run(configured, {}), Expected(0.5f, 1.25f));
    // The override replaces scale alone and the configured bias stays: -2 * -4 + 1.25 = 9.25.
    EXPECT_EQ(Run(configured, {{"scale", "-4"}}), Expected(-4.0f, 1.25f));
    EXPECT_EQ(Run(configured, {{"bias", "-1e1"}, {"scale", "+2.0"}}), Expected(2.0f, -10.0f));
    // An override lasts one call only.
    EXPECT_EQ(Run(configured, {}), Expected(0.5f, 1.25f));

    // A new init replaces the configuration and falls back to the defaults for what it omits.
    KeyValues scaleOnly(Pairs{{"scale", "3"}});
    // No deinit comes first: init on a live engine is allowed and takes effect at once.
    ASSERT_EQ(api_->init(configured, scaleOnly.Get()), 0);
    EXPECT_EQ(Run(configured, {}), Expected(3.0f, 0.0f));
}

TEST_F(NnPluginTest, RefusesParametersThatAreNotPlainDecimals) {
    // Many of these would pass a lenient parser: strtof skips the leading blank, reads nan, inf
    // and hex, and stops quietly at the x in 1.5x. The string with a zero byte is two bytes long,
    // so a parser that sees a C string would take it for 1. 1e999 and the eighty ones, about
    // 1.1e79, lie beyond the float range, which ends near 3.4e38.
    const std::vector<std::string> bad = {"",
                                          "abc",
                                          "1.5x",
                                          " 1",
                                          "1 ",
                                          "nan",
                                          "inf",
                                          "-inf",
                                          "1e999",
                                          "0x10",
                                          ".",
                                          "1e",
                                          "e5",
                                          "--1",
                                          "1..2",
                                          std::string("1\0", 2),
                                          std::string(80, '1')};
    // Scale 2 differs from the default 1, so the check after the loop can tell a kept
    // configuration from one that was reset.
    void* engine = CreateInitialised("scale_add", {{"scale", "2"}});
    for (const std::string& value : bad) {
        KeyValues config(Pairs{{"scale", value}});
        EXPECT_NE(api_->init(engine, config.Get()), 0) << "scale \"" << value << "\"";
        KeyValues biasConfig(Pairs{{"bias", value}});
        EXPECT_NE(api_->init(engine, biasConfig.Get()), 0) << "bias \"" << value << "\"";
        // A refused per-call value leaves the output as it was.
        EXPECT_EQ(Run(engine, {{"bias", value}}, AIE_PLUGIN_BAD_PARAMETER),
                  std::vector<float>(kInput.size(), 7.0f))
            << "bias \"" << value << "\"";
    }
    // Failed inits changed nothing: the engine still scales by 2.
    EXPECT_EQ(Run(engine, {}), Expected(2.0f, 0.0f));
    // Digits may be missing on one side of the point, though not on both, and the exponent letter
    // may be of either case.
    for (const char* good : {"7", "-0", ".5", "5.", "1e-3", "2E+2", "-1.5e-1"}) {
        KeyValues config(Pairs{{"scale", good}});
        EXPECT_EQ(api_->init(engine, config.Get()), 0) << good;
    }
}

// Each refusal writes nothing and logs the tensor, what the engine expects and what came.
TEST_F(NnPluginTest, RefusesTensorsThatDoNotFit) {
    void* engine = CreateInitialised("scale_add");
    CancellingHost host(EmitContext());
    ASSERT_TRUE(GiveHost(host.Get()));
    std::vector<unsigned char> a(16, 0x11);
    std::vector<unsigned char> b(16, 0x22);
    const std::vector<unsigned char> untouched = b;
    struct Case {
        const char* name;
        std::vector<AieTensorView> inputs;
        std::vector<AieTensorView> outputs;
        std::string logged;
    };
    const std::string count = "process refused: count: scale_add takes 1 input and 1 output, given ";
    const std::string input =
        "process refused: size: input 0 expects a non-zero multiple of 4 bytes (float32), given ";
    const std::string output = "process refused: size: output 0 expects ";
    // Each size case breaks one rule and keeps the others. 14 and 14 bytes are equal but not whole
    // floats; 0 and 0 are equal and a multiple of 4, so emptiness has to be refused separately; 12
    // against 16 are both whole floats, and only the comparison of the two sizes catches them. The
    // input is judged first, which is why the 14-byte case logs the input and not the output.
    const std::vector<Case> cases = {
        {"no tensors", {}, {}, count + "0 and 0"},
        {"no output", {{a.data(), 16}}, {}, count + "1 and 0"},
        {"two inputs", {{a.data(), 16}, {a.data(), 16}}, {{b.data(), 16}}, count + "2 and 1"},
        {"two outputs", {{a.data(), 16}}, {{b.data(), 16}, {b.data(), 16}}, count + "1 and 2"},
        {"output shorter",
         {{a.data(), 16}},
         {{b.data(), 12}},
         output + "16 bytes (the input's size), given 12 bytes"},
        {"output longer",
         {{a.data(), 12}},
         {{b.data(), 16}},
         output + "12 bytes (the input's size), given 16 bytes"},
        {"not whole floats", {{a.data(), 14}}, {{b.data(), 14}}, input + "14 bytes"},
        {"empty", {{nullptr, 0}}, {{nullptr, 0}}, input + "0 bytes"},
    };
    for (const Case& c : cases) {
        host.lines.clear();
        EXPECT_NE(Process(engine, {}, c.inputs, c.outputs), 0) << c.name;
        EXPECT_EQ(b, untouched) << c.name;
        EXPECT_EQ(host.lines, std::vector<std::string>{c.logged}) << c.name;
    }
    EXPECT_TRUE(out_.values.empty());
}

// "describe" runs nothing: one float32 input and one output of the same, unfixed, size.
TEST_F(NnPluginTest, DescribesItsTensorsWithoutRunning) {
    void* engine = CreateInitialised("scale_add");
    ASSERT_EQ(Process(engine, {{"describe", ""}}, {}, {}), 0);
    // The whole map is compared, so an extra or a missing key fails too. Had the call also run the
    // engine, an elements entry would show up here.
    EXPECT_EQ(out_.values, (std::map<std::string, std::string>{
                               {"inputs", "1"},
                               {"outputs", "1"},
                               {"input.0.name", "in"},
                               {"input.0.shape", "?"},
                               {"input.0.dataType", "1"},
                               {"input.0.bytes", "?"},
                               {"output.0.name", "out"},
                               {"output.0.shape", "?"},
                               {"output.0.dataType", "1"},
                               {"output.0.bytes", "?"},
                           }));
}

TEST_F(NnPluginTest, WorksInPlaceAndOnUnalignedViews) {
    void* engine = CreateInitialised("scale_add", {{"scale", "2"}, {"bias", "1"}});
    // The extra leading byte puts the floats at an odd address. They go in and out by memcpy,
    // since reading a float through a misaligned pointer is undefined behaviour.
    std::vector<unsigned char> storage(1 + 3 * sizeof(float));
    const float values[3] = {1.0f, -3.0f, 0.25f};
    std::memcpy(storage.data() + 1, values, sizeof(values));
    AieTensorView view{storage.data() + 1, sizeof(values)};
    // Input and output are the same bytes, so each element must be read before its result is
    // stored: 1 becomes 3, -3 becomes -5 and 0.25 becomes 1.5.
    ASSERT_EQ(Process(engine, {}, {view}, {view}), 0);
    float result[3];
    std::memcpy(result, storage.data() + 1, sizeof(result));
    EXPECT_EQ(result[0], 3.0f);
    EXPECT_EQ(result[1], -5.0f);
    EXPECT_EQ(result[2], 1.5f);
}

// The engine asks the server before every 1 MiB of output whether the call is cancelled; a
// cancelled call writes nothing more. Without a host, or with one that never cancels, the whole
// tensor is computed exactly as in one piece.
TEST_F(NnPluginTest, StopsWritingOnceTheCallIsCancelled) {
    constexpr uint64_t CHUNK = 1u << 18;          // elements per 1 MiB
    constexpr uint64_t ELEMENTS = 3 * CHUNK + 5;  // four pieces, the last one short
    void* engine = CreateInitialised("scale_add", {{"scale", "2"}, {"bias", "1"}});
    MemfdView in(ELEMENTS * sizeof(float));
    MemfdView out(ELEMENTS * sizeof(float));
    for (uint64_t i = 0; i < ELEMENTS; ++i) {
        // Inputs run from 0 to 999, so results lie between 1 and 1999: exact in float, and never
        // equal to the marker -7.
        const float value = static_cast<float>(i % 1000);
        std::memcpy(in.Data() + i * sizeof(float), &value, sizeof(value));
    }
    // How many leading elements hold the result; every later one must still hold -7.
    auto written = [&]() {
        // count equals i only while every element so far held its result. If elements 0 and 1 are
        // done, 2 still holds -7 and 3 holds 7, then count is 2 at i = 3, the first branch fails,
        // and 7 is reported as a stray write. An element holding -7 merely ends the run of
        // results.
        uint64_t count = 0;
        for (uint64_t i = 0; i < ELEMENTS; ++i) {
            float value = 0;
            std::memcpy(&value, out.Data() + i * sizeof(float), sizeof(value));
            if (value == static_cast<float>(i % 1000) * 2.0f + 1.0f && count == i) {
                ++count;
            } else if (value != -7.0f) {
                // Returning here reports the first wrong element only, instead of one failure for
                // each of the many that may follow.
                ADD_FAILURE() << "element " << i << " holds " << value;
                return count;
            }
        }
        return count;
    };
    auto run = [&](int expected) {
        Fill(out, std::vector<float>(ELEMENTS, -7.0f));
        out_.values.clear();
        EXPECT_EQ(Process(engine, {}, {in.View()}, {out.View()}), expected);
        return written();
    };
    EXPECT_EQ(run(0), ELEMENTS);  // no host table yet: never cancelled

    CancellingHost host(EmitContext());
    ASSERT_TRUE(GiveHost(host.Get()));
    // The question with number cancelAt is answered with yes, so cancelAt - 1 pieces are written:
    // with 3, two pieces of CHUNK elements after three questions. Zero never cancels and gives
    // four questions for four pieces.
    const struct {
        unsigned cancelAt;
        uint64_t written;
        unsigned questions;
    } cases[] = {{0, ELEMENTS, 4}, {1, 0, 1}, {3, 2 * CHUNK, 3}, {4, 3 * CHUNK, 4}};
    for (const auto& c : cases) {
        host.cancelAt = c.cancelAt;
        host.questions = 0;
        EXPECT_EQ(run(c.cancelAt == 0 ? 0 : AIE_PLUGIN_ENGINE_FAILED), c.written)
            << "cancel at " << c.cancelAt;
        EXPECT_EQ(host.questions, c.questions) << "cancel at " << c.cancelAt;
        // The elements entry is sent only after the whole tensor is done, so a cancelled call must
        // leave it out.
        EXPECT_EQ(out_.values.count("elements"), c.cancelAt == 0 ? 1u : 0u);
    }
    // A table of version 1 has no `cancelled`: the engine never asks it.
    CancellingHost old(EmitContext(), 1);
    // This host would cancel at the very first question, so a complete run shows that none was
    // asked.
    old.cancelAt = 1;
    ASSERT_TRUE(GiveHost(old.Get()));
    host.cancelAt = 0;
    EXPECT_EQ(run(0), ELEMENTS);
    EXPECT_EQ(old.questions, 0u);
}

TEST_F(NnPluginTest, ProcessesOnlyBetweenInitAndDeinit) {
    // Created without init, unlike in the other tests, so that the state before init can be
    // observed.
    void* engine = Create("scale_add");
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(Run(engine, {}, AIE_PLUGIN_NOT_INITIALISED), std::vector<float>(kInput.size(), 7.0f));
    KeyValues config(Pairs{{"scale", "-1"}});
    ASSERT_EQ(api_->init(engine, config.Get()), 0);
    EXPECT_EQ(Run(engine, {}), Expected(-1.0f, 0.0f));
    ASSERT_EQ(api_->deinit(engine), 0);
    EXPECT_EQ(Run(engine, {}, AIE_PLUGIN_NOT_INITIALISED), std::vector<float>(kInput.size(), 7.0f));
}

}  // namespace
}  // namespace aie::test
