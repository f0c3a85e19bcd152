/*
 * Opens ONNX Runtime as a shared library while the process runs, and runs models held in memory
 * through its C API. LoadOnnxRuntime has to succeed first: it yields the function table that
 * sessions are built with and fills the process-wide environment they are created in. Create then
 * turns model bytes into a session and records its input and output names, which both forms of Run
 * match to the caller's tensors by position. One Run works directly on the caller's buffers, the
 * other returns copies of results whose size need not be known beforehand. Failures come back as
 * false or null with a text in why.
 */
#include "ort_session.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace aiengine::onnx {
namespace {

// How long a pool thread spins for work before it sleeps, in microseconds.
constexpr const char* SPIN_US = "100";

// The API version the headers describe; a newer library serves it too.
constexpr uint32_t API_VERSION = ORT_API_VERSION;

// Held for the whole of LoadOnnxRuntime, so two callers at once cannot both create an environment:
// the second waits and then finds g_api set.
std::mutex g_mutex;
const OrtApi* g_api = nullptr;  // once loaded, for the life of the process
// Filled before g_api is, so a non-null g_api implies that an environment exists.
// OrtModelSession::Create reads it.
OrtEnv* g_env = nullptr;
// Null sends log lines to stderr.
OrtLogSink g_sink = nullptr;

// Handed to the environment at its creation, so ONNX Runtime calls it for its own messages. The
// log id and code location are dropped; severity, category and message are kept.
void ORT_API_CALL LogLine(void*, OrtLoggingLevel severity, const char* category, const char*, const char*,
                          const char* message) {
    // snprintf cuts a longer message to 511 characters and still terminates it.
    char line[512];
    std::snprintf(line, sizeof(line), "onnxruntime %s: %s", category != nullptr ? category : "",
                  message != nullptr ? message : "");
    // Severities rise in value, so fatal counts as an error too, while a warning reaches the sink
    // with false.
    const bool error = severity >= ORT_LOGGING_LEVEL_ERROR;
    if (g_sink != nullptr) {
        g_sink(error, line);
    } else {
        std::fprintf(stderr, "%s\n", line);
    }
}

// One owner for every ONNX Runtime object: released through the API's own function.
template <typename T>
class Owned {
public:
    using Release = void(ORT_API_CALL*)(T*);
    // The API's functions are reached through a table obtained at run time, so each owner carries
    // its release function instead of naming it in the type.
    explicit Owned(Release release) : release_(release) {}
    ~Owned() {
        if (object_ != nullptr) {
            release_(object_);
        }
    }
    // Take empties the source, so its destructor releases nothing and the object is freed once. A
    // std::vector of owners relies on this when it grows.
    Owned(Owned&& other) noexcept : release_(other.release_), object_(other.Take()) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    Owned& operator=(Owned&&) = delete;
    // For API calls that write a new object through a pointer. What the owner already holds is not
    // released first, so use it on an empty owner.
    T** Out() { return &object_; }
    T* Get() const { return object_; }
    T* Take() {
        T* object = object_;
        object_ = nullptr;
        return object;
    }

private:
    Release release_;
    T* object_ = nullptr;
};

// The intra-op pool's threads, made here with stacks of THREAD_STACK_BYTES: a thread's whole
// stack counts as data memory against a budget, and the C library's default is 8 MiB.
struct PoolThread {
    // Filled by pthread_create and read again by JoinPoolThread.
    pthread_t thread;
    OrtThreadWorkerFn work;
    void* param;
};

// Adapts ONNX Runtime's worker, which returns nothing, to the signature pthreads expects. The
// PoolThread is not freed here, because JoinPoolThread still needs its thread id.
void* RunPoolThread(void* arg) {
    auto* self = static_cast<PoolThread*>(arg);
    self->work(self->param);
    return nullptr;
}

// Called by ONNX Runtime for each pool thread it wants. The handle returned is the PoolThread
// itself, owned by ONNX Runtime until it passes it to JoinPoolThread; null reports failure.
OrtCustomThreadHandle CreatePoolThread(void*, OrtThreadWorkerFn work, void* param) {
    auto* self = new (std::nothrow) PoolThread{pthread_t{}, work, param};
    pthread_attr_t attributes;
    // The allocation is tested first, so attributes are not initialised without a PoolThread;
    // deleting a null pointer does nothing.
    if (self == nullptr || pthread_attr_init(&attributes) != 0) {
        delete self;
        return nullptr;
    }
    // A stack size the system refuses counts as a failure, rather than letting the thread start
    // with the default stack.
    const bool made = pthread_attr_setstacksize(&attributes, OrtModelSession::THREAD_STACK_BYTES) == 0 &&
                      pthread_create(&self->thread, &attributes, RunPoolThread, self) == 0;
    pthread_attr_destroy(&attributes);
    if (!made) {
        delete self;
        return nullptr;
    }
    return reinterpret_cast<OrtCustomThreadHandle>(self);
}

void JoinPoolThread(OrtCustomThreadHandle handle) {
    auto* self = reinterpret_cast<PoolThread*>(const_cast<OrtCustomHandleType*>(handle));
    if (self != nullptr) {
        // The thread reads its work and param from this object, so it must have ended before the
        // object is deleted.
        pthread_join(self->thread, nullptr);
        delete self;
    }
}

// A status whose failure changes nothing (freeing what ONNX Runtime handed out).
void Drop(const OrtApi* api, OrtStatus* status) {
    // Null is the API's sign of success. Any other status owns memory and has to be released even
    // when its message is ignored.
    if (status != nullptr) {
        api->ReleaseStatus(status);
    }
}

}  // namespace

// Returns the API table, or null with the reason in why. After one success the path no longer
// matters: later calls get the same table whatever they pass.
const OrtApi* LoadOnnxRuntime(const std::string& path, std::string& why) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_api != nullptr) {
        return g_api;
    }
    // ONNX Runtime's Linux build records usage, keeps a device identifier under ~/.cache/Microsoft
    // and tries to upload both unless this is set before it is loaded. It is the process's choice
    // where it set it itself (the server's worker sets it at its start, before any thread).
    setenv("ORT_DISABLE_TELEMETRY", "1", 0);
    // Kept loaded for the life of the process: its sessions and threads may outlive any caller.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // dlerror may return null, which must not be appended to a string.
        const char* error = dlerror();
        why = "ONNX Runtime cannot be loaded from [" + path + "]: " + (error != nullptr ? error : "");
        return nullptr;
    }
    using GetApiBase = const OrtApiBase*(ORT_API_CALL*)();
    // The one symbol looked up by name; every other function comes from the table it leads to.
    auto base = reinterpret_cast<GetApiBase>(dlsym(handle, "OrtGetApiBase"));
    // GetApi returns null when the library is older than the requested version, which ends in the
    // same message as a missing symbol.
    const OrtApi* api = base != nullptr && base() != nullptr ? base()->GetApi(API_VERSION) : nullptr;
    if (api == nullptr) {
        why = "[" + path + "] is no ONNX Runtime serving C API version " + std::to_string(API_VERSION);
        // Nothing has been created from the library at this point, so it can be closed again.
        dlclose(handle);
        return nullptr;
    }
    OrtStatus* status =
        api->CreateEnvWithCustomLogger(LogLine, nullptr, ORT_LOGGING_LEVEL_WARNING, "vuna", &g_env);
    if (status != nullptr) {
        why = std::string("ONNX Runtime makes no environment: ") + api->GetErrorMessage(status);
        api->ReleaseStatus(status);
        return nullptr;  // the library stays loaded: a second try finds it again
    }
    // A failure here does not stop the load; the status is just released.
    status = api->DisableTelemetryEvents(g_env);
    if (status != nullptr) {
        api->ReleaseStatus(status);
    }
    // Set last, so a failed attempt leaves it null and the next call tries again.
    g_api = api;
    return g_api;
}

// Looks for the candidates, in order, beside the binary that contains this function and returns
// the first readable one. If none is readable it returns the last candidate's path, so a later
// load error can name a place; an empty list gives an empty string.
std::string FindOnnxRuntime(const std::vector<std::string>& relative) {
    Dl_info info{};
    std::string dir;
    // dladdr maps this function's own address to the file it was loaded from, be it a plugin or
    // the main program.
    if (dladdr(reinterpret_cast<void*>(&FindOnnxRuntime), &info) != 0 && info.dli_fname != nullptr) {
        dir = info.dli_fname;
    }
    if (dir.empty() || dir[0] != '/') {
        // The main program is named as it was started, perhaps relative to another folder.
        char self[4096];
        // readlink does not terminate what it writes, so the string is built from the returned
        // length.
        const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
        dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
    }
    // Keeps everything up to and including the last slash: for "/opt/app/plugin.so" the slash is
    // at index 8, so 9 characters remain, "/opt/app/". Without a slash the folder is empty and
    // candidates are relative to the working directory.
    dir.resize(dir.rfind('/') == std::string::npos ? 0 : dir.rfind('/') + 1);
    for (const std::string& candidate : relative) {
        if (access((dir + candidate).c_str(), R_OK) == 0) {
            return dir + candidate;
        }
    }
    return relative.empty() ? std::string() : dir + relative.back();
}

// With a single candidate the same path comes back whether or not the file exists.
std::string OnnxRuntimeBesideThisObject() {
    return FindOnnxRuntime({"onnxruntime/libonnxruntime.so.1"});
}

// Counts the processors the calling thread may run on, not those of the machine: limited to 2 of
// 16, it gives 2. If the query fails the answer is 1, so it can serve as a thread count.
int AffinityCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0 ? CPU_COUNT(&set) : 1;
}

void SetOnnxRuntimeLog(OrtLogSink sink) {
    g_sink = sink;
}

// Bytes per element of a tensor type. Zero stands for every type not listed, strings among them,
// and the Run that returns owned tensors refuses such outputs.
size_t OnnxElementBytes(int32_t elementType) {
    switch (elementType) {
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8:
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8:
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL:
            return 1;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16:
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16:
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16:
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16:
            return 2;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32:
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32:
            return 4;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64:
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE:
            return 8;
        default:
            return 0;
    }
}

// Either pointer can still be null here, because Create destroys a partly built object when one of
// its steps fails.
OrtModelSession::~OrtModelSession() {
    if (session_ != nullptr) {
        api_->ReleaseSession(session_);
    }
    if (memory_ != nullptr) {
        api_->ReleaseMemoryInfo(memory_);
    }
}

// Consumes the status: afterwards it is released and must not be used. On success why is left
// untouched; on failure it gets the message with line breaks turned into spaces, so it stays on
// one line.
bool OrtModelSession::Ok(OrtStatus* status, std::string& why) const {
    if (status == nullptr) {
        return true;
    }
    why = api_->GetErrorMessage(status);
    for (char& c : why) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    // The message belongs to the status, so the release has to come after the copy into why.
    api_->ReleaseStatus(status);
    return false;
}

// Needs a successful LoadOnnxRuntime before it, since the session is created in g_env. Any early
// return destroys self, which releases whatever had been created by then.
std::unique_ptr<OrtModelSession> OrtModelSession::Create(const OrtApi* api, const void* model, size_t size,
                                                         int threads, std::string& why) {
    std::unique_ptr<OrtModelSession> self(new (std::nothrow) OrtModelSession(api, threads));
    if (self == nullptr) {
        why = "no memory for a session";
        return nullptr;
    }
    Owned<OrtSessionOptions> options(api->ReleaseSessionOptions);
    // The chain stops at the first failure, with that step's message in why. The options must all
    // be set before CreateSessionFromArray, which reads them. Operators run one after another, so
    // a single inter-op thread is enough and the parallelism lies within an operator.
    if (!self->Ok(api->CreateSessionOptions(options.Out()), why) ||
        !self->Ok(api->SetIntraOpNumThreads(options.Get(), threads), why) ||
        !self->Ok(api->SetInterOpNumThreads(options.Get(), 1), why) ||
        !self->Ok(api->SetSessionExecutionMode(options.Get(), ORT_SEQUENTIAL), why) ||
        !self->Ok(api->SetSessionGraphOptimizationLevel(options.Get(), ORT_ENABLE_ALL), why) ||
        !self->Ok(api->SessionOptionsSetCustomCreateThreadFn(options.Get(), CreatePoolThread), why) ||
        !self->Ok(api->SessionOptionsSetCustomJoinThreadFn(options.Get(), JoinPoolThread), why) ||
        // The pool's threads look for more work for at most SPIN_US after each piece of it, then
        // sleep: the operators of one inference follow each other without waking the pool each time,
        // and a worker between commands burns no core.
        !self->Ok(api->AddSessionConfigEntry(options.Get(), "session.intra_op.allow_spinning", "1"), why) ||
        !self->Ok(api->AddSessionConfigEntry(options.Get(), "session.intra_op.spin_duration_us", SPIN_US),
                  why) ||
        !self->Ok(api->AddSessionConfigEntry(options.Get(), "session.inter_op.allow_spinning", "0"), why) ||
        !self->Ok(api->CreateSessionFromArray(g_env, model, size, options.Get(), &self->session_), why) ||
        !self->Ok(api->CreateCpuMemoryInfo(OrtDeviceAllocator, OrtMemTypeDefault, &self->memory_), why)) {
        return nullptr;
    }
    OrtAllocator* allocator = nullptr;
    size_t inputs = 0;
    size_t outputs = 0;
    if (!self->Ok(api->GetAllocatorWithDefaultOptions(&allocator), why) ||
        !self->Ok(api->SessionGetInputCount(self->session_, &inputs), why) ||
        !self->Ok(api->SessionGetOutputCount(self->session_, &outputs), why)) {
        return nullptr;
    }
    // One index covers both lists: with 2 inputs and 1 output, i = 2 asks for output 0.
    for (size_t i = 0; i < inputs + outputs; ++i) {
        char* name = nullptr;
        OrtStatus* status = i < inputs
                                ? api->SessionGetInputName(self->session_, i, allocator, &name)
                                : api->SessionGetOutputName(self->session_, i - inputs, allocator, &name);
        if (!self->Ok(status, why)) {
            return nullptr;
        }
        (i < inputs ? self->inputs_ : self->outputs_).emplace_back(name);
        // The name has been copied into a std::string by now, so the allocator's memory can be
        // given back.
        Drop(api, api->AllocatorFree(allocator, name));
    }
    return self;
}

// Reports what the model declares for an output, without running it. ONNX Runtime gives -1 for a
// dimension the model leaves open, so dims cannot be multiplied into a size unchecked.
bool OrtModelSession::OutputDecl(size_t index, int32_t& elementType, std::vector<int64_t>& dims,
                                 std::string& why) const {
    Owned<OrtTypeInfo> type(api_->ReleaseTypeInfo);
    // Points into the type info and is not released by itself; it is valid as long as type lives.
    const OrtTensorTypeAndShapeInfo* tensor = nullptr;
    ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    size_t count = 0;
    if (!Ok(api_->SessionGetOutputTypeInfo(session_, index, type.Out()), why) ||
        !Ok(api_->CastTypeInfoToTensorInfo(type.Get(), &tensor), why)) {
        return false;
    }
    // For sequences, maps and other non-tensors the cast succeeds but yields null.
    if (tensor == nullptr) {
        why = "output " + std::to_string(index) + " is not a tensor";
        return false;
    }
    if (!Ok(api_->GetTensorElementType(tensor, &element), why) ||
        !Ok(api_->GetDimensionsCount(tensor, &count), why)) {
        return false;
    }
    // GetDimensions writes into the caller's array, so dims needs its full length beforehand.
    dims.assign(count, 0);
    elementType = static_cast<int32_t>(element);
    return Ok(api_->GetDimensions(tensor, dims.data(), count), why);
}

// Wraps the view's memory without copying it, so that memory must outlive the value. The caller
// owns the value and releases it.
bool OrtModelSession::MakeValue(const OrtTensorView& view, OrtValue*& value, std::string& why) const {
    // A tensor without elements still needs an address; nothing is read or written there.
    static uint64_t none = 0;
    void* data = view.data != nullptr ? view.data : &none;
    return Ok(api_->CreateTensorWithDataAsOrtValue(
                  memory_, data, static_cast<size_t>(view.bytes), view.shape.data(), view.shape.size(),
                  static_cast<ONNXTensorElementDataType>(view.elementType), &value),
              why);
}

// Views are matched to the model's inputs and outputs by position, and the model computes straight
// into the output views' memory. If inPlace is not null, it tells whether that held for all
// outputs or some had to be copied; returns before the final check leave it unset.
bool OrtModelSession::Run(const std::vector<OrtTensorView>& inputs, const std::vector<OrtTensorView>& outputs,
                          std::string& why, bool* inPlace) {
    if (inputs.size() != inputs_.size() || outputs.size() != outputs_.size()) {
        why = "the model takes " + std::to_string(inputs_.size()) + " inputs and " +
              std::to_string(outputs_.size()) + " outputs";
        return false;
    }
    // Declared before binding, so the binding is released first and the values given to it
    // afterwards.
    std::vector<Owned<OrtValue>> values;
    values.reserve(inputs.size() + outputs.size());
    Owned<OrtIoBinding> binding(api_->ReleaseIoBinding);
    if (!Ok(api_->CreateIoBinding(session_, binding.Out()), why)) {
        return false;
    }
    for (size_t i = 0; i < inputs.size() + outputs.size(); ++i) {
        const bool input = i < inputs.size();
        values.emplace_back(api_->ReleaseValue);
        if (!MakeValue(input ? inputs[i] : outputs[i - inputs.size()], *values.back().Out(), why)) {
            return false;
        }
        OrtStatus* status =
            input ? api_->BindInput(binding.Get(), inputs_[i].c_str(), values.back().Get())
                  : api_->BindOutput(binding.Get(), outputs_[i - inputs.size()].c_str(), values.back().Get());
        if (!Ok(status, why)) {
            return false;
        }
    }
    if (!Ok(api_->RunWithBinding(session_, nullptr, binding.Get()), why)) {
        return false;
    }
    // The outputs bound are the values ONNX Runtime wrote: where one is not at the caller's memory
    // (it never should be), its bytes are copied there.
    OrtAllocator* allocator = nullptr;
    OrtValue** bound = nullptr;
    size_t count = 0;
    if (!Ok(api_->GetAllocatorWithDefaultOptions(&allocator), why) ||
        !Ok(api_->GetBoundOutputValues(binding.Get(), allocator, &bound, &count), why)) {
        return false;
    }
    // On a count mismatch the loop below still runs, to release each value, but no longer indexes
    // outputs, which could be shorter.
    bool ok = count == outputs.size();
    bool same = ok;
    for (size_t i = 0; i < count; ++i) {
        void* data = nullptr;
        if (ok && Ok(api_->GetTensorMutableData(bound[i], &data), why)) {
            // An empty output with a null address was bound to MakeValue's placeholder, so the
            // addresses differ; the size test keeps that from counting as a copy.
            if (data != outputs[i].data && outputs[i].bytes > 0) {
                std::memcpy(outputs[i].data, data, static_cast<size_t>(outputs[i].bytes));
                same = false;
            }
        } else {
            ok = false;
        }
        api_->ReleaseValue(bound[i]);
    }
    // The array holding the values is a separate allocation from the values released above.
    if (bound != nullptr) {
        Drop(api_, api_->AllocatorFree(allocator, bound));
    }
    if (inPlace != nullptr) {
        *inPlace = same;
    }
    // A message already set, for instance by GetTensorMutableData, is kept rather than replaced by
    // the count.
    if (!ok && why.empty()) {
        why = "ONNX Runtime gave back " + std::to_string(count) + " outputs";
    }
    return ok;
}

// For outputs whose size the caller does not know in advance: ONNX Runtime allocates them, and
// their type, shape and bytes are copied out.
bool OrtModelSession::Run(const std::vector<OrtTensorView>& inputs, std::vector<OrtOwnedTensor>& outputs,
                          std::string& why) {
    if (inputs.size() != inputs_.size()) {
        why = "the model takes " + std::to_string(inputs_.size()) + " inputs";
        return false;
    }
    std::vector<Owned<OrtValue>> in;
    // These arrays borrow from in and inputs_. Growth of in moves the owners but not the OrtValue
    // objects, so pointers taken earlier stay valid.
    std::vector<const OrtValue*> inValues;
    std::vector<const char*> inNames;
    for (size_t i = 0; i < inputs.size(); ++i) {
        in.emplace_back(api_->ReleaseValue);
        if (!MakeValue(inputs[i], *in.back().Out(), why)) {
            return false;
        }
        inValues.push_back(in.back().Get());
        inNames.push_back(inputs_[i].c_str());
    }
    std::vector<const char*> outNames;
    for (const std::string& name : outputs_) {
        outNames.push_back(name.c_str());
    }
    // A null entry asks ONNX Runtime to allocate that output itself.
    std::vector<OrtValue*> results(outputs_.size(), nullptr);
    const bool ran = Ok(api_->Run(session_, nullptr, inNames.data(), inValues.data(), inValues.size(),
                                  outNames.data(), outNames.size(), results.data()),
                        why);
    // Ownership is taken before ran is looked at, so anything a failed run left behind is released
    // too; entries still null are skipped by the owner's destructor.
    std::vector<Owned<OrtValue>> owned;
    for (OrtValue* result : results) {
        owned.emplace_back(api_->ReleaseValue);
        *owned.back().Out() = result;
    }
    if (!ran) {
        return false;
    }
    // Cleared only after a successful run. A failure further down can leave the tensors converted
    // so far in outputs, so they count only when true is returned.
    outputs.clear();
    for (const Owned<OrtValue>& result : owned) {
        Owned<OrtTensorTypeAndShapeInfo> info(api_->ReleaseTensorTypeAndShapeInfo);
        ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
        size_t dims = 0;
        size_t elements = 0;
        void* data = nullptr;
        OrtOwnedTensor tensor;
        if (!Ok(api_->GetTensorTypeAndShape(result.Get(), info.Out()), why) ||
            !Ok(api_->GetTensorElementType(info.Get(), &element), why) ||
            !Ok(api_->GetDimensionsCount(info.Get(), &dims), why)) {
            return false;
        }
        tensor.shape.assign(dims, 0);
        if (!Ok(api_->GetDimensions(info.Get(), tensor.shape.data(), dims), why) ||
            !Ok(api_->GetTensorShapeElementCount(info.Get(), &elements), why) ||
            !Ok(api_->GetTensorMutableData(result.Get(), &data), why)) {
            return false;
        }
        tensor.elementType = static_cast<int32_t>(element);
        const size_t size = OnnxElementBytes(tensor.elementType);
        // Without a fixed element size the data is not a plain run of bytes that could be copied.
        if (size == 0) {
            why = "an output of element type " + std::to_string(tensor.elementType) + " has no fixed size";
            return false;
        }
        const auto* bytes = static_cast<const uint8_t*>(data);
        // The copy is needed because owned releases the results on return. A float output of shape
        // {2, 3} has 6 elements of 4 bytes, so 24 bytes are copied; a scalar has no dimensions but
        // one element.
        tensor.bytes.assign(bytes, bytes + elements * size);
        outputs.push_back(std::move(tensor));
    }
    return true;
}

}  // namespace aiengine::onnx
