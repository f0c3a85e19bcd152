/*
 * ONNX engine plugin. serviceType "onnx" runs an ONNX model with ONNX Runtime (the default), or
 * with OpenCV's DNN module.
 *
 * init: cfgPara "model" is the bare name of a model file in the server's model directory (resolved
 * by the server, under the rules of plugin names); optional "runtime" is "onnxruntime" (default) or
 * "opencv"; optional "threads" (1..1024) is the number of threads each inference of this engine
 * wishes for (default: every core the worker may use with ONNX Runtime, OpenCV's own count with
 * OpenCV); the server's grant for the call (host table version 4) bounds it further. The model must
 * declare a fixed shape and a supported element type for every input: with ONNX Runtime every
 * DataType (0 uint8, 1 float32, 2 float16, 3 int32, 4 int8, 5 int16, 6 bool, 7 int64, 8 uint32,
 * 9 float64), each computed in its own type; with OpenCV 0 uint8, 1 float32, 3 int32, 4 int8 and
 * 7 int64. The declared inputs and outputs together hold at most AIE_ONNX_MAX_TENSOR_BYTES, which is
 * checked before anything is allocated for them. An output whose shape the model does not fix is
 * fixed by running the model once on zero inputs (OpenCV always runs it once), held to the same
 * bound; any failure, an exception of OpenCV's included, is logged through the server with its cause
 * and leaves the engine as it was. No exception leaves an entry point of the plugin.
 *
 * process: one input tensor per model input and one output tensor per model output, in the model's
 * order, each exactly the byte size of its shape and element type. A wrong count or size, or an
 * inference that fails, writes nothing. outPara "output.<i>.shape" (dimensions joined by 'x', such
 * as "1x1000") and "output.<i>.dataType" (the DataType number) for every output. Where inPara holds
 * "inputDescription" or "outputDescription" (the tensor utility's description of the NN buffers),
 * each described DataType must be the port's and the dimensions must lay the elements out as its
 * shape does; without them the sizes alone decide. Every refusal is logged with the tensor, what
 * the model expects and what came.
 *
 * describe: a process whose inPara holds "describe" runs nothing and reports every input and output
 * (plugin_util.h, AiePluginDescribePort), whatever tensors it carries.
 *
 * ONNX Runtime (ort_session.h, loaded from onnxruntime/ beside the plugin) reads every input where the
 * client's buffer is mapped and writes every output into the client's buffer (I/O binding): no tensor
 * byte is copied. Its intra-op pool is made for a thread count and cannot change, while the server's
 * grant changes from call to call: the engine keeps sessions of the model for a few thread counts
 * (MAX_SESSIONS), so that every inference computes on at most min(wish, grant) threads. A call runs
 * on the session of exactly its count when one is kept; otherwise on the largest kept one within its
 * count while a session was made in the last SESSION_MAKE_INTERVAL (making one costs tens of
 * milliseconds, and grants that swing with the other clients' calls would otherwise make one per
 * call); otherwise, or when no kept session is within its count, a session of its count is made.
 * Beyond MAX_SESSIONS the least recently used one goes, never the smallest. The pools sleep between
 * calls.
 *
 * The engine hands OpenCV its tensors as OpenCV's own ONNX reader makes them: int64 as int32
 * (saturated), uint8 as int8 less 128. Outputs come back in the declared type: uint8 results held as
 * int8 get their 128 back, other results are converted, integers rounded to the nearest value and
 * saturated to the type's range.
 * OpenCV's thread pool is shared by the whole process, so the inferences of all OpenCV engines of
 * this plugin take turns; a call the server cancels (host table version 2) while it waits for its
 * turn, or before it starts with ONNX Runtime, fails without running. An inference that has started
 * runs to its end.
 */

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/dnn.hpp>

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "aiengine_describe.h"
#include "aiengine_engine_limits.h"
#include "aiengine_plugin.h"
#include "aiengine_plugin_values.h"
#include "model_file.h"
#include "onnx_model_info.h"
#include "ort_session.h"
#include "plugin_util.h"

namespace {

using aiengine::onnx::AffinityCores;
using aiengine::onnx::ModelFile;
using aiengine::onnx::ModelInfo;
using aiengine::onnx::OrtModelSession;
using aiengine::onnx::OrtTensorView;
using aiengine::onnx::TensorDecl;

constexpr char SERVICE_TYPE[] = "onnx";
constexpr uint64_t MAX_MODEL_BYTES = 1ull << 31;  // what OpenCV's protobuf reader can take
constexpr int MAX_THREADS = 1024;
constexpr size_t MAX_CAUSE = 400;
constexpr size_t MAX_SESSIONS = 4;  // ONNX Runtime sessions of one model, one per thread count
constexpr std::chrono::milliseconds SESSION_MAKE_INTERVAL{1000};

enum class Runtime { ONNXRUNTIME, OPENCV };

// Each DataType with its ONNX element type and size; OpenCV exchanges the first five only.
struct TypeEntry {
    int32_t dataType;
    int32_t onnxType;
    size_t size;
    bool opencv;
};
constexpr TypeEntry TYPES[] = {
    {AIE_DATA_TYPE_FLOAT32, 1, 4, true},   {AIE_DATA_TYPE_UINT8, 2, 1, true},
    {AIE_DATA_TYPE_INT8, 3, 1, true},      {AIE_DATA_TYPE_INT32, 6, 4, true},
    {AIE_DATA_TYPE_INT64, 7, 8, true},     {AIE_DATA_TYPE_INT16, 5, 2, false},
    {AIE_DATA_TYPE_BOOL, 9, 1, false},     {AIE_DATA_TYPE_FLOAT16, 10, 2, false},
    {AIE_DATA_TYPE_FLOAT64, 11, 8, false}, {AIE_DATA_TYPE_UINT32, 12, 4, false},
};

const AieHostApi* g_host = nullptr;
std::mutex g_inferenceMutex;  // OpenCV's thread count is process-wide
int g_defaultThreads = -1;    // OpenCV's count when the plugin was loaded
int g_currentThreads = -1;

// OpenCV's message of an exception on one line, cut to a log line's length.
std::string CauseOf(const cv::Exception& e) {
    std::string cause = e.msg.empty() ? e.what() : e.msg;
    for (char& c : cause) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    while (!cause.empty() && cause.back() == ' ') {
        cause.pop_back();
    }
    if (cause.size() > MAX_CAUSE) {
        cause.resize(MAX_CAUSE);
    }
    return cause;
}

// One model input or output as the engine exchanges it.
struct Port {
    std::string name;
    int32_t dataType = 0;
    std::vector<int> shape;  // of the client's tensor
    uint64_t elements = 0;
    uint64_t bytes = 0;
    std::string shapeText;
    bool fixed = false;  // the shape is known (declared, or found at init)
};

bool DataTypeOf(int32_t onnxType, Runtime runtime, int32_t& dataType, size_t& elementSize) {
    for (const TypeEntry& type : TYPES) {
        if (type.onnxType == onnxType && (runtime == Runtime::ONNXRUNTIME || type.opencv)) {
            dataType = type.dataType;
            elementSize = type.size;
            return true;
        }
    }
    return false;
}

const TypeEntry& TypeOf(int32_t dataType) {
    for (const TypeEntry& type : TYPES) {
        if (type.dataType == dataType) {
            return type;
        }
    }
    return TYPES[0];
}

size_t ElementSize(int32_t dataType) {
    return TypeOf(dataType).size;
}

// The shape text and counts of port `kind` `port` from its dimensions; false with `why` set when a
// dimension does not fit OpenCV's int or the port would hold more than AIE_ONNX_MAX_TENSOR_BYTES.
bool SetShape(Port& port, const std::vector<int64_t>& dims, const char* kind, std::string& why) {
    port.shape.clear();
    port.shapeText.clear();
    const uint64_t maxElements = AIE_ONNX_MAX_TENSOR_BYTES / ElementSize(port.dataType);
    uint64_t elements = 1;
    for (int64_t d : dims) {
        if (d < 0 || d > std::numeric_limits<int>::max()) {
            why = std::string(kind) + " [" + port.name + "] has a dimension of " + std::to_string(d);
            return false;
        }
        // Past the bound the count only has to stay past it.
        elements = d != 0 && elements > maxElements / static_cast<uint64_t>(d)
                       ? maxElements + 1
                       : elements * static_cast<uint64_t>(d);
        port.shape.push_back(static_cast<int>(d));
        port.shapeText += (port.shapeText.empty() ? "" : "x") + std::to_string(d);
    }
    if (elements > maxElements) {
        why = std::string(kind) + " [" + port.name + "] of shape " + port.shapeText +
              " is over the limit of " + std::to_string(AIE_ONNX_MAX_TENSOR_BYTES) +
              " bytes of a model's tensors";
        return false;
    }
    port.elements = elements;
    port.bytes = elements * ElementSize(port.dataType);
    port.fixed = true;
    return true;
}

// The declared port `decl` of the model; false with `why` set when the engine cannot exchange it.
bool PortOf(const TensorDecl& decl, bool isInput, Runtime runtime, Port& port, std::string& why) {
    size_t elementSize = 0;
    port.name = decl.name;
    if (!DataTypeOf(decl.elementType, runtime, port.dataType, elementSize)) {
        why = "[" + decl.name + "] has element type " + std::to_string(decl.elementType) +
              (runtime == Runtime::OPENCV &&
                       DataTypeOf(decl.elementType, Runtime::ONNXRUNTIME, port.dataType, elementSize)
                   ? ", which OpenCV's runtime does not exchange (\"runtime\" \"onnxruntime\" does)"
                   : ", which the engine does not exchange");
        return false;
    }
    if (isInput && !decl.StaticShape()) {
        why = "input [" + decl.name + "] has no fixed shape";
        return false;
    }
    return !decl.StaticShape() || SetShape(port, decl.dims, isInput ? "input" : "output", why);
}

int CvTypeOf(int32_t dataType) {
    switch (dataType) {
        case AIE_DATA_TYPE_UINT8:
        case AIE_DATA_TYPE_INT8:
            return CV_8S;
        case AIE_DATA_TYPE_FLOAT32:
            return CV_32F;
        default:
            return CV_32S;  // int32, and int64 narrowed
    }
}

// The OpenCV blob of input `port` over the client's bytes: the mapped memory itself where its type
// needs no conversion and it is aligned for its elements (OpenCV only reads it), a converted copy
// otherwise.
cv::Mat InputBlob(const Port& port, const AieTensorView& view) {
    std::vector<int> shape = port.shape.empty() ? std::vector<int>{1} : port.shape;
    const bool direct = port.dataType != AIE_DATA_TYPE_UINT8 && port.dataType != AIE_DATA_TYPE_INT64 &&
                        port.bytes > 0 && reinterpret_cast<uintptr_t>(view.data) % alignof(float) == 0;
    if (direct) {
        return cv::Mat(static_cast<int>(shape.size()), shape.data(), CvTypeOf(port.dataType), view.data);
    }
    cv::Mat blob(static_cast<int>(shape.size()), shape.data(), CvTypeOf(port.dataType));
    const auto* src = static_cast<const unsigned char*>(view.data);
    if (port.dataType == AIE_DATA_TYPE_UINT8) {
        auto* dst = reinterpret_cast<int8_t*>(blob.data);
        for (uint64_t i = 0; i < port.elements; ++i) {
            dst[i] = static_cast<int8_t>(static_cast<int>(src[i]) - 128);
        }
        return blob;
    }
    if (port.dataType != AIE_DATA_TYPE_INT64) {
        if (port.bytes > 0) {
            std::memcpy(blob.data, src, port.bytes);
        }
        return blob;
    }
    auto* dst = reinterpret_cast<int32_t*>(blob.data);
    for (uint64_t i = 0; i < port.elements; ++i) {
        int64_t value;
        std::memcpy(&value, src + i * 8, 8);
        dst[i] = cv::saturate_cast<int32_t>(value);
    }
    return blob;
}

// Rounds to nearest, ties to even, and saturates to [lo, hi]; NaN becomes 0.
template <typename T>
T RoundTo(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    const double lo = static_cast<double>(std::numeric_limits<T>::min());
    const double hi = static_cast<double>(std::numeric_limits<T>::max());
    const double r = std::nearbyint(value);
    if (r <= lo) {
        return std::numeric_limits<T>::min();
    }
    if (r >= hi) {
        return std::numeric_limits<T>::max();
    }
    return static_cast<T>(r);
}

// Element `i` of OpenCV's result as a value of `dataType`.
double ElementOf(const cv::Mat& mat, uint64_t i, int32_t dataType) {
    if (dataType == AIE_DATA_TYPE_UINT8 && mat.depth() == CV_8S) {
        return mat.ptr<int8_t>()[i] + 128.0;
    }
    switch (mat.depth()) {
        case CV_8U:
            return mat.ptr<uint8_t>()[i];
        case CV_8S:
            return mat.ptr<int8_t>()[i];
        case CV_32S:
            return mat.ptr<int32_t>()[i];
        case CV_64F:
            return mat.ptr<double>()[i];
        default:
            return mat.ptr<float>()[i];
    }
}

template <typename T>
void StoreRounded(const cv::Mat& mat, uint64_t elements, int32_t dataType, unsigned char* dst) {
    for (uint64_t i = 0; i < elements; ++i) {
        const T value = RoundTo<T>(ElementOf(mat, i, dataType));
        std::memcpy(dst + i * sizeof(T), &value, sizeof(T));
    }
}

// Writes OpenCV's result `mat` (continuous, port.elements elements) as the port's element type.
void StoreOutput(const Port& port, const cv::Mat& mat, unsigned char* dst) {
    const int depth = mat.depth();
    if ((port.dataType == AIE_DATA_TYPE_FLOAT32 && depth == CV_32F) ||
        (port.dataType == AIE_DATA_TYPE_INT32 && depth == CV_32S) ||
        (port.dataType == AIE_DATA_TYPE_UINT8 && depth == CV_8U) ||
        (port.dataType == AIE_DATA_TYPE_INT8 && depth == CV_8S)) {
        if (port.bytes > 0) {
            std::memcpy(dst, mat.data, port.bytes);
        }
        return;
    }
    switch (port.dataType) {
        case AIE_DATA_TYPE_FLOAT32:
            for (uint64_t i = 0; i < port.elements; ++i) {
                const float value = static_cast<float>(ElementOf(mat, i, port.dataType));
                std::memcpy(dst + i * 4, &value, 4);
            }
            return;
        case AIE_DATA_TYPE_UINT8:
            StoreRounded<uint8_t>(mat, port.elements, port.dataType, dst);
            return;
        case AIE_DATA_TYPE_INT8:
            StoreRounded<int8_t>(mat, port.elements, port.dataType, dst);
            return;
        case AIE_DATA_TYPE_INT32:
            StoreRounded<int32_t>(mat, port.elements, port.dataType, dst);
            return;
        default:
            StoreRounded<int64_t>(mat, port.elements, port.dataType, dst);
            return;
    }
}

bool Supported(const cv::Mat& mat) {
    const int depth = mat.depth();
    return mat.isContinuous() && mat.channels() == 1 &&
           (depth == CV_32F || depth == CV_8U || depth == CV_8S || depth == CV_32S || depth == CV_64F);
}

// A loaded model and the ports it exchanges.
struct Model {
    Runtime runtime = Runtime::ONNXRUNTIME;
    cv::dnn::Net net;
    std::vector<Port> inputs;
    std::vector<Port> outputs;
    std::vector<std::string> outputNames;
    int threads = 0;  // the wish; 0: the runtime's default
    // ONNX Runtime: the model's bytes (mapped) and its sessions, the most recently used last.
    ModelFile file;
    std::vector<std::pair<int, std::unique_ptr<OrtModelSession>>> sessions;  // by threads asked for
    std::chrono::steady_clock::time_point lastMade{};                        // of a session
};

// True when the ports of `model` hold at most AIE_ONNX_MAX_TENSOR_BYTES together; `why` otherwise.
bool WithinTensorBytes(const Model& model, std::string& why) {
    uint64_t total = 0;  // each port is within the bound, and the sum is checked after each
    for (const std::vector<Port>* ports : {&model.inputs, &model.outputs}) {
        for (const Port& port : *ports) {
            total += port.bytes;
            if (total > AIE_ONNX_MAX_TENSOR_BYTES) {
                why = "has inputs and outputs of more than the limit of " +
                      std::to_string(AIE_ONNX_MAX_TENSOR_BYTES) + " bytes of a model's tensors together";
                return false;
            }
        }
    }
    return true;
}

// The threads of an inference that wishes for `wish`: at most what the server grants it now.
int Granted(int wish, void* emitContext) {
    if (emitContext == nullptr || g_host == nullptr || g_host->abiVersion < 4 ||
        g_host->threadGrant == nullptr) {
        return wish;
    }
    const int grant = g_host->threadGrant(g_host->context, emitContext);
    return grant > 0 && (wish <= 0 || grant < wish) ? grant : wish;
}

// One forward pass of `model` on `blobs`; false with `why` when OpenCV fails, or when the call was
// cancelled while it waited for its turn (`emitContext` is the engine's, null at init).
bool Forward(Model& model, const std::vector<cv::Mat>& blobs, std::vector<cv::Mat>& results, std::string& why,
             void* emitContext = nullptr) {
    std::lock_guard<std::mutex> lock(g_inferenceMutex);
    if (emitContext != nullptr && AiePluginCancelled(emitContext)) {
        why = "cancelled before it ran";
        return false;
    }
    try {
        const int threads = Granted(model.threads > 0 ? model.threads : g_defaultThreads, emitContext);
        if (threads != g_currentThreads) {
            cv::setNumThreads(threads);
            g_currentThreads = threads;
        }
        for (size_t i = 0; i < blobs.size(); ++i) {
            model.net.setInput(blobs[i], model.inputs[i].name);
        }
        model.net.forward(results, model.outputNames);
    } catch (const cv::Exception& e) {
        why = CauseOf(e);
        return false;
    } catch (const std::exception& e) {
        why = e.what();
        return false;
    }
    if (results.size() != model.outputs.size()) {
        why = "OpenCV returned " + std::to_string(results.size()) + " outputs";
        return false;
    }
    return true;
}

// What a session's pool may take of the worker's data memory besides its threads' stacks: room
// for the model's own tensors.
constexpr uint64_t TENSOR_RESERVE_BYTES = 64ull << 20;

// At most `threads`, and no more than the worker's data budget (RLIMIT_DATA) still holds the stacks
// of: a thread that cannot be made would fail the session, and ONNX Runtime does not always come
// back from that.
int ThreadsWithinDataBudget(int threads) {
    rlimit limit{};
    if (threads <= 1 || getrlimit(RLIMIT_DATA, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return threads;
    }
    uint64_t used = 0;
    if (FILE* status = std::fopen("/proc/self/status", "re")) {
        char line[128];
        while (std::fgets(line, sizeof(line), status) != nullptr) {
            unsigned long long kb = 0;
            if (std::sscanf(line, "VmData: %llu kB", &kb) == 1) {
                used = static_cast<uint64_t>(kb) * 1024;
            }
        }
        std::fclose(status);
    }
    const uint64_t budget = static_cast<uint64_t>(limit.rlim_cur);
    const uint64_t free = budget > used + TENSOR_RESERVE_BYTES ? budget - used - TENSOR_RESERVE_BYTES : 0;
    const uint64_t stacks = free / OrtModelSession::THREAD_STACK_BYTES;
    return static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(threads), 1 + stacks));
}

// The threads of an ONNX Runtime inference of `model` now: the wish (every core without one),
// within the server's grant.
int OrtThreads(const Model& model, void* emitContext) {
    const int wanted = model.threads > 0 ? model.threads : AffinityCores();
    return std::max(1, Granted(wanted, emitContext));
}

void OrtLog(bool error, const char* line) {
    AiePluginLog(error ? AIE_HOST_LOG_ERROR : AIE_HOST_LOG_INFO, "%s", line);
}

// ONNX Runtime's C API, loaded from beside the plugin; null with `why` set.
const OrtApi* OrtApiOrWhy(std::string& why) {
    static std::once_flag logged;
    std::call_once(logged, [] { aiengine::onnx::SetOnnxRuntimeLog(OrtLog); });
    const OrtApi* api = aiengine::onnx::LoadOnnxRuntime(aiengine::onnx::OnnxRuntimeBesideThisObject(), why);
    if (api == nullptr) {
        why += " (\"runtime\" \"opencv\" runs the model with OpenCV instead)";
    }
    return api;
}

// The kept session `model` runs a call granted `threads` on (see the top of this file), moved to
// the most recently used place; null when a session of `threads` is to be made.
OrtModelSession* KeptSessionFor(Model& model, int threads) {
    auto chosen = model.sessions.end();
    for (auto it = model.sessions.begin(); it != model.sessions.end(); ++it) {
        if (it->first == threads) {
            chosen = it;
            break;
        }
        if (it->first < threads && (chosen == model.sessions.end() || it->first > chosen->first)) {
            chosen = it;
        }
    }
    if (chosen == model.sessions.end() ||
        (chosen->first != threads &&
         std::chrono::steady_clock::now() - model.lastMade >= SESSION_MAKE_INTERVAL)) {
        return nullptr;
    }
    std::rotate(chosen, chosen + 1, model.sessions.end());
    return model.sessions.back().second.get();
}

// Gives up the least recently used session of `model` but its smallest, when it keeps MAX_SESSIONS.
void MakeRoomForSession(Model& model) {
    if (model.sessions.size() < MAX_SESSIONS) {
        return;
    }
    auto smallest = std::min_element(model.sessions.begin(), model.sessions.end(),
                                     [](const auto& a, const auto& b) { return a.first < b.first; });
    model.sessions.erase(smallest == model.sessions.begin() ? model.sessions.begin() + 1
                                                            : model.sessions.begin());
}

// The session of `model` for a call granted `threads` threads, made when no kept one serves it;
// null with `why` set when it cannot be made.
OrtModelSession* SessionFor(Model& model, int threads, std::string& why) {
    if (OrtModelSession* kept = KeptSessionFor(model, threads)) {
        return kept;
    }
    const OrtApi* api = OrtApiOrWhy(why);
    if (api == nullptr) {
        return nullptr;
    }
    const int fitting = ThreadsWithinDataBudget(threads);
    if (fitting < threads) {
        AiePluginLog(AIE_HOST_LOG_INFO,
                     "a session of %d threads instead of %d: the worker's memory budget holds no more stacks",
                     fitting, threads);
    }
    std::unique_ptr<OrtModelSession> session =
        OrtModelSession::Create(api, model.file.Data(), model.file.Size(), fitting, why);
    if (session == nullptr) {
        return nullptr;
    }
    model.lastMade = std::chrono::steady_clock::now();
    MakeRoomForSession(model);
    AiePluginLog(AIE_HOST_LOG_INFO, "a session of %d threads made, %zu kept", fitting,
                 model.sessions.size() + 1);
    model.sessions.emplace_back(threads, std::move(session));
    return model.sessions.back().second.get();
}

// The view ONNX Runtime gets of port `port` over `data`.
OrtTensorView OrtView(const Port& port, void* data) {
    OrtTensorView view;
    view.elementType = TypeOf(port.dataType).onnxType;
    view.shape.assign(port.shape.begin(), port.shape.end());
    view.data = data;
    view.bytes = port.bytes;
    return view;
}

// Makes the first session of `model` and fixes the shape of every output the model leaves open:
// from ONNX Runtime's own inference of shapes, else from one run on zero inputs.
bool LoadOnOrt(Model& model, std::string& why) {
    OrtModelSession* session = SessionFor(model, OrtThreads(model, nullptr), why);
    if (session == nullptr) {
        why = "does not load: " + why;
        return false;
    }
    if (session->InputNames().size() != model.inputs.size() ||
        session->OutputNames().size() != model.outputs.size()) {
        why = "has other inputs or outputs in ONNX Runtime than it declares";
        return false;
    }
    bool open = false;
    for (size_t i = 0; i < model.outputs.size(); ++i) {
        Port& port = model.outputs[i];
        if (port.fixed) {
            continue;  // declared
        }
        int32_t type = 0;
        std::vector<int64_t> dims;
        if (!session->OutputDecl(i, type, dims, why)) {
            return false;
        }
        if (!dims.empty() && std::all_of(dims.begin(), dims.end(), [](int64_t d) { return d >= 0; })) {
            if (!SetShape(port, dims, "output", why)) {
                return false;
            }
        } else {
            open = true;
        }
    }
    if (!open) {
        return true;
    }
    std::vector<std::vector<uint8_t>> zeros;
    std::vector<OrtTensorView> inputs;
    for (const Port& port : model.inputs) {
        zeros.emplace_back(static_cast<size_t>(port.bytes), 0);
        inputs.push_back(OrtView(port, zeros.back().data()));
    }
    std::vector<aiengine::onnx::OrtOwnedTensor> results;
    if (!session->Run(inputs, results, why)) {
        why = "cannot run: " + why;
        return false;
    }
    for (size_t i = 0; i < results.size() && i < model.outputs.size(); ++i) {
        Port& port = model.outputs[i];
        if (!port.fixed && !SetShape(port, results[i].shape, "output", why)) {
            return false;
        }
    }
    return true;
}

// Loads OpenCV's network of `model` and runs it once on zero inputs, which fixes every output's
// shape; the model file is unmapped once the network is made.
bool LoadOnOpenCv(Model& model, std::string& why) {
    try {
        model.net =
            cv::dnn::readNetFromONNX(reinterpret_cast<const char*>(model.file.Data()), model.file.Size());
    } catch (const cv::Exception& e) {
        why = "does not load: " + CauseOf(e);
        return false;
    }
    model.file.Close();
    if (model.net.empty()) {
        why = "does not load: OpenCV made an empty network";
        return false;
    }
    model.net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    model.net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    std::vector<cv::Mat> blobs;
    for (const Port& port : model.inputs) {
        std::vector<int> shape = port.shape.empty() ? std::vector<int>{1} : port.shape;
        blobs.push_back(
            cv::Mat(static_cast<int>(shape.size()), shape.data(), CvTypeOf(port.dataType), cv::Scalar(0)));
    }
    std::vector<cv::Mat> results;
    if (!Forward(model, blobs, results, why)) {
        why = "cannot run: " + why;
        return false;
    }
    // The declared shape where it agrees with what OpenCV produces; OpenCV's shape otherwise.
    for (size_t i = 0; i < results.size(); ++i) {
        Port& port = model.outputs[i];
        const cv::Mat& mat = results[i];
        if (!Supported(mat)) {
            why = "output [" + port.name + "] comes out of OpenCV in a form the engine does not exchange";
            return false;
        }
        if (port.shapeText.empty() ? true : port.elements != mat.total()) {
            std::vector<int64_t> dims;
            for (int d = 0; d < mat.dims; ++d) {
                dims.push_back(mat.size[d]);
            }
            if (!SetShape(port, dims, "output", why)) {
                return false;
            }
        }
    }
    return true;
}

// Loads and checks the model of `name` for `runtime`; false with `why` set.
bool LoadModel(const std::string& name, Runtime runtime, int threads, Model& model, std::string& why) {
    char path[4096];
    if (g_host == nullptr || g_host->resolveModel == nullptr ||
        g_host->resolveModel(g_host->context, name.data(), static_cast<uint32_t>(name.size()), path,
                             sizeof(path)) != 0) {
        why = "is not a model file of the model directory";
        return false;
    }
    // Mapped at its resolved path, and read from the mapping: by the bounded reader below, then by
    // the runtime (ONNX Runtime reads it again for every session it makes).
    ModelInfo info;
    if (!model.file.Open(path, MAX_MODEL_BYTES, why)) {
        return false;
    }
    if (!aiengine::onnx::ReadModelInfo(model.file.Data(), model.file.Size(), info, why)) {
        why = "is not an ONNX model: " + why;
        return false;
    }
    // A model of constants alone has no inputs, which OpenCV cannot run.
    if (info.outputs.empty() || (info.inputs.empty() && runtime == Runtime::OPENCV)) {
        why = info.outputs.empty() ? "declares no outputs"
                                   : "declares no inputs, which OpenCV's runtime does not run";
        return false;
    }
    model.runtime = runtime;
    model.threads = threads;
    for (const TensorDecl& decl : info.inputs) {
        Port port;
        if (!PortOf(decl, true, runtime, port, why)) {
            return false;
        }
        model.inputs.push_back(std::move(port));
    }
    for (const TensorDecl& decl : info.outputs) {
        Port port;
        if (!PortOf(decl, false, runtime, port, why)) {
            return false;
        }
        model.outputs.push_back(std::move(port));
        model.outputNames.push_back(decl.name);
    }
    if (!WithinTensorBytes(model, why)) {
        return false;
    }
    if (!(runtime == Runtime::ONNXRUNTIME ? LoadOnOrt(model, why) : LoadOnOpenCv(model, why))) {
        return false;
    }
    return WithinTensorBytes(model, why);
}

struct OnnxEngine {
    Model* model = nullptr;  // null until an init succeeds
    void* emitContext = nullptr;
};

void* OnnxCreate(const char* serviceType, uint32_t serviceTypeLength, AieEmitEvent, void* emitContext) {
    if (serviceType == nullptr || serviceTypeLength != std::strlen(SERVICE_TYPE) ||
        std::memcmp(serviceType, SERVICE_TYPE, serviceTypeLength) != 0) {
        return nullptr;
    }
    OnnxEngine* engine = new (std::nothrow) OnnxEngine();
    if (engine != nullptr) {
        engine->emitContext = emitContext;
    }
    return engine;
}

// A name that may go into a log line as it is.
bool Printable(const std::string& name) {
    if (name.empty() || name.size() > 255) {
        return false;
    }
    for (char c : name) {
        if (c < 0x21 || c > 0x7e) {
            return false;
        }
    }
    return true;
}

// A name that may go into a log line as it is, or a stand-in.
std::string Shown(const std::string& name) {
    return Printable(name) ? name : "(not a plain name)";
}

std::string ValueOf(const AieKeyValue* kv) {
    return kv == nullptr ? std::string() : std::string(kv->value, kv->valueLength);
}

bool ParseThreads(const AieKeyValue* kv, int& threads) {
    threads = 0;
    if (kv == nullptr) {
        return true;
    }
    // One to four digits and nothing else: no sign, no blank.
    if (kv->valueLength == 0 || kv->valueLength > 4) {
        return false;
    }
    const char* const end = kv->value + kv->valueLength;
    unsigned value = 0;
    const std::from_chars_result parsed = std::from_chars(kv->value, end, value);
    if (parsed.ec != std::errc() || parsed.ptr != end || value < 1 ||
        value > static_cast<unsigned>(MAX_THREADS)) {
        return false;
    }
    threads = static_cast<int>(value);
    return true;
}

// "input 1 [y]" or "output 0 [z]".
std::string PortText(const char* direction, size_t index, const Port& port) {
    return std::string(direction) + " " + std::to_string(index) + " [" + Shown(port.name) + "]";
}

// "3x4x5 float32, 240 bytes".
std::string Expected(const Port& port) {
    return (port.shapeText.empty() ? std::string("scalar") : port.shapeText) + " " +
           AieDataTypeName(port.dataType) + ", " + std::to_string(port.bytes) + " bytes";
}

const char* RuntimeName(Runtime runtime) {
    return runtime == Runtime::OPENCV ? "opencv" : "onnxruntime";
}

int OnnxInit(void* engine, const AieKeyValues* config) {
    auto* onnx = static_cast<OnnxEngine*>(engine);
    const AieKeyValue* modelKey = AiePluginFindKey(config, "model");
    if (modelKey == nullptr) {
        AiePluginLog(AIE_HOST_LOG_ERROR, "init refused: no \"model\" in the configuration");
        return AIE_PLUGIN_BAD_PARAMETER;
    }
    int threads = 0;
    if (!ParseThreads(AiePluginFindKey(config, "threads"), threads)) {
        AiePluginLog(AIE_HOST_LOG_ERROR, "init refused: \"threads\" is not a number from 1 to %d",
                     MAX_THREADS);
        return AIE_PLUGIN_BAD_PARAMETER;
    }
    Runtime runtime = Runtime::ONNXRUNTIME;
    if (const AieKeyValue* runtimeKey = AiePluginFindKey(config, "runtime")) {
        const std::string text = ValueOf(runtimeKey);
        if (text == "opencv") {
            runtime = Runtime::OPENCV;
        } else if (text != "onnxruntime") {
            AiePluginLog(AIE_HOST_LOG_ERROR, "init refused: \"runtime\" is [%s], not onnxruntime or opencv",
                         Shown(text).c_str());
            return AIE_PLUGIN_BAD_PARAMETER;
        }
    }
    const std::string name = ValueOf(modelKey);
    const std::string shown = Shown(name);
    Model* model = new (std::nothrow) Model();
    if (model == nullptr) {
        return AIE_PLUGIN_NO_MEMORY;
    }
    std::string why;
    bool loaded = false;
    int failure = AIE_PLUGIN_MODEL_REFUSED;
    try {
        loaded = LoadModel(name, runtime, threads, *model, why);
    } catch (const std::bad_alloc&) {
        why = "needs more memory than there is";
    } catch (const cv::Exception& e) {
        why = "made OpenCV fail: " + CauseOf(e);
        failure = AIE_PLUGIN_ENGINE_FAILED;
    } catch (const std::exception& e) {
        why = std::string("made the engine fail: ") + e.what();
        failure = AIE_PLUGIN_ENGINE_FAILED;
    } catch (...) {
        why = "made the engine fail with an unknown exception";
        failure = AIE_PLUGIN_ENGINE_FAILED;
    }
    if (!loaded) {
        AiePluginLog(AIE_HOST_LOG_ERROR, "model [%s] %s", shown.c_str(), why.c_str());
        delete model;
        return failure;
    }
    delete onnx->model;
    onnx->model = model;
    AiePluginLog(AIE_HOST_LOG_INFO, "model [%s] loaded on %s: %zu inputs, %zu outputs", shown.c_str(),
                 RuntimeName(model->runtime), model->inputs.size(), model->outputs.size());
    for (size_t i = 0; i < model->inputs.size(); ++i) {
        AiePluginLog(AIE_HOST_LOG_INFO, "model [%s] %s", shown.c_str(),
                     (PortText("input", i, model->inputs[i]) + ": " + Expected(model->inputs[i])).c_str());
    }
    for (size_t i = 0; i < model->outputs.size(); ++i) {
        AiePluginLog(AIE_HOST_LOG_INFO, "model [%s] %s", shown.c_str(),
                     (PortText("output", i, model->outputs[i]) + ": " + Expected(model->outputs[i])).c_str());
    }
    return AIE_PLUGIN_OK;
}

int CheckSizes(const char* direction, const std::vector<Port>& ports, const AieTensorView* views) {
    for (size_t i = 0; i < ports.size(); ++i) {
        if (views[i].size != ports[i].bytes || (views[i].size > 0 && views[i].data == nullptr)) {
            AiePluginLog(AIE_HOST_LOG_ERROR, "process refused: size: %s expects %s, given %llu bytes",
                         PortText(direction, i, ports[i]).c_str(), Expected(ports[i]).c_str(),
                         static_cast<unsigned long long>(views[i].size));
            return AIE_PLUGIN_BAD_TENSOR_SIZE;
        }
    }
    return AIE_PLUGIN_OK;
}

int CheckViews(const Model& model, const AieTensorView* inputs, uint32_t inputCount,
               const AieTensorView* outputs, uint32_t outputCount) {
    if (inputCount != model.inputs.size() || outputCount != model.outputs.size() ||
        (inputCount > 0 && inputs == nullptr) || (outputCount > 0 && outputs == nullptr)) {
        AiePluginLog(AIE_HOST_LOG_ERROR,
                     "process refused: count: the model takes %zu input%s and %zu output%s, given %u and %u",
                     model.inputs.size(), model.inputs.size() == 1 ? "" : "s", model.outputs.size(),
                     model.outputs.size() == 1 ? "" : "s", inputCount, outputCount);
        return AIE_PLUGIN_BAD_TENSOR_COUNT;
    }
    const int rc = CheckSizes("input", model.inputs, inputs);
    return rc != AIE_PLUGIN_OK ? rc : CheckSizes("output", model.outputs, outputs);
}

// The dimensions of `dims` other than 1, which alone decide the layout of the elements.
std::vector<uint64_t> LayoutOf(const std::vector<uint64_t>& dims) {
    std::vector<uint64_t> kept;
    for (uint64_t d : dims) {
        if (d != 1) {
            kept.push_back(d);
        }
    }
    return kept;
}

std::string DimsText(const std::vector<uint64_t>& dims) {
    std::string text;
    for (uint64_t d : dims) {
        text += (text.empty() ? "" : "x") + std::to_string(d);
    }
    return text;
}

// Checks the client's description under `key` (the tensor utility's description of its NN
// buffers), when there is one, against `ports`: the same count, each the port's DataType, and
// dimensions that lay the elements out as the port's shape does (dimensions of 1 aside, as a
// buffer's four dimensions pad a shape of fewer). A model shape of more than four dimensions other
// than 1 cannot be described; there only the element count is compared.
int CheckDescription(const AieKeyValues* input, const char* key, const char* direction,
                     const std::vector<Port>& ports) {
    std::vector<AieNnRecord> records(ports.size());
    uint32_t count = 0;
    const int rc =
        AiePluginReadNnDescription(input, key, static_cast<uint32_t>(records.size()), records.data(), &count);
    if (rc == AIE_PLUGIN_OK && count == UINT32_MAX) {
        return AIE_PLUGIN_OK;  // no description: the sizes alone decide
    }
    if (rc == AIE_PLUGIN_BAD_PARAMETER) {
        AiePluginLog(AIE_HOST_LOG_ERROR,
                     "process refused: description: \"%s\" is not a description of NN buffers", key);
        return AIE_PLUGIN_BAD_PARAMETER;
    }
    if (count != ports.size()) {
        AiePluginLog(AIE_HOST_LOG_ERROR,
                     "process refused: description: \"%s\" describes %u tensors, the model has %zu %ss", key,
                     count, ports.size(), direction);
        return AIE_PLUGIN_DESCRIPTION_MISMATCH;
    }
    for (size_t i = 0; i < ports.size(); ++i) {
        const Port& port = ports[i];
        const AieNnRecord& record = records[i];
        const std::vector<uint64_t> given(record.dims, record.dims + 4);
        if (record.dataType != port.dataType) {
            AiePluginLog(AIE_HOST_LOG_ERROR,
                         "process refused: type: %s expects %s (DataType %d), given %s (DataType %d)",
                         PortText(direction, i, port).c_str(), AieDataTypeName(port.dataType), port.dataType,
                         AieDataTypeName(record.dataType), record.dataType);
            return AIE_PLUGIN_DESCRIPTION_MISMATCH;
        }
        const std::vector<uint64_t> want(port.shape.begin(), port.shape.end());
        const std::vector<uint64_t> layout = LayoutOf(want);
        bool fits = LayoutOf(given) == layout;
        if (layout.size() > 4) {
            // The product of four 32-bit values may pass 64 bits: stop once it passes the port's.
            uint64_t elements = 1;
            for (uint64_t d : given) {
                elements = d == 0 || elements <= port.elements / d ? elements * d : port.elements + 1;
            }
            fits = elements == port.elements;
        }
        if (!fits) {
            AiePluginLog(AIE_HOST_LOG_ERROR, "process refused: shape: %s expects %s, given %s",
                         PortText(direction, i, port).c_str(),
                         port.shapeText.empty() ? "scalar" : port.shapeText.c_str(), DimsText(given).c_str());
            return AIE_PLUGIN_DESCRIPTION_MISMATCH;
        }
    }
    return AIE_PLUGIN_OK;
}

void DimsOf(const Port& port, std::vector<uint64_t>& dims) {
    dims.assign(port.shape.begin(), port.shape.end());
}

// outPara of a "describe" call: every input and output in the model's order.
int Describe(const Model& model, AieOutput* output) {
    int rc = AiePluginDescribeCounts(output, static_cast<uint32_t>(model.inputs.size()),
                                     static_cast<uint32_t>(model.outputs.size()));
    if (rc == AIE_PLUGIN_OK) {
        rc = AiePluginSetText(output, AIE_DESCRIBE_RUNTIME, RuntimeName(model.runtime));
    }
    std::vector<uint64_t> dims;
    const std::pair<const char*, const std::vector<Port>*> groups[] = {{AIE_DESCRIBE_INPUT, &model.inputs},
                                                                       {AIE_DESCRIBE_OUTPUT, &model.outputs}};
    for (const auto& [direction, ports] : groups) {
        for (size_t i = 0; i < ports->size() && rc == AIE_PLUGIN_OK; ++i) {
            const Port& port = (*ports)[i];
            DimsOf(port, dims);
            rc = AiePluginDescribePort(output, direction, static_cast<uint32_t>(i), port.name.c_str(),
                                       dims.data(), static_cast<uint32_t>(dims.size()), port.dataType,
                                       port.bytes);
        }
    }
    return rc;
}

// One inference with ONNX Runtime straight between the client's buffers.
int RunOnOrt(Model& model, void* emitContext, const AieTensorView* inputs, const AieTensorView* outputs) {
    std::string why;
    OrtModelSession* session = SessionFor(model, OrtThreads(model, emitContext), why);
    if (session == nullptr) {
        AiePluginLog(AIE_HOST_LOG_ERROR, "inference failed: no session: %s", why.c_str());
        return AIE_PLUGIN_ENGINE_FAILED;
    }
    if (emitContext != nullptr && AiePluginCancelled(emitContext)) {
        AiePluginLog(AIE_HOST_LOG_ERROR, "inference failed: cancelled before it ran");
        return AIE_PLUGIN_ENGINE_FAILED;
    }
    std::vector<OrtTensorView> in;
    std::vector<OrtTensorView> out;
    for (size_t i = 0; i < model.inputs.size(); ++i) {
        in.push_back(OrtView(model.inputs[i], inputs[i].data));
    }
    for (size_t i = 0; i < model.outputs.size(); ++i) {
        out.push_back(OrtView(model.outputs[i], outputs[i].data));
    }
    bool inPlace = true;
    if (!session->Run(in, out, why, &inPlace)) {
        AiePluginLog(AIE_HOST_LOG_ERROR, "inference failed: %s", why.c_str());
        return AIE_PLUGIN_ENGINE_FAILED;
    }
    if (!inPlace) {
        AiePluginLog(AIE_HOST_LOG_INFO, "an output was not written in place by ONNX Runtime: copied");
    }
    return AIE_PLUGIN_OK;
}

// One inference with OpenCV, through its blobs.
int RunOnOpenCv(Model& model, void* emitContext, const AieTensorView* inputs, const AieTensorView* outputs) {
    std::vector<cv::Mat> blobs;
    for (size_t i = 0; i < model.inputs.size(); ++i) {
        blobs.push_back(InputBlob(model.inputs[i], inputs[i]));
    }
    std::vector<cv::Mat> results;
    std::string why;
    if (!Forward(model, blobs, results, why, emitContext)) {
        AiePluginLog(AIE_HOST_LOG_ERROR, "inference failed: %s", why.c_str());
        return AIE_PLUGIN_ENGINE_FAILED;
    }
    for (size_t i = 0; i < results.size(); ++i) {
        if (!Supported(results[i]) || results[i].total() != model.outputs[i].elements) {
            AiePluginLog(AIE_HOST_LOG_ERROR, "output [%s] changed its shape", model.outputs[i].name.c_str());
            return AIE_PLUGIN_ENGINE_FAILED;
        }
    }
    for (size_t i = 0; i < results.size(); ++i) {
        StoreOutput(model.outputs[i], results[i], static_cast<unsigned char*>(outputs[i].data));
    }
    return AIE_PLUGIN_OK;
}

int Run(Model& model, void* emitContext, const AieTensorView* inputs, const AieTensorView* outputs,
        AieOutput* output) {
    const int rc = model.runtime == Runtime::ONNXRUNTIME ? RunOnOrt(model, emitContext, inputs, outputs)
                                                         : RunOnOpenCv(model, emitContext, inputs, outputs);
    if (rc != AIE_PLUGIN_OK) {
        return rc;
    }
    for (size_t i = 0; i < model.outputs.size(); ++i) {
        const auto index = static_cast<uint32_t>(i);
        char shapeKey[AIE_DESCRIBE_KEY_CAPACITY];
        char typeKey[AIE_DESCRIBE_KEY_CAPACITY];
        AieDescribePortKey(shapeKey, sizeof(shapeKey), AIE_DESCRIBE_OUTPUT, index, AIE_DESCRIBE_SHAPE);
        AieDescribePortKey(typeKey, sizeof(typeKey), AIE_DESCRIBE_OUTPUT, index, AIE_DESCRIBE_DATA_TYPE);
        const std::string type = std::to_string(model.outputs[i].dataType);
        const std::string& shape = model.outputs[i].shapeText;
        if (AiePluginSetText(output, shapeKey, shape.c_str()) != AIE_PLUGIN_OK ||
            AiePluginSetText(output, typeKey, type.c_str()) != AIE_PLUGIN_OK) {
            return AIE_PLUGIN_OUTPUT_REFUSED;  // logged
        }
    }
    return AIE_PLUGIN_OK;
}

int OnnxProcess(void* engine, const AieKeyValues* input, const AieTensorView* inputs, uint32_t inputCount,
                const AieTensorView* outputs, uint32_t outputCount, AieOutput* output) {
    auto* onnx = static_cast<OnnxEngine*>(engine);
    if (onnx->model == nullptr) {
        AiePluginLog(AIE_HOST_LOG_ERROR,
                     "process refused: not initialised: no model loaded (Init failed, or after Deinit)");
        return AIE_PLUGIN_NOT_INITIALISED;
    }
    try {
        if (AiePluginDescribing(input)) {
            return Describe(*onnx->model, output);
        }
        int rc = CheckViews(*onnx->model, inputs, inputCount, outputs, outputCount);
        if (rc == AIE_PLUGIN_OK) {
            rc = CheckDescription(input, AIE_INPUT_DESCRIPTION_KEY, "input", onnx->model->inputs);
        }
        if (rc == AIE_PLUGIN_OK) {
            rc = CheckDescription(input, AIE_OUTPUT_DESCRIPTION_KEY, "output", onnx->model->outputs);
        }
        if (rc != AIE_PLUGIN_OK) {
            return rc;
        }
        return Run(*onnx->model, onnx->emitContext, inputs, outputs, output);
    } catch (const std::bad_alloc&) {
        AiePluginLog(AIE_HOST_LOG_ERROR, "inference failed: out of memory");
        return AIE_PLUGIN_NO_MEMORY;
    } catch (const cv::Exception& e) {
        AiePluginLog(AIE_HOST_LOG_ERROR, "inference failed: %s", CauseOf(e).c_str());
        return AIE_PLUGIN_ENGINE_FAILED;
    } catch (const std::exception& e) {
        AiePluginLog(AIE_HOST_LOG_ERROR, "inference failed: %s", e.what());
        return AIE_PLUGIN_ENGINE_FAILED;
    } catch (...) {
        AiePluginLog(AIE_HOST_LOG_ERROR, "inference failed with an unknown exception");
        return AIE_PLUGIN_ENGINE_FAILED;
    }
}

int OnnxDeinit(void* engine) {
    auto* onnx = static_cast<OnnxEngine*>(engine);
    delete onnx->model;
    onnx->model = nullptr;
    return AIE_PLUGIN_OK;
}

void OnnxDestroy(void* engine) {
    auto* onnx = static_cast<OnnxEngine*>(engine);
    delete onnx->model;
    delete onnx;
}

const AiePluginApi ONNX_PLUGIN_API = {
    AIENGINE_PLUGIN_ABI_VERSION, "onnx", OnnxCreate, OnnxInit, OnnxProcess, OnnxDeinit, OnnxDestroy,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const AiePluginApi* AiEnginePluginGetApi(void) {
    return &ONNX_PLUGIN_API;
}

extern "C" __attribute__((visibility("default"))) void AiEnginePluginSetHost(const AieHostApi* host) {
    if (host != nullptr && host->abiVersion >= 1u) {  // log and resolveModel came with version 1
        g_host = host;
        AiePluginKeepHost(host);  // the shared helpers' log and cancel
    }
    try {
        std::lock_guard<std::mutex> lock(g_inferenceMutex);
        if (g_defaultThreads < 0) {
            g_defaultThreads = cv::getNumThreads();
            g_currentThreads = g_defaultThreads;
            cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
        }
    } catch (...) {
        AiePluginLog(AIE_HOST_LOG_ERROR,
                     "OpenCV's thread count cannot be read: inferences use OpenCV's default");
    }
}
