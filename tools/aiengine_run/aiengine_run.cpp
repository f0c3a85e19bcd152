/*
 * aiengine_run: tries an engine of a running aiengine_server from the command line.
 *
 *   aiengine_run [OPTIONS] SERVICE_TYPE PLUGIN [KEY=VALUE...] [INPUT...]
 *
 * Initialises SERVICE_TYPE of PLUGIN with the KEY=VALUE arguments as its configuration, sends the
 * inputs (images read with OpenCV, .npy files, or raw files of a stated type and shape) through one
 * Process and prints each output's type and shape with a summary of its values. The engine is asked
 * first what it exchanges (a Process whose inPara holds "describe"): the outputs default to what it
 * describes, and inputs it would refuse are named before anything runs. --compare-in-process runs
 * the model in this process with the runtime the engine names in that reply ("runtime"): ONNX
 * Runtime with the engine's session options and thread count, or OpenCV DNN. docs/man/
 * aiengine_run.1 describes every option. Every failure is one line on standard error and a non-zero
 * exit status: 1 for a failure of the run, 2 for a usage error.
 */
#include <getopt.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#ifdef AIENGINE_RUN_HAVE_DNN
#include <opencv2/dnn.hpp>
#endif
#include <nlohmann/json.hpp>
#include "ort_session.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ai_infra_log.h"
#include "decimal.h"
#include "engine_result.h"
#include "engine_service.h"
#include "engine_tensor.h"
#include "npy.h"
#include "tensor_types.h"
#include "vuna_version.h"

namespace aiengine_run {
namespace {

using Json = nlohmann::ordered_json;

constexpr int EXIT_RUN_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr size_t FIRST_VALUES = 8;

// A tensor of the run: what it is (an NN buffer of an element type and shape, or an image of a
// pixel format), where it came from, and the client library's buffer that carries it.
struct Tensor {
    std::string origin;  // the file, or "output <i>"
    bool image = false;
    const ElementType* type = nullptr;    // NN buffers
    const PixelFormat* format = nullptr;  // images
    std::vector<uint64_t> shape;          // NN: as given; image: batch, height, width[, channels]
    uint32_t width = 0, height = 0;
    std::shared_ptr<vuna::INeuralNetworkBuffer> nn;
    std::shared_ptr<vuna::IImageBuffer> picture;

    std::shared_ptr<vuna::ITensor> Buffer() const {
        return image ? std::shared_ptr<vuna::ITensor>(picture) : std::shared_ptr<vuna::ITensor>(nn);
    }
    vuna::DataType Elements() const { return image ? vuna::DATA_TYPE_UINT8 : type->type; }
    std::string TypeName() const { return image ? std::string(format->name) : std::string(type->name); }
    uint64_t Count() const { return image ? Buffer()->Size() : Buffer()->Size() / type->size; }
};

struct Options {
    std::string service;
    std::string plugin;
    vuna::Context config;
    vuna::Context params;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    std::string runtimeDir;
    std::string saveDir;
    std::string compareModel;
    double tolerance = 1e-6;
    long repeat = 1;
    bool json = false;
    bool verbose = false;
    bool describe = false;
};

// A failure of the run: one line, with the fix where one is known.
struct Failure {
    std::string text;
    int32_t result = 0;  // the engine result that caused it, if any
};

// The client library's and the transport's log lines: the first error of the current step is kept
// so a failure found by the library can say why in the same line. With --verbose every line also
// goes to standard error.
struct LogCapture {
    bool verbose = false;
    std::string firstError;

    static void Sink(int level, const char* tag, const char* line, void* context) {
        auto* self = static_cast<LogCapture*>(context);
        if (self->verbose) {
            std::fprintf(stderr, "%c %s %s\n",
                         level == AI_LOG_LEVEL_ERROR ? 'E'
                         : level == 2                ? 'W'
                                                     : 'I',
                         tag, line);
        }
        if (level == AI_LOG_LEVEL_ERROR && self->firstError.empty()) {
            self->firstError = Text(line);
        }
    }
    // The message of a line without its "file function(line): " frame (and the library's quotes).
    static std::string Text(const std::string& line) {
        const std::string cv = "\"[CV]::\" \"";
        const size_t mark = line.find(cv);
        if (mark != std::string::npos) {
            std::string text = line.substr(mark + cv.size());
            if (!text.empty() && text.back() == '"') {
                text.pop_back();
            }
            return text;
        }
        const size_t colon = line.find("): ");
        return colon == std::string::npos ? line : line.substr(colon + 3);
    }
};

LogCapture g_log;

std::string ResultText(int32_t result) {
    return std::to_string(result) + " " + vuna::EngineResultName(result) + " (" +
           vuna::EngineResultText(result) + ")";
}

// What usually mends `result` of `step` ("Init" or "Process").
std::string FixFor(int32_t result, const std::string& step, const Options& o) {
    switch (result) {
        case vuna::ENGINE_E_CLIENT:
            return step == "Init" ? "is aiengine_server running? give its socket directory with --runtime-dir"
                                  : "";
        case vuna::ENGINE_E_SERVER_PLUGIN_REFUSED:
            return "'" + o.plugin + "' is not a plugin of the server's plugin directory (--plugin-dir)";
        case vuna::ENGINE_E_SERVER_NO_ENGINE:
            return "plugin '" + o.plugin + "' has no engine for service type '" + o.service + "'";
        case vuna::ENGINE_E_SERVER_ENGINE_FAILED:
            return step == "Init" ? "the engine refused its configuration; the server's log says why"
                                  : "the engine refused the tensors or failed; the server's log says why, "
                                    "--describe shows what it expects";
        case vuna::ENGINE_E_SERVER_BAD_HANDLES:
            return "the engine takes another number of tensors; --describe shows them";
        case vuna::ENGINE_E_SERVER_TENSOR_REFUSED:
            return "the server refused the tensor memory; its log says why";
        case vuna::ENGINE_E_SERVER_LIMIT:
            return "a limit of the server was reached; aiengine_stat shows them";
        case vuna::ENGINE_E_TRANSPORT_DISCONNECTED:
            return "the server closed the connection; its log says why (did it stop or crash?)";
        case vuna::ENGINE_E_TRANSPORT_TIMEOUT:
            return "no reply in time; a longer deadline: AIENGINE_TIMEOUT_MS";
        default:
            return "";
    }
}

Failure EngineFailure(const std::string& step, int32_t result, const Options& o) {
    std::string text = step + " failed with " + ResultText(result);
    if (result == vuna::ENGINE_E_CLIENT && !g_log.firstError.empty()) {
        text += ": " + g_log.firstError;
    }
    const std::string fix = FixFor(result, step, o);
    if (!fix.empty()) {
        text += "; " + fix;
    }
    return Failure{text, result};
}

bool ReadFile(const std::string& path, std::string& bytes, Failure& failure) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        failure.text = path + ": cannot be read (" + std::strerror(errno) + ")";
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        failure.text = path + ": cannot be read";
        return false;
    }
    return true;
}

bool EndsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The four dimensions of the NN buffer of `shape`: leading ones before a shorter shape, the leading
// dimensions folded into the first of a longer one.
bool BufferDims(const std::vector<uint64_t>& shape, std::vector<uint32_t>& dims) {
    dims.assign(4, 1);
    const size_t rank = shape.size();
    for (size_t i = 0; i < rank; ++i) {
        const size_t slot = rank <= 4 ? 4 - rank + i : (i < rank - 3 ? 0 : i - (rank - 4));
        const uint64_t value = static_cast<uint64_t>(dims[slot]) * shape[i];
        if (value > UINT32_MAX) {
            return false;
        }
        dims[slot] = static_cast<uint32_t>(value);
    }
    return true;
}

bool MakeNn(Tensor& t, Failure& failure) {
    uint64_t bytes = 0;
    std::vector<uint32_t> dims;
    if (!ByteCount(t.shape, t.type->size, bytes) || bytes > UINT32_MAX || !BufferDims(t.shape, dims)) {
        failure.text = t.origin + ": " + t.type->name + ":" + ShapeText(t.shape) +
                       " is larger than a buffer can be (4 GiB)";
        return false;
    }
    vuna::VUNA_CreateNeuralNetworkBufferWithDims(dims, t.type->type, t.nn);
    if (!t.nn || t.nn->Size() != bytes) {
        failure.text = t.origin + ": no NN buffer of " + std::to_string(bytes) + " bytes (" +
                       (g_log.firstError.empty() ? "creation failed" : g_log.firstError) +
                       "); is the DMA-BUF heap /dev/dma_heap/system usable?";
        return false;
    }
    return true;
}

bool MakeImage(Tensor& t, uint32_t batch, Failure& failure) {
    if (t.width > INT32_MAX || t.height > INT32_MAX) {
        failure.text = t.origin + ": image too large";
        return false;
    }
    vuna::VUNA_CreateImageBuffer(static_cast<int32_t>(batch), static_cast<int32_t>(t.height),
                                 static_cast<int32_t>(t.width), t.format->format, 0, 0, t.picture);
    if (!t.picture) {
        failure.text = t.origin + ": no image buffer of " + std::to_string(t.width) + "x" +
                       std::to_string(t.height) + " " + t.format->name + " (" +
                       (g_log.firstError.empty() ? "creation failed" : g_log.firstError) + ")";
        return false;
    }
    t.shape = {batch, t.height, t.width};
    if (t.format->channels > 0) {
        t.shape.push_back(t.format->channels);
    }
    return true;
}

// An input: FILE.npy, FILE:TYPE:SHAPE (raw bytes), or an image OpenCV reads, as FILE or
// FILE:FORMAT (rgb888 by default).
bool LoadInput(const std::string& arg, Tensor& t, Failure& failure) {
    std::string path = arg;
    const size_t last = arg.rfind(':');
    std::vector<uint64_t> shape;
    const ElementType* rawType = nullptr;
    const PixelFormat* imageFormat = nullptr;
    if (last != std::string::npos && ParseShape(arg.substr(last + 1), shape)) {
        const size_t before = arg.rfind(':', last - 1);
        if (last > 0 && before != std::string::npos &&
            (rawType = ElementTypeNamed(arg.substr(before + 1, last - before - 1))) != nullptr) {
            path = arg.substr(0, before);
        }
    } else if (last != std::string::npos &&
               (imageFormat = PixelFormatNamed(arg.substr(last + 1))) != nullptr) {
        path = arg.substr(0, last);
    }
    t.origin = path;
    if (rawType != nullptr) {
        std::string bytes;
        if (!ReadFile(path, bytes, failure)) {
            return false;
        }
        t.type = rawType;
        t.shape = shape;
        uint64_t need = 0;
        if (ByteCount(shape, rawType->size, need) && need != bytes.size()) {
            failure.text = path + ": holds " + std::to_string(bytes.size()) + " bytes, " + rawType->name +
                           ":" + ShapeText(shape) + " needs " + std::to_string(need);
            return false;
        }
        if (!MakeNn(t, failure)) {
            return false;
        }
        std::memcpy(t.nn->Data(), bytes.data(), bytes.size());
        return true;
    }
    if (EndsWith(path, ".npy") && imageFormat == nullptr) {
        std::string bytes;
        NpyArray array;
        std::string why;
        if (!ReadFile(path, bytes, failure)) {
            return false;
        }
        if (!DecodeNpy(bytes, array, why)) {
            failure.text = path + ": " + why;
            return false;
        }
        t.type = ElementTypeOfNpy(array.descr);
        if (t.type == nullptr) {
            failure.text =
                path + ": element type '" + array.descr + "' has no DataType (" + ElementTypeNames() + ")";
            return false;
        }
        t.shape = array.shape.empty() ? std::vector<uint64_t>{1} : array.shape;
        if (array.bytes.empty()) {
            failure.text = path + ": the array is empty";
            return false;
        }
        if (!MakeNn(t, failure)) {
            return false;
        }
        std::memcpy(t.nn->Data(), array.bytes.data(), array.bytes.size());
        return true;
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !cv::haveImageReader(path)) {
        failure.text = path + (stat(path.c_str(), &st) != 0
                                   ? ": " + std::string(std::strerror(errno))
                                   : ": neither .npy nor an image OpenCV reads; give raw bytes as " + path +
                                         ":TYPE:SHAPE (such as " + path + ":float32:1x3x224x224)");
        return false;
    }
    t.image = true;
    t.format = imageFormat != nullptr ? imageFormat : PixelFormatNamed("rgb888");
    const int conversion = t.format->format == vuna::IMAGE_FORMAT_RGB888     ? cv::COLOR_BGR2RGB
                           : t.format->format == vuna::IMAGE_FORMAT_RGBA8888 ? cv::COLOR_BGR2RGBA
                           : t.format->format == vuna::IMAGE_FORMAT_BGRA8888 ? cv::COLOR_BGR2BGRA
                                                                             : -1;
    if (conversion < 0 && t.format->format != vuna::IMAGE_FORMAT_BGR888 &&
        t.format->format != vuna::IMAGE_FORMAT_GRAY8) {
        failure.text =
            path + ": images are read as rgb888, bgr888, rgba8888, bgra8888 or gray8, not " + t.format->name;
        return false;
    }
    cv::Mat pixels;
    try {
        pixels = cv::imread(
            path, t.format->format == vuna::IMAGE_FORMAT_GRAY8 ? cv::IMREAD_GRAYSCALE : cv::IMREAD_COLOR);
        if (!pixels.empty() && conversion >= 0) {
            cv::cvtColor(pixels, pixels, conversion);
        }
    } catch (const cv::Exception& e) {
        pixels.release();
    }
    if (pixels.empty()) {
        failure.text = path + ": OpenCV cannot decode the image";
        return false;
    }
    t.width = static_cast<uint32_t>(pixels.cols);
    t.height = static_cast<uint32_t>(pixels.rows);
    if (!MakeImage(t, 1, failure)) {
        return false;
    }
    const size_t row = static_cast<size_t>(pixels.cols) * pixels.elemSize();
    for (int y = 0; y < pixels.rows; ++y) {
        std::memcpy(static_cast<char*>(t.picture->Data()) + y * row, pixels.ptr(y), row);
    }
    return true;
}

// An output: TYPE:SHAPE for an NN buffer, FORMAT:WIDTHxHEIGHT[xBATCH] for an image.
bool MakeOutput(const std::string& arg, size_t index, Tensor& t, Failure& failure) {
    t.origin = "output " + std::to_string(index);
    const size_t colon = arg.find(':');
    std::vector<uint64_t> shape;
    if (colon == std::string::npos || !ParseShape(arg.substr(colon + 1), shape)) {
        failure.text =
            "output '" + arg + "': give TYPE:SHAPE (float32:1x1000) or FORMAT:WIDTHxHEIGHT (gray8:640x480)";
        return false;
    }
    const std::string name = arg.substr(0, colon);
    if ((t.type = ElementTypeNamed(name)) != nullptr) {
        t.shape = shape;
        if (!MakeNn(t, failure)) {
            return false;
        }
        std::memset(t.nn->Data(), 0, t.nn->Size());
        return true;
    }
    if ((t.format = PixelFormatNamed(name)) == nullptr) {
        failure.text = "output '" + arg + "': '" + name + "' is neither an element type (" +
                       ElementTypeNames() + ") nor a pixel format (" + PixelFormatNames() + ")";
        return false;
    }
    if (shape.size() < 2 || shape.size() > 3) {
        failure.text = "output '" + arg + "': an image is WIDTHxHEIGHT or WIDTHxHEIGHTxBATCH";
        return false;
    }
    t.image = true;
    t.width = static_cast<uint32_t>(shape[0]);
    t.height = static_cast<uint32_t>(shape[1]);
    if (!MakeImage(t, shape.size() == 3 ? static_cast<uint32_t>(shape[2]) : 1, failure)) {
        return false;
    }
    std::memset(t.picture->Data(), 0, t.picture->Size());
    return true;
}

// One input or output as the engine describes it (the "describe" keys of its outPara).
struct Port {
    std::string name;
    std::string shapeText;        // as the engine gave it, '?' for a dimension it does not fix
    bool shapeFixed = false;      // every dimension fixed
    std::vector<uint64_t> shape;  // when fixed; empty for a scalar
    int32_t dataType = -1;        // -1 when not given
    bool bytesFixed = false;
    uint64_t bytes = 0;
    int32_t format = -1;  // the ImageFormat of a vision engine's tensor, -1 when none or not fixed

    std::string TypeText() const {
        const ElementType* t = dataType >= 0 ? ElementTypeOf(static_cast<vuna::DataType>(dataType)) : nullptr;
        const PixelFormat* f = format >= 0 ? PixelFormatOf(static_cast<vuna::ImageFormat>(format)) : nullptr;
        std::string text = t != nullptr ? t->name : "DataType " + std::to_string(dataType);
        return f != nullptr ? text + " image " + f->name : text;
    }
    std::string Text() const {
        return "[" + name + "] " + (shapeText.empty() ? "scalar" : shapeText) + " " + TypeText() + ", " +
               (bytesFixed ? std::to_string(bytes) : "any number of") + " bytes";
    }
};

struct Description {
    bool available = false;
    std::string runtime;  // the onnx engine's "runtime", empty when the reply names none
    std::vector<Port> inputs, outputs;
};

bool Decimal(const std::string* text, uint64_t& value) {
    return text != nullptr && vuna::ParseDecimal(*text, value);
}

// The ports `kind` ("input", "output") of a describe reply; false when the keys do not parse.
bool ReadPorts(const vuna::Context& reply, const std::string& kind, std::vector<Port>& ports) {
    uint64_t count = 0;
    if (!Decimal(reply.Find(kind + "s"), count) || count > 4096) {
        return false;
    }
    for (uint64_t i = 0; i < count; ++i) {
        const std::string key = kind + "." + std::to_string(i) + ".";
        Port port;
        const std::string* name = reply.Find(key + "name");
        const std::string* shape = reply.Find(key + "shape");
        uint64_t value = 0;
        port.name = name != nullptr ? *name : "";
        port.shapeText = shape != nullptr ? *shape : "?";
        port.shapeFixed = shape != nullptr && (shape->empty() || ParseShape(*shape, port.shape));
        if (Decimal(reply.Find(key + "dataType"), value) && value <= INT32_MAX) {
            port.dataType = static_cast<int32_t>(value);
        }
        port.bytesFixed = Decimal(reply.Find(key + "bytes"), port.bytes);
        if (Decimal(reply.Find(key + "format"), value) && value <= INT32_MAX) {
            port.format = static_cast<int32_t>(value);
        }
        ports.push_back(port);
    }
    return true;
}

Json PortsJson(const std::vector<Port>& ports) {
    Json list = Json::array();
    for (const Port& p : ports) {
        Json entry = {{"name", p.name}, {"shape", p.shapeText}};
        const ElementType* t =
            p.dataType >= 0 ? ElementTypeOf(static_cast<vuna::DataType>(p.dataType)) : nullptr;
        entry["dataType"] = p.dataType >= 0 ? Json(p.dataType) : Json(nullptr);
        entry["type"] = t != nullptr ? Json(t->name) : Json(nullptr);
        entry["bytes"] = p.bytesFixed ? Json(p.bytes) : Json(nullptr);
        if (p.format >= 0) {
            const PixelFormat* f = PixelFormatOf(static_cast<vuna::ImageFormat>(p.format));
            entry["format"] = f != nullptr ? Json(f->name) : Json(p.format);
        }
        list.push_back(entry);
    }
    return list;
}

// The buffer the engine describes for output `port`: an NN buffer of its type and shape, or an
// image of its format (shape batch x height x width).
bool OutputFromPort(const Port& port, size_t index, Tensor& t, Failure& failure) {
    t.origin = "output " + std::to_string(index);
    const std::string fix = "; give it with -o TYPE:SHAPE";
    if (!port.shapeFixed || port.dataType < 0) {
        failure.text =
            "output " + std::to_string(index) + " " + port.Text() + " has no fixed shape and type" + fix;
        return false;
    }
    if (port.format >= 0) {
        t.format = PixelFormatOf(static_cast<vuna::ImageFormat>(port.format));
        if (t.format == nullptr || port.shape.size() != 3) {
            failure.text =
                "output " + std::to_string(index) + " " + port.Text() + " is no image the runner makes" + fix;
            return false;
        }
        t.image = true;
        t.height = static_cast<uint32_t>(port.shape[1]);
        t.width = static_cast<uint32_t>(port.shape[2]);
        if (!MakeImage(t, static_cast<uint32_t>(port.shape[0]), failure)) {
            return false;
        }
        std::memset(t.picture->Data(), 0, t.picture->Size());
        return true;
    }
    t.type = ElementTypeOf(static_cast<vuna::DataType>(port.dataType));
    if (t.type == nullptr) {
        failure.text =
            "output " + std::to_string(index) + " " + port.Text() + " has an unknown DataType" + fix;
        return false;
    }
    t.shape = port.shape.empty() ? std::vector<uint64_t>{1} : port.shape;
    if (!MakeNn(t, failure)) {
        return false;
    }
    std::memset(t.nn->Data(), 0, t.nn->Size());
    return true;
}

// What the engine expects against what the run brings: the count, then each tensor's byte size and
// element type where the engine fixes them. Empty when they agree.
std::string Mismatch(const std::vector<Port>& ports, const std::vector<Tensor>& tensors,
                     const std::string& kind) {
    if (ports.size() != tensors.size()) {
        std::string names;
        for (const Port& p : ports) {
            names += (names.empty() ? "" : ", ") + p.Text();
        }
        return "the engine takes " + std::to_string(ports.size()) + " " + kind + "s" +
               (names.empty() ? "" : " (" + names + ")") + ", " + std::to_string(tensors.size()) + " given";
    }
    for (size_t i = 0; i < ports.size(); ++i) {
        const Port& p = ports[i];
        const Tensor& t = tensors[i];
        const bool typeDiffers = !t.image && p.dataType >= 0 && p.format < 0 && p.dataType != t.type->type;
        const bool sizeDiffers = p.bytesFixed && p.bytes != t.Buffer()->Size();
        // Dimensions of 1 only pad; the others must come in the engine's order (NHWC is no NCHW).
        const auto layout = [](const std::vector<uint64_t>& dims) {
            std::vector<uint64_t> kept;
            std::copy_if(dims.begin(), dims.end(), std::back_inserter(kept),
                         [](uint64_t d) { return d != 1; });
            return kept;
        };
        const bool layoutDiffers = !t.image && p.shapeFixed && p.format < 0 && layout(p.shape).size() <= 4 &&
                                   layout(p.shape) != layout(t.shape);
        if (typeDiffers || sizeDiffers || layoutDiffers) {
            return kind + " " + std::to_string(i) + " " + p.Text() + " is expected, " + t.origin + " is " +
                   ShapeText(t.shape) + " " + t.TypeName() + ", " + std::to_string(t.Buffer()->Size()) +
                   " bytes";
        }
    }
    return "";
}

struct Summary {
    uint64_t count = 0;
    uint64_t nonFinite = 0;
    double min = 0, max = 0, mean = 0;
    std::vector<double> first;
};

Summary Summarise(const Tensor& t) {
    Summary s;
    const auto* bytes = static_cast<const unsigned char*>(t.Buffer()->Data());
    s.count = t.Count();
    double sum = 0;
    uint64_t finite = 0;
    for (uint64_t i = 0; i < s.count; ++i) {
        const double v = ElementValue(bytes, i, t.Elements());
        if (i < FIRST_VALUES) {
            s.first.push_back(v);
        }
        if (!std::isfinite(v)) {
            ++s.nonFinite;
            continue;
        }
        s.min = finite == 0 ? v : std::min(s.min, v);
        s.max = finite == 0 ? v : std::max(s.max, v);
        sum += v;
        ++finite;
    }
    s.mean = finite > 0 ? sum / static_cast<double>(finite) : 0;
    return s;
}

std::string Number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", v);
    return text;
}

// A value of outPara as it prints: itself when it is printable text, otherwise its length.
bool Printable(const std::string& value) {
    return std::all_of(value.begin(), value.end(),
                       [](char c) { return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f; });
}

bool SaveOutputs(const std::vector<Tensor>& outputs, const std::string& dir, std::vector<std::string>& files,
                 Failure& failure) {
    for (size_t i = 0; i < outputs.size(); ++i) {
        const Tensor& t = outputs[i];
        NpyArray array;
        array.descr = t.image ? "|u1" : t.type->npy;
        array.shape =
            t.image && t.format->channels == 0 ? std::vector<uint64_t>{t.Buffer()->Size()} : t.shape;
        array.bytes.assign(static_cast<const char*>(t.Buffer()->Data()), t.Buffer()->Size());
        const std::string path = dir + "/output_" + std::to_string(i) + ".npy";
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        const std::string file = EncodeNpy(array);
        out.write(file.data(), static_cast<std::streamsize>(file.size()));
        out.close();
        if (!out) {
            failure.text = path + ": cannot be written (does --save's directory exist?)";
            return false;
        }
        files.push_back(path);
    }
    return true;
}

struct Latency {
    std::vector<double> ms;
    double Percentile(double p) const {
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
        rank = std::max<size_t>(rank, 1);
        return sorted[std::min(rank, sorted.size()) - 1];
    }
};

struct Comparison {
    uint64_t values = 0;
    uint64_t matching = 0;
    double largest = 0;
    std::string runtime;  // "ONNX Runtime, 8 threads", "OpenCV DNN"
};

// Counts the values of the server's output `t` that `local(i)`, value `i` of the same output in
// process, matches within `tolerance` (NaN matching NaN), and the largest difference.
template <typename Local>
void CompareValues(const Tensor& t, const Local& local, double tolerance, Comparison& c) {
    const auto* bytes = static_cast<const unsigned char*>(t.Buffer()->Data());
    for (uint64_t i = 0; i < t.Count(); ++i) {
        const double server = ElementValue(bytes, i, t.Elements());
        const double here = local(i);
        const double diff = std::fabs(server - here);
        const bool same = (std::isnan(server) && std::isnan(here)) || server == here || diff <= tolerance;
        c.matching += same ? 1 : 0;
        if (!same || !std::isnan(diff)) {
            c.largest = std::isnan(diff) ? INFINITY : std::max(c.largest, diff);
        }
        ++c.values;
    }
}

// The threads the onnx engine computes with for a client alone: its "threads" wish where the
// configuration gives one below the cores of the CPU affinity, else every core.
int EngineThreads(const vuna::Context& config) {
    const int cores = aiengine::onnx::AffinityCores();
    long wish = 0;
    const std::string* text = config.Find("threads");
    return text != nullptr && vuna::ParseDecimal(*text, wish, 1L, 1024L) && wish < cores
               ? static_cast<int>(wish)
               : cores;
}

// ONNX element types (TensorProto numbering) of the DataTypes.
int32_t OnnxTypeOf(vuna::DataType type) {
    static const int32_t TYPES[] = {2, 1, 10, 6, 3, 5, 9, 7, 12, 11};  // in DataType order, uint8 first
    return type >= 0 && static_cast<size_t>(type) < std::size(TYPES) ? TYPES[type] : 0;
}

const ElementType* ElementTypeOfOnnx(int32_t onnxType) {
    for (const ElementType& t : ElementTypes()) {
        if (OnnxTypeOf(t.type) == onnxType) {
            return &t;
        }
    }
    return nullptr;
}

// ONNX Runtime as the onnx engine loads it: the build tree's staged copy or the installed one,
// each relative to this program's folder.
const OrtApi* LoadOrt(std::string& why) {
    const std::string path =
        aiengine::onnx::FindOnnxRuntime({AIENGINE_RUN_ORT_IN_BUILD, AIENGINE_RUN_ORT_INSTALLED});
    aiengine::onnx::SetOnnxRuntimeLog([](bool, const char*) {});  // its failures come back as statuses
    return aiengine::onnx::LoadOnnxRuntime(path, why);
}

// Runs `model` in this process with ONNX Runtime, with the session options and thread count of
// the onnx engine, on the same inputs (laid out as the engine describes them), and compares every
// output value with the server's.
bool CompareOnOrt(const Options& o, const std::vector<Tensor>& inputs, const std::vector<Tensor>& outputs,
                  const Description& description, Comparison& c, Failure& failure) {
    const std::string prefix = "--compare-in-process " + o.compareModel + ": ";
    std::string bytes;
    {
        std::ifstream in(o.compareModel, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (!in && !in.eof()) {
            failure.text = prefix + "cannot be read";
            return false;
        }
    }
    std::string why;
    const OrtApi* api = LoadOrt(why);
    const int threads = EngineThreads(o.config);
    std::unique_ptr<aiengine::onnx::OrtModelSession> session =
        api != nullptr
            ? aiengine::onnx::OrtModelSession::Create(api, bytes.data(), bytes.size(), threads, why)
            : nullptr;
    if (session == nullptr) {
        failure.text = prefix + (api == nullptr ? why : "ONNX Runtime refuses the model: " + why);
        return false;
    }
    c.runtime = "ONNX Runtime, " + std::to_string(threads) + (threads == 1 ? " thread" : " threads");
    std::vector<aiengine::onnx::OrtTensorView> views;
    for (size_t i = 0; i < inputs.size(); ++i) {
        const Tensor& t = inputs[i];
        if (t.image) {
            failure.text = prefix + "input " + std::to_string(i) +
                           " is an image, which the comparison does not feed "
                           "ONNX Runtime";
            return false;
        }
        std::vector<uint64_t> shape = t.shape;
        if (i < description.inputs.size() && description.inputs[i].shapeFixed) {
            shape = description.inputs[i].shape;  // the model's own layout of the same elements
        }
        std::vector<int64_t> dims(shape.begin(), shape.end());
        views.push_back(
            aiengine::onnx::OrtTensorView{OnnxTypeOf(t.type->type), dims, t.nn->Data(), t.nn->Size()});
    }
    std::vector<aiengine::onnx::OrtOwnedTensor> results;
    if (!session->Run(views, results, why)) {
        failure.text = prefix + "ONNX Runtime failed: " + why;
        return false;
    }
    if (results.size() != outputs.size()) {
        failure.text = prefix + "ONNX Runtime gives " + std::to_string(results.size()) +
                       " outputs, the server " + std::to_string(outputs.size());
        return false;
    }
    for (size_t k = 0; k < outputs.size(); ++k) {
        const ElementType* type = ElementTypeOfOnnx(results[k].elementType);
        const uint64_t count = type != nullptr ? results[k].bytes.size() / type->size : 0;
        if (type == nullptr || count != outputs[k].Count()) {
            failure.text = prefix + "output " + std::to_string(k) + " has " +
                           (type == nullptr ? "ONNX element type " + std::to_string(results[k].elementType)
                                            : std::to_string(count) + " values") +
                           " in process, " + std::to_string(outputs[k].Count()) + " values from the server";
            return false;
        }
        const unsigned char* local = results[k].bytes.data();
        CompareValues(
            outputs[k], [&](uint64_t i) { return ElementValue(local, i, type->type); }, o.tolerance, c);
    }
    return true;
}

#ifdef AIENGINE_RUN_HAVE_DNN
// The blob OpenCV's ONNX reader makes of an input of `t`'s type: uint8 as int8 less 128, int64
// narrowed to int32 (saturated), float32 and the other integers as they are.
bool InputBlob(const Tensor& t, cv::Mat& blob) {
    std::vector<int> dims;
    for (uint64_t d : t.shape) {
        dims.push_back(static_cast<int>(d));
    }
    const auto* src = static_cast<const unsigned char*>(t.nn->Data());
    const uint64_t n = t.Count();
    switch (t.type->type) {
        case vuna::DATA_TYPE_FLOAT32:
            blob.create(static_cast<int>(dims.size()), dims.data(), CV_32F);
            std::memcpy(blob.data, src, n * 4);
            return true;
        case vuna::DATA_TYPE_UINT8:
        case vuna::DATA_TYPE_INT8:
            blob.create(static_cast<int>(dims.size()), dims.data(), CV_8S);
            for (uint64_t i = 0; i < n; ++i) {
                blob.ptr<int8_t>()[i] =
                    static_cast<int8_t>(t.type->type == vuna::DATA_TYPE_UINT8 ? static_cast<int>(src[i]) - 128
                                                                              : static_cast<int8_t>(src[i]));
            }
            return true;
        case vuna::DATA_TYPE_INT32:
        case vuna::DATA_TYPE_INT64:
            blob.create(static_cast<int>(dims.size()), dims.data(), CV_32S);
            for (uint64_t i = 0; i < n; ++i) {
                blob.ptr<int32_t>()[i] = cv::saturate_cast<int32_t>(ElementValue(src, i, t.type->type));
            }
            return true;
        default:
            return false;
    }
}

double MatValue(const cv::Mat& mat, uint64_t i, vuna::DataType declared) {
    switch (mat.depth()) {
        case CV_8U:
            return mat.ptr<uint8_t>()[i];
        case CV_8S:
            return mat.ptr<int8_t>()[i] + (declared == vuna::DATA_TYPE_UINT8 ? 128.0 : 0.0);
        case CV_32S:
            return mat.ptr<int32_t>()[i];
        case CV_64F:
            return mat.ptr<double>()[i];
        default:
            return mat.ptr<float>()[i];
    }
}

// Runs `model` in this process with OpenCV's DNN module on the same inputs and compares every
// output value with the server's (as the element type the server wrote).
bool CompareOnOpenCv(const Options& o, const std::vector<Tensor>& inputs, const std::vector<Tensor>& outputs,
                     const std::vector<std::string>& inputNames, const std::vector<std::string>& outputNames,
                     Comparison& c, Failure& failure) {
    const std::string prefix = "--compare-in-process " + o.compareModel + ": ";
    cv::dnn::Net net;
    std::vector<cv::Mat> results;
    try {
        net = cv::dnn::readNetFromONNX(o.compareModel);
        if (inputs.size() > 1 && inputNames.size() != inputs.size()) {
            failure.text =
                prefix + "a model of several inputs needs their names, which the engine did not describe";
            return false;
        }
        for (size_t i = 0; i < inputs.size(); ++i) {
            cv::Mat blob;
            if (inputs[i].image || !InputBlob(inputs[i], blob)) {
                failure.text =
                    prefix + "input " + std::to_string(i) + " is " + inputs[i].TypeName() +
                    ", which the comparison does not feed OpenCV (float32, uint8, int8, int32, int64)";
                return false;
            }
            net.setInput(blob, inputNames.empty() ? "" : inputNames[i]);
        }
        std::vector<std::string> names = outputNames;
        if (names.empty()) {
            names = net.getUnconnectedOutLayersNames();
            if (names.size() != outputs.size() || outputs.size() > 1) {
                if (outputs.size() != 1 || names.size() != 1) {
                    failure.text =
                        prefix + "the model's output names are not known (the engine did not describe them)";
                    return false;
                }
            }
        }
        net.forward(results, names);
    } catch (const cv::Exception& e) {
        std::string what = e.what();
        std::replace(what.begin(), what.end(), '\n', ' ');
        failure.text = prefix + "OpenCV failed: " + what;
        return false;
    }
    if (results.size() != outputs.size()) {
        failure.text = prefix + "OpenCV gives " + std::to_string(results.size()) + " outputs, the server " +
                       std::to_string(outputs.size());
        return false;
    }
    c.runtime = "OpenCV DNN";
    for (size_t k = 0; k < outputs.size(); ++k) {
        const Tensor& t = outputs[k];
        const cv::Mat mat = results[k].isContinuous() ? results[k] : results[k].clone();
        if (mat.total() != t.Count()) {
            failure.text = prefix + "output " + std::to_string(k) + " has " + std::to_string(mat.total()) +
                           " values in process, " + std::to_string(t.Count()) + " from the server";
            return false;
        }
        const bool float32 = !t.image && t.type->type == vuna::DATA_TYPE_FLOAT32;
        CompareValues(
            t,
            [&](uint64_t i) {
                const double local = MatValue(mat, i, t.Elements());
                return float32 ? static_cast<float>(local) : local;
            },
            o.tolerance, c);
    }
    return true;
}
#endif

void Usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: aiengine_run [OPTIONS] SERVICE_TYPE PLUGIN [KEY=VALUE...] [INPUT...]\n"
                 "  KEY=VALUE            an entry of the engine's configuration (cfgPara)\n"
                 "  INPUT, -i INPUT      FILE.npy, FILE:TYPE:SHAPE (raw bytes), IMAGE or IMAGE:FORMAT\n"
                 "  -o, --output DESC    an output tensor: TYPE:SHAPE (float32:1x1000) or\n"
                 "                       FORMAT:WIDTHxHEIGHT[xBATCH] (gray8:640x480); once per output\n"
                 "                       (default: the buffers the engine describes)\n"
                 "  -d, --describe       print the engine's inputs and outputs and run nothing\n"
                 "  -p, --param KEY=VALUE  an entry of the request's parameters (inPara)\n"
                 "  -r, --runtime-dir DIR  the server's socket directory (default $AIENGINE_RUNTIME_DIR\n"
                 "                       or /run/aiengine)\n"
                 "  -s, --save DIR       write each output as DIR/output_<i>.npy\n"
                 "  -n, --repeat N       run N times and report p50, p90 and p99 latency\n"
                 "  -c, --compare-in-process MODEL  run MODEL (an .onnx file) in this process with the\n"
                 "                       runtime the engine ran (ONNX Runtime with the engine's thread\n"
                 "                       count, or OpenCV DNN) and compare its outputs with the server's\n"
                 "      --tolerance T    largest difference counted as matching (default 1e-6)\n"
                 "  -j, --json           print one JSON object instead of text\n"
                 "  -v, --verbose        print the client library's log lines on standard error\n"
                 "  -h, --help           this text; --version: the client library's version\n"
                 "TYPE: %s\nFORMAT: %s\n",
                 ElementTypeNames().c_str(), PixelFormatNames().c_str());
}

bool ParseCount(const char* text, long max, long& value) {
    return vuna::ParseDecimal(text, value, 1L, max);
}

bool KeyValue(const std::string& arg, vuna::Context& into) {
    const size_t eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) {
        return false;
    }
    into.Set(arg.substr(0, eq), arg.substr(eq + 1));
    return true;
}

// 0 to run, otherwise the exit status (help and version: 0 through `done`).
int ParseOptions(int argc, char** argv, Options& o, bool& done) {
    enum { OPT_TOLERANCE = 1000, OPT_VERSION };
    static const option LONG[] = {
        {"input", required_argument, nullptr, 'i'},
        {"output", required_argument, nullptr, 'o'},
        {"param", required_argument, nullptr, 'p'},
        {"runtime-dir", required_argument, nullptr, 'r'},
        {"save", required_argument, nullptr, 's'},
        {"repeat", required_argument, nullptr, 'n'},
        {"compare-in-process", required_argument, nullptr, 'c'},
        {"tolerance", required_argument, nullptr, OPT_TOLERANCE},
        {"json", no_argument, nullptr, 'j'},
        {"describe", no_argument, nullptr, 'd'},
        {"verbose", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, OPT_VERSION},
        {nullptr, 0, nullptr, 0},
    };
    done = false;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, "i:o:p:r:s:n:c:jvhd", LONG, nullptr)) != -1) {
        switch (c) {
            case 'i':
                o.inputs.push_back(optarg);
                break;
            case 'o':
                o.outputs.push_back(optarg);
                break;
            case 'p':
                if (!KeyValue(optarg, o.params)) {
                    std::fprintf(stderr, "aiengine_run: --param takes KEY=VALUE, not '%s'\n", optarg);
                    return EXIT_USAGE;
                }
                break;
            case 'r':
                o.runtimeDir = optarg;
                break;
            case 's':
                o.saveDir = optarg;
                break;
            case 'n':
                if (!ParseCount(optarg, 100000000, o.repeat)) {
                    std::fprintf(stderr,
                                 "aiengine_run: --repeat takes a count from 1 to 100000000, not '%s'\n",
                                 optarg);
                    return EXIT_USAGE;
                }
                break;
            case 'c':
                o.compareModel = optarg;
                break;
            case OPT_TOLERANCE: {
                char* end = nullptr;
                o.tolerance = std::strtod(optarg, &end);
                if (end == optarg || *end != '\0' || !(o.tolerance >= 0)) {
                    std::fprintf(stderr, "aiengine_run: --tolerance takes a number of 0 or more, not '%s'\n",
                                 optarg);
                    return EXIT_USAGE;
                }
                break;
            }
            case 'j':
                o.json = true;
                break;
            case 'd':
                o.describe = true;
                break;
            case 'v':
                o.verbose = true;
                break;
            case 'h':
                Usage(stdout);
                done = true;
                return 0;
            case OPT_VERSION:
                std::printf("aiengine_run (vuna engine client %s)\n", VUNA_VERSION_STRING);
                done = true;
                return 0;
            default:
                std::fprintf(stderr, "aiengine_run: %s '%s'; aiengine_run --help lists the options\n",
                             optopt != 0 && std::strchr("ioprsnc", optopt) != nullptr ? "missing argument of"
                                                                                      : "unknown option",
                             argv[optind - 1]);
                return EXIT_USAGE;
        }
    }
    if (argc - optind < 2) {
        std::fprintf(stderr,
                     "aiengine_run: give SERVICE_TYPE and PLUGIN (such as: aiengine_run onnx "
                     "libaiengine_plugin_onnx.so model=NAME.onnx INPUT.npy); --help lists the options\n");
        return EXIT_USAGE;
    }
    o.service = argv[optind++];
    o.plugin = argv[optind++];
    // Arguments after the plugin: KEY=VALUE entries of the configuration until the first input.
    bool inInputs = false;
    for (; optind < argc; ++optind) {
        const std::string arg = argv[optind];
        struct stat st;
        if (!inInputs && arg.find('=') != std::string::npos && arg.find('/') > arg.find('=') &&
            stat(arg.c_str(), &st) != 0 && KeyValue(arg, o.config)) {
            continue;
        }
        inInputs = true;
        o.inputs.push_back(arg);
    }
    return 0;
}

class Runner {
public:
    explicit Runner(const Options& o) : o_(o) {}

    int Run() {
        Failure failure;
        const bool ok = Execute(failure);
        if (!ok) {
            std::fprintf(stderr, "aiengine_run: %s\n", failure.text.c_str());
        }
        if (o_.json) {
            json_["ok"] = ok;
            if (!ok) {
                json_["error"] = failure.text;
                if (failure.result != 0) {
                    json_["result"] = failure.result;
                    json_["resultName"] = vuna::EngineResultName(failure.result);
                }
            }
            std::cout << json_.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
        }
        return ok ? 0 : EXIT_RUN_FAILED;
    }

private:
    bool Execute(Failure& failure) {
        json_["service"] = o_.service;
        json_["plugin"] = o_.plugin;
        if (!o_.runtimeDir.empty()) {
            setenv("AIENGINE_RUNTIME_DIR", o_.runtimeDir.c_str(), 1);
        }
        std::vector<Tensor> inputs(o_.inputs.size());
        for (size_t i = 0; i < inputs.size(); ++i) {
            g_log.firstError.clear();
            if (!LoadInput(o_.inputs[i], inputs[i], failure)) {
                return false;
            }
        }
        g_log.firstError.clear();
        vuna::CreateEngineClient(o_.service, o_.plugin, client_);
        if (!client_) {
            failure.text = "no engine client (out of memory)";
            return false;
        }
        const int32_t init = client_->Init(o_.config);
        if (init != 0) {
            failure = EngineFailure("Init", init, o_);
            return false;
        }
        std::vector<Tensor> outputs(o_.outputs.size());
        for (size_t i = 0; i < outputs.size(); ++i) {
            if (!MakeOutput(o_.outputs[i], i, outputs[i], failure)) {
                return Deinit(false);
            }
        }
        int32_t described = Describe(inputs, outputs);
        if (o_.describe) {
            if (!description_.available) {
                failure = described != 0
                              ? EngineFailure("Process with \"describe\"", described, o_)
                              : Failure{"the engine does not describe itself (its reply has no \"inputs\")"};
                return Deinit(false);
            }
            ReportDescription();
            return Deinit(true);
        }
        if (description_.available) {
            for (size_t i = outputs.size(); o_.outputs.empty() && i < description_.outputs.size(); ++i) {
                outputs.emplace_back();
                if (!OutputFromPort(description_.outputs[i], i, outputs.back(), failure)) {
                    return Deinit(false);
                }
            }
            std::string mismatch = Mismatch(description_.inputs, inputs, "input");
            if (mismatch.empty()) {
                mismatch = Mismatch(description_.outputs, outputs, "output");
            }
            if (!mismatch.empty()) {
                failure.text = mismatch;
                return Deinit(false);
            }
        }
        if (outputs.empty() && o_.compareModel.size() > 0) {
            failure.text = "--compare-in-process needs the outputs: give each with -o TYPE:SHAPE";
            return Deinit(false);
        }
        vuna::Context inPara = o_.params;
        AddDescriptions(inputs, "inputDescription", inPara);
        AddDescriptions(outputs, "outputDescription", inPara);
        std::vector<std::shared_ptr<vuna::ITensor>> in, out;
        for (const Tensor& t : inputs) {
            in.push_back(t.Buffer());
        }
        for (const Tensor& t : outputs) {
            out.push_back(t.Buffer());
        }
        Latency latency;
        vuna::Context outPara;
        const bool progress = o_.repeat > 1 && isatty(STDERR_FILENO) == 1;
        for (long run = 0; run < o_.repeat; ++run) {
            outPara = vuna::Context{};
            g_log.firstError.clear();
            const auto start = std::chrono::steady_clock::now();
            const int32_t result = client_->Process(inPara, in, out, outPara);
            const auto end = std::chrono::steady_clock::now();
            if (result != 0) {
                if (progress) {
                    std::fprintf(stderr, "\r\033[K");
                }
                failure = EngineFailure(
                    o_.repeat > 1 ? "Process (run " + std::to_string(run + 1) + ")" : "Process", result, o_);
                return Deinit(false);
            }
            latency.ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
            if (progress && (run + 1 == o_.repeat || run % 10 == 0)) {
                std::fprintf(stderr, "\r\033[Krun %ld/%ld  last %.3f ms", run + 1, o_.repeat,
                             latency.ms.back());
                if (run + 1 == o_.repeat) {
                    std::fprintf(stderr, "\r\033[K");
                }
            }
        }
        ReportOutputs(outputs, outPara);
        if (o_.repeat > 1) {
            ReportLatency(latency);
        }
        if (!o_.saveDir.empty()) {
            std::vector<std::string> files;
            if (!SaveOutputs(outputs, o_.saveDir, files, failure)) {
                return Deinit(false);
            }
            for (size_t i = 0; i < files.size(); ++i) {
                json_["outputs"][i]["file"] = files[i];
                if (!o_.json) {
                    std::printf("wrote %s\n", files[i].c_str());
                }
            }
        }
        if (!o_.compareModel.empty() && !Compare(inputs, outputs, failure)) {
            return Deinit(false);
        }
        return Deinit(true);
    }

    // Asks the engine what it exchanges (a Process whose inPara holds "describe", with the images'
    // descriptions the vision engines read). The engine's result; description_ is filled when the
    // reply describes.
    int32_t Describe(const std::vector<Tensor>& inputs, const std::vector<Tensor>& outputs) {
        vuna::Context inPara{{"describe", ""}};
        AddDescriptions(inputs, "inputDescription", inPara);
        AddDescriptions(outputs, "outputDescription", inPara);
        vuna::Context reply;
        g_log.firstError.clear();
        const int32_t result = client_->Process(inPara, {}, {}, reply);
        description_.available = result == 0 && ReadPorts(reply, "input", description_.inputs) &&
                                 ReadPorts(reply, "output", description_.outputs);
        if (!description_.available) {
            description_ = Description{};
        }
        const std::string* runtime = reply.Find("runtime");
        description_.runtime = result == 0 && runtime != nullptr ? *runtime : "";
        return result;
    }

    void ReportDescription() {
        json_["describe"] = {{"inputs", PortsJson(description_.inputs)},
                             {"outputs", PortsJson(description_.outputs)}};
        if (o_.json) {
            return;
        }
        for (const auto* kind : {"input", "output"}) {
            const auto& ports = std::string(kind) == "input" ? description_.inputs : description_.outputs;
            std::printf("%ss: %zu\n", kind, ports.size());
            for (size_t i = 0; i < ports.size(); ++i) {
                std::printf("  %s %zu %s\n", kind, i, ports[i].Text().c_str());
            }
        }
    }

    // Deinit's own failure is reported only when the run went well so far.
    bool Deinit(bool ok) {
        const int32_t result = client_->Deinit();
        if (ok && result != 0) {
            std::fprintf(stderr, "aiengine_run: Deinit failed with %s\n", ResultText(result).c_str());
            return false;
        }
        return ok;
    }

    // The tensor utility's description of an all-image or all-NN list, which the vision engines
    // need and the onnx engine checks against its model (kept when the caller gave the key).
    static void AddDescriptions(const std::vector<Tensor>& tensors, const std::string& key,
                                vuna::Context& inPara) {
        const auto image = [](const Tensor& t) { return t.image; };
        const size_t images = static_cast<size_t>(std::count_if(tensors.begin(), tensors.end(), image));
        if (tensors.empty() || inPara.Find(key) != nullptr || (images != 0 && images != tensors.size())) {
            return;
        }
        std::vector<std::shared_ptr<vuna::IImageBuffer>> pictures;
        std::vector<std::shared_ptr<vuna::INeuralNetworkBuffer>> nns;
        for (const Tensor& t : tensors) {
            if (t.image) {
                pictures.push_back(t.picture);
            } else {
                nns.push_back(t.nn);
            }
        }
        std::string description;
        if (images != 0) {
            vuna::GetTensorUtilForClient()->ConvertImageBuffers(pictures, description);
        } else {
            vuna::GetTensorUtilForClient()->ConvertNeuralNetworkBuffers(nns, description);
        }
        if (!description.empty()) {
            inPara.Set(key, description);
        }
    }

    void ReportOutputs(const std::vector<Tensor>& outputs, const vuna::Context& outPara) {
        json_["outputs"] = Json::array();
        for (size_t i = 0; i < outputs.size(); ++i) {
            const Tensor& t = outputs[i];
            const Summary s = Summarise(t);
            Json entry;
            entry["index"] = i;
            entry["kind"] = t.image ? "image" : "tensor";
            entry["type"] = t.TypeName();
            entry["shape"] = t.shape;
            entry["bytes"] = t.Buffer()->Size();
            entry["min"] = s.min;
            entry["max"] = s.max;
            entry["mean"] = s.mean;
            entry["nonFinite"] = s.nonFinite;
            entry["first"] = Json::array();
            for (double v : s.first) {
                entry["first"].push_back(std::isfinite(v) ? Json(v) : Json(Number(v)));
            }
            json_["outputs"].push_back(entry);
            if (!o_.json) {
                std::string first;
                for (double v : s.first) {
                    first += " " + Number(v);
                }
                std::printf("output %zu: %s %s %s  min %s  max %s  mean %s%s  first%s%s\n", i,
                            t.image ? "image" : "tensor", t.TypeName().c_str(), ShapeText(t.shape).c_str(),
                            Number(s.min).c_str(), Number(s.max).c_str(), Number(s.mean).c_str(),
                            s.nonFinite > 0 ? ("  non-finite " + std::to_string(s.nonFinite)).c_str() : "",
                            first.c_str(), s.count > FIRST_VALUES ? " ..." : "");
            }
        }
        json_["outPara"] = Json::object();
        for (const auto& [key, value] : outPara) {
            json_["outPara"][key] = value;
            if (!o_.json) {
                std::printf("outPara %s = %s\n", key.c_str(),
                            Printable(value) ? value.c_str()
                                             : ("<" + std::to_string(value.size()) + " bytes>").c_str());
            }
        }
    }

    void ReportLatency(const Latency& latency) {
        const double p50 = latency.Percentile(50), p90 = latency.Percentile(90), p99 = latency.Percentile(99);
        const double lo = *std::min_element(latency.ms.begin(), latency.ms.end());
        const double hi = *std::max_element(latency.ms.begin(), latency.ms.end());
        double sum = 0;
        for (double v : latency.ms) {
            sum += v;
        }
        const double mean = sum / static_cast<double>(latency.ms.size());
        json_["latencyMs"] = {{"runs", latency.ms.size()},
                              {"p50", p50},
                              {"p90", p90},
                              {"p99", p99},
                              {"min", lo},
                              {"max", hi},
                              {"mean", mean}};
        if (!o_.json) {
            std::printf(
                "latency of %zu runs: p50 %.3f ms  p90 %.3f ms  p99 %.3f ms  (min %.3f, max %.3f, mean "
                "%.3f)\n",
                latency.ms.size(), p50, p90, p99, lo, hi, mean);
        }
    }

    // Runs the model in process with the runtime the engine ran ("onnxruntime", "opencv"; an
    // engine that names none is compared with OpenCV) and compares the outputs.
    bool Compare(const std::vector<Tensor>& inputs, const std::vector<Tensor>& outputs, Failure& failure) {
        (void)inputs;  // each runtime's comparison is built only where its runtime is there
        (void)outputs;
        Comparison c;
        const std::string& runtime = description_.runtime;
        bool compared = false;
        if (runtime == "onnxruntime") {
            compared = CompareOnOrt(o_, inputs, outputs, description_, c, failure);
        } else if (runtime == "opencv" || runtime.empty()) {
#ifdef AIENGINE_RUN_HAVE_DNN
            std::vector<std::string> inputNames, outputNames;
            for (const Port& p : description_.inputs) {
                inputNames.push_back(p.name);
            }
            for (const Port& p : description_.outputs) {
                outputNames.push_back(p.name);
            }
            compared = CompareOnOpenCv(o_, inputs, outputs, inputNames, outputNames, c, failure);
#else
            failure.text = "--compare-in-process: this aiengine_run was built without OpenCV's DNN module";
            return false;
#endif
        } else {
            failure.text = "--compare-in-process: the engine ran runtime [" + runtime +
                           "], which the comparison does not run (onnxruntime, opencv)";
            return false;
        }
        if (!compared) {
            return false;
        }
        json_["compare"] = {{"model", o_.compareModel}, {"runtime", runtime.empty() ? "opencv" : runtime},
                            {"in", c.runtime},          {"values", c.values},
                            {"matching", c.matching},   {"largestDifference", c.largest},
                            {"tolerance", o_.tolerance}};
        if (!o_.json) {
            std::printf("in process (%s): %llu of %llu values match (tolerance %s), largest difference %s\n",
                        c.runtime.c_str(), static_cast<unsigned long long>(c.matching),
                        static_cast<unsigned long long>(c.values), Number(o_.tolerance).c_str(),
                        Number(c.largest).c_str());
        }
        if (c.matching != c.values) {
            failure.text = "--compare-in-process: " + std::to_string(c.values - c.matching) + " of " +
                           std::to_string(c.values) + " values differ by more than " + Number(o_.tolerance) +
                           " (largest " + Number(c.largest) + ")";
            return false;
        }
        return true;
    }

    const Options& o_;
    std::shared_ptr<vuna::IEngineService> client_;
    Description description_;
    Json json_;
};

}  // namespace
}  // namespace aiengine_run

int main(int argc, char** argv) {
    using namespace aiengine_run;
    Options options;
    bool done = false;
    const int status = ParseOptions(argc, argv, options, done);
    if (status != 0 || done) {
        return status;
    }
    g_log.verbose = options.verbose;
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    AI_Log_SetSink(&LogCapture::Sink, &g_log);
    const int result = Runner(options).Run();
    AI_Log_SetSink(nullptr, nullptr);
    return result;
}
