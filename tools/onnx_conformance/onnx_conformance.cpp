/*
 * onnx_conformance: runs the models of the ONNX backend test suite (Debian's libonnx-testdata)
 * two ways and compares them, with the runtime named by --runtime (default onnxruntime):
 *   - in process: with "onnxruntime", ONNX Runtime through the same session layer and options as
 *     the engine (ort_session.h: the copy beside the engine, in the plugin directory's
 *     onnxruntime/, and an intra-op pool of every core of this process's CPU affinity, which is
 *     what the engine grants a client alone that wishes for no thread count); with "opencv",
 *     OpenCV DNN, the suite's tensors read with cv::dnn::readTensorFromONNX;
 *   - through the road: the client library and its transport, aiengine_server (started here, in
 *     a temporary runtime directory) and its onnx engine initialised with the same "runtime", the
 *     tensors in NN buffers.
 * A model is tried when it has a test data set, at least one input and one output (the engine
 * takes no other model), and every input and output tensor has rank 4 or less, at least one element and an
 * element type the runtime exchanges: every DataType of the client library with ONNX Runtime (uint8, float32,
 * float16, int32, int8, int16, bool, int64, uint32, float64), uint8, float32, int32, int8 and int64 with
 * OpenCV. It loads when the runtime reads it, runs when the runtime also computes it in process, matches when
 * those outputs equal the suite's expected outputs within rtol 1e-3 and atol 1e-5 (NaN matching NaN), and
 * differs when the road's output bytes are not exactly the in-process ones (or the road fails where the
 * process did not). A model whose in-process result is not the same in two runs (a random operator, a runtime
 * reading memory it did not write; a road difference brings four more in-process runs to find out) has
 * nothing fixed to compare with: it is reported, and not counted as differing.
 *
 * Prints one Markdown table row per model tried, then
 *   onnx-conformance: T tried, L loaded, M match expected, D differ from in-process; through the road
 *   RL loaded, RM match expected
 * Exit status 0 when D is 0, the server exited cleanly (status 0: no sanitizer report either) and,
 * with --list, every listed model was tried and ran reproducibly; 1 otherwise;
 * 2 on a usage or set-up error. --markdown FILE writes the run as one section of a Markdown page
 * (its heading names the runtime).
 *
 * Usage: onnx_conformance --server PATH --plugin-dir DIR [--runtime onnxruntime|opencv] [--suite DIR]
 *                         [--list FILE] [--markdown FILE]
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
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
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "aiengine_describe.h"
#include "engine_service.h"
#include "engine_tensor.h"
#include "onnx_model_info.h"
#include "ort_session.h"
#include "tensor_types.h"

namespace {

namespace fs = std::filesystem;
using aiengine::onnx::ModelInfo;
using aiengine::onnx::OrtModelSession;
using aiengine::onnx::OrtOwnedTensor;
using aiengine::onnx::OrtTensorView;
using aiengine::onnx::TensorDecl;

constexpr double RTOL = 1e-3;
constexpr double ATOL = 1e-5;
const char* const SUITES[] = {"node", "pytorch-converted", "pytorch-operator", "simple"};
constexpr char PLUGIN[] = "libaiengine_plugin_onnx.so";
constexpr char ORT_LIBRARY[] = "/onnxruntime/libonnxruntime.so.1";

enum class Runtime { ONNXRUNTIME, OPENCV };

const char* RuntimeName(Runtime runtime) {
    return runtime == Runtime::OPENCV ? "opencv" : "onnxruntime";
}

struct Options {
    std::string server;
    std::string pluginDir;
    Runtime runtime = Runtime::ONNXRUNTIME;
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

// A runtime's message on one line, cut short.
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

// The version of the ONNX Runtime loaded from `path` ("1.30.0"), from its own API base.
std::string OrtVersion(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        return "?";
    }
    using GetApiBase = const OrtApiBase*(ORT_API_CALL*)();
    auto base = reinterpret_cast<GetApiBase>(dlsym(handle, "OrtGetApiBase"));
    const char* version = base != nullptr && base() != nullptr ? base()->GetVersionString() : nullptr;
    const std::string text = version != nullptr ? version : "?";
    dlclose(handle);  // the reference RTLD_NOLOAD took; the library stays loaded
    return text;
}

// ------------------------------------------------------------------------------------------------
// Element types: the engine exchanges each tensor in the model's declared element type, one of
// the client library's DataTypes (OpenCV's runtime the first five only).

struct ElementKind {
    int32_t onnxType;  // TensorProto numbering
    vuna::DataType type;
    size_t size;
    bool opencv;
};
constexpr ElementKind KINDS[] = {
    {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, vuna::DATA_TYPE_FLOAT32, 4, true},
    {ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8, vuna::DATA_TYPE_UINT8, 1, true},
    {ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8, vuna::DATA_TYPE_INT8, 1, true},
    {ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32, vuna::DATA_TYPE_INT32, 4, true},
    {ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, vuna::DATA_TYPE_INT64, 8, true},
    {ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16, vuna::DATA_TYPE_INT16, 2, false},
    {ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL, vuna::DATA_TYPE_BOOL, 1, false},
    {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16, vuna::DATA_TYPE_FLOAT16, 2, false},
    {ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE, vuna::DATA_TYPE_FLOAT64, 8, false},
    {ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32, vuna::DATA_TYPE_UINT32, 4, false},
};

// The kind of ONNX type `onnxType` that `runtime` exchanges; null when it exchanges none.
const ElementKind* KindOf(int32_t onnxType, Runtime runtime) {
    for (const ElementKind& kind : KINDS) {
        if (kind.onnxType == onnxType && (runtime == Runtime::ONNXRUNTIME || kind.opencv)) {
            return &kind;
        }
    }
    return nullptr;
}

// Element `i` of `bytes` of `kind` as a double (float16 decoded, bool as 0 or 1).
double ValueOf(const std::vector<uint8_t>& bytes, const ElementKind& kind, size_t i) {
    return aiengine_run::ElementValue(bytes.data(), i, kind.type);
}

// ------------------------------------------------------------------------------------------------
// The suite's tensors as bytes of their element type, read from the serialised TensorProto:
// raw_data, or the typed field ONNX keeps the type's values in. Every length is checked against
// the bytes there are.

class Wire {
public:
    Wire(const uint8_t* data, size_t size) : at_(data), end_(data + size) {}
    bool AtEnd() const { return at_ == end_; }
    bool Varint(uint64_t& value) {
        value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (at_ == end_) {
                return false;
            }
            const uint8_t byte = *at_++;
            value |= static_cast<uint64_t>(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0) {
                return true;
            }
        }
        return false;
    }
    bool Fixed(void* out, size_t size) {
        if (static_cast<size_t>(end_ - at_) < size) {
            return false;
        }
        std::memcpy(out, at_, size);
        at_ += size;
        return true;
    }
    bool Bytes(Wire& nested) {
        uint64_t length = 0;
        if (!Varint(length) || length > static_cast<uint64_t>(end_ - at_)) {
            return false;
        }
        nested = Wire(at_, static_cast<size_t>(length));
        at_ += length;
        return true;
    }
    bool Skip(uint32_t wire) {
        uint64_t value = 0;
        uint8_t fixed[8];
        Wire nested(nullptr, 0);
        switch (wire) {
            case 0:
                return Varint(value);
            case 1:
                return Fixed(fixed, 8);
            case 2:
                return Bytes(nested);
            case 5:
                return Fixed(fixed, 4);
            default:
                return false;
        }
    }
    const uint8_t* Data() const { return at_; }
    size_t Size() const { return static_cast<size_t>(end_ - at_); }

private:
    const uint8_t* at_;
    const uint8_t* end_;
};

// The values of a repeated scalar field, packed or one at a time: varints, or fixed of `fixed`
// bytes (4, 8) when it is not 0.
bool Repeated(Wire& in, uint32_t wire, size_t fixed, std::vector<uint64_t>& values) {
    const auto one = [&](Wire& from) {
        uint64_t value = 0;
        if (fixed == 0 ? !from.Varint(value) : !from.Fixed(&value, fixed)) {
            return false;
        }
        values.push_back(value);
        return true;
    };
    if (wire == 2) {
        Wire packed(nullptr, 0);
        if (!in.Bytes(packed)) {
            return false;
        }
        while (!packed.AtEnd()) {
            if (!one(packed)) {
                return false;
            }
        }
        return true;
    }
    return wire == (fixed == 0 ? 0u : fixed == 4 ? 5u : 1u) && one(in);
}

// The `elements` values of `pb`, a TensorProto of `kind`, as bytes; false when they are not there
// in a form this reads (external data, a count that is not the shape's).
bool DecodeTensor(const std::string& pb, const ElementKind& kind, uint64_t elements,
                  std::vector<uint8_t>& out) {
    Wire in(reinterpret_cast<const uint8_t*>(pb.data()), pb.size());
    bool haveRaw = false;
    std::vector<uint8_t> raw;
    std::vector<uint64_t> values;  // of the type's own field, each in the low bytes
    // The field that holds the values of `kind` where raw_data does not, and its encoding.
    uint32_t field = 5;  // int32_data: the integers of 32 bits or less, bool, float16
    size_t fixed = 0;
    switch (kind.type) {
        case vuna::DATA_TYPE_FLOAT32:
            field = 4;  // float_data
            fixed = 4;
            break;
        case vuna::DATA_TYPE_INT64:
            field = 7;  // int64_data
            break;
        case vuna::DATA_TYPE_FLOAT64:
            field = 10;  // double_data
            fixed = 8;
            break;
        case vuna::DATA_TYPE_UINT32:
            field = 11;  // uint64_data
            break;
        default:
            break;
    }
    while (!in.AtEnd()) {
        uint64_t key = 0;
        if (!in.Varint(key)) {
            return false;
        }
        const uint32_t number = static_cast<uint32_t>(key >> 3);
        const uint32_t wire = static_cast<uint32_t>(key & 7);
        if (number == 9 && wire == 2) {
            Wire bytes(nullptr, 0);
            if (!in.Bytes(bytes)) {
                return false;
            }
            raw.assign(bytes.Data(), bytes.Data() + bytes.Size());
            haveRaw = true;
        } else if (number == 13 || (number == 14 && wire == 0)) {
            uint64_t location = 0;
            if (number == 13 || !in.Varint(location) || location != 0) {
                return false;  // external data
            }
        } else if (number == field) {
            if (!Repeated(in, wire, fixed, values)) {
                return false;
            }
        } else if (!in.Skip(wire)) {
            return false;
        }
    }
    if (haveRaw) {
        if (raw.size() != elements * kind.size) {
            return false;
        }
        out = std::move(raw);
        return true;
    }
    if (values.size() != elements) {
        return false;
    }
    out.assign(elements * kind.size, 0);
    for (uint64_t i = 0; i < elements; ++i) {
        std::memcpy(out.data() + i * kind.size, &values[i], kind.size);  // little-endian: the low bytes
    }
    return true;
}

// ------------------------------------------------------------------------------------------------
// OpenCV's view of the tensors: its ONNX reader holds uint8 as int8 less 128 and int64 as int32.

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
double Declared(const cv::Mat& m, size_t i, const ElementKind& kind) {
    return At(m, i) + (kind.type == vuna::DATA_TYPE_UINT8 && m.depth() == CV_8S ? 128.0 : 0.0);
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

// The elements of `m` as bytes of `kind`, one OpenCV exchanges (floats as they are, integers
// rounded and saturated).
std::vector<uint8_t> BytesAs(const cv::Mat& m, const ElementKind& kind) {
    const size_t n = m.total();
    std::vector<uint8_t> out(n * kind.size);
    for (size_t i = 0; i < n; ++i) {
        const double v = Declared(m, i, kind);
        switch (kind.type) {
            case vuna::DATA_TYPE_FLOAT32:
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

// ------------------------------------------------------------------------------------------------
// One model of the suite.

struct Tensor {
    std::vector<int64_t> dims;
    const ElementKind* kind = nullptr;
    std::vector<uint8_t> bytes;  // the values in their declared type
    cv::Mat mat;                 // OpenCV's runtime only: as readTensorFromONNX gives it
};

struct Model {
    std::string id;  // suite/test
    std::string dir;
    std::string file;  // name in the model directory
    std::string bytes;
    ModelInfo info;
    std::vector<Tensor> inputs;
    std::vector<Tensor> expected;
};

enum class Skip { NONE, NO_DATA, RANK, EMPTY, TYPE, NO_INPUT };

// Reads the model, its declarations and its first test data set for `runtime`; Skip::NONE when it
// is to be tried.
Skip Prepare(Model& model, Runtime runtime) {
    const std::string data = model.dir + "/test_data_set_0";
    if (!fs::is_directory(data) || !ReadBytes(model.dir + "/model.onnx", model.bytes)) {
        return Skip::NO_DATA;
    }
    std::string why;
    if (!aiengine::onnx::ReadModelInfo(reinterpret_cast<const uint8_t*>(model.bytes.data()),
                                       model.bytes.size(), model.info, why)) {
        return Skip::NO_DATA;
    }
    if (model.info.outputs.empty() || (model.info.inputs.empty() && runtime == Runtime::OPENCV)) {
        return Skip::NO_INPUT;  // the engine takes no such model
    }
    for (int pass = 0; pass < 2; ++pass) {
        const size_t count = pass == 0 ? model.info.inputs.size() : model.info.outputs.size();
        std::vector<Tensor>& tensors = pass == 0 ? model.inputs : model.expected;
        for (size_t i = 0; i < count; ++i) {
            const std::string path = data + (pass == 0 ? "/input_" : "/output_") + std::to_string(i) + ".pb";
            std::string pb;
            Tensor t;
            int32_t onnxType = 0;
            if (!ReadBytes(path, pb) ||
                !aiengine::onnx::ReadTensorHeader(reinterpret_cast<const uint8_t*>(pb.data()), pb.size(),
                                                  t.dims, onnxType)) {
                return Skip::NO_DATA;
            }
            if (t.dims.size() > 4) {
                return Skip::RANK;
            }
            int64_t elements = 1;
            for (int64_t d : t.dims) {
                elements *= d;
            }
            if (elements <= 0) {
                return Skip::EMPTY;
            }
            t.kind = KindOf(onnxType, runtime);
            if (t.kind == nullptr) {
                return Skip::TYPE;
            }
            if (runtime == Runtime::OPENCV) {
                try {
                    t.mat = cv::dnn::readTensorFromONNX(path);
                } catch (const cv::Exception&) {
                    return Skip::TYPE;
                }
                t.bytes = BytesAs(t.mat, *t.kind);
            } else if (!DecodeTensor(pb, *t.kind, static_cast<uint64_t>(elements), t.bytes)) {
                return Skip::TYPE;
            }
            tensors.push_back(std::move(t));
        }
    }
    return Skip::NONE;
}

// Whether `bytes` (of `expected`'s type) hold what the suite expects; a one-line reason when not.
bool Matches(const Tensor& expected, const std::vector<uint8_t>& bytes, std::string& why) {
    const ElementKind& kind = *expected.kind;
    const size_t n = bytes.size() / kind.size;
    const size_t want = expected.bytes.size() / kind.size;
    if (n != want) {
        why = std::to_string(n) + " elements, " + std::to_string(want) + " expected";
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        const double got = ValueOf(bytes, kind, i);
        const double value = ValueOf(expected.bytes, kind, i);
        if (std::isnan(value) && std::isnan(got)) {
            continue;
        }
        if (!(std::fabs(got - value) <= ATOL + RTOL * std::fabs(value))) {
            std::ostringstream text;
            text << "element " << i << ": " << got << ", " << value << " expected";
            why = text.str();
            return false;
        }
    }
    return true;
}

struct Result {
    bool loaded = false;
    bool ran = false;
    bool matched = false;
    bool roadSame = false;
    bool roadLoaded = false;  // the engine took the model at Init
    bool unstable = false;    // the runtime's own result differs between two in-process runs
    std::string note;
    std::string road;
};

// The model in this process, with the runtime the engine runs. ONNX Runtime keeps one session of
// the model for every run, as the engine does; OpenCV reads the model again for each.
class InProcess {
public:
    InProcess(Runtime runtime, const OrtApi* api, int threads)
        : runtime_(runtime), api_(api), threads_(threads) {}

    // One run: each output's bytes in its declared type in `outputs`; `result` says whether the
    // model loaded and ran, and why not.
    void Run(const Model& model, Result& result, std::vector<std::vector<uint8_t>>& outputs) {
        if (runtime_ == Runtime::OPENCV) {
            RunOpenCv(model, result, outputs);
        } else {
            RunOrt(model, result, outputs);
        }
        if (!result.ran) {
            return;
        }
        result.matched = true;
        for (size_t i = 0; i < outputs.size(); ++i) {
            std::string why;
            if (result.matched && !Matches(model.expected[i], outputs[i], why)) {
                result.matched = false;
                result.note = "output " + std::to_string(i) + ": " + why;
            }
        }
    }

private:
    void RunOpenCv(const Model& model, Result& result, std::vector<std::vector<uint8_t>>& outputs) {
        cv::dnn::Net net;
        try {
            net = cv::dnn::readNetFromONNX(model.dir + "/model.onnx");
            result.loaded = !net.empty();
        } catch (const cv::Exception& e) {
            result.note = Cause(e.what());
            return;
        }
        if (!result.loaded) {
            return;
        }
        std::vector<std::string> names;
        for (const TensorDecl& out : model.info.outputs) {
            names.push_back(out.name);
        }
        std::vector<cv::Mat> mats;
        try {
            for (size_t i = 0; i < model.inputs.size(); ++i) {
                net.setInput(model.inputs[i].mat, model.info.inputs[i].name);
            }
            net.forward(mats, names);
        } catch (const cv::Exception& e) {
            result.note = "runs: " + Cause(e.what());
            return;
        }
        if (mats.size() != names.size()) {
            result.note = "runs: " + std::to_string(mats.size()) + " outputs";
            return;
        }
        result.ran = true;
        for (size_t i = 0; i < mats.size(); ++i) {
            outputs.push_back(BytesAs(mats[i], *model.expected[i].kind));
        }
    }

    void RunOrt(const Model& model, Result& result, std::vector<std::vector<uint8_t>>& outputs) {
        std::string why;
        if (session_ == nullptr) {
            session_ = OrtModelSession::Create(api_, model.bytes.data(), model.bytes.size(), threads_, why);
            if (session_ == nullptr) {
                loadFailure_ = Cause(why);
            }
        }
        if (session_ == nullptr) {
            result.note = loadFailure_;
            return;
        }
        result.loaded = true;
        if (session_->InputNames().size() != model.inputs.size() ||
            session_->OutputNames().size() != model.expected.size()) {
            result.note = "runs: ONNX Runtime sees " + std::to_string(session_->InputNames().size()) +
                          " inputs and " + std::to_string(session_->OutputNames().size()) + " outputs";
            return;
        }
        std::vector<OrtTensorView> views;
        for (const Tensor& t : model.inputs) {
            // ONNX Runtime only reads an input.
            views.push_back(OrtTensorView{t.kind->onnxType, t.dims, const_cast<uint8_t*>(t.bytes.data()),
                                          static_cast<uint64_t>(t.bytes.size())});
        }
        std::vector<OrtOwnedTensor> owned;
        if (!session_->Run(views, owned, why)) {
            result.note = "runs: " + Cause(why);
            return;
        }
        for (size_t i = 0; i < owned.size(); ++i) {
            if (owned[i].elementType != model.expected[i].kind->onnxType) {
                result.note = "runs: output " + std::to_string(i) + " is of ONNX type " +
                              std::to_string(owned[i].elementType) + ", the suite's of " +
                              std::to_string(model.expected[i].kind->onnxType);
                outputs.clear();
                return;
            }
            outputs.push_back(std::move(owned[i].bytes));
        }
        result.ran = true;
    }

    Runtime runtime_;
    const OrtApi* api_;
    int threads_;
    std::unique_ptr<OrtModelSession> session_;
    std::string loadFailure_;
};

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

// Through the road: a service of the onnx engine on the server with the runtime of `options`, NN
// buffers in and out.
void RunOnRoad(const Model& model, const Options& options, const std::vector<std::vector<uint8_t>>& local,
               Result& result) {
    using TensorList = std::vector<std::shared_ptr<vuna::ITensor>>;
    std::shared_ptr<vuna::IEngineService> client;
    vuna::CreateEngineClient("onnx", PLUGIN, client);
    if (!client) {
        result.road = "no client";
        return;
    }
    const int32_t init =
        client->Init(vuna::Context{{"model", model.file}, {"runtime", RuntimeName(options.runtime)}});
    if (init != 0) {
        result.road = "Init " + std::to_string(init);
        return;
    }
    result.roadLoaded = true;
    if (!result.ran) {
        result.road = "loads";  // nothing of this process's to compare outputs with
        return;
    }
    std::vector<std::shared_ptr<vuna::INeuralNetworkBuffer>> ins;
    std::vector<std::shared_ptr<vuna::INeuralNetworkBuffer>> outs;
    for (size_t i = 0; i < model.inputs.size(); ++i) {
        const Tensor& t = model.inputs[i];
        std::shared_ptr<vuna::INeuralNetworkBuffer> buffer;
        vuna::VUNA_CreateNeuralNetworkBufferWithDims(BufferDims(t.dims), t.kind->type, buffer);
        if (!buffer || buffer->Size() != t.bytes.size()) {
            result.road = "input " + std::to_string(i) + " buffer";
            return;
        }
        std::memcpy(buffer->Data(), t.bytes.data(), t.bytes.size());
        ins.push_back(buffer);
    }
    for (size_t i = 0; i < model.expected.size(); ++i) {
        const ElementKind& kind = *model.expected[i].kind;
        std::shared_ptr<vuna::INeuralNetworkBuffer> buffer;
        const std::vector<uint32_t> dims = {1, 1, 1, static_cast<uint32_t>(local[i].size() / kind.size)};
        vuna::VUNA_CreateNeuralNetworkBufferWithDims(dims, kind.type, buffer);
        if (!buffer) {
            result.road = "output " + std::to_string(i) + " buffer";
            return;
        }
        std::memset(buffer->Data(), 0xa5, buffer->Size());
        outs.push_back(buffer);
    }
    std::string description;
    TensorList inputs = vuna::GetTensorUtilForClient()->ConvertNeuralNetworkBuffers(ins, description);
    TensorList outputs = vuna::GetTensorUtilForClient()->ConvertNeuralNetworkBuffers(outs, description);
    vuna::Context out;
    const int32_t process = client->Process(vuna::Context{}, inputs, outputs, out);
    if (process != 0) {
        result.road = "Process " + std::to_string(process);
        return;
    }
    for (size_t i = 0; i < outs.size(); ++i) {
        if (std::memcmp(outs[i]->Data(), local[i].data(), local[i].size()) != 0) {
            result.road = "output " + std::to_string(i) + " differs";
            return;
        }
        char typeKey[AIE_DESCRIBE_KEY_CAPACITY];
        AieDescribePortKey(typeKey, sizeof(typeKey), AIE_DESCRIBE_OUTPUT, static_cast<uint32_t>(i),
                           AIE_DESCRIBE_DATA_TYPE);
        const std::string* type = out.Find(typeKey);
        if (type == nullptr || *type != std::to_string(model.expected[i].kind->type)) {
            result.road = "output " + std::to_string(i) + " type";
            return;
        }
    }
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
        } else if (key == "--runtime" && (value == "onnxruntime" || value == "opencv")) {
            options.runtime = value == "opencv" ? Runtime::OPENCV : Runtime::ONNXRUNTIME;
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
        std::cerr << "usage: onnx_conformance --server PATH --plugin-dir DIR [--runtime onnxruntime|opencv]"
                     " [--suite DIR] [--list FILE] [--markdown FILE]\n";
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    const OrtApi* api = nullptr;
    std::string runtimeVersion = std::string("OpenCV ") + CV_VERSION;
    if (options.runtime == Runtime::ONNXRUNTIME) {
        // The runtime's own messages about a model are in the statuses the table shows.
        aiengine::onnx::SetOnnxRuntimeLog([](bool, const char*) {});
        std::string why;
        api = aiengine::onnx::LoadOnnxRuntime(options.pluginDir + ORT_LIBRARY, why);
        if (api == nullptr) {
            std::cerr << "onnx_conformance: " << why << "\n";
            return 2;
        }
        runtimeVersion = "ONNX Runtime " + OrtVersion(options.pluginDir + ORT_LIBRARY);
    }
    const int threads = aiengine::onnx::AffinityCores();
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
    setenv("AIENGINE_RUNTIME_DIR", runtime.c_str(), 1);

    std::vector<Model> tried;
    std::vector<std::string> missing;
    int skipped[6] = {0, 0, 0, 0, 0, 0};
    for (const std::string& id : ModelIds(options)) {
        Model model;
        model.id = id;
        model.dir = options.suite + "/" + id;
        model.file = id;
        std::replace(model.file.begin(), model.file.end(), '/', '-');
        model.file += ".onnx";
        const Skip skip = Prepare(model, options.runtime);
        if (skip != Skip::NONE) {
            ++skipped[static_cast<int>(skip)];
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
    const std::string varies = std::string(options.runtime == Runtime::OPENCV ? "OpenCV" : "ONNX Runtime") +
                               "'s in-process result varies from run to run; ";
    std::ostringstream table;
    table << "| model | loads | runs | matches expected | road vs in-process | note |\n";
    table << "|---|---|---|---|---|---|\n";
    std::cout << table.str();
    size_t loaded = 0;
    size_t matched = 0;
    size_t roadLoaded = 0;
    size_t roadMatched = 0;
    size_t differ = 0;
    size_t unstable = 0;
    std::vector<std::string> listFailures;
    for (const Model& model : tried) {
        InProcess local(options.runtime, api, threads);
        Result result;
        std::vector<std::vector<uint8_t>> outputs;
        local.Run(model, result, outputs);
        // The runtime's own result must hold still to be compared with: a second run always, and
        // four more after a road difference.
        const auto rerun = [&]() {
            Result again;
            std::vector<std::vector<uint8_t>> more;
            local.Run(model, again, more);
            if (!again.ran || more != outputs) {
                result.unstable = true;
                result.note = varies + result.note;
                ++unstable;
            }
        };
        if (result.ran) {
            rerun();
            RunOnRoad(model, options, outputs, result);
            for (int again = 0; again < 4 && !result.roadSame && !result.unstable; ++again) {
                rerun();
            }
            if (!server.Alive()) {
                result.road = "server died";
                server.Start(options, runtime, models, log);
            }
        } else {
            RunOnRoad(model, options, outputs, result);
        }
        loaded += result.loaded ? 1 : 0;
        roadLoaded += result.roadLoaded ? 1 : 0;
        roadMatched += result.roadSame && result.matched ? 1 : 0;
        matched += result.matched ? 1 : 0;
        differ += result.ran && !result.roadSame && !result.unstable ? 1 : 0;
        if (!result.ran || result.unstable) {
            listFailures.push_back(model.id);
        }
        std::ostringstream row;
        row << "| " << model.id << " | " << (result.loaded ? "yes" : "no") << " | "
            << (result.ran ? "yes" : "no") << " | " << (result.ran ? (result.matched ? "yes" : "no") : "-")
            << " | " << result.road << " | " << result.note << " |\n";
        std::cout << row.str() << std::flush;
        table << row.str();
    }
    const bool serverClean = server.Stop();
    if (!serverClean) {
        std::cerr << "onnx_conformance: aiengine_server did not exit cleanly; the end of its log:\n";
        PrintTail(log);
    }
    fs::remove_all(root);
    const size_t descriptorsAfter = OpenDescriptors();

    std::ostringstream summary;
    summary << "onnx-conformance: " << tried.size() << " tried, " << loaded << " loaded, " << matched
            << " match expected, " << differ << " differ from in-process; through the road " << roadLoaded
            << " loaded, " << roadMatched << " match expected";
    std::ostringstream skips;
    skips << "not tried: " << skipped[static_cast<int>(Skip::RANK)] << " with a tensor of rank over 4, "
          << skipped[static_cast<int>(Skip::EMPTY)] << " with an empty tensor, "
          << skipped[static_cast<int>(Skip::TYPE)] << " with a tensor of another element type, "
          << skipped[static_cast<int>(Skip::NO_INPUT)]
          << " without an input or an output (which the engine refuses), "
          << skipped[static_cast<int>(Skip::NO_DATA)] << " without test data; " << unstable
          << " tried whose in-process result varies from run to run (not counted as differing)";
    std::cout << skips.str() << "\n";
    if (!options.markdown.empty()) {
        std::ofstream md(options.markdown);
        if (options.runtime == Runtime::ONNXRUNTIME) {
            md << "## ONNX Runtime (`\"runtime\": \"onnxruntime\"`, the default)\n\n"
               << "Each model runs in process with " << runtimeVersion
               << ", the copy the engine loads, through\n"
               << "the engine's session layer with its options (an intra-op pool of every core of the CPU\n"
               << "affinity, " << threads << " here), and through the road with the engine on ONNX Runtime;\n"
               << "every element type of the client library is tried.";
        } else {
            md << "## OpenCV DNN (`\"runtime\": \"opencv\"`)\n\n"
               << "Each model runs in process with " << runtimeVersion
               << " DNN and through the road with the\n"
               << "engine on OpenCV; the element types OpenCV exchanges (uint8, float32, int32, int8, "
                  "int64)\n"
               << "are tried.";
        }
        md << " \"matches expected\" compares with the suite's outputs at rtol 1e-3, atol 1e-5;\n"
           << "\"road vs in-process\" is \"same\" when every output byte is equal.\n\n"
           << summary.str() << "\n\n"
           << skips.str() << ".\n\n"
           << table.str();
    }
    std::cout << summary.str() << std::endl;
    bool ok = differ == 0 && serverClean;
    if (descriptorsAfter > descriptorsBefore) {
        std::cerr << "onnx_conformance: " << descriptorsAfter - descriptorsBefore
                  << " descriptors more open than before the first model\n";
        ok = false;
    }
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
