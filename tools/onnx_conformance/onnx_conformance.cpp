/*
 * onnx_conformance: runs the models of the ONNX backend test suite (Debian's libonnx-testdata)
 * two ways and compares them:
 *   - in process: OpenCV DNN reads the model, cv::dnn::readTensorFromONNX the suite's tensors;
 *   - through the road: the client library and its transport, aiengine_server (started here, in
 *     a temporary runtime directory) and its onnx engine, the tensors in NN buffers.
 * A model is tried when it has a test data set and every input and output tensor has rank 4 or
 * less and at least one element (what an NN buffer holds). It loads when OpenCV reads it, runs
 * when OpenCV also computes it in process, matches when those outputs equal the suite's expected
 * outputs within rtol 1e-3 and atol 1e-5, and differs when the road's output bytes are not exactly
 * the in-process ones (or the road fails where the process did not). A model whose in-process
 * result is not the same in two runs (OpenCV reading memory it did not write; a road difference
 * brings four more in-process runs to find out) has nothing fixed to compare with: it is reported,
 * and not counted as differing.
 *
 * Prints one Markdown table row per model tried, then
 *   onnx-conformance: T tried, L loaded, M match expected, D differ from in-process
 * Exit status 0 when D is 0, the server exited cleanly (status 0: no sanitizer report either) and,
 * with --list, every listed model was tried and ran reproducibly; 1 otherwise;
 * 2 on a usage or set-up error.
 *
 * Usage: onnx_conformance --server PATH --plugin-dir DIR [--suite DIR] [--list FILE] [--markdown FILE]
 */
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/dnn.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_service.h"
#include "engine_tensor.h"
#include "onnx_model_info.h"

namespace {

namespace fs = std::filesystem;
using aiengine::onnx::ModelInfo;
using aiengine::onnx::TensorDecl;

// Both are used together in Matches, where the margin is ATOL + RTOL * |want|. RTOL scales with
// the expected value and ATOL keeps the margin above zero: for an expected 0 the margin is exactly
// 0.00001.
constexpr double RTOL = 1e-3;
constexpr double ATOL = 1e-5;
// Directories below the suite root that ModelIds walks when no list is given. Each name is also
// the first half of a model id, so it has to match the directory name exactly.
const char* const SUITES[] = {"node", "pytorch-converted", "pytorch-operator", "simple"};
// Goes to the client library as a bare file name; the directory is told to the server alone,
// through --plugin-dir.
constexpr char PLUGIN[] = "libaiengine_plugin_onnx.so";

// An empty `list` means the whole suite and an empty `markdown` means no report file. `server` and
// `pluginDir` have no default, and ParseOptions refuses a command line that leaves either empty.
struct Options {
    std::string server;
    std::string pluginDir;
    std::string suite = "/usr/share/libonnx-testdata/data";
    std::string list;
    std::string markdown;
};

// Replaces `bytes` with the whole file. Binary mode keeps the serialized data unchanged, and an
// empty file counts as read, with `bytes` left empty.
bool ReadBytes(const std::string& path, std::string& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return static_cast<bool>(in) || in.eof();
}

// OpenCV's message on one line, cut short.
std::string Cause(const std::string& text) {
    std::string line = text;
    // The text ends up in a cell of the Markdown table, where a newline would end the row and a
    // '|' would start another column.
    std::replace(line.begin(), line.end(), '\n', ' ');
    std::replace(line.begin(), line.end(), '|', '/');
    const std::string marker = "error: ";
    const size_t at = line.find(marker);
    // Keeps what follows the first "error: ", which drops the version and source position that
    // OpenCV puts in front. A text without the marker is kept from its start.
    if (at != std::string::npos) {
        line = line.substr(at + marker.size());
    }
    // 107 bytes and three dots make 110, so a shortened text is exactly as long as the longest one
    // left whole.
    if (line.size() > 110) {
        line = line.substr(0, 107) + "...";
    }
    return line;
}

// ------------------------------------------------------------------------------------------------
// Element conversions: the engine exchanges each tensor in the model's declared element type.

bool DataTypeOf(int32_t onnxType, vuna::DataType& type, size_t& elementSize) {
    // For a type outside these five the outputs keep what the caller put in them, which is why
    // callers initialise both first. Prepare turns a false for a data file's type into Skip::TYPE.
    // A type added here also needs its case in BytesAs and ValueOf, whose default branches read
    // and write int64.
    switch (onnxType) {
        case aiengine::onnx::ONNX_FLOAT:
            type = vuna::DATA_TYPE_FLOAT32;
            elementSize = 4;
            return true;
        case aiengine::onnx::ONNX_UINT8:
            type = vuna::DATA_TYPE_UINT8;
            elementSize = 1;
            return true;
        case aiengine::onnx::ONNX_INT8:
            type = vuna::DATA_TYPE_INT8;
            elementSize = 1;
            return true;
        case aiengine::onnx::ONNX_INT32:
            type = vuna::DATA_TYPE_INT32;
            elementSize = 4;
            return true;
        case aiengine::onnx::ONNX_INT64:
            type = vuna::DATA_TYPE_INT64;
            elementSize = 8;
            return true;
        default:
            return false;
    }
}

// Reads element `i` in flat order from the start of the data, whatever the number of dimensions,
// so the matrix must be continuous. The branch has to follow the stored depth and not the declared
// type, since the two can differ; the default branch reads 32-bit floats.
double At(const cv::Mat& m, size_t i) {
    switch (m.depth()) {
        case CV_8U:
            return m.ptr<uint8_t>()[i];
        case CV_8S:
            return m.ptr<int8_t>()[i];
        case CV_16S:
            return m.ptr<int16_t>()[i];
        case CV_16U:
            return m.ptr<uint16_t>()[i];
        case CV_32S:
            return m.ptr<int32_t>()[i];
        case CV_64F:
            return m.ptr<double>()[i];
        default:
            return m.ptr<float>()[i];
    }
}

// Element `i` of `m` as a value of the declared type: OpenCV holds uint8 tensors as int8 less 128.
double Declared(const cv::Mat& m, size_t i, int32_t onnxType) {
    // A stored -28 becomes 100, and the stored range -128..127 becomes 0..255. Both conditions are
    // needed: a uint8 tensor stored as CV_8U already has its true values, and a declared int8
    // tensor must not be shifted.
    return At(m, i) + (onnxType == aiengine::onnx::ONNX_UINT8 && m.depth() == CV_8S ? 128.0 : 0.0);
}

// Nearest integer, clamped to the range of T. For uint8_t, 260.7 gives 255, -3 gives 0 and, in the
// default rounding mode, 2.5 gives 2 (ties go to even). NaN and out-of-range values are dealt with
// before the cast, because converting them to an integer type is undefined behaviour in C++.
template <typename T>
T Rounded(double v) {
    if (std::isnan(v)) {
        return 0;
    }
    const double r = std::nearbyint(v);
    if (r <= static_cast<double>(std::numeric_limits<T>::min())) {
        return std::numeric_limits<T>::min();
    }
    // The maximum of int64_t is not representable as a double and rounds up to 2^63, one more than
    // the type holds. With >= that value is clamped too, and the cast below sees smaller ones.
    if (r >= static_cast<double>(std::numeric_limits<T>::max())) {
        return std::numeric_limits<T>::max();
    }
    return static_cast<T>(r);
}

// `i` counts elements, so the byte offset is i * sizeof(T), and `out` must already have its full
// size. Copying bytes avoids a write through a pointer of the wrong type or alignment.
template <typename T>
void Put(std::vector<uint8_t>& out, size_t i, T value) {
    std::memcpy(out.data() + i * sizeof(T), &value, sizeof(T));
}

// The elements of `m` as bytes of `onnxType` (floats as they are, integers rounded and saturated).
std::vector<uint8_t> BytesAs(const cv::Mat& m, int32_t onnxType) {
    vuna::DataType type{};
    size_t size = 0;
    DataTypeOf(onnxType, type, size);
    const size_t n = m.total();
    // Tightly packed in host byte order: a 2x3 matrix declared as INT64 gives 6 * 8 = 48 bytes.
    // The in-process outputs and the inputs for the road both come from this function, so the two
    // ways work on the same representation.
    std::vector<uint8_t> out(n * size);
    for (size_t i = 0; i < n; ++i) {
        const double v = Declared(m, i, onnxType);
        switch (type) {
            case vuna::DATA_TYPE_FLOAT32:
                // A float element is copied directly, without the detour through double, because
                // these bytes are later compared exactly. Other depths are converted from `v`.
                Put<float>(out, i, m.depth() == CV_32F ? m.ptr<float>()[i] : static_cast<float>(v));
                break;
            case vuna::DATA_TYPE_UINT8:
                Put<uint8_t>(out, i, Rounded<uint8_t>(v));
                break;
            case vuna::DATA_TYPE_INT8:
                Put<int8_t>(out, i, Rounded<int8_t>(v));
                break;
            case vuna::DATA_TYPE_INT32:
                Put<int32_t>(out, i, Rounded<int32_t>(v));
                break;
            default:
                Put<int64_t>(out, i, Rounded<int64_t>(v));
                break;
        }
    }
    return out;
}

// The inverse of Put for element `i`. The INT8 cast restores the sign, so byte 0xff reads as -1.
// The default branch is INT64, where magnitudes above 2^53 may round to the nearest double.
double ValueOf(const std::vector<uint8_t>& bytes, int32_t onnxType, size_t i) {
    switch (onnxType) {
        case aiengine::onnx::ONNX_FLOAT: {
            float v;
            std::memcpy(&v, &bytes[i * 4], 4);
            return v;
        }
        case aiengine::onnx::ONNX_UINT8:
            return bytes[i];
        case aiengine::onnx::ONNX_INT8:
            return static_cast<int8_t>(bytes[i]);
        case aiengine::onnx::ONNX_INT32: {
            int32_t v;
            std::memcpy(&v, &bytes[i * 4], 4);
            return v;
        }
        default: {
            int64_t v;
            std::memcpy(&v, &bytes[i * 8], 8);
            return static_cast<double>(v);
        }
    }
}

// ------------------------------------------------------------------------------------------------
// One model of the suite.

struct Tensor {
    // `dims` and `onnxType` come from the header of the tensor file. The road's input buffers take
    // their shape from these dims and not from `mat`, which may hold the same elements under
    // another number of dimensions.
    std::vector<int64_t> dims;
    int32_t onnxType = 0;
    cv::Mat mat;  // as readTensorFromONNX gives it
};

// `inputs` runs parallel to info.inputs and `expected` to info.outputs: Prepare fills them in
// declaration order, and the later code uses one index for both sides.
struct Model {
    std::string id;  // suite/test
    std::string dir;
    std::string file;  // name in the model directory
    ModelInfo info;
    std::vector<Tensor> inputs;
    std::vector<Tensor> expected;
};

// The values index the `skipped` array in main, so its length has to grow with this list. NO_DATA
// also covers files that cannot be opened or parsed.
enum class Skip { NONE, NO_DATA, RANK, EMPTY, TYPE };

// Reads the model's declarations and its first test data set; Skip::NONE when it is to be tried.
Skip Prepare(Model& model) {
    const std::string data = model.dir + "/test_data_set_0";
    std::string bytes;
    if (!fs::is_directory(data) || !ReadBytes(model.dir + "/model.onnx", bytes)) {
        return Skip::NO_DATA;
    }
    std::string why;
    if (!aiengine::onnx::ReadModelInfo(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                       model.info, why)) {
        return Skip::NO_DATA;
    }
    // Pass 0 fills `inputs` from input_N.pb, pass 1 fills `expected` from output_N.pb, under the
    // same checks. The declarations set the count: two inputs and one output need input_0.pb,
    // input_1.pb and output_0.pb, and a declared tensor without its file ends in NO_DATA.
    for (int pass = 0; pass < 2; ++pass) {
        const size_t count = pass == 0 ? model.info.inputs.size() : model.info.outputs.size();
        std::vector<Tensor>& tensors = pass == 0 ? model.inputs : model.expected;
        for (size_t i = 0; i < count; ++i) {
            const std::string path = data + (pass == 0 ? "/input_" : "/output_") + std::to_string(i) + ".pb";
            std::string pb;
            Tensor t;
            if (!ReadBytes(path, pb) ||
                !aiengine::onnx::ReadTensorHeader(reinterpret_cast<const uint8_t*>(pb.data()), pb.size(),
                                                  t.dims, t.onnxType)) {
                return Skip::NO_DATA;
            }
            // BufferDims computes 4 - dims.size() in unsigned arithmetic, so a higher rank must
            // not get past this point.
            if (t.dims.size() > 4) {
                return Skip::RANK;
            }
            // Starting from 1 makes a scalar, which has no dims, count as one element. Dims {2, 0,
            // 3} give 0 and the model is skipped as EMPTY.
            int64_t elements = 1;
            for (int64_t d : t.dims) {
                elements *= d;
            }
            if (elements <= 0) {
                return Skip::EMPTY;
            }
            vuna::DataType type{};
            size_t size = 0;
            if (!DataTypeOf(t.onnxType, type, size)) {
                return Skip::TYPE;
            }
            // The header can be acceptable and OpenCV still refuse the contents. That is counted
            // under TYPE as well, so one odd tensor does not end the whole run.
            try {
                t.mat = cv::dnn::readTensorFromONNX(path);
            } catch (const cv::Exception&) {
                return Skip::TYPE;
            }
            // Reached once the tensor has passed each check. An early return leaves the model
            // partly filled, and main then drops it.
            tensors.push_back(std::move(t));
        }
    }
    return Skip::NONE;
}

// What the suite expects of output `i`; a one-line reason when `bytes` (of the declared type) miss it.
bool Matches(const Tensor& expected, const std::vector<uint8_t>& bytes, int32_t onnxType, std::string& why) {
    vuna::DataType type{};
    size_t size = 0;
    DataTypeOf(onnxType, type, size);
    const size_t n = bytes.size() / size;
    // Compares the number of elements, not the shape: a 2x3 result is accepted for an expected 3x2
    // when the flat values agree.
    if (n != expected.mat.total()) {
        why = std::to_string(n) + " elements, " + std::to_string(expected.mat.total()) + " expected";
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        const double got = ValueOf(bytes, onnxType, i);
        const double want = Declared(expected.mat, i, onnxType);
        // NaN compares unequal to everything, itself included, so an expected NaN that was really
        // computed has to be accepted before the tolerance test.
        if (std::isnan(want) && std::isnan(got)) {
            continue;
        }
        // Written as a negated <= so that a NaN on one side fails: the comparison is then false.
        // For an expected 2.0 the margin is 0.00201, so 2.0015 passes and 2.003 does not.
        if (!(std::fabs(got - want) <= ATOL + RTOL * std::fabs(want))) {
            std::ostringstream text;
            text << "element " << i << ": " << got << ", " << want << " expected";
            why = text.str();
            return false;
        }
    }
    return true;
}

// `matched` implies `ran`, and `ran` implies `loaded`. `roadSame` is independent of `matched`: a
// result that misses the suite's values can still be identical on both ways. `note` explains the
// in-process side and `road` is the text of the road column.
struct Result {
    bool loaded = false;
    bool ran = false;
    bool matched = false;
    bool roadSame = false;
    bool unstable = false;  // OpenCV's own result differs between two in-process runs
    std::string note;
    std::string road;
};

// In process: OpenCV alone. Fills `outputs` with each output's bytes in its declared type.
void RunInProcess(const Model& model, Result& result, std::vector<std::vector<uint8_t>>& outputs) {
    // Each call reads the model into a new net, so the repeated runs in main share no network
    // state with the first.
    cv::dnn::Net net;
    try {
        net = cv::dnn::readNetFromONNX(model.dir + "/model.onnx");
        result.loaded = !net.empty();
    } catch (const cv::Exception& e) {
        result.note = Cause(e.what());
        return;
    }
    // OpenCV can also give an empty net without throwing; the row then says "no" under loads and
    // has no cause.
    if (!result.loaded) {
        return;
    }
    // Asking for the outputs by name in declaration order is what makes mats[i] belong to
    // model.expected[i].
    std::vector<std::string> names;
    for (const TensorDecl& out : model.info.outputs) {
        names.push_back(out.name);
    }
    std::vector<cv::Mat> mats;
    try {
        // Inputs are bound by declared name. The data files carry the position, and info.inputs[i]
        // translates it.
        for (size_t i = 0; i < model.inputs.size(); ++i) {
            net.setInput(model.inputs[i].mat, model.info.inputs[i].name);
        }
        net.forward(mats, names);
    } catch (const cv::Exception& e) {
        // The prefix tells a failure while computing from a failure while reading, since both go
        // to the same note.
        result.note = "runs: " + Cause(e.what());
        return;
    }
    // With another count the pairing by index below would no longer hold.
    if (mats.size() != names.size()) {
        result.note = "runs: " + std::to_string(mats.size()) + " outputs";
        return;
    }
    result.ran = true;
    // Assumed true until an output misses; the first miss clears it.
    result.matched = true;
    for (size_t i = 0; i < mats.size(); ++i) {
        outputs.push_back(BytesAs(mats[i], model.expected[i].onnxType));
        std::string why;
        // After a miss the remaining outputs are still converted, because main compares the
        // complete set between runs and RunOnRoad needs each one. Testing `matched` first keeps
        // the note on the first output that missed.
        if (result.matched && !Matches(model.expected[i], outputs.back(), model.expected[i].onnxType, why)) {
            result.matched = false;
            result.note = "output " + std::to_string(i) + ": " + why;
        }
    }
}

// Pads with ones in front, which keeps the element count and order: {3, 5} becomes {1, 1, 3, 5},
// and a scalar's empty dims become {1, 1, 1, 1}. The rank must be at most 4, which Prepare has
// checked.
std::vector<uint32_t> BufferDims(const std::vector<int64_t>& dims) {
    std::vector<uint32_t> four(4 - dims.size(), 1u);
    for (int64_t d : dims) {
        four.push_back(static_cast<uint32_t>(d));
    }
    return four;
}

// Through the road: a service of the onnx engine on the server, NN buffers in and out.
void RunOnRoad(const Model& model, const std::vector<std::vector<uint8_t>>& local, Result& result) {
    using TensorList = std::vector<std::shared_ptr<vuna::ITensor>>;
    std::shared_ptr<vuna::IEngineService> client;
    // The client comes back through the reference argument, and a null one is the sign of failure.
    // It is local to this function, so each return, early ones included, lets go of the service
    // before the next model.
    vuna::CreateEngineClient("onnx", PLUGIN, client);
    if (!client) {
        result.road = "no client";
        return;
    }
    // `model.file` is the name under which main copied the model into the directory the server got
    // as --model-dir.
    const int32_t init = client->Init(vuna::Context{{"model", model.file}});
    if (init != 0) {
        result.road = "Init " + std::to_string(init);
        return;
    }
    std::vector<std::shared_ptr<vuna::INeuralNetworkBuffer>> ins;
    std::vector<std::shared_ptr<vuna::INeuralNetworkBuffer>> outs;
    for (size_t i = 0; i < model.inputs.size(); ++i) {
        const Tensor& t = model.inputs[i];
        vuna::DataType type{};
        size_t size = 0;
        DataTypeOf(model.info.inputs[i].elementType, type, size);
        std::shared_ptr<vuna::INeuralNetworkBuffer> buffer;
        vuna::VUNA_CreateNeuralNetworkBufferWithDims(BufferDims(t.dims), type, buffer);
        // Inputs are converted to the type the model declares. Outputs further down use the type
        // of the expected tensor instead, because that is how RunInProcess encoded `local`.
        const std::vector<uint8_t> bytes = BytesAs(t.mat, model.info.inputs[i].elementType);
        // The sizes must agree before the copy below. A 3x5 float input is 60 bytes on both sides.
        if (!buffer || buffer->Size() != bytes.size()) {
            result.road = "input " + std::to_string(i) + " buffer";
            return;
        }
        std::memcpy(buffer->Data(), bytes.data(), bytes.size());
        ins.push_back(buffer);
    }
    for (size_t i = 0; i < model.expected.size(); ++i) {
        vuna::DataType type{};
        size_t size = 0;
        DataTypeOf(model.expected[i].onnxType, type, size);
        std::shared_ptr<vuna::INeuralNetworkBuffer> buffer;
        // Output buffers are flat and sized from the in-process result: 24 bytes of float32 give
        // {1, 1, 1, 6}. The road is therefore compared on bytes and type, not on output shape.
        const std::vector<uint32_t> dims = {1, 1, 1, static_cast<uint32_t>(local[i].size() / size)};
        vuna::VUNA_CreateNeuralNetworkBufferWithDims(dims, type, buffer);
        if (!buffer) {
            result.road = "output " + std::to_string(i) + " buffer";
            return;
        }
        // A non-zero fill makes an output that was not written show up as a difference; fresh
        // zeroed memory could pass for a result of zeros.
        std::memset(buffer->Data(), 0xa5, buffer->Size());
        outs.push_back(buffer);
    }
    std::string description;
    // `ins` and `outs` stay in use: the results are read back from `outs` after Process, so the
    // tensors have to stand for that same memory. `description` is needed by the call and not used
    // further.
    TensorList inputs = vuna::GetTensorUtilForClient()->ConvertNeuralNetworkBuffers(ins, description);
    TensorList outputs = vuna::GetTensorUtilForClient()->ConvertNeuralNetworkBuffers(outs, description);
    vuna::Context out;
    const int32_t process = client->Process(vuna::Context{}, inputs, outputs, out);
    if (process != 0) {
        result.road = "Process " + std::to_string(process);
        return;
    }
    for (size_t i = 0; i < outs.size(); ++i) {
        // Exact, without the tolerances of Matches: both ways compute the same model from the same
        // input values, so a single changed bit counts as a difference.
        if (std::memcmp(outs[i]->Data(), local[i].data(), local[i].size()) != 0) {
            result.road = "output " + std::to_string(i) + " differs";
            return;
        }
        // The reply must also name each output's type, under keys such as "output.0.type", with
        // the DataType value in decimal. Equal bytes under a missing or different type still fail.
        const std::string* type = out.Find("output." + std::to_string(i) + ".type");
        vuna::DataType want{};
        size_t size = 0;
        DataTypeOf(model.expected[i].onnxType, want, size);
        if (type == nullptr || *type != std::to_string(want)) {
            result.road = "output " + std::to_string(i) + " type";
            return;
        }
    }
    // Set at the very end, so any early return above leaves it false and `road` holding the
    // reason.
    result.roadSame = true;
    result.road = "same";
}

// ------------------------------------------------------------------------------------------------
// The server, in a child process.

class Server {
public:
    // Ends the child on early returns from main too. After an explicit Stop it does nothing more.
    ~Server() { Stop(); }
    // Starts the server; its log goes to `log`.
    bool Start(const Options& options, const std::string& runtime, const std::string& models,
               const std::string& log) {
        socket_ = runtime + "/aiengine_server.sock";
        pid_ = fork();
        if (pid_ == 0) {
            // O_APPEND lets the log of a restarted server follow that of the one before. O_CLOEXEC
            // closes this descriptor at exec, while the copies made by dup2 stay open as the
            // server's standard output and error. If the log cannot be opened, the server writes
            // to the tool's own streams.
            const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (out >= 0) {
                dup2(out, STDOUT_FILENO);
                dup2(out, STDERR_FILENO);
            }
            execl(options.server.c_str(), options.server.c_str(), "--runtime-dir", runtime.c_str(),
                  "--plugin-dir", options.pluginDir.c_str(), "--model-dir", models.c_str(),
                  static_cast<char*>(nullptr));
            // Reached when execl failed. _exit ends the child without running the exit handlers or
            // flushing the stream buffers it shares by copy with the parent; Start then sees the
            // child end and returns false.
            _exit(127);
        }
        // Waits up to 200 * 50 ms, about 10 seconds, for the socket file, which is taken as the
        // sign that the server is up. A failed fork leaves pid_ at -1 and skips the loop.
        for (int i = 0; pid_ > 0 && i < 200; ++i) {
            if (fs::exists(socket_)) {
                return true;
            }
            int status = 0;
            // The server ended before its socket appeared. waitpid has reaped it, so pid_ is
            // cleared: the number may be reused, and Stop must not signal it.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // On a timeout pid_ stays set, so that Stop or the destructor still ends the child.
        return false;
    }
    bool Alive() {
        int status = 0;
        // A server that ended before Stop asked it to is unclean whatever its exit status.
        // `clean_` then stays false across a restart, so the tool fails at the end even if the new
        // server exits well.
        if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            clean_ = false;
        }
        return pid_ > 0;
    }
    // SIGTERM; true when every server run so far ended with exit status 0 (no sanitizer report).
    bool Stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            bool reaped = false;
            // Gives the server up to 100 * 100 ms, about 10 seconds, to shut down by itself.
            for (int i = 0; i < 100 && !reaped; ++i) {
                reaped = waitpid(pid_, &status, WNOHANG) == pid_;
                if (!reaped) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            }
            // After SIGKILL the wait can block, since the child cannot ignore the signal; it also
            // keeps a zombie from staying behind.
            if (!reaped) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
            // `reaped` is false after a forced kill, so that run is unclean. The old `clean_` is
            // part of the condition, so one bad run is not forgotten when a later one ends well.
            clean_ = clean_ && reaped && WIFEXITED(status) && WEXITSTATUS(status) == 0;
            pid_ = -1;
        }
        return clean_;
    }

private:
    // Above 0 while there is a child to signal or reap; each place that reaps one sets it back to
    // -1.
    pid_t pid_ = -1;
    bool clean_ = true;
    std::string socket_;
};

// Options come in pairs of key and value, and a repeated key takes its last value. A key without a
// value makes argc even, which the final check rejects: `--server a --plugin-dir b` is argc 5, and
// without the `b` it is 4.
bool ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--server") {
            options.server = value;
        } else if (key == "--plugin-dir") {
            options.pluginDir = value;
        } else if (key == "--suite") {
            options.suite = value;
        } else if (key == "--list") {
            options.list = value;
        } else if (key == "--markdown") {
            options.markdown = value;
        } else {
            return false;
        }
    }
    return argc % 2 == 1 && !options.server.empty() && !options.pluginDir.empty();
}

// The models to run: every one of the suite, or those of the list ("suite/test" per line, # comments).
std::vector<std::string> ModelIds(const Options& options) {
    std::vector<std::string> ids;
    if (!options.list.empty()) {
        std::ifstream in(options.list);
        for (std::string line; std::getline(in, line);) {
            // The comment is cut first, then the spaces are removed: " node/test_abs # slow"
            // becomes "node/test_abs". A blank line or a pure comment becomes empty and is left
            // out. The order of the list is kept.
            line.erase(std::find(line.begin(), line.end(), '#'), line.end());
            line.erase(std::remove(line.begin(), line.end(), ' '), line.end());
            if (!line.empty()) {
                ids.push_back(line);
            }
        }
        return ids;
    }
    for (const char* suite : SUITES) {
        std::vector<std::string> tests;
        std::error_code ec;
        // With an error code a missing suite directory gives no entries instead of an exception,
        // and the other suites still run.
        for (const auto& entry : fs::directory_iterator(options.suite + "/" + suite, ec)) {
            tests.push_back(std::string(suite) + "/" + entry.path().filename().string());
        }
        // Directory order is unspecified; sorting keeps the table in the same order from run to
        // run.
        std::sort(tests.begin(), tests.end());
        ids.insert(ids.end(), tests.begin(), tests.end());
    }
    return ids;
}

}  // namespace

// The last lines of the server's log, on standard error.
void PrintTail(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    // At most the last 40 lines: with 55 the loop starts at 15. The test comes before the
    // subtraction because that would wrap around for a shorter log.
    for (size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i) {
        std::cerr << "  " << lines[i] << "\n";
    }
}

// The count includes the descriptor the iterator itself opens on /proc/self/fd. That one is there
// in each call, so it cancels out when main compares two counts.
size_t OpenDescriptors() {
    size_t count = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        ++count;
    }
    return count;
}

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::cerr << "usage: onnx_conformance --server PATH --plugin-dir DIR [--suite DIR] [--list FILE]"
                     " [--markdown FILE]\n";
        return 2;
    }
    // Writing to a socket whose server has died then fails with an error instead of killing this
    // process, so the row can say "server died" and the run can go on.
    signal(SIGPIPE, SIG_IGN);
    // Keeps OpenCV's log out of the table; the causes still arrive through the exceptions.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    // A writable array, because mkdtemp replaces the XXXXXX in place.
    char scratch[] = "/tmp/onnx_conformance_XXXXXX";
    if (mkdtemp(scratch) == nullptr) {
        std::cerr << "onnx_conformance: no temporary directory\n";
        return 2;
    }
    const std::string root = scratch;
    const std::string runtime = root + "/run";
    const std::string models = root + "/models";
    fs::create_directories(runtime);
    fs::create_directories(models);
    // Set before the first buffer or client is made, so that the library in this process uses the
    // same directory the server gets as --runtime-dir.
    setenv("AIENGINE_RUNTIME_DIR", runtime.c_str(), 1);

    std::vector<Model> tried;
    std::vector<std::string> missing;
    int skipped[5] = {0, 0, 0, 0, 0};
    for (const std::string& id : ModelIds(options)) {
        Model model;
        model.id = id;
        model.dir = options.suite + "/" + id;
        // "node/test_abs" becomes "node-test_abs.onnx": the models of all suites share one flat
        // directory, and the suite prefix keeps equal test names apart.
        model.file = id;
        std::replace(model.file.begin(), model.file.end(), '/', '-');
        model.file += ".onnx";
        const Skip skip = Prepare(model);
        if (skip != Skip::NONE) {
            ++skipped[static_cast<int>(skip)];
            // Matters for the exit status when --list is given; in a run over the whole suite,
            // skipped models are normal.
            missing.push_back(id);
            continue;
        }
        std::error_code ec;
        fs::copy_file(model.dir + "/model.onnx", models + "/" + model.file, ec);
        tried.push_back(std::move(model));
    }

    // The buffer heap stays open once a first buffer was made: count from there.
    {
        std::shared_ptr<vuna::INeuralNetworkBuffer> first;
        vuna::VUNA_CreateNeuralNetworkBufferWithDims({1, 1, 1, 1}, vuna::DATA_TYPE_FLOAT32, first);
    }
    const size_t descriptorsBefore = OpenDescriptors();
    Server server;
    const std::string log = root + "/server.log";
    if (!server.Start(options, runtime, models, log)) {
        std::cerr << "onnx_conformance: aiengine_server did not start\n";
        PrintTail(log);
        fs::remove_all(root);
        return 2;
    }
    // Each row goes to standard output as soon as it is known and is also collected here for the
    // Markdown file.
    std::ostringstream table;
    table << "| model | loads | runs | matches expected | road vs in-process | note |\n";
    table << "|---|---|---|---|---|---|\n";
    std::cout << table.str();
    size_t loaded = 0;
    size_t matched = 0;
    size_t differ = 0;
    size_t unstable = 0;
    std::vector<std::string> listFailures;
    for (const Model& model : tried) {
        Result result;
        std::vector<std::vector<uint8_t>> local;
        RunInProcess(model, result, local);
        if (result.ran) {
            Result again;
            std::vector<std::vector<uint8_t>> second;
            RunInProcess(model, again, second);
            // Bytes are compared, so a change too small for the tolerances also makes the result
            // unstable.
            if (!again.ran || second != local) {
                result.unstable = true;
                result.note = "OpenCV's in-process result varies from run to run; " + result.note;
                ++unstable;
            }
        }
        if (result.ran) {
            // An unstable model still takes the road: it exercises the server, whose death or
            // sanitizer report counts, while a difference in its output does not.
            RunOnRoad(model, local, result);
            // A difference is only one when OpenCV's own result holds still: run it a few more times.
            for (int rerun = 0; rerun < 4 && !result.roadSame && !result.unstable; ++rerun) {
                Result again;
                std::vector<std::vector<uint8_t>> more;
                RunInProcess(model, again, more);
                if (!again.ran || more != local) {
                    result.unstable = true;
                    result.note = "OpenCV's in-process result varies from run to run; " + result.note;
                    ++unstable;
                }
            }
            // Checked after each model so that a crash is put on the row of the model that was
            // running. The restart lets the remaining models be tried.
            if (!server.Alive()) {
                result.road = "server died";
                server.Start(options, runtime, models, log);
            }
        } else {
            result.road = "-";
        }
        loaded += result.loaded ? 1 : 0;
        matched += result.matched ? 1 : 0;
        differ += result.ran && !result.roadSame && !result.unstable ? 1 : 0;
        // A listed model has to run and hold still. Missing the expected values alone does not
        // fail the list; it shows in the table and in the summary count.
        if (!result.ran || result.unstable) {
            listFailures.push_back(model.id);
        }
        std::ostringstream row;
        row << "| " << model.id << " | " << (result.loaded ? "yes" : "no") << " | "
            << (result.ran ? "yes" : "no") << " | " << (result.ran ? (result.matched ? "yes" : "no") : "-")
            << " | " << result.road << " | " << result.note << " |\n";
        // Flushed per row, so the rows so far are already out if a later model brings this process
        // down.
        std::cout << row.str() << std::flush;
        table << row.str();
    }
    // Stopped before the scratch directory is removed, because the log printed below lies in it.
    const bool serverClean = server.Stop();
    if (!serverClean) {
        std::cerr << "onnx_conformance: aiengine_server did not exit cleanly; the end of its log:\n";
        PrintTail(log);
    }
    fs::remove_all(root);
    // Clients and buffers of the models were local to RunOnRoad and are gone by now, so
    // descriptors above the earlier count were left open along the way.
    const size_t descriptorsAfter = OpenDescriptors();

    std::ostringstream summary;
    summary << "onnx-conformance: " << tried.size() << " tried, " << loaded << " loaded, " << matched
            << " match expected, " << differ << " differ from in-process";
    std::ostringstream skips;
    skips << "not tried: " << skipped[static_cast<int>(Skip::RANK)] << " with a tensor of rank over 4, "
          << skipped[static_cast<int>(Skip::EMPTY)] << " with an empty tensor, "
          << skipped[static_cast<int>(Skip::TYPE)] << " with a tensor of another element type, "
          << skipped[static_cast<int>(Skip::NO_DATA)] << " without test data; " << unstable
          << " tried whose in-process result varies from run to run (not counted as differing)";
    std::cout << skips.str() << "\n";
    if (!options.markdown.empty()) {
        std::ofstream md(options.markdown);
        md << "# ONNX conformance of the onnx engine\n\n"
           << "Generated by `tools/onnx-conformance` from Debian's libonnx-testdata (ONNX 1.12 backend test\n"
           << "data) with OpenCV " << CV_VERSION << ". Each model runs in process with OpenCV DNN and\n"
           << "through the road (client library, transport, aiengine_server, onnx engine); \"matches\n"
           << "expected\" compares with the suite's outputs at rtol 1e-3, atol 1e-5; \"road vs in-process\"\n"
           << "is \"same\" when every output byte is equal.\n\n"
           << summary.str() << "\n\n"
           << skips.str() << ".\n\n"
           << table.str();
    }
    std::cout << summary.str() << std::endl;
    bool ok = differ == 0 && serverClean;
    // A descriptor leak fails the run even when every output agreed.
    if (descriptorsAfter > descriptorsBefore) {
        std::cerr << "onnx_conformance: " << descriptorsAfter - descriptorsBefore
                  << " descriptors more open than before the first model\n";
        ok = false;
    }
    // Both groups are printed in full, so one run shows everything that is wrong with the list.
    if (!options.list.empty() && (!missing.empty() || !listFailures.empty())) {
        for (const std::string& id : missing) {
            std::cerr << "onnx_conformance: listed model " << id << " was not tried\n";
        }
        for (const std::string& id : listFailures) {
            std::cerr << "onnx_conformance: listed model " << id << " does not run in process reproducibly\n";
        }
        ok = false;
    }
    return ok ? 0 : 1;
}
