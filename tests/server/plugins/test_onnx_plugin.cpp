// The ONNX engine in-process, with the server's own host table: model confinement, loading
// failures and their log lines, tensor checks, and results on models of the ONNX test suite, each
// with both runtimes (ONNX Runtime, OpenCV), and what is particular to each.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dlfcn.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "emulation.h"
#include "log_capture.h"
#include "plugin_fixture.h"
#include "plugin_host.h"
#include "temp_dir.h"

namespace aie::test {
namespace {

namespace fs = std::filesystem;

// Both parts are string literals joined at compile time, the directory coming from the build. A
// test's model is then at kSuite + test + "/model.onnx", as Link() and the confinement test put it
// together.
const std::string kSuite = ONNX_TESTDATA_DIR "/node/";

// Protobuf fields, enough to write a one-node model.
std::string Varint(uint64_t value) {
    // Seven bits go out per byte, lowest first, with the top bit set while more follow: 300 gives
    // 0xac (0x2c with the top bit) and then 0x02. The do-while makes a value of 0 one zero byte; a
    // plain while would write nothing and leave the field without its value.
    std::string bytes;
    do {
        bytes.push_back(static_cast<char>((value & 0x7f) | (value > 0x7f ? 0x80 : 0)));
        value >>= 7;
    } while (value != 0);
    return bytes;
}
std::string VarintField(uint32_t number, uint64_t value) {
    // The key is the field number shifted by three with wire type 0 in the low bits, so field 1
    // starts with 0x08.
    return Varint(number << 3) + Varint(value);
}
std::string BytesField(uint32_t number, const std::string& bytes) {
    // Wire type 2 is a length and then that many bytes. Strings and nested messages look alike on
    // the wire, so the builders below nest messages by passing the result of one call into the
    // next.
    return Varint((number << 3) | 2) + Varint(bytes.size()) + bytes;
}

// A tensor of ONNX element type `type` and `dims` named `name`, as a graph input or output
// declares it.
std::string TypedTensor(const std::string& name, int type, const std::vector<int64_t>& dims) {
    // Each dimension is a message of its own, repeated under field 1, so the order of `dims` is
    // the order of the shape. For {2, 3} this gives 0a 02 08 02 0a 02 08 03.
    std::string shape;
    for (int64_t d : dims) {
        shape += BytesField(1, VarintField(1, static_cast<uint64_t>(d)));
    }
    const std::string tensor = VarintField(1, static_cast<uint64_t>(type)) + BytesField(2, shape);
    // The inner field 1 marks the type as a tensor type. Lengths are written before contents, so
    // the message has to be built from the inside out.
    return BytesField(1, name) + BytesField(2, BytesField(1, tensor));
}
std::string FloatTensor(const std::string& name, const std::vector<int64_t>& dims) {
    // 1 is float32 in ONNX's numbering of element types.
    return TypedTensor(name, 1, dims);
}

// The model of one node `op` of opset 14 over inputs `x` (and `y` when `binary`) into `z`, all of
// ONNX type `type` and `dims`.
std::string OpModel(const std::string& op, int type, const std::vector<int64_t>& dims, bool binary) {
    // Field 1 is repeated, so writing it twice gives the node two inputs, and `x` before `y` makes
    // `x` the first operand. A unary node must not mention `y`, since the graph then declares no
    // such input.
    const std::string node =
        BytesField(1, "x") + (binary ? BytesField(1, "y") : "") + BytesField(2, "z") + BytesField(4, op);
    std::string graph =
        BytesField(1, node) + BytesField(2, "g") + BytesField(11, TypedTensor("x", type, dims));
    if (binary) {
        // Declared after `x`, which makes it input 1 of the model; the tests pass their tensors in
        // that order.
        graph += BytesField(11, TypedTensor("y", type, dims));
    }
    graph += BytesField(12, TypedTensor("z", type, dims));
    // Field 1 is the version of the model format, 7 the graph and 8 the operator set the node's
    // `op` is looked up in.
    return VarintField(1, 7) + BytesField(7, graph) + BytesField(8, BytesField(1, "") + VarintField(2, 14));
}

// The model y = Abs(x), both float of `dims`.
std::string AbsModel(const std::vector<int64_t>& dims) {
    const std::string node = BytesField(1, "x") + BytesField(2, "y") + BytesField(4, "Abs");
    const std::string graph = BytesField(1, node) + BytesField(2, "g") +
                              BytesField(11, FloatTensor("x", dims)) + BytesField(12, FloatTensor("y", dims));
    // The same frame as in OpModel(), but with operator set 13.
    return VarintField(1, 7) + BytesField(7, graph) + BytesField(8, BytesField(1, "") + VarintField(2, 13));
}

// Gives each test a model directory of its own inside a temporary one, a host made for that
// directory and a plugin that has been handed the host's table. Subclasses choose the runtime
// through Runtime(); Init() and Engine() add it to a config that names none, so a test body can
// run unchanged on either.
class OnnxPluginTest : public PluginTest {
protected:
    // The runtime every engine of the test runs on.
    virtual std::string Runtime() const = 0;
    bool OnOpenCv() const { return Runtime() == "opencv"; }
    void SetUp() override {
        PluginTest::SetUp();
        // A failed ASSERT in the base's SetUp() returns from that function alone. Without this
        // check the set-up would go on with a plugin handle that may not be there.
        ASSERT_FALSE(HasFatalFailure());
        // One level below the temporary directory, so that a test can put a file next to the model
        // directory which is outside it and still gets cleaned up.
        models_ = modelRoot_.Path() + "/models";
        ASSERT_EQ(mkdir(models_.c_str(), 0755), 0);
        Link("abs.onnx", "test_abs");
        Link("sub.onnx", "test_sub");
        Link("argmax.onnx", "test_argmax_default_axis_example");
        Link("reduce_sum.onnx", "test_reduce_sum_default_axes_keepdims_example");
        host_ = std::make_unique<aiengine::PluginHost>(models_);
        ASSERT_TRUE(host_->Open(true));
        table_ = host_->MakeTable("onnx");
        // The server's own table, except for cancellation: the engines here belong to no connection
        // of a server (their emit context is the test's recorder), so no call is ever cancelled.
        hostApi_ = *table_->Api();
        // Changed in the copy, so the table the host made keeps its own callback. A lambda without
        // captures converts to the plain function pointer the table needs.
        hostApi_.cancelled = [](void*, void*) { return 0; };
        setHost_ = reinterpret_cast<AiePluginSetHostFunc>(dlsym(handle_, AIENGINE_PLUGIN_HOST_ENTRY));
        ASSERT_NE(setHost_, nullptr);
        // The plugin gets the address of a member, not of a local.
        // ACancelledCallFailsWithoutWriting replaces a callback in hostApi_ later without calling
        // this again, so it relies on the plugin reading through this pointer.
        setHost_(&hostApi_);
    }
    // A copy of the suite's model `test` as `name` in the model directory.
    void Link(const std::string& name, const std::string& test) {
        // A symbolic link into the suite would lead out of the model directory and be refused, as
        // escape.onnx is below, so the file itself is copied. copy_file throws if the source is
        // missing or the name is taken.
        fs::copy_file(kSuite + test + "/model.onnx", models_ + "/" + name);
    }
    // `config` with the test's runtime, unless it names one itself.
    Pairs WithRuntime(Pairs config) const {
        // A runtime the test names itself wins, even a wrong or empty one; the tests of bad
        // runtime names depend on that. `config` is taken by value, so the caller's pairs stay as
        // they are.
        for (const auto& entry : config) {
            if (entry.first == "runtime") {
                return config;
            }
        }
        config.emplace_back("runtime", Runtime());
        return config;
    }
    // Hands back the plugin's own result code, for tests that expect init to fail or that init one
    // engine several times. `kv` lives until the call has returned.
    int Init(void* engine, const Pairs& config) {
        KeyValues kv(WithRuntime(config));
        return api_->init(engine, kv.Get());
    }
    // Create and init in one step, for tests whose subject is what happens after a good init.
    void* Engine(const Pairs& config) { return CreateInitialised("onnx", WithRuntime(config)); }
    int Deinit(void* engine) { return api_->deinit(engine); }
    // Looks for `text` anywhere in any captured message, however old. A test that repeats a check
    // has to call log_.Clear() first, or a line from an earlier round would satisfy it.
    bool Logged(const std::string& text) const {
        for (const std::string& m : log_.Messages()) {
            if (m.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    // Element i becomes first + step * i: FillFloats(x, 10, 1) gives 10, 11, 12 and so on. Bytes
    // past the last whole float are left alone. memcpy is used because the view is raw bytes, not
    // float objects.
    static void FillFloats(const MemfdView& view, float first, float step) {
        for (size_t i = 0; i < view.Size() / 4; ++i) {
            const float v = first + step * static_cast<float>(i);
            std::memcpy(view.Data() + 4 * i, &v, 4);
        }
    }
    static float FloatAt(const MemfdView& view, size_t i) {
        float v;
        std::memcpy(&v, view.Data() + 4 * i, 4);
        return v;
    }

    // Members are destroyed in reverse order: the table goes before the host that made it, and the
    // directory goes after both.
    vuna::test::TempDir modelRoot_;
    std::string models_;
    std::unique_ptr<aiengine::PluginHost> host_;
    std::unique_ptr<aiengine::PluginHost::Table> table_;
    AieHostApi hostApi_{};
    AiePluginSetHostFunc setHost_ = nullptr;
    vuna::test::LogCapture log_;
};

// The tests both runtimes pass alike, with each of them.
class OnnxEngineTest : public OnnxPluginTest, public ::testing::WithParamInterface<const char*> {
protected:
    // GetParam() is valid only while a parameterised test exists, which holds here since the
    // fixture asks for the runtime from SetUp() on and not in a constructor.
    std::string Runtime() const override { return GetParam(); }
};
INSTANTIATE_TEST_SUITE_P(Runtimes, OnnxEngineTest, ::testing::Values("onnxruntime", "opencv"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // Puts the runtime's name at the end of the test's name instead of an
                             // index, so a failure shows which runtime it came from. Such names
                             // may hold only letters, digits and underscores, which a new
                             // parameter must respect too.
                             return std::string(info.param);
                         });

// For behaviour tied to OpenCV, here its exceptions.
class OnnxOpenCvTest : public OnnxPluginTest {
protected:
    std::string Runtime() const override { return "opencv"; }
};

// For behaviour tied to ONNX Runtime or to the choice of runtime. Its tests may still name
// "opencv" in a config, which WithRuntime() then leaves in place.
class OnnxRuntimeTest : public OnnxPluginTest {
protected:
    std::string Runtime() const override { return "onnxruntime"; }
};

// "onn" is the beginning of the real name. Names are passed to the plugin with a length, so a
// comparison over just the given length would take it for "onnx".
TEST_F(OnnxRuntimeTest, CreatesOnlyTheOnnxEngine) {
    EXPECT_NE(Create("onnx"), nullptr);
    EXPECT_EQ(Create("onn"), nullptr);
    EXPECT_EQ(Create("scale_add"), nullptr);
}

// Names are confined like plugin names; each refusal is an init failure with a log line.
TEST_P(OnnxEngineTest, RefusesModelsOutsideTheModelDirectory) {
    // A copy of a model that loads well, as is the one in dir.onnx: a refusal can then come only
    // from where the file is, not from what is in it.
    const std::string outside = modelRoot_.Path() + "/outside.onnx";
    fs::copy_file(kSuite + "test_abs/model.onnx", outside);
    // The name itself lies in the model directory and only its target is outside, so checking the
    // text of the name is not enough to refuse it.
    ASSERT_EQ(symlink(outside.c_str(), (models_ + "/escape.onnx").c_str()), 0);
    ASSERT_EQ(symlink("abs.onnx", (models_ + "/alias.onnx").c_str()), 0);
    ASSERT_EQ(mkdir((models_ + "/dir.onnx").c_str(), 0755), 0);
    fs::copy_file(kSuite + "test_abs/model.onnx", models_ + "/dir.onnx/abs.onnx");

    void* engine = Create("onnx");
    ASSERT_NE(engine, nullptr);
    // The entry with the zero byte is 10 characters long: "abs.onnx", the zero and an "x". Cut off
    // at the zero it would name a model that exists, so it must be judged at its full length. The
    // last entry spells out a path to that same existing model.
    const std::vector<std::string> refused = {
        "",
        "dir.onnx/abs.onnx",
        "../outside.onnx",
        "..",
        ".",
        "escape.onnx",
        "dir.onnx",
        "missing.onnx",
        std::string("abs.onnx\0x", 10),
        "/" + models_ + "/abs.onnx",
    };
    for (const std::string& name : refused) {
        log_.Clear();
        EXPECT_EQ(Init(engine, {{"model", name}}), AIE_PLUGIN_MODEL_REFUSED) << name;
        EXPECT_TRUE(Logged("refused model name [")) << name;
        EXPECT_TRUE(Logged("is not a model file of the model directory")) << name;
    }
    log_.Clear();
    // A missing key is a bad parameter, while an empty name, the first entry above, is a refused
    // model.
    EXPECT_EQ(Init(engine, {}), AIE_PLUGIN_BAD_PARAMETER);
    EXPECT_TRUE(Logged("no \"model\""));
    // A link that stays inside the directory is a model like any other.
    EXPECT_EQ(Init(engine, {{"model", "alias.onnx"}}), AIE_PLUGIN_OK);
}

TEST_P(OnnxEngineTest, AModelThatDoesNotLoadFailsInitWithItsCause) {
    {
        // The inner scope closes the file, and so flushes it, before any Init() reads it.
        std::ofstream junk(models_ + "/junk.onnx", std::ios::binary);
        junk << "this is no protobuf \xff\xff\xff\xff";
    }
    { std::ofstream empty(models_ + "/empty.onnx", std::ios::binary); }
    struct Case {
        std::string model;
        std::string cause;
    };
    {
        std::ofstream unknown(models_ + "/unknown.onnx", std::ios::binary);
        // Well-formed in every respect but the operator, so parsing succeeds and it is the loading
        // that fails.
        unknown << OpModel("NoSuchOperator", 1, {2}, false);
    }
    // Three stages of failure with different messages. A file of no bytes is a valid protobuf
    // message with no fields set, which is why its cause is the missing graph and not a parse
    // error.
    std::vector<Case> cases = {
        {"junk.onnx", "model [junk.onnx] is not an ONNX model"},
        {"empty.onnx", "model [empty.onnx] is not an ONNX model: the file holds no graph"},
        {"unknown.onnx", "model [unknown.onnx] does not load: "},
    };
    if (OnOpenCv()) {
        // ReduceSum of opset 13 is an operator this OpenCV does not run (ONNX Runtime does).
        cases.push_back({"reduce_sum.onnx", "model [reduce_sum.onnx] does not load: "});
    }
    void* engine = Create("onnx");
    ASSERT_NE(engine, nullptr);
    for (const Case& c : cases) {
        log_.Clear();
        EXPECT_EQ(Init(engine, {{"model", c.model}}), AIE_PLUGIN_MODEL_REFUSED) << c.model;
        EXPECT_TRUE(Logged(c.cause)) << c.model;
    }
    // 60 floats, the 3x4x5 tensor of abs.onnx.
    MemfdView in(60 * 4);
    MemfdView out(60 * 4);
    // None of the failed inits may leave the engine half set up: it still counts as not
    // initialised, although the buffers would fit a model.
    EXPECT_EQ(Process(engine, {}, {in.View()}, {out.View()}), AIE_PLUGIN_NOT_INITIALISED);

    // A failed init keeps the model an earlier one loaded.
    ASSERT_EQ(Init(engine, {{"model", "abs.onnx"}}), AIE_PLUGIN_OK);
    EXPECT_EQ(Init(engine, {{"model", "junk.onnx"}}), AIE_PLUGIN_MODEL_REFUSED);
    // The first input is -3, so a 3 in the output shows that abs.onnx really ran after the refused
    // junk.onnx.
    FillFloats(in, -3.0f, 0.25f);
    EXPECT_EQ(Process(engine, {}, {in.View()}, {out.View()}), AIE_PLUGIN_OK);
    EXPECT_EQ(FloatAt(out, 0), 3.0f);
}

// The declared tensors are checked before anything is made for them: a model of 32 GiB of input
// is refused at once, with a line naming the bound.
TEST_P(OnnxEngineTest, RefusesModelsWhoseTensorsPassTheBoundBeforeAllocating) {
    struct Case {
        const char* model;
        std::vector<int64_t> dims;
        std::string cause;
    };
    // Each case passes a different bound. huge: 8 * 2^30 floats are 32 GiB. wide: 2^90 elements,
    // whose product is 0 in 64 bits, so an unchecked multiplication would look small. pair: 2^28
    // floats are exactly 2^30 bytes, so the input alone is within the limit and only input plus
    // output exceeds it. dim: 2^31 is one more than an int32 holds.
    const std::vector<Case> cases = {
        {"huge.onnx", {8, 1 << 30}, "input [x] of shape 8x1073741824 is over the limit of 1073741824 bytes"},
        {"wide.onnx",
         {1 << 30, 1 << 30, 1 << 30},
         "input [x] of shape 1073741824x1073741824x1073741824 is over"},
        {"pair.onnx", {1 << 28}, "has inputs and outputs of more than the limit of 1073741824 bytes"},
        {"dim.onnx", {1ll << 31}, "input [x] has a dimension of 2147483648"},
    };
    void* engine = Create("onnx");
    ASSERT_NE(engine, nullptr);
    for (const Case& c : cases) {
        {
            std::ofstream file(models_ + "/" + c.model, std::ios::binary);
            file << AbsModel(c.dims);
        }
        log_.Clear();
        EXPECT_EQ(Init(engine, {{"model", c.model}}), AIE_PLUGIN_MODEL_REFUSED) << c.model;
        EXPECT_TRUE(Logged(std::string("model [") + c.model + "] " + c.cause)) << c.model;
    }
    // The writer makes models OpenCV runs.
    {
        std::ofstream file(models_ + "/small.onnx", std::ios::binary);
        // Without this case a fault in the hand-written protobuf could pass for the refusals
        // above. 2x3 floats are 24 bytes, and |-1| gives the 1 checked below.
        file << AbsModel({2, 3});
    }
    ASSERT_EQ(Init(engine, {{"model", "small.onnx"}}), AIE_PLUGIN_OK);
    MemfdView in(24);
    MemfdView out(24);
    FillFloats(in, -1.0f, 0.5f);
    ASSERT_EQ(Process(engine, {}, {in.View()}, {out.View()}), AIE_PLUGIN_OK);
    EXPECT_EQ(FloatAt(out, 0), 1.0f);
}

// What OpenCV throws while Init runs, here its failure to allocate a model's input within the
// bound in a process whose address space is nearly full, fails Init with a log line; nothing
// unwinds out of the plugin.
TEST_F(OnnxOpenCvTest, AnExceptionOfOpenCvFailsInitWithALine) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' shadow memory needs an address space without a limit";
#else
    if (vuna::test::RunsEmulated()) {
        GTEST_SKIP() << "qemu user mode accepts an address space limit without applying it";
    }
    {
        std::ofstream file(models_ + "/large.onnx", std::ios::binary);
        // 2^26 floats of 4 bytes. Both tensors together are 512 MiB, under the limit of 1 GiB, so
        // the size check lets the model through and the allocation is reached.
        file << AbsModel({1 << 26});  // 256 MiB in, 256 MiB out
    }
    void* engine = Create("onnx");
    ASSERT_NE(engine, nullptr);
    // The limit is set in a child because it holds for the whole process and would starve every
    // later test. The engine is created before the fork, so the child has it without needing
    // memory for it.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Room for reading the model, none for its 256 MiB input.
        long pages = 0;
        // The first number in statm is the size of the address space in pages, which is what
        // RLIMIT_AS limits.
        std::ifstream("/proc/self/statm") >> pages;
        // Current size plus 64 MiB. That is well below the 256 MiB of the input, whatever the test
        // process has mapped so far.
        const rlim_t room =
            static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (64u << 20);
        const rlimit limit{room, room};
        if (setrlimit(RLIMIT_AS, &limit) != 0) {
            _exit(100);
        }
        // Checked inside the child, since the captured messages are in its own memory and the
        // parent's log_ does not see them.
        const int rc = Init(engine, {{"model", "large.onnx"}});
        // _exit ends the child without running destructors or exit handlers, which would otherwise
        // remove the parent's temporary directory or report test results twice. A wrong outcome
        // comes back as 100 + rc, so the parent's failure shows the code.
        _exit(rc == AIE_PLUGIN_ENGINE_FAILED && Logged("model [large.onnx] made OpenCV fail: ") &&
                      Logged("Failed to allocate")
                  ? 0
                  : 100 + rc);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // An exception that got out of the plugin would end the child by a signal, so this separates
    // that from a wrong result code.
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

TEST_P(OnnxEngineTest, RunsInputsInModelOrderAndReportsOutputShapeAndType) {
    void* engine = Engine({{"model", "sub.onnx"}, {"threads", "2"}});
    // Init names every input and output in order, with what a buffer for it must be.
    EXPECT_TRUE(Logged("model [sub.onnx] input 1 [y]: 3x4x5 float32, 240 bytes"));
    EXPECT_TRUE(Logged("model [sub.onnx] output 0 [z]: 3x4x5 float32, 240 bytes"));
    MemfdView x(60 * 4);
    MemfdView y(60 * 4);
    MemfdView z(60 * 4);
    // All values are multiples of 0.25 and small, so float subtraction is exact and the results
    // can be compared with ==. Element 0 is 10 - 0.5 = 9.5 and element 59 is 69 - 15.25 = 53.75.
    // Swapped inputs would turn the signs.
    FillFloats(x, 10.0f, 1.0f);
    FillFloats(y, 0.5f, 0.25f);
    ASSERT_EQ(Process(engine, {}, {x.View(), y.View()}, {z.View()}), AIE_PLUGIN_OK);
    for (size_t i = 0; i < 60; ++i) {
        ASSERT_EQ(FloatAt(z, i), FloatAt(x, i) - FloatAt(y, i)) << i;
    }
    // Compares the whole map, so an additional or missing output value fails too.
    EXPECT_EQ(out_.values,
              (std::map<std::string, std::string>{{"output.0.shape", "3x4x5"}, {"output.0.dataType", "1"}}));

    // ArgMax declares an int64 output (OpenCV's float indices come out as int64).
    void* argmax = Engine({{"model", "argmax.onnx"}});
    MemfdView data(4 * 4);
    // Two int64 indices of 8 bytes each. An output of 4-byte values would need half of that and
    // fail the size check.
    MemfdView result(2 * 8);
    const float values[4] = {2.0f, 1.0f, 3.0f, 10.0f};  // columns: {2,3} -> 1, {1,10} -> 1
    std::memcpy(data.Data(), values, sizeof(values));
    ASSERT_EQ(Process(argmax, {}, {data.View()}, {result.View()}), AIE_PLUGIN_OK);
    int64_t indices[2];
    std::memcpy(indices, result.Data(), sizeof(indices));
    EXPECT_EQ(indices[0], 1);
    EXPECT_EQ(indices[1], 1);
    // The reduced axis stays as a dimension of 1: 2x2 becomes 1x2, not 2.
    EXPECT_EQ(out_.values["output.0.shape"], "1x2");
    EXPECT_EQ(out_.values["output.0.dataType"], "7");
}

TEST_P(OnnxEngineTest, WrongTensorCountOrSizeWritesNothing) {
    void* engine = Engine({{"model", "sub.onnx"}});
    MemfdView x(240);
    MemfdView y(240);
    MemfdView z(240);
    // One float less than the 240 bytes expected, and below one float more: a check that merely
    // asks for enough room would accept the longer one.
    MemfdView shortOne(236);
    MemfdView longOne(244);
    struct Case {
        const char* what;
        std::vector<AieTensorView> inputs;
        std::vector<AieTensorView> outputs;
        int result;
        const char* logged;
    };
    // In each case just one thing is wrong, so the logged line has to name that tensor or count.
    // "two outputs" has a correct first output, which must stay unwritten as well.
    const std::vector<Case> cases = {
        {"one input",
         {x.View()},
         {z.View()},
         AIE_PLUGIN_BAD_TENSOR_COUNT,
         "process refused: count: the model takes 2 inputs and 1 output, given 1 and 1"},
        {"three inputs",
         {x.View(), y.View(), y.View()},
         {z.View()},
         AIE_PLUGIN_BAD_TENSOR_COUNT,
         "given 3 and 1"},
        {"no output", {x.View(), y.View()}, {}, AIE_PLUGIN_BAD_TENSOR_COUNT, "given 2 and 0"},
        {"two outputs",
         {x.View(), y.View()},
         {z.View(), longOne.View()},
         AIE_PLUGIN_BAD_TENSOR_COUNT,
         "given 2 and 2"},
        {"short input",
         {x.View(), shortOne.View()},
         {z.View()},
         AIE_PLUGIN_BAD_TENSOR_SIZE,
         "process refused: size: input 1 [y] expects 3x4x5 float32, 240 bytes, given 236 bytes"},
        {"long input",
         {longOne.View(), y.View()},
         {z.View()},
         AIE_PLUGIN_BAD_TENSOR_SIZE,
         "input 0 [x] expects 3x4x5 float32, 240 bytes, given 244 bytes"},
        {"short output",
         {x.View(), y.View()},
         {shortOne.View()},
         AIE_PLUGIN_BAD_TENSOR_SIZE,
         "output 0 [z] expects 3x4x5 float32, 240 bytes, given 236 bytes"},
        {"long output",
         {x.View(), y.View()},
         {longOne.View()},
         AIE_PLUGIN_BAD_TENSOR_SIZE,
         "output 0 [z] expects 3x4x5 float32, 240 bytes, given 244 bytes"},
    };
    FillFloats(x, 1.0f, 1.0f);
    FillFloats(y, 2.0f, 1.0f);
    for (const Case& c : cases) {
        // Covers each buffer that serves as an output in some case. The two of wrong size are also
        // inputs in others; their contents do not matter there, as the call is refused.
        for (const MemfdView* v : {&z, &shortOne, &longOne}) {
            std::memset(v->Data(), 0xa5, v->Size());
        }
        out_.values.clear();
        log_.Clear();
        EXPECT_EQ(Process(engine, {}, c.inputs, c.outputs), c.result) << c.what;
        EXPECT_TRUE(Logged(c.logged)) << c.what;
        for (const MemfdView* v : {&z, &shortOne, &longOne}) {
            for (size_t i = 0; i < v->Size(); ++i) {
                ASSERT_EQ(v->Data()[i], 0xa5) << c.what << " wrote byte " << i;
            }
        }
        // A refused call reports no shape or type either.
        EXPECT_TRUE(out_.values.empty()) << c.what;
    }
}

// The tensor utility's description of NN buffers: the count, then a DataType and four dimensions each.
std::string NnDescription(const std::vector<std::vector<uint32_t>>& records) {
    std::string bytes;
    // Appends the four bytes as they lie in memory, so the words are in the byte order of the
    // machine the test runs on.
    const auto word = [&bytes](uint32_t value) { bytes.append(reinterpret_cast<const char*>(&value), 4); };
    word(4);
    word(static_cast<uint32_t>(records.size()));
    // The size of the records in bytes: five words of 4 bytes each, 40 for two records. Callers
    // must therefore give exactly five fields per record, which the loop below does not check.
    word(static_cast<uint32_t>(records.size() * 20));
    for (const auto& record : records) {
        for (uint32_t field : record) {
            word(field);
        }
    }
    word(123456u);
    return bytes;
}

// "describe" needs no tensors, writes none it is given, and lists every port in the model's order.
TEST_P(OnnxEngineTest, DescribesTheModelsInputsAndOutputsInOrder) {
    void* engine = Engine({{"model", "sub.onnx"}});
    ASSERT_EQ(Process(engine, {{"describe", ""}}, {}, {}), AIE_PLUGIN_OK);
    // The map is compared as a whole, so the entries have to be complete with nothing besides. 240
    // bytes is 3 * 4 * 5 * 4.
    EXPECT_EQ(out_.values, (std::map<std::string, std::string>{
                               {"runtime", Runtime()},
                               {"inputs", "2"},
                               {"outputs", "1"},
                               {"input.0.name", "x"},
                               {"input.0.shape", "3x4x5"},
                               {"input.0.dataType", "1"},
                               {"input.0.bytes", "240"},
                               {"input.1.name", "y"},
                               {"input.1.shape", "3x4x5"},
                               {"input.1.dataType", "1"},
                               {"input.1.bytes", "240"},
                               {"output.0.name", "z"},
                               {"output.0.shape", "3x4x5"},
                               {"output.0.dataType", "1"},
                               {"output.0.bytes", "240"},
                           }));

    // An int64 output of the shape the runtime gave it at init; tensors of a wrong size are not looked at.
    out_.values.clear();
    void* argmax = Engine({{"model", "argmax.onnx"}});
    // Three bytes hold not even one float, so a normal call would be refused for size. "describe"
    // succeeds, and the bytes must still be 0xa5 afterwards.
    MemfdView wrong(3);
    std::memset(wrong.Data(), 0xa5, wrong.Size());
    ASSERT_EQ(Process(argmax, {{"describe", "yes"}}, {wrong.View()}, {wrong.View()}), AIE_PLUGIN_OK);
    EXPECT_EQ(out_.values["inputs"], "1");
    EXPECT_EQ(out_.values["input.0.shape"], "2x2");
    EXPECT_EQ(out_.values["output.0.shape"], "1x2");
    EXPECT_EQ(out_.values["output.0.dataType"], "7");
    EXPECT_EQ(out_.values["output.0.bytes"], "16");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(wrong.Data()), 3), std::string(3, '\xa5'));

    // Deinit drops the model but not the engine, which may still be called. The description comes
    // from a loaded model, so "describe" gets the same refusal as a run.
    Deinit(engine);
    log_.Clear();
    EXPECT_EQ(Process(engine, {{"describe", ""}}, {}, {}), AIE_PLUGIN_NOT_INITIALISED);
    EXPECT_TRUE(Logged("process refused: not initialised"));
}

// Where a call describes its buffers, a type or layout the model does not have fails even when the
// sizes agree; dimensions of 1 only pad the shape. Without a description the sizes decide.
TEST_P(OnnxEngineTest, ChecksDescribedTypesAndDimensionsAgainstTheModel) {
    void* engine = Engine({{"model", "sub.onnx"}});
    MemfdView x(240);
    MemfdView y(240);
    MemfdView z(240);
    // The first field is the DataType, the other four are dimensions: float32, 3x4x5 and a padding
    // 1.
    const std::vector<uint32_t> f345{1, 3, 4, 5, 1};
    struct Case {
        const char* what;
        Pairs input;
        int result;
        const char* logged;
    };
    // The mismatching shapes have the same 60 elements as the model's, so the sizes agree and only
    // the description can tell. A 1 may also stand in the middle, as in 3x4x1x5. A well-formed
    // description that does not fit is a mismatch; text that is no description is a bad parameter.
    // A null `logged` marks a case that has to succeed.
    const std::vector<Case> cases = {
        {"none", {}, AIE_PLUGIN_OK, nullptr},
        {"padded in front",
         {{"inputDescription", NnDescription({{1, 1, 3, 4, 5}, {1, 1, 3, 4, 5}})}},
         AIE_PLUGIN_OK,
         nullptr},
        {"padded behind",
         {{"inputDescription", NnDescription({f345, f345})},
          {"outputDescription", NnDescription({{1, 3, 4, 1, 5}})}},
         AIE_PLUGIN_OK,
         nullptr},
        {"int32 for float32",
         {{"inputDescription", NnDescription({f345, {3, 3, 4, 5, 1}})}},
         AIE_PLUGIN_DESCRIPTION_MISMATCH,
         "process refused: type: input 1 [y] expects float32 (DataType 1), given int32 (DataType 3)"},
        {"dimensions in another order",
         {{"inputDescription", NnDescription({{1, 3, 5, 4, 1}, f345})}},
         AIE_PLUGIN_DESCRIPTION_MISMATCH,
         "process refused: shape: input 0 [x] expects 3x4x5, given 3x5x4x1"},
        {"output described wrongly",
         {{"outputDescription", NnDescription({{1, 5, 4, 3, 1}})}},
         AIE_PLUGIN_DESCRIPTION_MISMATCH,
         "process refused: shape: output 0 [z] expects 3x4x5, given 5x4x3x1"},
        {"one record for two inputs",
         {{"inputDescription", NnDescription({f345})}},
         AIE_PLUGIN_DESCRIPTION_MISMATCH,
         "\"inputDescription\" describes 1 tensors, the model has 2 inputs"},
        {"three records",
         {{"inputDescription", NnDescription({f345, f345, f345})}},
         AIE_PLUGIN_DESCRIPTION_MISMATCH,
         "describes 3 tensors, the model has 2 inputs"},
        {"not a description",
         {{"inputDescription", "1x3x4x5"}},
         AIE_PLUGIN_BAD_PARAMETER,
         "process refused: description: \"inputDescription\" is not a description of NN buffers"},
    };
    for (const Case& c : cases) {
        log_.Clear();
        // Filled anew each round because the successful cases write results here, after which the
        // check for an untouched output would be worthless.
        std::memset(z.Data(), 0xa5, z.Size());
        EXPECT_EQ(Process(engine, c.input, {x.View(), y.View()}, {z.View()}), c.result) << c.what;
        if (c.logged != nullptr) {
            EXPECT_TRUE(Logged(c.logged)) << c.what;
            EXPECT_EQ(z.Data()[0], 0xa5) << c.what;
        }
    }
}

// Engines of the plugin may run at the same time on different threads, with different thread counts.
TEST_P(OnnxEngineTest, EnginesRunAtTheSameTimeOnTheirOwnThreads) {
    constexpr int kEngines = 3;
    constexpr int kCalls = 20;
    std::vector<void*> engines;
    for (int e = 0; e < kEngines; ++e) {
        // The engines ask for 1, 2 and 3 threads, all set up here before the first worker starts.
        engines.push_back(Engine({{"model", "sub.onnx"}, {"threads", std::to_string(e + 1)}}));
    }
    // One slot for each worker, so the counts need no lock; they are read after the joins.
    std::vector<int> failures(kEngines, 0);
    std::vector<std::thread> threads;
    for (int e = 0; e < kEngines; ++e) {
        // `e` is captured by value since the loop changes it while workers start. The rest is by
        // reference and outlives the workers, which are joined before the test ends.
        threads.emplace_back([&, e] {
            MemfdView x(240);
            MemfdView y(240);
            MemfdView z(240);
            // A collector for each worker, with the plugin called directly: the fixture's out_
            // would be shared by all of them.
            OutputCollector out;
            KeyValues none;
            for (int call = 0; call < kCalls; ++call) {
                // The start differs for each engine and call, 205 for engine 2 in call 5, so data
                // that leaked from one engine to another would show up as wrong differences.
                FillFloats(x, static_cast<float>(e * 100 + call), 1.0f);
                FillFloats(y, 0.5f, 0.5f);
                const AieTensorView in[2] = {x.View(), y.View()};
                const AieTensorView res[1] = {z.View()};
                if (api_->process(engines[e], none.Get(), in, 2, res, 1, out.Get()) != 0) {
                    ++failures[e];
                    // A failed call counts once; its output is not compared, as it would still
                    // hold the previous call's results.
                    continue;
                }
                for (size_t i = 0; i < 60; ++i) {
                    failures[e] += FloatAt(z, i) == FloatAt(x, i) - FloatAt(y, i) ? 0 : 1;
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(failures, std::vector<int>(kEngines, 0));
}

// A call the server has cancelled fails without running and writes nothing.
TEST_P(OnnxEngineTest, ACancelledCallFailsWithoutWriting) {
    // Static, because the callback is a plain function pointer and its lambda can capture nothing.
    static std::atomic<int> cancelled{0};
    static void* askedFor = nullptr;
    ASSERT_GE(hostApi_.abiVersion, 2u);
    hostApi_.cancelled = [](void*, void* emitContext) {
        askedFor = emitContext;
        return cancelled.load();
    };

    void* engine = Engine({{"model", "abs.onnx"}});
    MemfdView in(240);
    MemfdView out(240);
    FillFloats(in, -3.0f, 0.25f);
    std::memset(out.Data(), 0xa5, out.Size());
    // Set after the engine is made, so the cancellation meets the process call and not init.
    cancelled = 1;
    EXPECT_EQ(Process(engine, {}, {in.View()}, {out.View()}), AIE_PLUGIN_ENGINE_FAILED);
    EXPECT_EQ(askedFor, &recorder_);  // the emit context the engine was created with
    for (size_t i = 0; i < out.Size(); ++i) {
        ASSERT_EQ(out.Data()[i], 0xa5) << i;
    }
    EXPECT_TRUE(out_.values.empty());
    // The same engine then runs normally: a cancelled call leaves nothing behind that stops later
    // ones.
    cancelled = 0;
    EXPECT_EQ(Process(engine, {}, {in.View()}, {out.View()}), AIE_PLUGIN_OK);
    EXPECT_EQ(FloatAt(out, 0), 3.0f);
}

TEST_P(OnnxEngineTest, RefusesThreadCountsThatAreNotSmallPositiveNumbers) {
    void* engine = Create("onnx");
    ASSERT_NE(engine, nullptr);
    // One to four digits from 1 to 1024, nothing else: no sign, blank, point or fifth digit.
    for (const std::string bad :
         {"", "0", "-1", "+2", "x", "1025", "99999", "00001", " 2", "2 ", "2.0", "4x"}) {
        // The model is valid each time, so the thread count alone decides. "00001" would be 1 as a
        // number and is refused for its length, while "0004" below is accepted.
        EXPECT_EQ(Init(engine, {{"model", "abs.onnx"}, {"threads", bad}}), AIE_PLUGIN_BAD_PARAMETER) << bad;
    }
    for (const std::string good : {"1", "4", "0004"}) {
        EXPECT_EQ(Init(engine, {{"model", "abs.onnx"}, {"threads", good}}), AIE_PLUGIN_OK) << good;
    }
}

// With ONNX Runtime every DataType is exchanged and computed in its own type: an int64 past int32's
// range, uint8 sums that wrap, doubles finer than a float, bools, halves. OpenCV refuses the types
// it cannot hold, and says which runtime can.
TEST_F(OnnxRuntimeTest, EveryElementTypeIsComputedInItsOwnType) {
    // Inputs and results are kept as raw bytes so that one loop can compare every type exactly.
    // `onnxType` is the number written into the model, `dataType` the one the plugin reports; the
    // two numberings differ, float64 being 11 in the first and 9 in the second.
    struct Case {
        const char* what;
        const char* op;
        int onnxType;
        int dataType;
        std::vector<uint8_t> x;
        std::vector<uint8_t> y;  // empty: a unary op
        std::vector<uint8_t> z;
    };
    // The array comes in by reference, so sizeof is that of the whole array: 16 for two int64.
    // Passed as a pointer it would shrink to the pointer's size.
    const auto bytes = [](const auto& values) {
        std::vector<uint8_t> out(sizeof(values));
        std::memcpy(out.data(), &values, sizeof(values));
        return out;
    };
    // 2^40 + 1 needs more than 32 bits and more digits than a float has, so a detour through
    // either type would change the result.
    const int64_t i64x[2] = {int64_t{1} << 40, -(int64_t{1} << 41)};
    const int64_t i64y[2] = {1, -1};
    const int64_t i64z[2] = {(int64_t{1} << 40) + 1, -(int64_t{1} << 41) - 1};
    // 1e300 is beyond a float's range, and 1 + 1e-12 would round to 1 in a float.
    const double f64x[2] = {1.0, 1e300};
    const double f64y[2] = {1e-12, 1e300};
    const double f64z[2] = {1.0 + 1e-12, 2e300};
    const uint8_t u8x[2] = {250, 3};
    const uint8_t u8y[2] = {10, 4};
    const uint8_t u8z[2] = {4, 7};  // 260 wraps to 4
    // As a float, 2147483600 rounds to 2147483648, which no longer fits an int32.
    const int32_t i32x[2] = {2147483600, -5};
    const int32_t i32z[2] = {2147483600, 5};
    // Above the largest int32, so it would turn negative if handled as signed.
    const uint32_t u32x[2] = {4000000000u, 7};
    const uint16_t f16x[2] = {0x3c00, 0xc000};  // 1.0, -2.0
    const uint16_t f16z[2] = {0x3c00, 0x4000};  // |x|
    const int16_t i16x[2] = {-30000, 7};
    const int16_t i16z[2] = {30000, 7};
    const uint8_t boolx[2] = {1, 0};
    const uint8_t boolz[2] = {0, 1};
    // The order matters: the loop also tries OpenCV on the cases from index 4 on, which are
    // uint32, float16, int16 and bool. A new case has to go on the side that fits its type.
    const std::vector<Case> cases = {
        {"int64 Add", "Add", 7, 7, bytes(i64x), bytes(i64y), bytes(i64z)},
        {"float64 Add", "Add", 11, 9, bytes(f64x), bytes(f64y), bytes(f64z)},
        {"uint8 Add", "Add", 2, 0, bytes(u8x), bytes(u8y), bytes(u8z)},
        {"int32 Abs", "Abs", 6, 3, bytes(i32x), {}, bytes(i32z)},
        {"uint32 Identity", "Identity", 12, 8, bytes(u32x), {}, bytes(u32x)},
        {"float16 Abs", "Abs", 10, 2, bytes(f16x), {}, bytes(f16z)},
        {"int16 Abs", "Abs", 5, 5, bytes(i16x), {}, bytes(i16z)},
        {"bool Not", "Not", 9, 6, bytes(boolx), {}, bytes(boolz)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The index is worked out from the element's address, which needs the loop variable to be
        // a reference into `cases`. Each case gets its own file, t0.onnx, t1.onnx and so on.
        const std::string name = std::string("t") + std::to_string(&c - cases.data()) + ".onnx";
        {
            std::ofstream file(models_ + "/" + name, std::ios::binary);
            file << OpModel(c.op, c.onnxType, {2}, !c.y.empty());
        }
        void* engine = Engine({{"model", name}});
        MemfdView x(c.x.size());
        // For a unary op this is a one-byte stand-by that is not passed to the engine; it spares
        // the view a size of zero.
        MemfdView y(c.y.empty() ? 1 : c.y.size());
        MemfdView z(c.z.size());
        std::memcpy(x.Data(), c.x.data(), c.x.size());
        std::vector<AieTensorView> inputs = {x.View()};
        if (!c.y.empty()) {
            std::memcpy(y.Data(), c.y.data(), c.y.size());
            inputs.push_back(y.View());
        }
        ASSERT_EQ(Process(engine, {}, inputs, {z.View()}), AIE_PLUGIN_OK);
        EXPECT_EQ(std::vector<uint8_t>(z.Data(), z.Data() + z.Size()), c.z);
        EXPECT_EQ(out_.values["output.0.dataType"], std::to_string(c.dataType));
        EXPECT_FALSE(Logged("not written in place"));
        // OpenCV holds none of the last five types.
        if (&c - cases.data() >= 4) {
            void* opencv = Create("onnx");
            log_.Clear();
            // The same file has just run on ONNX Runtime, so the refusal is due to the type and
            // not to the model.
            EXPECT_EQ(Init(opencv, {{"model", name}, {"runtime", "opencv"}}), AIE_PLUGIN_MODEL_REFUSED);
            EXPECT_TRUE(
                Logged("which OpenCV's runtime does not exchange (\"runtime\" \"onnxruntime\" does)"));
        }
    }
}

TEST_F(OnnxRuntimeTest, ARuntimeOtherThanTheTwoIsRefused) {
    void* engine = Create("onnx");
    ASSERT_NE(engine, nullptr);
    // The name is matched exactly: other case or a trailing blank is refused, not corrected.
    for (const std::string bad : {"", "ONNXRUNTIME", "tflite", "opencv "}) {
        log_.Clear();
        EXPECT_EQ(Init(engine, {{"model", "abs.onnx"}, {"runtime", bad}}), AIE_PLUGIN_BAD_PARAMETER) << bad;
        EXPECT_TRUE(Logged("is [")) << bad;
    }
    EXPECT_EQ(Init(engine, {{"model", "abs.onnx"}, {"runtime", "onnxruntime"}}), AIE_PLUGIN_OK);
    EXPECT_TRUE(Logged("model [abs.onnx] loaded on onnxruntime"));
    // The engine that has just loaded the model with one runtime can be initialised again with the
    // other.
    EXPECT_EQ(Init(engine, {{"model", "abs.onnx"}, {"runtime", "opencv"}}), AIE_PLUGIN_OK);
    EXPECT_TRUE(Logged("model [abs.onnx] loaded on opencv"));
}

// A copy of the plugin without ONNX Runtime beside it fails Init with where it looked and what to
// do, and still runs the model with OpenCV.
TEST_F(OnnxRuntimeTest, WithoutTheRuntimeBesideItInitSaysWhereItLookedAndHowToGoOn) {
    vuna::test::TempDir dir;
    const std::string copy = dir.Path() + "/libaiengine_plugin_onnx.so";
    // Only the plugin's own file is copied, so the new directory has no onnxruntime folder next to
    // it.
    fs::copy_file(AIE_TEST_PLUGIN_PATH, copy);
    // A different file, so the loader makes a second instance with its own global state. That is
    // why the entry points are looked up again and the host table is set again; the fixture's
    // Init() would still go to the first instance.
    void* handle = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto getApi = reinterpret_cast<AiePluginGetApiFunc>(dlsym(handle, AIENGINE_PLUGIN_ENTRY));
    auto setHost = reinterpret_cast<AiePluginSetHostFunc>(dlsym(handle, AIENGINE_PLUGIN_HOST_ENTRY));
    ASSERT_TRUE(getApi != nullptr && setHost != nullptr);
    const AiePluginApi* api = getApi();
    setHost(&hostApi_);
    void* engine = api->create("onnx", 4, &EventRecorder::Emit, &recorder_);
    ASSERT_NE(engine, nullptr);
    // Both runs use one engine, the failing one first: the failed init must leave it fit for the
    // OpenCV init that its message recommends.
    for (const char* runtime : {"onnxruntime", "opencv"}) {
        KeyValues kv({{"model", "abs.onnx"}, {"runtime", runtime}});
        log_.Clear();
        const int rc = api->init(engine, kv.Get());
        if (std::string(runtime) == "opencv") {
            EXPECT_EQ(rc, AIE_PLUGIN_OK);
        } else {
            EXPECT_EQ(rc, AIE_PLUGIN_MODEL_REFUSED);
            // The path is built from the place of the copy, so the plugin has to look beside
            // itself and not in the directory of the original or a system path.
            EXPECT_TRUE(Logged("ONNX Runtime cannot be loaded from [" + dir.Path() +
                               "/onnxruntime/libonnxruntime.so.1]"));
            EXPECT_TRUE(Logged("(\"runtime\" \"opencv\" runs the model with OpenCV instead)"));
        }
    }
    // Must come before dlclose, as the code that destroys the engine is in the library.
    api->destroy(engine);
    // dlclose may leave the library mapped, and hostApi_ goes away with the fixture. A static host
    // gives this instance a table that is still valid after the test.
    static CancellingHost never(nullptr);
    setHost(never.Get());
    dlclose(handle);
}

}  // namespace
}  // namespace aie::test
