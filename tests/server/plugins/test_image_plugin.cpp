#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "plugin_fixture.h"

namespace aie::test {
namespace {

class ImagePluginTest : public PluginTest {};

TEST_F(ImagePluginTest, CreatesOnlyTheRgbToGrayEngine) {
    EXPECT_NE(Create("rgb_to_gray"), nullptr);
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
    std::memset(gray.Data(), 0xAA, gray.Size());
    ASSERT_EQ(Process(engine, {}, {rgb.View()}, {gray.View()}), 0);
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(gray.Data()[i], cases[i].gray) << "pixel " << i;
    }
    EXPECT_EQ(out_.values, (std::map<std::string, std::string>{{"pixels", std::to_string(cases.size())}}));
}

TEST_F(ImagePluginTest, RefusesViewsThatDoNotFitAndWritesNothing) {
    void* engine = CreateInitialised("rgb_to_gray");
    std::vector<unsigned char> in(12, 200);
    std::vector<unsigned char> out(4, 0xAA);
    std::vector<unsigned char> untouched = out;
    unsigned char one = 0;
    struct Case {
        const char* name;
        std::vector<AieTensorView> inputs;
        std::vector<AieTensorView> outputs;
    };
    const std::vector<Case> cases = {
        {"no input", {}, {{out.data(), 4}}},
        {"no output", {{in.data(), 12}}, {}},
        {"two inputs", {{in.data(), 12}, {in.data(), 12}}, {{out.data(), 4}}},
        {"two outputs", {{in.data(), 12}}, {{out.data(), 4}, {out.data(), 4}}},
        {"input one byte short", {{in.data(), 11}}, {{out.data(), 4}}},
        {"input one pixel short", {{in.data(), 9}}, {{out.data(), 4}}},
        {"input one byte long", {{in.data(), 13}}, {{out.data(), 4}}},
        {"empty output", {{in.data(), 0}}, {{nullptr, 0}}},
        // 3 * 0x5555555555555556 wraps to 2: a size check by multiplication would accept this.
        {"wrapping sizes", {{&one, 2}}, {{out.data(), 0x5555555555555556ull}}},
        {"null data", {{nullptr, 12}}, {{out.data(), 4}}},
    };
    for (const Case& c : cases) {
        EXPECT_NE(Process(engine, {}, c.inputs, c.outputs), 0) << c.name;
        EXPECT_EQ(out, untouched) << c.name;
    }
    EXPECT_TRUE(out_.values.empty());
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
    out_.refuse = true;
    EXPECT_NE(Process(engine, {}, {{in.data(), 3}}, {{out.data(), 1}}), 0);
}

}  // namespace
}  // namespace aie::test
