// aiengine_run against the reference server: outputs an ONNX model of the ONNX test suite computes
// (text, --json, --save), image inputs, --repeat with its progress line on a terminal only,
// --compare-in-process, and the one-line failures with their exit statuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "child_run.h"
#include "fd_count.h"
#include "npy.h"
#include "real_number.h"
#include "server_process.h"

namespace vuna::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The macro is pasted to the literal at compile time, so it has to expand to a string literal. The
// trailing slash lets the tests append "test_abs/model.onnx" directly.
const std::string kSuite = ONNX_TESTDATA_DIR "/node/";

// Counts the CPUs this process may be scheduled on, which can be fewer than the machine has. A
// child inherits that mask through fork and exec. A failed call or an empty set counts as 1, so
// the result is at least 1.
int AffinityCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0 ? CPU_COUNT(&set) : 1;
}

// One temporary directory and one server are shared by all cases through static members. A case
// that writes files there must use names of its own, and nothing a case leaves behind is removed
// until the whole suite ends.
class AiengineRunTest : public ::testing::Test {
protected:
    // Runs once, before the first case. The model and the inputs are written before the server
    // starts, so they are complete by the time the server or a runner looks for them.
    static void SetUpTestSuite() {
        tmp_ = new TempDir();
        runtimeDir_ = tmp_->Path() + "/run";
        models_ = tmp_->Path() + "/models";
        fs::create_directories(runtimeDir_);
        fs::create_directories(models_);
        fs::copy_file(kSuite + "test_abs/model.onnx", models_ + "/abs.onnx");
        // x: 3x4x5 float32, -30/7 .. 29/7, as the .npy the runner reads.
        aiengine_run::NpyArray x{"<f4", {3, 4, 5}, std::string(240, '\0')};
        // Value i occupies bytes 4*i to 4*i+3 and is copied in host byte order, which must be
        // little-endian to match "<f4". i = 0 gives -30/7, i = 30 gives 0 and i = 59 gives 29/7.
        // X() repeats this formula for the expected values, so the two must change together.
        for (int i = 0; i < 60; ++i) {
            const float v = static_cast<float>(i - 30) / 7.0f;
            std::memcpy(&x.bytes[4 * i], &v, 4);
        }
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before another process opens the file.
        std::ofstream(Input(), std::ios::binary) << aiengine_run::EncodeNpy(x);
        // A 6x4 PPM of pure red.
        std::string ppm = "P6\n6 4\n255\n";
        // 24 is 6 * 4 pixels. The explicit length of 3 is needed because a plain literal would end
        // at its first zero byte and give one byte per pixel. The red value 0xc8 is 200, the
        // number the grey and resize expectations start from.
        for (int i = 0; i < 24; ++i) {
            ppm += std::string("\xc8\x00\x00", 3);
        }
        std::ofstream(tmp_->Path() + "/red.ppm", std::ios::binary) << ppm;
        // The pointer is stored before Start is checked, so TearDownTestSuite can delete the
        // object even when starting fails.
        server_ = new ServerProcess();
        ASSERT_TRUE(server_->Start(runtimeDir_, PLUGIN_DIR, {"--model-dir", models_}));
    }
    // The server goes first because its runtime and model directories lie inside the temporary
    // directory.
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
        delete tmp_;
        tmp_ = nullptr;
    }
    static std::string Input() { return tmp_->Path() + "/x.npy"; }
    // The input value at flat index i, valid for 0 to 59. The largest magnitude is at i = 0, since
    // 30/7 exceeds 29/7, which is why the tests take fabs(X(0)) as the maximum of the output.
    static float X(int i) { return static_cast<float>(i - 30) / 7.0f; }

    // Runs the runner on the test server with `args`; stderr may be redirected by `beforeExec`.
    static ChildResult Run(std::vector<std::string> args, std::function<bool()> beforeExec = nullptr) {
        // Declared first and so destroyed last, after the invocation and the callback it holds are
        // gone.
        FdLeakCheck leaks;
        ChildInvocation run;
        run.argv = {AIENGINE_RUN_PATH, "--runtime-dir", runtimeDir_};
        // The case's arguments follow the fixed --runtime-dir. The cases with a missing server
        // depend on that order: they pass a second directory with -r, and the later one has to
        // win.
        run.argv.insert(run.argv.end(), args.begin(), args.end());
        run.emulator = TestEmulator();
        run.beforeExec = std::move(beforeExec);
        run.env = {"AI_LOG=stderr"};  // the runner's own sink must keep the library's lines off stderr
        run.timeoutMs = 60000;
        return RunChild(run);
    }
    // The command line of a complete run of the abs model, with an output buffer of 3 * 4 * 5 * 4
    // = 240 bytes. Whatever is in `more` comes after the positional arguments, so options are also
    // exercised in that position.
    static std::vector<std::string> Abs(std::vector<std::string> more = {}) {
        std::vector<std::string> args = {
            "onnx", "libaiengine_plugin_onnx.so", "model=abs.onnx", Input(), "-o", "float32:3x4x5"};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    // A plain pointer, so that the directory lives exactly from SetUpTestSuite to
    // TearDownTestSuite and not until static destruction.
    static inline TempDir* tmp_ = nullptr;
    static inline std::string runtimeDir_;
    static inline std::string models_;
    static inline ServerProcess* server_ = nullptr;
};

TEST_F(AiengineRunTest, PrintsSavesAndReportsTheModelsOutputAsJson) {
    const std::string saveDir = tmp_->Path() + "/saved";
    fs::create_directories(saveDir);
    const ChildResult text = Run(Abs());
    ASSERT_EQ(text.status, 0) << text.err;
    // Run sets AI_LOG=stderr, so an empty stderr here also shows that no log line of the library
    // got through.
    EXPECT_EQ(text.err, "");
    // Worked from |i - 30| / 7: the minimum 0 is at i = 30 and the maximum is 30/7 = 4.28571. The
    // mean is (465 + 435) / 7 / 60 = 2.14286, where 465 sums 1 to 30 and 435 sums 1 to 29. The
    // first values are 30/7, 29/7, 28/7 and 27/7.
    EXPECT_NE(text.out.find("output 0: tensor float32 3x4x5  min 0  max 4.28571  mean 2.14286  first 4.28571 "
                            "4.14286 4 3.85714"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("outPara output.0.shape = 3x4x5"), std::string::npos) << text.out;

    const ChildResult json = Run(Abs({"--json", "--save", saveDir}));
    ASSERT_EQ(json.status, 0) << json.err;
    // parse throws on anything but one complete JSON document, so this also checks that nothing
    // else was printed to standard output.
    const Json report = Json::parse(json.out);
    EXPECT_EQ(report["ok"], true);
    ASSERT_EQ(report["outputs"].size(), 1u);
    const Json& out = report["outputs"][0];
    EXPECT_EQ(out["type"], "float32");
    EXPECT_EQ(out["shape"], Json::array({3, 4, 5}));
    EXPECT_EQ(out["bytes"], 240);
    EXPECT_EQ(out["min"], 0.0);
    // The float is widened to double and compared within a few units in the last place of a
    // double. The report must therefore carry the value in full, not cut to six digits as in the
    // text output.
    EXPECT_DOUBLE_EQ(out["max"].get<double>(), std::fabs(X(0)));
    // Only the beginning of the 60 values is listed. Index 2 is |2 - 30| / 7 = 4.
    ASSERT_EQ(out["first"].size(), 8u);
    EXPECT_DOUBLE_EQ(out["first"][2].get<double>(), std::fabs(X(2)));
    // An outPara value is a string even when it holds a number, whereas the description printed by
    // --describe gives the same type code as the number 1.
    EXPECT_EQ(report["outPara"]["output.0.dataType"], "1");
    // Latency belongs to --repeat, so a single run must not report it.
    EXPECT_FALSE(report.contains("latencyMs"));

    // The saved file is every value of |x|, in a .npy NumPy reads (checked by the header too).
    ASSERT_EQ(out["file"], saveDir + "/output_0.npy");
    std::ifstream in(saveDir + "/output_0.npy", std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Magic, version 1.0 and the header length 0x0076 = 118, low byte first. With the 10 bytes
    // before it the header ends at 128, a multiple of 64. The explicit length keeps the zero bytes
    // in the expected string.
    EXPECT_EQ(file.compare(0, 10, std::string("\x93NUMPY\x01\x00\x76\x00", 10)), 0);
    // The data must start on a multiple of 64, so only the data counts in the remainder: 128 + 240
    // = 368, and both 368 and 240 leave 48.
    EXPECT_EQ(file.size() % 64, 240u % 64);
    aiengine_run::NpyArray saved;
    std::string why;
    ASSERT_TRUE(aiengine_run::DecodeNpy(file, saved, why)) << why;
    EXPECT_EQ(saved.descr, "<f4");
    EXPECT_EQ(saved.shape, (std::vector<uint64_t>{3, 4, 5}));
    // Taking the absolute value only clears the sign bit, so the comparison can be exact. memcpy
    // is used because the bytes are held in a string, not in an array of floats.
    for (int i = 0; i < 60; ++i) {
        float v;
        std::memcpy(&v, &saved.bytes[4 * i], 4);
        ASSERT_EQ(v, std::fabs(X(i))) << i;
    }
}

TEST_F(AiengineRunTest, DescribesTheModelAndMakesTheOutputsItDescribes) {
    const ChildResult text = Run({"onnx", "libaiengine_plugin_onnx.so", "model=abs.onnx", "--describe"});
    ASSERT_EQ(text.status, 0) << text.err;
    // The whole text is compared, so any change to the wording or layout of the description has to
    // be made here too.
    EXPECT_EQ(text.out,
              "inputs: 1\n  input 0 [x] 3x4x5 float32, 240 bytes\n"
              "outputs: 1\n  output 0 [y] 3x4x5 float32, 240 bytes\n");
    const ChildResult json =
        Run({"onnx", "libaiengine_plugin_onnx.so", "model=abs.onnx", "--describe", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    // Held by value, because the references into the parsed temporary would dangle after this
    // statement.
    const Json output = Json::parse(json.out)["describe"]["outputs"][0];
    EXPECT_EQ(output,
              Json::parse(R"({"name":"y","shape":"3x4x5","dataType":1,"type":"float32","bytes":240})"));
    // Without -o the outputs are the buffers the engine describes.
    const ChildResult run = Run({"onnx", "libaiengine_plugin_onnx.so", "model=abs.onnx", Input(), "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    const Json out = Json::parse(run.out)["outputs"];
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]["shape"], Json::array({3, 4, 5}));
    EXPECT_DOUBLE_EQ(out[0]["max"].get<double>(), std::fabs(X(0)));
}

TEST_F(AiengineRunTest, ImagesTravelInTheFormatAskedFor) {
    // Pure red read as RGB888 becomes (77 * 200) >> 8 = 60 in the image engine's grey; read as
    // BGR888 its red byte sits last: (29 * 200) >> 8 = 22.
    for (const auto& [input, gray] : {std::pair{"red.ppm", 60}, std::pair{"red.ppm:bgr888", 22}}) {
        const ChildResult r = Run({"rgb_to_gray", "libaiengine_plugin_image.so", tmp_->Path() + "/" + input,
                                   "-o", "gray8:6x4", "--json"});
        ASSERT_EQ(r.status, 0) << input << ": " << r.err;
        const Json out = Json::parse(r.out)["outputs"][0];
        EXPECT_EQ(out["kind"], "image") << input;
        // The command line gives images as width x height, 6x4, while the report lists 1, height,
        // width, channels.
        EXPECT_EQ(out["shape"], Json::array({1, 4, 6, 1})) << input;
        // Minimum and maximum both equal to the expected grey mean that every pixel has it.
        EXPECT_EQ(out["min"], gray) << input;
        EXPECT_EQ(out["max"], gray) << input;
    }
    // The vision engines read the images' descriptions, which the runner adds to inPara.
    const ChildResult resized = Run(
        {"resize", "libaiengine_plugin_vision.so", tmp_->Path() + "/red.ppm", "-o", "rgb888:3x2", "--json"});
    ASSERT_EQ(resized.status, 0) << resized.err;
    const Json out = Json::parse(resized.out)["outputs"][0];
    EXPECT_EQ(out["shape"], Json::array({1, 2, 3, 3}));
    // The output has 3 * 2 * 3 = 18 bytes, of which the report lists eight: two whole pixels and
    // two bytes of the third. A picture of one colour keeps that colour when resized, so the
    // values do not depend on how pixels are interpolated.
    EXPECT_EQ(out["first"], Json::array({200, 0, 0, 200, 0, 0, 200, 0}));
}

TEST_F(AiengineRunTest, RepeatGivesOrderedPercentilesAndAProgressLineOnlyOnATerminal) {
    const ChildResult piped = Run(Abs({"--repeat", "25", "--json"}));
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.err, "");  // no progress line into a pipe
    const Json latency = Json::parse(piped.out)["latencyMs"];
    EXPECT_EQ(latency["runs"], 25);
    EXPECT_GT(latency["min"].get<double>(), 0.0);
    // Timings vary from run to run, so only their order can be checked.
    EXPECT_LE(latency["min"], latency["p50"]);
    EXPECT_LE(latency["p50"], latency["p90"]);
    EXPECT_LE(latency["p90"], latency["p99"]);
    EXPECT_LE(latency["p99"], latency["max"]);

    // A pseudo-terminal stands in for the user's screen: the test keeps the master and the runner
    // gets the other end as stderr. O_NOCTTY stops it from becoming the test's controlling
    // terminal, and O_CLOEXEC keeps these two descriptors from surviving exec in the runner.
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    // Both calls must come before the other end is opened, as a locked pseudo-terminal cannot be
    // opened.
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    // dup2 leaves descriptor 2 without close-on-exec, so it survives into the runner although
    // `terminal` does not. Only stderr is moved, so the latency summary still arrives in tty.out.
    // Nobody reads the master during the run, so the progress output has to fit in the terminal's
    // buffer.
    const ChildResult tty = Run(Abs({"--repeat", "25"}), [terminal] { return dup2(terminal, 2) == 2; });
    std::string screen;
    // `terminal` is still open in this process, so a blocking read would wait forever once the
    // buffer is empty. Without blocking, the read fails at that point and the loop ends. The
    // runner has already finished, so nothing can arrive later.
    fcntl(master, F_SETFL, O_NONBLOCK);
    char chunk[4096];
    for (ssize_t n; (n = read(master, chunk, sizeof chunk)) > 0;) {
        screen.append(chunk, static_cast<size_t>(n));
    }
    close(terminal);
    close(master);
    ASSERT_EQ(tty.status, 0) << tty.err;
    EXPECT_NE(screen.find("run 25/25"), std::string::npos) << screen;
    EXPECT_NE(tty.out.find("latency of 25 runs: p50 "), std::string::npos) << tty.out;
}

TEST_F(AiengineRunTest, ComparesWithTheModelInProcess) {
    // The model runs in process with the runtime the engine names in its describe reply, ONNX
    // Runtime with the engine's thread count (its "threads" wish, else every core).
    const std::string cores = std::to_string(AffinityCores());
    // `config` goes to the engine as extra key=value arguments, while `runtime` and `in` are what
    // the report must name. The first row gives no wish and so pins the defaults: ONNX Runtime
    // with as many threads as the affinity mask has cores.
    struct Case {
        std::vector<std::string> config;
        std::string runtime;
        std::string in;
    } cases[] = {
        {{}, "onnxruntime", "ONNX Runtime, " + cores + (cores == "1" ? " thread" : " threads")},
        {{"runtime=onnxruntime", "threads=1"}, "onnxruntime", "ONNX Runtime, 1 thread"},
        {{"runtime=opencv"}, "opencv", "OpenCV DNN"},
    };
    for (const Case& c : cases) {
        // Only the model run in process varies. The server runs abs.onnx in both calls, so any
        // difference comes from the model passed here.
        const auto args = [&](const std::string& model) {
            std::vector<std::string> all = {"onnx", "libaiengine_plugin_onnx.so", "model=abs.onnx"};
            all.insert(all.end(), c.config.begin(), c.config.end());
            all.insert(all.end(), {Input(), "-o", "float32:3x4x5", "--compare-in-process", model, "--json"});
            return all;
        };
        const ChildResult same = Run(args(models_ + "/abs.onnx"));
        ASSERT_EQ(same.status, 0) << c.runtime << ": " << same.err;
        const Json compare = Json::parse(same.out)["compare"];
        EXPECT_EQ(compare["runtime"], c.runtime);
        EXPECT_EQ(compare["in"], c.in);
        EXPECT_EQ(compare["values"], 60);
        EXPECT_EQ(compare["matching"], 60);
        EXPECT_EQ(compare["largestDifference"], 0.0);

        // Another model in process: |x| and -x agree where x <= 0 (31 of 60 values, i <= 30); the
        // largest difference is 2 * 29/7, at the last.
        const ChildResult other = Run(args(kSuite + "test_neg/model.onnx"));
        // Differing values make the runner exit with 1, yet the report is still printed in full,
        // so it can be parsed below.
        EXPECT_EQ(other.status, 1) << c.runtime;
        const Json report = Json::parse(other.out);
        EXPECT_EQ(report["compare"]["matching"], 31) << c.runtime;
        // At i = 59 the two outputs are 29/7 and -29/7. The tolerance covers the rounding of 29/7
        // to a float. The smallest mismatch, at i = 31, is 2/7, far above rounding noise.
        EXPECT_NEAR(report["compare"]["largestDifference"].get<double>(), 58.0 / 7.0, 1e-5) << c.runtime;
        EXPECT_EQ(LinesOf(other.err).size(), 1u) << other.err;
        EXPECT_NE(other.err.find("29 of 60 values differ"), std::string::npos) << other.err;
    }
}

TEST_F(AiengineRunTest, EachFailureIsOneLineWithItsFix) {
    // Ten bytes are too few for a 3x4x5 float32 input, which needs 240.
    const std::string raw = tmp_->Path() + "/raw.bin";
    std::ofstream(raw) << std::string(10, 'x');
    // Exactly 240 bytes, so the size check passes and the rows using this file fail only for their
    // type or the order of their dimensions.
    const std::string raw240 = tmp_->Path() + "/raw240.bin";
    std::ofstream(raw240) << std::string(240, '\0');
    // `says` is a part of the expected line, not all of it. Status 2 goes with the rows whose
    // operands or options cannot be accepted at all, status 1 with the others. The row with 3x4x6
    // asks for 72 * 4 = 288 bytes against the 240 described.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    } cases[] = {
        {{"onnx"}, 2, "give SERVICE_TYPE and PLUGIN"},
        {{"--repeat", "0", "onnx", "p.so"}, 2, "--repeat takes a count"},
        {{"--bogus", "onnx", "p.so"}, 2, "unknown option '--bogus'"},
        {{"onnx", "libaiengine_plugin_nope.so", "model=abs.onnx"},
         1,
         "Init failed with 7 ENGINE_E_SERVER_PLUGIN_REFUSED"},
        {{"onnx", "libaiengine_plugin_onnx.so", "model=none.onnx"},
         1,
         "Init failed with 10 ENGINE_E_SERVER_ENGINE_FAILED (server: the engine failed); the engine refused "
         "its "
         "configuration"},
        // What the engine describes is checked before anything runs: sizes, types, the order of
        // dimensions, the count.
        {{"onnx", "libaiengine_plugin_onnx.so", "model=abs.onnx", Input(), "-o", "float32:3x4x6"},
         1,
         "output 0 [y] 3x4x5 float32, 240 bytes is expected, output 0 is 3x4x6 float32, 288 bytes"},
        {{"onnx", "libaiengine_plugin_onnx.so", "model=abs.onnx", raw240 + ":int32:3x4x5"},
         1,
         "input 0 [x] 3x4x5 float32, 240 bytes is expected, " + raw240 + " is 3x4x5 int32, 240 bytes"},
        {{"onnx", "libaiengine_plugin_onnx.so", "model=abs.onnx", raw240 + ":float32:5x4x3"},
         1,
         "input 0 [x] 3x4x5 float32, 240 bytes is expected, " + raw240 + " is 5x4x3 float32, 240 bytes"},
        {{"onnx", "libaiengine_plugin_onnx.so", "model=abs.onnx"},
         1,
         "the engine takes 1 inputs ([x] 3x4x5 float32, 240 bytes), 0 given"},
        // Where the engine fixes no size, the engine's own refusal comes back.
        {{"rgb_to_gray", "libaiengine_plugin_image.so", tmp_->Path() + "/red.ppm", "-o", "gray8:5x4"},
         1,
         "Process failed with 10 ENGINE_E_SERVER_ENGINE_FAILED"},
        {{"rgb_to_gray", "libaiengine_plugin_image.so", tmp_->Path() + "/red.ppm"},
         1,
         "output 0 [gray] ? uint8, any number of bytes has no fixed shape and type; give it with -o "
         "TYPE:SHAPE"},
        {{"echo", "libaiengine_plugin_echo.so", "--describe"}, 1, "the engine does not describe itself"},
        {{"onnx", "libaiengine_plugin_onnx.so", "model=abs.onnx", raw + ":float32:3x4x5"},
         1,
         "raw.bin: holds 10 bytes, float32:3x4x5 needs 240"},
        {{"onnx", "libaiengine_plugin_onnx.so", "model=abs.onnx", raw}, 1, "give raw bytes as "},
        {{"onnx", "libaiengine_plugin_onnx.so", "model=abs.onnx", Input(), "-o", "float99:3"},
         1,
         "'float99' is neither an element type"},
        {{"-r", tmp_->Path() + "/nothing", "onnx", "libaiengine_plugin_onnx.so", "model=abs.onnx"},
         1,
         "Init failed with 1 ENGINE_E_CLIENT"},
    };
    for (const Case& c : cases) {
        const ChildResult r = Run(c.args);
        // Joined only to identify the failing row in the messages below.
        std::string args;
        for (const std::string& a : c.args) {
            args += " " + a;
        }
        EXPECT_EQ(r.status, c.status) << args << ": " << r.err;
        EXPECT_EQ(LinesOf(r.err).size(), 1u) << args << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << args << ": " << r.err;
        // Without --json a failure leaves standard output empty, so a script never reads half a
        // result.
        EXPECT_EQ(r.out, "") << args;
    }
    // A server that is not there: the transport's own cause and the fix in the same line.
    const ChildResult absent = Run({"-r", tmp_->Path() + "/nothing", "onnx", "libaiengine_plugin_onnx.so"});
    // The line has to name the socket it tried, which lies directly in the directory given with
    // -r.
    EXPECT_NE(absent.err.find(tmp_->Path() + "/nothing/aiengine_server.sock"), std::string::npos)
        << absent.err;
    EXPECT_NE(absent.err.find("give its socket directory with --runtime-dir"), std::string::npos)
        << absent.err;
    // With --json the failure is also in the object on standard output.
    const ChildResult json = Run({"--json", "onnx", "libaiengine_plugin_nope.so"});
    const Json report = Json::parse(json.out);
    EXPECT_EQ(report["ok"], false);
    // The same refusal as in the table above, here as a number and a name in separate fields.
    EXPECT_EQ(report["result"], 7);
    EXPECT_EQ(report["resultName"], "ENGINE_E_SERVER_PLUGIN_REFUSED");
}

// A version 1 .npy file of the header dict `dict` and `data`, padded as NumPy pads it.
std::string NpyFile(const std::string& dict, const std::string& data) {
    std::string header = dict;
    // The 10 bytes of magic, version and length, the dict, the spaces and the newline together
    // make a multiple of 64. A dict of 59 characters gives 69 % 64 = 5, so 58 spaces are added and
    // the total is 69 + 58 + 1 = 128. At a remainder of 63 no space is added.
    header.append(63 - (10 + header.size()) % 64, ' ');
    header += '\n';
    // The length counts the padding and the newline, so it is taken last. Version 1 stores it in
    // two bytes, low byte first, which limits the header to 65535 bytes.
    const auto length = static_cast<uint16_t>(header.size());
    return std::string("\x93NUMPY\x01\x00", 8) + static_cast<char>(length & 0xff) +
           static_cast<char>(length >> 8) + header + data;
}

TEST(NpyTest, TheHeaderReaderTakesDecimalDimensionsAndElementSizesOnly) {
    // `bytes` is how much data follows the header. "()" is a single element, hence 4 bytes, and a
    // zero dimension needs none however large the other is. A row such as "(+2,)" gets the 8 bytes
    // a lenient reader would want, so its refusal must come from the text of the header.
    struct Case {
        std::string descr;
        std::string shape;
        size_t bytes;
        bool ok;
        std::vector<uint64_t> dims;
    } cases[] = {
        {"<f4", "(2, 3)", 24, true, {2, 3}},
        {"<f4", "(2,)", 8, true, {2}},
        {"<f4", "()", 4, true, {}},
        {"<f4", "( 007 , 1 )", 28, true, {7, 1}},
        {"|u1", "(0, 999999999999999999)", 0, true, {0, 999999999999999999u}},  // 18 digits
        {"|u1", "(0, 1000000000000000000)", 0, false, {}},                      // 19 digits
        {"<f4", "(-2,)", 8, false, {}},
        {"<f4", "(+2,)", 8, false, {}},
        {"<f4", "(2x,)", 8, false, {}},
        {"<f4", "(,)", 0, false, {}},
        {"<f4", "(2, 3", 24, false, {}},
        {"<f008", "(3,)", 24, true, {3}},  // three digits of element size
        {"<f0008", "(3,)", 24, false, {}},
        {"<f+4", "(3,)", 12, false, {}},
        {"<f-4", "(3,)", 12, false, {}},
        {"<f4 ", "(3,)", 12, false, {}},
        {"<f", "(3,)", 12, false, {}},
        {">f4", "(3,)", 12, false, {}},
    };
    for (const Case& c : cases) {
        const std::string dict =
            "{'descr': '" + c.descr + "', 'fortran_order': False, 'shape': " + c.shape + ", }";
        aiengine_run::NpyArray array;
        std::string why;
        const bool ok = aiengine_run::DecodeNpy(NpyFile(dict, std::string(c.bytes, '\0')), array, why);
        EXPECT_EQ(ok, c.ok) << dict << ": " << why;
        // The array is compared only after a success that was expected. A wrong verdict has
        // already been reported above.
        if (ok && c.ok) {
            EXPECT_EQ(array.shape, c.dims) << dict;
            EXPECT_EQ(array.bytes.size(), c.bytes) << dict;
        }
    }
    // Versions 2 and 3 give the header's length in four bytes.
    const std::string v1 = NpyFile("{'descr': '<i2', 'fortran_order': False, 'shape': (2,), }", "abcd");
    std::string v3 = "\x93NUMPY\x03";
    // Rebuilt from the version 1 file: its two length bytes stay the low half, two zero bytes form
    // the high half, and the header and data follow from offset 10. The data now starts at 130
    // instead of 128, so the reader must go by the length and not by alignment.
    v3 += std::string("\x00", 1) + v1.substr(8, 2) + std::string(2, '\0') + v1.substr(10);
    aiengine_run::NpyArray array;
    std::string why;
    ASSERT_TRUE(aiengine_run::DecodeNpy(v3, array, why)) << why;
    EXPECT_EQ(array.descr, "<i2");
    EXPECT_EQ(array.bytes, "abcd");
}

// --tolerance reads its number as C's strtod reads a whole argument, without strtod: every text
// strtod reads whole is a number of the same value, every other text none.
TEST(RealNumberTest, TakesExactlyTheTextsStrtodReadsWhole) {
    // 400 nines overflow to infinity. With "e-390" appended the value is about 1e10, so the digits
    // must not overflow before the exponent is applied.
    const std::string huge(400, '9');
    // This is 1e-401, which underflows to zero. Its negated form below must give -0.
    const std::string tiny = "0." + std::string(400, '0') + "1";
    // No expected results are listed, because strtod is asked about each text at run time. The
    // grouping is only for the reader. Some edges: 1.8e308 lies just above the largest double,
    // 4.9e-324 is the smallest subnormal, and 2.4e-324 rounds to zero.
    const char* const texts[] = {
        "1e-6", "0", "-0", "+1.5", ".5", "5.", "1e+3", "1E3", "  2", "\t\n2", "007", "1e308", "1.8e308",
        "1e999", "-1e999", "1e-310", "1e-400", "-1e-400", "4.9e-324", "2.4e-324", "0x10", "0X1.8p1", "0x.8",
        "-0x1p-2", "0x1p99999", "0x1p-99999", "inf", "-INF", "Infinity", "nan", "NaN(12)",
        // Not read whole, or not at all:
        "", " ", "-", "+", "+-1", "--1", "- 1", "1 ", "1x", "1e", "1e+", "e5", ".", "..5", "1..5", "0x",
        "0x.", "0xg", "0xinf", "0x-1", "0x1p", "infin", "nan(", "1,5", "1_000", "١"};
    std::vector<std::string> cases(std::begin(texts), std::end(texts));
    cases.push_back(huge);
    cases.push_back(huge + "e-390");
    cases.push_back(tiny);
    cases.push_back("0.1" + std::string(400, '0') + "e400");
    cases.push_back("-" + tiny);
    for (const std::string& text : cases) {
        char* end = nullptr;
        const double expected = std::strtod(text.c_str(), &end);
        // The first condition excludes texts in which strtod finds no number. It then sets `end`
        // to the start, which for "" already points at the terminator. The second excludes a
        // leftover tail, as in "1e", where reading stops before the "e".
        const bool whole = end != text.c_str() && *end == '\0';
        // No text in the list has this value, so a refused text that still changed the output is
        // noticed.
        double value = -123.0;
        const bool read = aiengine_run::ParseRealNumber(text, value);
        EXPECT_EQ(read, whole) << "[" << text << "]";
        if (!read) {
            EXPECT_EQ(value, -123.0) << "[" << text << "] left as it was";
        } else if (std::isnan(expected)) {
            // NaN is unequal even to itself, so it needs a test of its own.
            EXPECT_TRUE(std::isnan(value)) << "[" << text << "]";
        } else {
            EXPECT_EQ(value, expected) << "[" << text << "]";
            // -0 and 0 compare equal, so only the sign bit tells them apart for "-0" and for
            // negative texts that underflow, such as "-1e-400".
            EXPECT_EQ(std::signbit(value), std::signbit(expected)) << "[" << text << "]";
        }
    }
}

}  // namespace
}  // namespace vuna::test
