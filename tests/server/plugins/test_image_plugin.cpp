/*
 * Checks an engine that turns packed RGB bytes into one gray byte per pixel. The tests hand it
 * views of plain or mapped memory and compare the output bytes, the result code, the pixels entry
 * in out_ and the lines the host logged. Output buffers are filled with a known byte first, which
 * makes both a missing write and an unwanted one visible. Cancellation is driven by a host that
 * counts the engine's questions and says yes at a chosen one.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "plugin_fixture.h"

namespace aie::test {
namespace {

class ImagePluginTest : public PluginTest {};

TEST_F(ImagePluginTest, CreatesOnlyTheRgbToGrayEngine) {
    EXPECT_NE(Create("rgb_to_gray"), nullptr);
    // The name must match over its full length: a prefix, a longer name and one with a trailing
    // zero byte (11 letters plus the zero make 12) are all refused.
    for (const std::string& type : {std::string(), std::string("rgb_to_gra"), std::string("rgb_to_gray2"),
                                    std::string("rgb_to_gray\0", 12), std::string("scale_add")}) {
        EXPECT_EQ(Create(type), nullptr) << "serviceType of length " << type.size();
    }
}

// Known values of (77 R + 150 G + 29 B) >> 8, converted in place in a memfd mapping.
TEST_F(ImagePluginTest, ConvertsEveryPixelOfAMappedImage) {
    struct Case {
        uint8_t r, g, b, gray;
    };
    // The weights add up to 256, so equal channels keep their value: 128 * 256 >> 8 is 128. The
    // shift rounds down: pure red gives 77 * 255 = 19635, and 19635 / 256 = 76.7 becomes 76, while
    // {0, 1, 1} gives 179, which becomes 0.
    const std::vector<Case> cases = {
        {0, 0, 0, 0},         {255, 255, 255, 255}, {255, 0, 0, 76}, {0, 255, 0, 149},
        {0, 0, 255, 28},      {10, 20, 30, 18},     {1, 1, 1, 1},    {0, 1, 1, 0},
        {128, 128, 128, 128}, {200, 100, 50, 124},  {3, 2, 1, 2},
    };
    void* engine = CreateInitialised("rgb_to_gray");
    MemfdView rgb(cases.size() * 3);
    MemfdView gray(cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        rgb.Data()[3 * i] = cases[i].r;
        rgb.Data()[3 * i + 1] = cases[i].g;
        rgb.Data()[3 * i + 2] = cases[i].b;
    }
    // No expected gray value is 0xAA (170), so a pixel left unwritten fails its comparison.
    std::memset(gray.Data(), 0xAA, gray.Size());
    ASSERT_EQ(Process(engine, {}, {rgb.View()}, {gray.View()}), 0);
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(gray.Data()[i], cases[i].gray) << "pixel " << i;
    }
    EXPECT_EQ(out_.values, (std::map<std::string, std::string>{{"pixels", std::to_string(cases.size())}}));
}

// Each refusal writes nothing and logs the tensor, what the engine expects and what came.
TEST_F(ImagePluginTest, RefusesViewsThatDoNotFitAndWritesNothing) {
    void* engine = CreateInitialised("rgb_to_gray");
    CancellingHost host(EmitContext());
    ASSERT_TRUE(GiveHost(host.Get()));
    // Twelve input bytes and four output bytes make four pixels that fit; converted, each would be
    // 200 and so differ from the 0xAA fill.
    std::vector<unsigned char> in(12, 200);
    std::vector<unsigned char> out(4, 0xAA);
    std::vector<unsigned char> untouched = out;
    unsigned char one = 0;
    struct Case {
        const char* name;
        std::vector<AieTensorView> inputs;
        std::vector<AieTensorView> outputs;
        std::string logged;
    };
    const std::string count = "process refused: count: rgb_to_gray takes 1 input and 1 output, given ";
    const std::string input =
        "process refused: size: input 0 expects 3 bytes per output pixel, 3 x 4 bytes, given ";
    // The tensor count is judged before any size. Nine bytes are whole pixels, so only the
    // comparison with the output's four pixels catches them. Zero input for zero output satisfies
    // the factor of three, so an empty output needs its own refusal. The null view has the right
    // size, 12 bytes, and is refused for its pointer, though the logged line has the same form as
    // for a wrong size.
    const std::vector<Case> cases = {
        {"no input", {}, {{out.data(), 4}}, count + "0 and 1"},
        {"no output", {{in.data(), 12}}, {}, count + "1 and 0"},
        {"two inputs", {{in.data(), 12}, {in.data(), 12}}, {{out.data(), 4}}, count + "2 and 1"},
        {"two outputs", {{in.data(), 12}}, {{out.data(), 4}, {out.data(), 4}}, count + "1 and 2"},
        {"input one byte short", {{in.data(), 11}}, {{out.data(), 4}}, input + "11 bytes"},
        {"input one pixel short", {{in.data(), 9}}, {{out.data(), 4}}, input + "9 bytes"},
        {"input one byte long", {{in.data(), 13}}, {{out.data(), 4}}, input + "13 bytes"},
        {"empty output",
         {{in.data(), 0}},
         {{nullptr, 0}},
         "process refused: size: output 0 expects one byte per pixel, at least 1, given 0 bytes"},
        // 3 * 0x5555555555555556 wraps to 2: a size check by multiplication would accept this.
        {"wrapping sizes",
         {{&one, 2}},
         {{out.data(), 0x5555555555555556ull}},
         "process refused: size: input 0 expects 3 bytes per output pixel, 3 x 6148914691236517206 bytes, "
         "given 2 bytes"},
        {"null data", {{nullptr, 12}}, {{out.data(), 4}}, input + "12 bytes"},
    };
    for (const Case& c : cases) {
        host.lines.clear();
        EXPECT_NE(Process(engine, {}, c.inputs, c.outputs), 0) << c.name;
        EXPECT_EQ(out, untouched) << c.name;
        EXPECT_EQ(host.lines, std::vector<std::string>{c.logged}) << c.name;
    }
    EXPECT_TRUE(out_.values.empty());

    // A describe request succeeds without tensors, so it must be answered before the count check
    // that refuses such a call above. The question marks stand for the pixel count, which the
    // engine does not fix.
    ASSERT_EQ(Process(engine, {{"describe", ""}}, {}, {}), 0);
    EXPECT_EQ(out_.values["input.0.shape"], "?x3");
    EXPECT_EQ(out_.values["output.0.name"], "gray");
    EXPECT_EQ(out_.values["output.0.bytes"], "?");
}

// The engine asks the server before every 1 MiB of output whether the call is cancelled; a
// cancelled call writes nothing more. Otherwise the whole image is converted as in one piece.
TEST_F(ImagePluginTest, StopsWritingOnceTheCallIsCancelled) {
    constexpr uint64_t CHUNK = 1u << 20;        // pixels per 1 MiB of output
    constexpr uint64_t PIXELS = 2 * CHUNK + 3;  // three pieces, the last one short
    void* engine = CreateInitialised("rgb_to_gray");
    MemfdView rgb(3 * PIXELS);
    MemfdView gray(PIXELS);
    for (uint64_t i = 0; i < 3 * PIXELS; ++i) {
        // i * 37 alone repeats every 256 bytes, which would make all pieces look alike; i / 7
        // shifts the pattern, so a piece read from a wrong offset gives wrong pixels.
        rgb.Data()[i] = static_cast<uint8_t>(i * 37 + i / 7);
    }
    auto expected = [&](uint64_t p) {
        const uint8_t* px = rgb.Data() + 3 * p;
        return static_cast<uint8_t>((77u * px[0] + 150u * px[1] + 29u * px[2]) >> 8);
    };
    // Converts with the host's answers and checks that exactly the first `written` pixels changed.
    auto run = [&](int result, uint64_t written) {
        std::memset(gray.Data(), 0xAA, gray.Size());
        out_.values.clear();
        EXPECT_EQ(Process(engine, {}, {rgb.View()}, {gray.View()}), result);
        // Mismatches are counted and reported once, since a check per pixel could print two
        // million failures.
        uint64_t wrong = 0;
        for (uint64_t p = 0; p < PIXELS; ++p) {
            wrong += gray.Data()[p] != (p < written ? expected(p) : 0xAA) ? 1 : 0;
        }
        EXPECT_EQ(wrong, 0u) << written << " pixels expected written";
        EXPECT_EQ(out_.values.count("pixels"), result == 0 ? 1u : 0u);
    };
    run(0, PIXELS);  // no host table yet: never cancelled

    CancellingHost host(EmitContext());
    ASSERT_TRUE(GiveHost(host.Get()));
    // cancelAt is the number of the question answered with yes, and 0 means never. With 2, the
    // first question lets one piece through and the second stops the call: CHUNK pixels written,
    // two questions asked. The uncancelled run asks three times, once for each piece, the short
    // one included.
    const struct {
        unsigned cancelAt;
        uint64_t written;
        unsigned questions;
    } cases[] = {{0, PIXELS, 3}, {1, 0, 1}, {2, CHUNK, 2}, {3, 2 * CHUNK, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE("cancel at " + std::to_string(c.cancelAt));
        host.cancelAt = c.cancelAt;
        host.questions = 0;
        run(c.cancelAt == 0 ? 0 : AIE_PLUGIN_ENGINE_FAILED, c.written);
        EXPECT_EQ(host.questions, c.questions);
    }
}

TEST_F(ImagePluginTest, ProcessesOnlyBetweenInitAndDeinit) {
    void* engine = Create("rgb_to_gray");
    ASSERT_NE(engine, nullptr);
    std::vector<unsigned char> in = {255, 255, 255};
    std::vector<unsigned char> out = {0};
    EXPECT_NE(Process(engine, {}, {{in.data(), 3}}, {{out.data(), 1}}), 0);
    EXPECT_EQ(out[0], 0);
    KeyValues none;
    ASSERT_EQ(api_->init(engine, none.Get()), 0);
    EXPECT_EQ(Process(engine, {}, {{in.data(), 3}}, {{out.data(), 1}}), 0);
    EXPECT_EQ(out[0], 255);
    ASSERT_EQ(api_->deinit(engine), 0);
    // Reset, because the successful call left 255 here and a forbidden conversion would write the
    // same value again.
    out[0] = 0;
    EXPECT_NE(Process(engine, {}, {{in.data(), 3}}, {{out.data(), 1}}), 0);
    EXPECT_EQ(out[0], 0);
    ASSERT_EQ(api_->init(engine, none.Get()), 0);
    EXPECT_EQ(Process(engine, {}, {{in.data(), 3}}, {{out.data(), 1}}), 0);
}

TEST_F(ImagePluginTest, FailsWhenTheServerRefusesTheOutputParameter) {
    void* engine = CreateInitialised("rgb_to_gray");
    std::vector<unsigned char> in(3, 0);
    std::vector<unsigned char> out(1, 0);
    CancellingHost host(EmitContext());
    ASSERT_TRUE(GiveHost(host.Get()));
    // The tensors fit, so the refused pixels entry is the one thing left that can fail the call.
    out_.refuse = true;
    EXPECT_EQ(Process(engine, {}, {{in.data(), 3}}, {{out.data(), 1}}), AIE_PLUGIN_OUTPUT_REFUSED);
    EXPECT_EQ(host.lines, std::vector<std::string>{"process failed: output: the server refused outPara "
                                                   "\"pixels\" (the reply would pass its limit)"});
}

}  // namespace
}  // namespace aie::test
