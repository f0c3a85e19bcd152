// The vision plugin in-process: how it reads descriptions and configurations, what it refuses, and
// the conversions it does without cvtColor. Its pixel results over the whole road are in
// test_vision_road.cpp.
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "plugin_fixture.h"

namespace aie::test {
namespace {

// A host that resolves cascade names by joining them to CASCADE_DIR (the server's confinement has
// tests of its own) and records log lines. It outlives the plugin, which is never unloaded.
struct FakeHost {
    // Returns 0 with a NUL-terminated path in `path`, or 1 with the buffer left alone. The name is
    // taken by its length, so it need not end in a NUL.
    static int Resolve(void* context, const char* name, uint32_t length, char* path, uint32_t capacity) {
        auto* self = static_cast<FakeHost*>(context);
        const std::string resolved = self->dir + "/" + std::string(name, length);
        // The extra one is for the terminator: a 255-character path needs a capacity of 256.
        if (resolved.size() + 1 > capacity) {
            return 1;
        }
        std::memcpy(path, resolved.c_str(), resolved.size() + 1);
        return 0;
    }
    // Any name is refused. The signature matches both the model and the cascade callback, so one
    // test installs it for cascades as well.
    static int RefuseModel(void*, const char*, uint32_t, char*, uint32_t) { return 1; }
    static void Log(void* context, int level, const char* message, uint32_t length) {
        // A line is the level, a space and the text, which is why the tests look for "1 " at the
        // start of an error.
        static_cast<FakeHost*>(context)->lines.emplace_back(std::to_string(level) + " " +
                                                            std::string(message, length));
    }
    // Read on each Resolve call through the context pointer.
    std::string dir = CASCADE_DIR;
    std::vector<std::string> lines;
    static int NeverCancelled(void*, void*) { return 0; }
    static int AlwaysCancelled(void*, void*) { return 1; }
    // Filled by position, so the order must follow AieHostApi. The context is this object's own
    // address: a copied or moved FakeHost would still send its callbacks to the old one, so it has
    // to stay where it was built.
    AieHostApi api{
        AIENGINE_HOST_ABI_VERSION, this,   &FakeHost::Log, &FakeHost::RefuseModel, &FakeHost::NeverCancelled,
        &FakeHost::Resolve,        nullptr};
};

FakeHost& Host() {
    // Never deleted, so the pointer given to the plugin stays good until the process ends. All
    // tests share this one host, hence the clearing of its lines in SetUp.
    static FakeHost* host = new FakeHost();
    return *host;
}

// The tensor utility's description of images with these records.
std::string Description(const std::vector<std::vector<int32_t>>& records, uint32_t tail = 123456u) {
    std::string bytes;
    // Appends the value's four bytes in the machine's own byte order.
    const auto word = [&bytes](uint32_t value) { bytes.append(reinterpret_cast<const char*>(&value), 4); };
    word(4);
    word(static_cast<uint32_t>(records.size()));
    // The length of the records in bytes: six fields of four bytes each, so two images give 48.
    // Each record must have exactly six fields for this to be true. One image makes 40 bytes in
    // all: 12 before the records, 24 for the record and 4 for the tail.
    word(static_cast<uint32_t>(records.size() * 24));
    for (const auto& record : records) {
        for (int32_t field : record) {
            word(static_cast<uint32_t>(field));
        }
    }
    // A parameter so that a test can end an otherwise good description with the wrong word.
    word(tail);
    return bytes;
}

std::string Image(int32_t batch, int32_t height, int32_t width, int32_t format) {
    return Description({{batch, height, width, format, 0, 0}});
}

// The pages of `view` that exist: a memfd page comes to be when it is first read or written.
size_t ResidentPages(const MemfdView& view) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // One entry per page, rounded up: with 4096-byte pages, 5000 bytes need 2 entries.
    std::vector<unsigned char> resident((view.Size() + page - 1) / page);
    EXPECT_EQ(mincore(view.Data(), view.Size(), resident.data()), 0);
    // Only the lowest bit of each entry tells whether the page is resident; the others are not
    // defined, so they are masked off.
    return static_cast<size_t>(
        std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return (r & 1) != 0; }));
}

class VisionPluginTest : public PluginTest {
protected:
    void SetUp() override {
        // The base fixture comes first, as handle_ is needed for the lookup below.
        PluginTest::SetUp();
        auto setHost = reinterpret_cast<AiePluginSetHostFunc>(dlsym(handle_, AIENGINE_PLUGIN_HOST_ENTRY));
        ASSERT_NE(setHost, nullptr);
        // Installed before any engine is created, and again for each test. A test that puts in a
        // local FakeHost must set this one back before the local goes out of scope, or the plugin
        // is left with a dangling pointer.
        setHost(&Host().api);
        Host().lines.clear();
    }
};

TEST_F(VisionPluginTest, OffersExactlyItsThreeServiceTypes) {
    for (const char* type : {"resize", "cvt_color", "face_detect"}) {
        EXPECT_NE(Create(type), nullptr) << type;
    }
    // Near misses: empty, a prefix, a trailing space, another case. The fifth is 12 bytes long,
    // the 11 letters plus a NUL, so a comparison that stops at the NUL would wrongly accept it.
    const std::string refused[] = {
        "", "resiz", "resize ", "Resize", std::string("face_detect\0", 12), "rgb_to_gray"};
    for (const std::string& type : refused) {
        EXPECT_EQ(Create(type), nullptr) << type;
    }
    void* engine = Create("resize");
    MemfdView in(4);
    MemfdView out(4);
    // The call lacks its descriptions as well, so this result shows that the engine's state is
    // checked before its parameters.
    EXPECT_EQ(Process(engine, {}, {in.View()}, {out.View()}), AIE_PLUGIN_NOT_INITIALISED);
}

TEST_F(VisionPluginTest, RefusesDescriptionsAndSizesThatDoNotFitWithTheOutputUntouched) {
    void* engine = CreateInitialised("cvt_color");
    // 4x6 at three bytes a pixel is 72 bytes; the gray output below has one byte a pixel, 24
    // bytes.
    MemfdView rgb(4 * 6 * 3);
    MemfdView gray(4 * 6);
    // A known pattern, compared once after all the refusals to show that none of them wrote to the
    // output.
    std::memset(gray.Data(), 0x5A, gray.Size());
    const std::string in = Image(1, 4, 6, 7);
    const std::string out = Image(1, 4, 6, 2);
    struct Case {
        const char* what;
        Pairs input;
        int result;
        const char* logged;  // the start of the refusal's log line
    };
    std::string truncated = in;
    truncated.pop_back();
    // Each case spoils one thing in a call that would otherwise pass. Worked sizes: 5x6 at three
    // bytes is 90, more than the 72 given. Two images of 65536x65536 are 2^33 bytes, which is 0 in
    // 32 bits, so the size has to be computed wider. In the last case 6x4 also makes 72 bytes, so
    // both tensors fit and only the comparison of shapes can refuse it.
    const Case cases[] = {
        {"no descriptions", {}, AIE_PLUGIN_BAD_PARAMETER, "process refused: description: "},
        {"no output description",
         {{"inputDescription", in}},
         AIE_PLUGIN_BAD_PARAMETER,
         "process refused: description: "},
        {"truncated",
         {{"inputDescription", truncated}, {"outputDescription", out}},
         AIE_PLUGIN_BAD_PARAMETER,
         "process refused: description: "},
        {"wrong tail",
         {{"inputDescription", Description({{1, 4, 6, 7, 0, 0}}, 123457u)}, {"outputDescription", out}},
         AIE_PLUGIN_BAD_PARAMETER,
         "process refused: description: "},
        {"two images for one tensor",
         {{"inputDescription", Description({{1, 4, 6, 7, 0, 0}, {1, 4, 6, 7, 0, 0}})},
          {"outputDescription", out}},
         AIE_PLUGIN_BAD_PARAMETER,
         "process refused: description: "},
        {"unknown format",
         {{"inputDescription", Image(1, 4, 6, 9)}, {"outputDescription", out}},
         AIE_PLUGIN_BAD_PARAMETER,
         "process refused: description: "},
        {"zero height",
         {{"inputDescription", Image(1, 0, 6, 7)}, {"outputDescription", out}},
         AIE_PLUGIN_BAD_PARAMETER,
         "process refused: description: "},
        {"negative batch",
         {{"inputDescription", Image(-1, 4, 6, 7)}, {"outputDescription", out}},
         AIE_PLUGIN_BAD_PARAMETER,
         "process refused: description: "},
        {"larger than the tensor",
         {{"inputDescription", Image(1, 5, 6, 7)}, {"outputDescription", out}},
         AIE_PLUGIN_BAD_TENSOR_SIZE,
         "process refused: size: input 0 expects 90 bytes (batch 1, 5x6, format 7), "
         "given 72 bytes"},
        {"smaller than the tensor",
         {{"inputDescription", in}, {"outputDescription", Image(1, 4, 5, 2)}},
         AIE_PLUGIN_BAD_TENSOR_SIZE,
         "process refused: size: "},
        {"2^31 rows",
         {{"inputDescription", Image(1, 0x7FFFFFFF, 1, 2)}, {"outputDescription", out}},
         AIE_PLUGIN_BAD_PARAMETER,
         "process refused: description: "},
        {"a size that wraps in 32 bits",
         {{"inputDescription", Image(2, 65536, 65536, 2)}, {"outputDescription", out}},
         AIE_PLUGIN_BAD_TENSOR_SIZE,
         "process refused: size: "},
        {"sizes differ",
         {{"inputDescription", Image(1, 6, 4, 7)}, {"outputDescription", out}},
         AIE_PLUGIN_BAD_PARAMETER,
         "process refused: shape: cvt_color expects an output of the input's batch and "
         "size, 1 x 6x4, given 1 x 4x6"},
    };
    for (const Case& c : cases) {
        Host().lines.clear();
        EXPECT_EQ(Process(engine, c.input, {rgb.View()}, {gray.View()}), c.result) << c.what;
        // Exactly one line per refusal; the ASSERT also guards the index below.
        ASSERT_EQ(Host().lines.size(), 1u) << c.what;
        // rfind with position 0 can match only at the start, so this is a prefix test, level
        // included.
        EXPECT_EQ(Host().lines[0].rfind(std::string("1 ") + c.logged, 0), 0u)
            << c.what << ": " << Host().lines[0];
    }
    const Pairs good{{"inputDescription", in}, {"outputDescription", out}};
    Host().lines.clear();
    EXPECT_EQ(Process(engine, good, {rgb.View(), rgb.View()}, {gray.View()}), AIE_PLUGIN_BAD_TENSOR_COUNT);
    EXPECT_EQ(Process(engine, good, {rgb.View()}, {}), AIE_PLUGIN_BAD_TENSOR_COUNT);
    EXPECT_EQ(Host().lines,
              (std::vector<std::string>{
                  "1 process refused: count: the engine takes 1 input and 1 output, given 2 and 1",
                  "1 process refused: count: the engine takes 1 input and 1 output, given 1 and 0"}));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(gray.Data()), gray.Size()),
              std::string(gray.Size(), '\x5A'));
    // The same engine and buffers still work after all those refusals.
    EXPECT_EQ(Process(engine, good, {rgb.View()}, {gray.View()}), AIE_PLUGIN_OK);
}

TEST_F(VisionPluginTest, PlanarChromaNeedsEvenSizesAndNv16IsNotConverted) {
    void* engine = CreateInitialised("cvt_color");
    // 5x4 at one and a half bytes a pixel is 30 bytes. The buffers fit their descriptions, so the
    // odd height alone causes the refusal.
    MemfdView odd(5 * 4 * 3 / 2);
    MemfdView rgb(5 * 4 * 3);
    EXPECT_EQ(
        Process(engine, {{"inputDescription", Image(1, 5, 4, 0)}, {"outputDescription", Image(1, 5, 4, 7)}},
                {odd.View()}, {rgb.View()}),
        AIE_PLUGIN_BAD_PARAMETER);
    // Two bytes a pixel, 32 bytes, with even sides: neither size nor parity explains this refusal,
    // only the format does.
    MemfdView nv16(4 * 4 * 2);
    MemfdView rgb16(4 * 4 * 3);
    EXPECT_EQ(
        Process(engine, {{"inputDescription", Image(1, 4, 4, 4)}, {"outputDescription", Image(1, 4, 4, 7)}},
                {nv16.View()}, {rgb16.View()}),
        AIE_PLUGIN_BAD_PARAMETER);
}

TEST_F(VisionPluginTest, ArgbIsShuffledChannelByChannel) {
    void* engine = CreateInitialised("cvt_color");
    // One pixel per format, the letters' bytes: R=1, G=2, B=3, A=4.
    struct Format {
        int32_t value;
        std::string bytes;
    };
    // No byte is zero, so a string made from the literal keeps its full length; the length also
    // serves as the pixel's size in `convert`.
    const Format argb{6, "\x04\x01\x02\x03"};
    const Format others[] = {
        {1, "\x01\x02\x03\x04"}, {3, "\x03\x02\x01\x04"}, {7, "\x01\x02\x03"}, {8, "\x03\x02\x01"}};
    // Converts a single pixel and returns the output's bytes, with both buffers sized from the
    // formats' strings.
    const auto convert = [&](const Format& from, const Format& to) {
        MemfdView in(from.bytes.size());
        MemfdView out(to.bytes.size());
        std::memcpy(in.Data(), from.bytes.data(), from.bytes.size());
        EXPECT_EQ(Process(engine,
                          {{"inputDescription", Image(1, 1, 1, from.value)},
                           {"outputDescription", Image(1, 1, 1, to.value)}},
                          {in.View()}, {out.View()}),
                  AIE_PLUGIN_OK);
        return std::string(reinterpret_cast<char*>(out.Data()), out.Size());
    };
    // Each format is tried both ways. Going from ARGB to a three-byte format drops the 4; coming
    // back, the four-byte formats bring it along and the three-byte ones can't.
    for (const Format& other : others) {
        EXPECT_EQ(convert(argb, other), other.bytes) << "ARGB -> " << other.value;
        // Without an alpha of its own, ARGB gets 255.
        const std::string expected =
            other.bytes.size() == 4 ? argb.bytes : std::string("\xFF\x01\x02\x03", 4);
        EXPECT_EQ(convert(other, argb), expected) << other.value << " -> ARGB";
    }
}

TEST_F(VisionPluginTest, OneBufferAsInputAndOutputGivesTheResultOfSeparateBuffers) {
    void* engine = CreateInitialised("cvt_color");
    // Format 7 to 8 exchanges the first and third byte of each pixel. Done in place, a careless
    // copy would overwrite the first byte before it is read for the third.
    const Pairs swap{{"inputDescription", Image(1, 3, 5, 7)}, {"outputDescription", Image(1, 3, 5, 8)}};
    MemfdView shared(3 * 5 * 3);
    MemfdView separate(3 * 5 * 3);
    for (size_t i = 0; i < shared.Size(); ++i) {
        // The 45 values are all different, as 7 shares no factor with 256: the last is 44 * 7 + 1
        // = 309, stored as 53. A misplaced byte therefore can't go unnoticed.
        shared.Data()[i] = static_cast<unsigned char>(i * 7 + 1);
    }
    // The input is copied before the shared run, which overwrites its own source.
    MemfdView input(shared.Size());
    std::memcpy(input.Data(), shared.Data(), shared.Size());
    ASSERT_EQ(Process(engine, swap, {input.View()}, {separate.View()}), AIE_PLUGIN_OK);
    ASSERT_EQ(Process(engine, swap, {shared.View()}, {shared.View()}), AIE_PLUGIN_OK);
    EXPECT_EQ(std::memcmp(shared.Data(), separate.Data(), shared.Size()), 0);
}

TEST_F(VisionPluginTest, ConfigurationsAreCheckedAtInit) {
    struct Case {
        const char* type;
        Pairs config;
        int result;
    };
    // The scale factors close in on the limits: 1.009 is refused and 1.01 accepted, while 4.01 is
    // too large. The order matters at the end: the missing cascade must stay last, because the
    // checks after the loop read the final two log lines.
    const Case cases[] = {
        {"resize", {{"interpolation", "nearest"}}, AIE_PLUGIN_OK},
        {"resize", {{"interpolation", "area"}}, AIE_PLUGIN_OK},
        {"resize", {{"interpolation", "cubic"}}, AIE_PLUGIN_BAD_PARAMETER},
        {"resize", {{"interpolation", "linear "}}, AIE_PLUGIN_BAD_PARAMETER},
        {"face_detect", {}, AIE_PLUGIN_OK},  // the default cascade
        {"face_detect", {{"scaleFactor", "1.05"}, {"minNeighbors", "5"}, {"minSize", "24"}}, AIE_PLUGIN_OK},
        {"face_detect", {{"scaleFactor", "1"}}, AIE_PLUGIN_BAD_PARAMETER},
        {"face_detect", {{"scaleFactor", "1.0001"}}, AIE_PLUGIN_BAD_PARAMETER},
        {"face_detect", {{"scaleFactor", "1.009"}}, AIE_PLUGIN_BAD_PARAMETER},
        {"face_detect", {{"scaleFactor", "1.01"}}, AIE_PLUGIN_OK},
        {"face_detect", {{"scaleFactor", "4.01"}}, AIE_PLUGIN_BAD_PARAMETER},
        {"face_detect", {{"minNeighbors", "2.5"}}, AIE_PLUGIN_BAD_PARAMETER},
        {"face_detect", {{"minSize", "-1"}}, AIE_PLUGIN_BAD_PARAMETER},
        {"face_detect", {{"cascade", "haarcascade_eye.xml"}}, AIE_PLUGIN_OK},
        {"face_detect", {{"cascade", "no_such_cascade.xml"}}, AIE_PLUGIN_MODEL_REFUSED},
    };
    for (const Case& c : cases) {
        // A new engine for each case, so an earlier successful init can't hide a failure.
        void* engine = Create(c.type);
        ASSERT_NE(engine, nullptr);
        KeyValues config(c.config);
        EXPECT_EQ(api_->init(engine, config.Get()), c.result) << c.type << " " << c.config.size();
        MemfdView in(4);
        // The call is incomplete on purpose. An initialised engine refuses it for another reason,
        // so NOT_INITIALISED must appear exactly when init failed.
        EXPECT_EQ(Process(engine, {}, {in.View()}, {}) == AIE_PLUGIN_NOT_INITIALISED,
                  c.result != AIE_PLUGIN_OK);
    }
    // The refusal is an error line; the Process after it says why it cannot run.
    const std::vector<std::string>& lines = Host().lines;
    // Needed before indexing from the end: size() - 2 would wrap around on a shorter list.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[lines.size() - 2].find("no_such_cascade.xml"), std::string::npos)
        << lines[lines.size() - 2];
    EXPECT_EQ(lines[lines.size() - 2].rfind("1 ", 0), 0u);
    EXPECT_EQ(lines.back(), "1 process refused: not initialised (Init failed, or after Deinit)");
}

// The last log line, which must be an error naming `limit`.
void ExpectRefusalNaming(const std::string& limit, const std::string& what) {
    // Protects back() on an empty list. An ASSERT leaves only this helper, not the calling test.
    // Callers clear the lines first, so the last one belongs to their own call.
    ASSERT_FALSE(Host().lines.empty()) << what;
    EXPECT_EQ(Host().lines.back().rfind("1 ", 0), 0u) << what;
    EXPECT_NE(Host().lines.back().find(limit), std::string::npos) << what << ": " << Host().lines.back();
}

TEST_F(VisionPluginTest, ResizeRefusesSizesPastItsBoundsWithALineNamingTheBound) {
    void* engine = CreateInitialised("resize");
    struct Case {
        const char* what;
        int32_t inHeight, inWidth, outHeight, outWidth;
        const char* limit;  // null: accepted
    };
    // Pairs on either side of each bound. 8193 x 8192 is 67117056, 8192 more than the 67108864
    // allowed, and 8192 x 8192 is exactly at it. 513 / 2 is 256.5 and 512 / 2 is 256. The first
    // case breaks the area and scale bounds too, so its expected line also fixes that the side is
    // reported first.
    const Case cases[] = {
        {"1x1 to 1x2^28, far past a side", 1, 1, 1, 1 << 28, "16384 pixels"},
        {"an input side past the bound", 1, 16385, 1, 64, "16384 pixels"},
        {"an output side past the bound", 64, 64, 16385, 64, "16384 pixels"},
        {"one pixel past the output bound", 8193, 8192, 8193, 8192, "67108864 pixels"},
        {"an upscale of 256.5", 2, 2, 513, 2, "256 times"},
        {"an upscale of 256", 2, 2, 512, 512, nullptr},
        {"the largest output", 64, 64, 8192, 8192, nullptr},
        {"a side at the bound", 16, 16384, 1, 1, nullptr},
    };
    for (const Case& c : cases) {
        // One byte a pixel for format 2. The sides are widened before multiplying so that the
        // product is computed as size_t.
        MemfdView in(static_cast<size_t>(c.inHeight) * static_cast<size_t>(c.inWidth));
        MemfdView out(static_cast<size_t>(c.outHeight) * static_cast<size_t>(c.outWidth));
        Host().lines.clear();
        const int rc = Process(engine,
                               {{"inputDescription", Image(1, c.inHeight, c.inWidth, 2)},
                                {"outputDescription", Image(1, c.outHeight, c.outWidth, 2)}},
                               {in.View()}, {out.View()});
        // No limit named means the call must succeed, and there is no refusal line to look for.
        if (c.limit == nullptr) {
            EXPECT_EQ(rc, AIE_PLUGIN_OK) << c.what;
            continue;
        }
        EXPECT_EQ(rc, AIE_PLUGIN_BAD_PARAMETER) << c.what;
        ExpectRefusalNaming(c.limit, c.what);
    }
}

TEST_F(VisionPluginTest, FaceDetectionRefusesAPyramidPastItsBoundBeforeReadingTheImage) {
    struct Case {
        const char* what;
        Pairs config;
        int32_t height, width;
        bool accepted;
    };
    // 16384 x 16384 is 268435456 pixels, four times the bound before any smaller level is added. A
    // 4K frame has 8294400. With sides shrinking by 1.1 per level the areas shrink by 1.21 and add
    // up to at most about 47.8 million, below 67108864; by 1.01 they would approach 421 million.
    // The last image has 16777216 pixels, but no level to count.
    const Case cases[] = {
        {"a 16384^2 image: its first level alone", {}, 16384, 16384, false},
        {"a 4K frame at 1.01", {{"scaleFactor", "1.01"}}, 2160, 3840, false},
        {"a 4K frame at the default 1.1", {}, 2160, 3840, true},
        {"a 4K frame at 1.01 whose minSize leaves the small levels out",
         {{"scaleFactor", "1.01"}, {"minSize", "1200"}},
         2160,
         3840,
         true},
        {"an image narrower than the window: no level", {}, 1 << 20, 16, true},
    };
    for (const Case& c : cases) {
        void* engine = CreateInitialised("face_detect", c.config);
        // The test must not write to this buffer: touching it would create the pages that
        // ResidentPages counts below.
        MemfdView gray(static_cast<size_t>(c.height) * static_cast<size_t>(c.width));
        Host().lines.clear();
        const int rc =
            Process(engine, {{"inputDescription", Image(1, c.height, c.width, 2)}}, {gray.View()}, {});
        if (c.accepted) {
            EXPECT_EQ(rc, AIE_PLUGIN_OK) << c.what;
            continue;
        }
        EXPECT_EQ(rc, AIE_PLUGIN_BAD_PARAMETER) << c.what;
        // Checked before the page count, so that a refusal for some other reason isn't taken for
        // the bound.
        ExpectRefusalNaming("67108864 pixels", c.what);
        // The gray image was refused before anything read it: its pages were never made.
        EXPECT_EQ(ResidentPages(gray), 0u) << c.what;
    }
}

TEST_F(VisionPluginTest, ACancelledCallStopsBeforeItsFirstImageWithTheOutputUntouched) {
    // Both engines are initialised under the normal host and the cancelling one comes in
    // afterwards, so the plugin has to ask the host in place at the time of the call.
    void* convert = CreateInitialised("cvt_color");
    void* detect = CreateInitialised("face_detect");
    FakeHost cancelling;
    // Replaces only the cancellation callback; logging and cascades work as usual.
    cancelling.api.cancelled = &FakeHost::AlwaysCancelled;
    auto setHost = reinterpret_cast<AiePluginSetHostFunc>(dlsym(handle_, AIENGINE_PLUGIN_HOST_ENTRY));
    setHost(&cancelling.api);
    // A batch of two, so that stopping before the first image differs from stopping between
    // images.
    MemfdView rgb(2 * 4 * 6 * 3);
    MemfdView gray(2 * 4 * 6);
    std::memset(gray.Data(), 0x5A, gray.Size());
    EXPECT_EQ(
        Process(convert, {{"inputDescription", Image(2, 4, 6, 7)}, {"outputDescription", Image(2, 4, 6, 2)}},
                {rgb.View()}, {gray.View()}),
        AIE_PLUGIN_ENGINE_FAILED);
    // The gray buffer serves as input here: 8x6 is the same 48 bytes as two images of 4x6.
    EXPECT_EQ(Process(detect, {{"inputDescription", Image(1, 8, 6, 2)}}, {gray.View()}, {}),
              AIE_PLUGIN_ENGINE_FAILED);
    // Must come before `cancelling` is destroyed, since the plugin stays loaded and would keep
    // calling it.
    setHost(&Host().api);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(gray.Data()), gray.Size()),
              std::string(gray.Size(), '\x5A'));
    // One line for each of the two cancelled calls.
    EXPECT_EQ(cancelling.lines.size(), 2u);
    // A cancelled engine is not spoilt: the same call succeeds once the host stops cancelling.
    EXPECT_EQ(Process(detect, {{"inputDescription", Image(1, 8, 6, 2)}}, {gray.View()}, {}), AIE_PLUGIN_OK);
}

TEST_F(VisionPluginTest, FaceDetectionNeedsAHostThatResolvesTheCascade) {
    FakeHost refusing;
    refusing.api.resolveCascade = &FakeHost::RefuseModel;
    auto setHost = reinterpret_cast<AiePluginSetHostFunc>(dlsym(handle_, AIENGINE_PLUGIN_HOST_ENTRY));
    setHost(&refusing.api);
    void* engine = Create("face_detect");
    KeyValues config;
    EXPECT_EQ(api_->init(engine, config.Get()), AIE_PLUGIN_MODEL_REFUSED);
    // Puts the shared host back while `refusing` still exists.
    setHost(&Host().api);
    // The same engine is initialised again, so a refused cascade must leave it fit for another
    // try.
    EXPECT_EQ(api_->init(engine, config.Get()), AIE_PLUGIN_OK);
}

// "describe" runs nothing: it reports the image ports, fixed by the descriptions a call carries.
TEST_F(VisionPluginTest, DescribesItsImagesWithoutTensors) {
    void* resize = CreateInitialised("resize");
    // Without "describe", this call would fail for its missing tensors and descriptions.
    ASSERT_EQ(Process(resize, {{"describe", ""}}, {}, {}), AIE_PLUGIN_OK);
    // The whole map is compared, so an unexpected extra key fails too. A "?" stands where the
    // value depends on a description the call didn't give.
    EXPECT_EQ(out_.values, (std::map<std::string, std::string>{
                               {"inputs", "1"},
                               {"outputs", "1"},
                               {"input.0.name", "image"},
                               {"input.0.shape", "?x?x?"},
                               {"input.0.dataType", "0"},
                               {"input.0.bytes", "?"},
                               {"input.0.format", "?"},
                               {"output.0.name", "image"},
                               {"output.0.shape", "?x?x?"},
                               {"output.0.dataType", "0"},
                               {"output.0.bytes", "?"},
                               {"output.0.format", "?"},
                           }));
    // out_ collects across calls, so old answers have to go before the next one is checked.
    out_.values.clear();
    MemfdView untouched(8);
    std::memset(untouched.Data(), 0x5A, untouched.Size());
    // "describe" works with the value "1" as with an empty one. The 8-byte tensors are far smaller
    // than the image described, yet the call succeeds, so the tensors' sizes are not checked here.
    ASSERT_EQ(Process(resize, {{"describe", "1"}, {"inputDescription", Image(2, 4, 6, 7)}},
                      {untouched.View()}, {untouched.View()}),
              AIE_PLUGIN_OK);
    EXPECT_EQ(out_.values["input.0.shape"], "2x4x6");
    // 2 x 4 x 6 pixels at three bytes each.
    EXPECT_EQ(out_.values["input.0.bytes"], "144");
    EXPECT_EQ(out_.values["input.0.format"], "7");
    // Only the input was described, so the output's shape stays open.
    EXPECT_EQ(out_.values["output.0.shape"], "?x?x?");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(untouched.Data()), 8), std::string(8, '\x5A'));

    out_.values.clear();
    void* detect = CreateInitialised("face_detect");
    ASSERT_EQ(Process(detect, {{"describe", ""}}, {}, {}), AIE_PLUGIN_OK);
    EXPECT_EQ(out_.values["inputs"], "1");
    EXPECT_EQ(out_.values["outputs"], "0");
    // Uses count because indexing the map would insert the missing key and then find it.
    EXPECT_EQ(out_.values.count("output.0.name"), 0u);
}

}  // namespace
}  // namespace aie::test
