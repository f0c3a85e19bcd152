/*
 * ONNX Runtime through its C API, as the onnx engine and the tools that compare with it run it:
 * the library loaded at run time (it is installed privately, beside the plugin), one session of a
 * model per thread count, and runs whose inputs are read where the caller holds them and whose
 * outputs are written where the caller wants them (I/O binding over the caller's memory), so that
 * no tensor byte is copied. Every session is made with the same options: sequential execution, an
 * intra-op pool of the given size whose threads (each with a stack of THREAD_STACK_BYTES) look for
 * more work for at most 100 microseconds after each piece of it and then sleep, and
 * ONNX Runtime's full graph optimisation. Nothing here throws; failures come back as false with
 * ONNX Runtime's own message.
 */
#ifndef AIENGINE_ONNX_ORT_SESSION_H
#define AIENGINE_ONNX_ORT_SESSION_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "onnxruntime_c_api.h"

namespace aiengine::onnx {

// The C API of the ONNX Runtime library at `path`, loaded once per process: later calls return the
// same table whatever path they name. Null with `why` set when it cannot be loaded.
const OrtApi* LoadOnnxRuntime(const std::string& path, std::string& why);

// The first of `relative` (paths relative to the folder of the shared object or program that
// holds this code) that can be read there, else the last of them.
std::string FindOnnxRuntime(const std::vector<std::string>& relative);

// Where the engine's copy lives: "onnxruntime/libonnxruntime.so.1" in the folder of the shared
// object (or program) that holds this code.
std::string OnnxRuntimeBesideThisObject();

// The cores this process may run on: the threads the engine's inferences compute on without a
// wish, and those of a comparison in process made as the engine runs them.
int AffinityCores();

// Where ONNX Runtime's own warnings and errors go: `sink` with the line, or standard error when
// none is set. Set before the first session is made.
using OrtLogSink = void (*)(bool error, const char* line);
void SetOnnxRuntimeLog(OrtLogSink sink);

// A tensor of a run in the caller's memory: `bytes` at `data`, elements of ONNX type `elementType`
// (TensorProto numbering) laid out as `shape`.
struct OrtTensorView {
    int32_t elementType = 0;
    std::vector<int64_t> shape;
    void* data = nullptr;
    uint64_t bytes = 0;
};

// An output ONNX Runtime allocated itself, copied out.
struct OrtOwnedTensor {
    int32_t elementType = 0;
    std::vector<int64_t> shape;
    std::vector<uint8_t> bytes;
};

class OrtModelSession {
public:
    // The stack of each thread of a session's pool.
    static constexpr size_t THREAD_STACK_BYTES = 2u << 20;

    ~OrtModelSession();
    OrtModelSession(const OrtModelSession&) = delete;
    OrtModelSession& operator=(const OrtModelSession&) = delete;

    // A session of the model `size` bytes at `model` (which need not outlive the call) with an
    // intra-op pool of `threads` threads, the caller's among them (0: ONNX Runtime's default, one
    // per physical core). Null with `why` set when ONNX Runtime refuses the model.
    static std::unique_ptr<OrtModelSession> Create(const OrtApi* api, const void* model, size_t size,
                                                   int threads, std::string& why);

    int Threads() const { return threads_; }
    const std::vector<std::string>& InputNames() const { return inputs_; }
    const std::vector<std::string>& OutputNames() const { return outputs_; }
    // The element type and dimensions (-1 for a free one) ONNX Runtime gives output `index`.
    bool OutputDecl(size_t index, int32_t& elementType, std::vector<int64_t>& dims, std::string& why) const;

    // One run: `inputs` read in place, `outputs` written in place, both in the model's order and
    // exactly of the model's types and shapes. False with `why` set when ONNX Runtime fails the run;
    // the outputs may then hold anything. `inPlace`, when given, is set to whether ONNX Runtime wrote
    // every output into the memory given for it (else it is copied there).
    bool Run(const std::vector<OrtTensorView>& inputs, const std::vector<OrtTensorView>& outputs,
             std::string& why, bool* inPlace = nullptr);
    // One run whose outputs ONNX Runtime allocates, copied out with their shapes.
    bool Run(const std::vector<OrtTensorView>& inputs, std::vector<OrtOwnedTensor>& outputs,
             std::string& why);

private:
    OrtModelSession(const OrtApi* api, int threads) : api_(api), threads_(threads) {}
    // Takes `status`: true when it is success; otherwise false, with its message in `why`.
    bool Ok(OrtStatus* status, std::string& why) const;
    bool MakeValue(const OrtTensorView& view, OrtValue*& value, std::string& why) const;

    const OrtApi* api_;
    int threads_;
    OrtSession* session_ = nullptr;
    OrtMemoryInfo* memory_ = nullptr;
    std::vector<std::string> inputs_;
    std::vector<std::string> outputs_;
};

// Bytes of one element of ONNX type `elementType`, 0 for a type without a fixed size.
size_t OnnxElementBytes(int32_t elementType);

}  // namespace aiengine::onnx

#endif
