#include "run_compare.h"

#include <opencv2/core.hpp>
#ifdef AIENGINE_RUN_HAVE_DNN
#include <opencv2/dnn.hpp>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "decimal.h"
#include "ort_session.h"
#include "tensor_types.h"

namespace aiengine_run {
namespace {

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

// A session of the model file with the engine's thread count, named in `c`; null with `failure` set.
std::unique_ptr<aiengine::onnx::OrtModelSession> OrtSession(const Options& o, const std::string& prefix,
                                                            Comparison& c, Failure& failure) {
    std::string bytes;
    {
        std::ifstream in(o.compareModel, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (!in && !in.eof()) {
            failure.text = prefix + "cannot be read";
            return nullptr;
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
        return nullptr;
    }
    c.runtime = "ONNX Runtime, " + std::to_string(threads) + (threads == 1 ? " thread" : " threads");
    return session;
}

// ONNX Runtime's views of the inputs, laid out as the engine describes them; false with `failure`
// set for an image.
bool OrtInputs(const std::vector<Tensor>& inputs, const Description& description, const std::string& prefix,
               std::vector<aiengine::onnx::OrtTensorView>& views, Failure& failure) {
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
    return true;
}

// Compares ONNX Runtime's `results` with the server's `outputs`, value by value.
bool CompareOrtResults(const Options& o, const std::vector<aiengine::onnx::OrtOwnedTensor>& results,
                       const std::vector<Tensor>& outputs, const std::string& prefix, Comparison& c,
                       Failure& failure) {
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

// Runs the model in this process with ONNX Runtime, with the session options and thread count of
// the onnx engine, on the same inputs (laid out as the engine describes them), and compares every
// output value with the server's.
bool CompareOnOrt(const Options& o, const std::vector<Tensor>& inputs, const std::vector<Tensor>& outputs,
                  const Description& description, Comparison& c, Failure& failure) {
    const std::string prefix = "--compare-in-process " + o.compareModel + ": ";
    std::unique_ptr<aiengine::onnx::OrtModelSession> session = OrtSession(o, prefix, c, failure);
    std::vector<aiengine::onnx::OrtTensorView> views;
    if (session == nullptr || !OrtInputs(inputs, description, prefix, views, failure)) {
        return false;
    }
    std::string why;
    std::vector<aiengine::onnx::OrtOwnedTensor> results;
    if (!session->Run(views, results, why)) {
        failure.text = prefix + "ONNX Runtime failed: " + why;
        return false;
    }
    return CompareOrtResults(o, results, outputs, prefix, c, failure);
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

// Sets the inputs of `net` (by the names the engine described, where it did); false with `failure`
// set for an input the comparison does not feed OpenCV.
bool SetCvInputs(cv::dnn::Net& net, const std::vector<Tensor>& inputs,
                 const std::vector<std::string>& inputNames, const std::string& prefix, Failure& failure) {
    if (inputs.size() > 1 && inputNames.size() != inputs.size()) {
        failure.text =
            prefix + "a model of several inputs needs their names, which the engine did not describe";
        return false;
    }
    for (size_t i = 0; i < inputs.size(); ++i) {
        cv::Mat blob;
        if (inputs[i].image || !InputBlob(inputs[i], blob)) {
            failure.text = prefix + "input " + std::to_string(i) + " is " + inputs[i].TypeName() +
                           ", which the comparison does not feed OpenCV (float32, uint8, int8, int32, int64)";
            return false;
        }
        net.setInput(blob, inputNames.empty() ? "" : inputNames[i]);
    }
    return true;
}

// Runs OpenCV's network of the model file on `inputs` into `results`; false with `failure` set.
bool ForwardOnCv(const Options& o, const std::vector<Tensor>& inputs, size_t outputCount,
                 const std::vector<std::string>& inputNames, const std::vector<std::string>& outputNames,
                 const std::string& prefix, std::vector<cv::Mat>& results, Failure& failure) {
    try {
        cv::dnn::Net net = cv::dnn::readNetFromONNX(o.compareModel);
        if (!SetCvInputs(net, inputs, inputNames, prefix, failure)) {
            return false;
        }
        std::vector<std::string> names = outputNames;
        if (names.empty()) {
            names = net.getUnconnectedOutLayersNames();
            if ((names.size() != outputCount || outputCount > 1) && (outputCount != 1 || names.size() != 1)) {
                failure.text =
                    prefix + "the model's output names are not known (the engine did not describe them)";
                return false;
            }
        }
        net.forward(results, names);
    } catch (const cv::Exception& e) {
        std::string what = e.what();
        std::replace(what.begin(), what.end(), '\n', ' ');
        failure.text = prefix + "OpenCV failed: " + what;
        return false;
    }
    return true;
}

// Runs the model in this process with OpenCV's DNN module on the same inputs and compares every
// output value with the server's (as the element type the server wrote).
bool CompareOnOpenCv(const Options& o, const std::vector<Tensor>& inputs, const std::vector<Tensor>& outputs,
                     const std::vector<std::string>& inputNames, const std::vector<std::string>& outputNames,
                     Comparison& c, Failure& failure) {
    const std::string prefix = "--compare-in-process " + o.compareModel + ": ";
    std::vector<cv::Mat> results;
    if (!ForwardOnCv(o, inputs, outputs.size(), inputNames, outputNames, prefix, results, failure)) {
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

}  // namespace

bool CompareInProcess(const Options& o, const std::vector<Tensor>& inputs, const std::vector<Tensor>& outputs,
                      const Description& description, Comparison& c, Failure& failure) {
    const std::string& runtime = description.runtime;
    if (runtime == "onnxruntime") {
        return CompareOnOrt(o, inputs, outputs, description, c, failure);
    }
    if (runtime != "opencv" && !runtime.empty()) {
        failure.text = "--compare-in-process: the engine ran runtime [" + runtime +
                       "], which the comparison does not run (onnxruntime, opencv)";
        return false;
    }
#ifdef AIENGINE_RUN_HAVE_DNN
    std::vector<std::string> inputNames, outputNames;
    for (const Port& p : description.inputs) {
        inputNames.push_back(p.name);
    }
    for (const Port& p : description.outputs) {
        outputNames.push_back(p.name);
    }
    return CompareOnOpenCv(o, inputs, outputs, inputNames, outputNames, c, failure);
#else
    failure.text = "--compare-in-process: this aiengine_run was built without OpenCV's DNN module";
    return false;
#endif
}

}  // namespace aiengine_run
