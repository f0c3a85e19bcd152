/*
 * The Python module `vuna`: the engine client library for Python, on its public headers.
 *
 * Engine clients (create_engine_client) with Init, Process, Deinit and RegisterListener; NN and image
 * buffers whose mapped memory is a numpy array without a copy (array(), and the buffer protocol);
 * Contexts as dicts of str or bytes; results as members of the IntEnum vuna.Result. Every result is
 * the C++ interface's own: a failure is a non-zero Result, never an exception. Exceptions are raised
 * only for misuse of the module (an argument of the wrong type).
 *
 * onnxruntime_in_process runs an ONNX model in this process with ONNX Runtime as the onnx engine
 * runs it (its session layer, options and thread count), the library loaded from beside the onnx
 * engine, so that a caller can compare the engine's outputs with the same model here.
 *
 * Threads: every call into the library runs with the GIL released, so the transport's own thread
 * can deliver an event to a Python listener (which takes the GIL for the call) while another thread
 * waits in Process.
 */
#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <dlfcn.h>
#include <sched.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "aiengine_describe.h"
#include "decimal.h"
#include "engine_result.h"
#include "engine_service.h"
#include "engine_tensor.h"
#include "ort_session.h"
#include "rpc_request.h"
#include "vuna_version.h"

namespace py = pybind11;

namespace {

// The enumerations as Python IntEnums, made once at import and kept for the life of the process
// (never destroyed: their references would be given back after the interpreter is gone).
py::object& g_result = *new py::object();
py::object& g_dataType = *new py::object();
py::object& g_imageFormat = *new py::object();

// A member of `enumeration` for `value`, or the plain int when it names none (a code of a newer
// server, say).
py::object Member(const py::object& enumeration, int64_t value) {
    // The enum module's own map from value to member. Looking in it avoids the ValueError that
    // calling the enumeration with an unknown value raises. An IntEnum member compares equal to
    // its number, so Python code can test the result in the same way whether it gets a member or a
    // plain int.
    py::object members = enumeration.attr("_value2member_map_");
    py::int_ key(value);
    if (members.contains(key)) {
        return members[key];
    }
    return key;
}

// Creates or looks up Python objects, so it needs the GIL; the methods below call it after the
// block that released the GIL has ended.
py::object ResultOf(int32_t result) {
    return Member(g_result, result);
}

// A Context key or value from str (UTF-8) or bytes; anything else is misuse.
std::string BytesOf(const py::handle& value, const char* what) {
    // bytes are taken as they are, zero bytes included, while str is encoded as UTF-8.
    if (py::isinstance<py::bytes>(value)) {
        return value.cast<std::string>();
    }
    if (py::isinstance<py::str>(value)) {
        return value.cast<std::string>();
    }
    // Names the offending Python type: a value of 5 gives "a Context value must be str or bytes,
    // not int".
    throw py::type_error(std::string("a Context ") + what + " must be str or bytes, not " +
                         py::str(value.get_type().attr("__name__")).cast<std::string>());
}

// Copies the whole dict into a C++ Context while the GIL is held. The library can then work on it
// with the GIL released and without touching a Python object. None gives an empty Context.
vuna::Context ContextOf(const py::object& dict) {
    vuna::Context context;
    if (dict.is_none()) {
        return context;
    }
    if (!py::isinstance<py::dict>(dict)) {
        throw py::type_error("a Context must be a dict of str or bytes");
    }
    for (const auto& [key, value] : dict.cast<py::dict>()) {
        context.Set(BytesOf(key, "key"), BytesOf(value, "value"));
    }
    return context;
}

// str where the bytes are UTF-8, bytes otherwise.
py::object TextOrBytes(const std::string& bytes) {
    // "strict" makes the decoder fail at the first invalid sequence instead of replacing it, so no
    // data is lost: the byte 0xff alone comes back as bytes.
    PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "strict");
    if (text != nullptr) {
        // The decoder returned a new reference; stealing takes it over, where borrowing would add
        // a second one and leak the string.
        return py::reinterpret_steal<py::object>(text);
    }
    // The failed decoding left a Python exception pending. It has to be cleared, or it would
    // surface later in some unrelated call.
    PyErr_Clear();
    return py::bytes(bytes);
}

// Overwrites entries with the same key and leaves the others alone. A key that is valid UTF-8 is
// stored as str, so an entry the caller made under b"name" is not replaced by "name": Python
// treats the two as different keys.
void MergeInto(const vuna::Context& context, py::dict& dict) {
    for (const auto& [key, value] : context) {
        dict[TextOrBytes(key)] = TextOrBytes(value);
    }
}

py::dict DictOf(const vuna::Context& context) {
    py::dict dict;
    MergeInto(context, dict);
    return dict;
}

// A decimal of the describe reply: one to 19 digits, nothing else.
bool Decimal(const std::string* text, uint64_t& value) {
    return text != nullptr && text->size() <= 19 && vuna::ParseDecimal(*text, value);
}

// A described shape ("1x3x224x224", "?x3", "" for a scalar) as a tuple, None for a dimension the
// engine does not fix; None when there is none.
py::object ShapeOf(const std::string* text) {
    if (text == nullptr) {
        return py::none();
    }
    py::list dims;
    size_t start = 0;
    while (!text->empty()) {
        const size_t end = text->find(AIE_DESCRIBE_SHAPE_SEPARATOR, start);
        const std::string part =
            text->substr(start, end == std::string::npos ? std::string::npos : end - start);
        uint64_t value = 0;
        dims.append(Decimal(&part, value) ? py::object(py::int_(value)) : py::object(py::none()));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return py::tuple(dims);
}

// The value of the port key `field` of port `index` of `direction` in a describe reply, or null.
const std::string* PortValue(const vuna::Context& reply, const char* direction, uint32_t index,
                             const char* field) {
    char key[AIE_DESCRIBE_KEY_CAPACITY];
    return AieDescribePortKey(key, sizeof(key), direction, index, field) ? reply.Find(key) : nullptr;
}

// A member of `enumeration` for the decimal `text`, None when it is no decimal.
py::object MemberOrNone(const py::object& enumeration, const std::string* text) {
    uint64_t value = 0;
    return Decimal(text, value) ? Member(enumeration, static_cast<int64_t>(value)) : py::object(py::none());
}

// Port `index` of `direction` of a describe reply as a dict: name, shape, data_type, bytes and
// format, None for each the reply does not give (or gives in another form).
py::dict PortOf(const vuna::Context& reply, const char* direction, uint32_t index) {
    const auto field = [&](const char* name) { return PortValue(reply, direction, index, name); };
    py::dict port;
    const std::string* name = field(AIE_DESCRIBE_NAME);
    port["name"] = name != nullptr ? TextOrBytes(*name) : py::none();
    port["shape"] = ShapeOf(field(AIE_DESCRIBE_SHAPE));
    port["data_type"] = MemberOrNone(g_dataType, field(AIE_DESCRIBE_DATA_TYPE));
    uint64_t bytes = 0;
    port["bytes"] =
        Decimal(field(AIE_DESCRIBE_BYTES), bytes) ? py::object(py::int_(bytes)) : py::object(py::none());
    port["format"] = MemberOrNone(g_imageFormat, field(AIE_DESCRIBE_FORMAT));
    return port;
}

// A Python callable as the transport's listener. The transport calls it on its own thread; the
// call takes the GIL. An exception of the callable is reported as unraisable (it has no caller to
// go to) and the transport's thread goes on.
class PyListener : public vuna::rpc::IRPCListener {
public:
    explicit PyListener(py::function callable) : callable_(std::move(callable)) {}
    ~PyListener() override {
        if (Py_IsInitialized() == 0) {
            callable_.release();  // the interpreter is gone: nothing to give the reference back to
            return;
        }
        // The last reference can be dropped by a thread that does not hold the GIL, such as the
        // one in ~EngineClient, but giving back a Python reference requires it.
        py::gil_scoped_acquire gil;
        // Emptied here and not left to the member's own destructor, which runs after this body,
        // when `gil` has already been given up.
        callable_ = py::function();
    }
    void OnEvent(uint64_t serviceId, const vuna::Context& event) override {
        // An event that arrives after the interpreter has shut down is dropped, since taking the
        // GIL is no longer possible then.
        if (Py_IsInitialized() == 0) {
            return;
        }
        py::gil_scoped_acquire gil;
        try {
            // The dict is built anew for each event, so the callable may keep or change it. Its
            // return value is ignored.
            callable_(serviceId, DictOf(event));
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable("vuna listener");
        }
    }

private:
    py::function callable_;
};

// The Python object of an engine client. Dropping the last reference releases the service in the
// server and joins the transport's threads, which may be waiting for the GIL to call a listener:
// so it happens with the GIL released.
class EngineClient {
public:
    explicit EngineClient(std::shared_ptr<vuna::IEngineService> client) : client_(std::move(client)) {}
    ~EngineClient() {
        // Stays in force until the end of the body, so the GIL is taken back after the reset and
        // its joins are done. If the reset destroys the PyListener, that object takes the GIL for
        // itself.
        py::gil_scoped_release unlocked;
        client_.reset();
    }

    py::object Init(const py::object& config) {
        const vuna::Context context = ContextOf(config);
        int32_t result;
        {
            // The inner block bounds the time without the GIL: its end takes the GIL back before
            // ResultOf needs it. The conversion of the arguments has to be finished before it
            // starts. The other methods follow the same pattern.
            py::gil_scoped_release unlocked;
            result = client_->Init(context);
        }
        return ResultOf(result);
    }

    py::object Process(const py::object& inPara, const std::vector<std::shared_ptr<vuna::ITensor>>& inputs,
                       const std::vector<std::shared_ptr<vuna::ITensor>>& outputs,
                       const py::object& outPara) {
        // The argument checks come before the request, so misuse raises an exception with nothing
        // sent to the server.
        if (!outPara.is_none() && !py::isinstance<py::dict>(outPara)) {
            throw py::type_error("outPara must be a dict (or None)");
        }
        // pybind11 turns a None inside a list into a null pointer, which would otherwise go on to
        // the library.
        for (const auto* list : {&inputs, &outputs}) {
            for (const auto& tensor : *list) {
                if (!tensor) {
                    throw py::type_error("a tensor list holds None");
                }
            }
        }
        const vuna::Context in = ContextOf(inPara);
        vuna::Context out;
        int32_t result;
        {
            py::gil_scoped_release unlocked;
            result = client_->Process(in, inputs, outputs, out);
        }
        // Merged whatever the result is, so entries that come with a failure reach the caller as
        // well.
        if (!outPara.is_none()) {
            // The cast refers to the caller's own dict and makes no copy, which is how the entries
            // become visible to the caller.
            py::dict dict = outPara.cast<py::dict>();
            MergeInto(out, dict);
        }
        return ResultOf(result);
    }

    // (result, description): the engine's inputs and outputs, as a Process whose inPara holds
    // "describe" reports them; the description is None when the engine describes nothing.
    py::tuple Describe(const py::object& inPara) {
        vuna::Context in = ContextOf(inPara);
        in.Set(AIE_DESCRIBE_KEY, "");
        vuna::Context out;
        int32_t result;
        {
            py::gil_scoped_release unlocked;
            result = client_->Process(in, {}, {}, out);
        }
        py::dict description;
        const std::pair<const char*, const char*> directions[] = {
            {AIE_DESCRIBE_INPUT, AIE_DESCRIBE_INPUTS}, {AIE_DESCRIBE_OUTPUT, AIE_DESCRIBE_OUTPUTS}};
        for (const auto& [kind, countKey] : directions) {
            uint64_t count = 0;
            if (result != 0 || !Decimal(out.Find(countKey), count) || count > 4096) {
                return py::make_tuple(ResultOf(result), py::none());
            }
            py::list ports;
            for (uint64_t i = 0; i < count; ++i) {
                ports.append(PortOf(out, kind, static_cast<uint32_t>(i)));
            }
            description[countKey] = ports;
        }
        const std::string* runtime = out.Find(AIE_DESCRIBE_RUNTIME);
        description["runtime"] = runtime != nullptr ? TextOrBytes(*runtime) : py::none();
        return py::make_tuple(ResultOf(result), description);
    }

    // The C++ client stays in place afterwards; it is given up when the Python object is
    // destroyed.
    py::object Deinit() {
        int32_t result;
        {
            py::gil_scoped_release unlocked;
            result = client_->Deinit();
        }
        return ResultOf(result);
    }

    py::object RegisterListener(const py::object& callable) {
        // Stays null for None, and that null pointer is what asks the library to detach.
        std::shared_ptr<vuna::rpc::IRPCListener> listener;
        if (!callable.is_none()) {
            if (!PyCallable_Check(callable.ptr())) {
                throw py::type_error("a listener must be callable as listener(service_id, event)");
            }
            // Any callable will do, a bound method or an object with __call__ included. The
            // PyListener holds a reference to it, so the caller need not keep the callable alive.
            listener = std::make_shared<PyListener>(callable.cast<py::function>());
        }
        int32_t result;
        {
            // The transport's thread may be waiting for the GIL inside OnEvent at this moment;
            // holding it during the call could block both threads.
            py::gil_scoped_release unlocked;
            result = client_->RegisterListener(listener);
        }
        return ResultOf(result);
    }

private:
    std::shared_ptr<vuna::IEngineService> client_;
};

// numpy's element type of a DataType.
py::dtype DtypeOf(vuna::DataType type) {
    // The '<' fixes little-endian order for the wider types; one-byte types have none. There is no
    // default branch, so a compiler can warn when an enumerator is not handled.
    switch (type) {
        case vuna::DATA_TYPE_UINT8:
            return py::dtype("u1");
        case vuna::DATA_TYPE_FLOAT32:
            return py::dtype("<f4");
        case vuna::DATA_TYPE_FLOAT16:
            return py::dtype("<f2");
        case vuna::DATA_TYPE_INT32:
            return py::dtype("<i4");
        case vuna::DATA_TYPE_INT8:
            return py::dtype("i1");
        case vuna::DATA_TYPE_INT16:
            return py::dtype("<i2");
        case vuna::DATA_TYPE_BOOL:
            return py::dtype("?");
        case vuna::DATA_TYPE_INT64:
            return py::dtype("<i8");
        case vuna::DATA_TYPE_UINT32:
            return py::dtype("<u4");
        case vuna::DATA_TYPE_FLOAT64:
            return py::dtype("<f8");
    }
    // A value outside the enumeration is shown as raw bytes.
    return py::dtype("u1");
}

// The shape of an NN buffer's array: the four dimensions its size comes from.
std::vector<py::ssize_t> NnShape(const vuna::INeuralNetworkBuffer& buffer) {
    const std::vector<uint32_t>& dims = buffer.GetDimension().dims;
    std::vector<py::ssize_t> shape;
    // Dimensions after the fourth are left out, so {2, 3, 4, 5, 6} gives (2, 3, 4, 5); a shorter
    // list is taken as it is.
    for (size_t i = 0; i < 4 && i < dims.size(); ++i) {
        shape.push_back(static_cast<py::ssize_t>(dims[i]));
    }
    return shape;
}

// Bytes per pixel of the interleaved formats; 0 for the YUV formats with planes.
int Channels(vuna::ImageFormat format) {
    // YUYV422 counts as two because two neighbouring pixels share one U and one V: 4 bytes for 2
    // pixels. Planar formats have no fixed number of bytes per pixel position, and ImageShape
    // takes the 0 as its sign to fall back to a flat array.
    switch (format) {
        case vuna::IMAGE_FORMAT_GRAY8:
            return 1;
        case vuna::IMAGE_FORMAT_YUYV422:
            return 2;
        case vuna::IMAGE_FORMAT_RGB888:
        case vuna::IMAGE_FORMAT_BGR888:
            return 3;
        case vuna::IMAGE_FORMAT_RGBA8888:
        case vuna::IMAGE_FORMAT_BGRA8888:
        case vuna::IMAGE_FORMAT_ARGB8888:
            return 4;
        default:
            return 0;
    }
}

// An image's array: batch, height, width and channels of uint8; the bytes alone for YUV planes.
std::vector<py::ssize_t> ImageShape(const vuna::IImageBuffer& image) {
    const int channels = Channels(image.Format());
    if (channels == 0) {
        return {static_cast<py::ssize_t>(image.Size())};
    }
    // One 640 by 480 RGB888 image gives (1, 480, 640, 3), which is 921600 bytes. Height comes
    // before width, as numpy code expects of images.
    return {image.Batch(), image.Height(), image.Width(), channels};
}

// The tensor's mapped memory as an array of `dtype` and `shape`, with `owner` (the Python buffer
// object) as its base: the array keeps the buffer, and so the mapping, alive.
py::array ArrayOf(const vuna::ITensor& tensor, const py::dtype& dtype, const std::vector<py::ssize_t>& shape,
                  const py::object& owner) {
    // The empty strides let pybind11 lay the array out in C order without gaps. Passing `owner` as
    // the base also matters for the data: without a base, pybind11 would copy the memory into a
    // new array, and writes would no longer reach the buffer.
    return py::array(dtype, shape, {}, tensor.Data(), owner);
}

py::buffer_info BufferInfoOf(const vuna::ITensor& tensor, const py::dtype& dtype,
                             const std::vector<py::ssize_t>& shape) {
    std::vector<py::ssize_t> strides(shape.size());
    py::ssize_t stride = dtype.itemsize();
    // Builds C-order strides from the last dimension to the first: float32 with shape (1, 3, 2, 2)
    // gives 4, 8, 16 and 48, so (48, 16, 8, 4). The decrement inside the condition lets the
    // unsigned index stop after 0.
    for (size_t i = shape.size(); i-- > 0;) {
        strides[i] = stride;
        stride *= shape[i];
    }
    // The buffer protocol wants a one-letter format, which dtype.char supplies, for example 'f'
    // for float32. The final false marks the view as writable.
    return py::buffer_info(tensor.Data(), dtype.itemsize(), py::str(dtype.attr("char")).cast<std::string>(),
                           static_cast<py::ssize_t>(shape.size()), shape, strides, false);
}

py::tuple HandleOf(const vuna::ITensor& tensor) {
    // Starts as descriptor -1 with zeros, which is what Python sees if GetHandle fails without
    // filling it in. The result is handed on as a plain int here, not as a vuna.Result.
    vuna::NativeHandle handle{-1, 0, 0};
    const int32_t result = tensor.GetHandle(handle);
    return py::make_tuple(result, handle.fd, handle.size, handle.reserved);
}

py::object MakeIntEnum(const char* name, const std::vector<std::pair<const char*, int64_t>>& members) {
    py::list pairs;
    for (const auto& [member, value] : members) {
        pairs.append(py::make_tuple(member, value));
    }
    // The functional form of IntEnum takes the name and a list of (member, value) pairs. If two
    // names share a value, the later one becomes an alias of the first.
    py::object enumeration = py::module_::import("enum").attr("IntEnum")(name, pairs);
    // Without this the class would carry a module name guessed from the calling frame. Pickle
    // looks a member up as vuna.Result, which works because the module stores each enumeration
    // under its own name.
    enumeration.attr("__module__") = "vuna";
    return enumeration;
}

std::vector<std::pair<const char*, int64_t>> ResultMembers() {
    std::vector<std::pair<const char*, int64_t>> members;
    // Asks the library for the name of each code, so there is no second list to keep in step.
    // Codes without a name are left out, and Member passes them on as plain ints, as it does for a
    // code outside -200..200.
    for (int32_t code = -200; code <= 200; ++code) {
        const char* name = vuna::EngineResultName(code);
        // Wrapped in std::string so that the text is compared and not the addresses of two C
        // strings.
        if (std::string(name) != "ENGINE_E_UNKNOWN") {
            members.emplace_back(name, code);
        }
    }
    return members;
}

// numpy's type of each ONNX element type the client library has a DataType for (TensorProto
// numbering).
struct OnnxDtype {
    int32_t onnxType;
    char kind;  // numpy's dtype.kind
    py::ssize_t size;
    const char* dtype;
};
constexpr OnnxDtype ONNX_DTYPES[] = {
    {1, 'f', 4, "f4"}, {2, 'u', 1, "u1"}, {3, 'i', 1, "i1"},  {5, 'i', 2, "i2"},  {6, 'i', 4, "i4"},
    {7, 'i', 8, "i8"}, {9, 'b', 1, "?"},  {10, 'f', 2, "f2"}, {11, 'f', 8, "f8"}, {12, 'u', 4, "u4"}};

// ONNX Runtime as the onnx engine loads it: the build tree's staged copy or the installed one,
// each relative to the folder of this module.
const OrtApi* LoadOrt(std::string& why) {
    const std::string path =
        aiengine::onnx::FindOnnxRuntime({VUNA_PYTHON_ORT_IN_BUILD, VUNA_PYTHON_ORT_INSTALLED});
    aiengine::onnx::SetOnnxRuntimeLog([](bool, const char*) {});  // its failures come back as statuses
    return aiengine::onnx::LoadOnnxRuntime(path, why);
}

// (outputs, why): the model file `path` run once in this process with ONNX Runtime on `inputs`
// (numpy arrays, in the model's order), with `threads` threads (0: every core of the CPU affinity,
// what the onnx engine computes with for a client alone without a "threads" wish). outputs is the
// list of the model's outputs as numpy arrays and why is empty, or outputs is None and why says
// what failed.
py::tuple OnnxRuntimeInProcess(const std::string& path, const py::list& inputs, int threads) {
    std::vector<py::array> arrays;
    std::vector<int32_t> types;
    for (const py::handle& item : inputs) {
        if (!py::isinstance<py::array>(item)) {
            throw py::type_error("an input is not a numpy array");
        }
        py::array array = py::array::ensure(item, py::array::c_style);
        int32_t type = 0;
        const py::dtype dtype = array.dtype();
        const bool native = dtype.attr("byteorder").cast<std::string>() != ">";
        for (const OnnxDtype& d : ONNX_DTYPES) {
            type = native && dtype.kind() == d.kind && dtype.itemsize() == d.size ? d.onnxType : type;
        }
        if (type == 0) {
            throw py::type_error("an input's dtype is none of the client library's DataTypes");
        }
        arrays.push_back(array);
        types.push_back(type);
    }
    if (threads < 0) {
        throw py::type_error("threads must be 0 or more");
    }
    std::vector<aiengine::onnx::OrtTensorView> views;
    for (size_t i = 0; i < arrays.size(); ++i) {
        std::vector<int64_t> shape(arrays[i].shape(), arrays[i].shape() + arrays[i].ndim());
        // ONNX Runtime only reads an input.
        views.push_back(aiengine::onnx::OrtTensorView{types[i], shape, const_cast<void*>(arrays[i].data()),
                                                      static_cast<uint64_t>(arrays[i].nbytes())});
    }
    std::string why;
    std::vector<aiengine::onnx::OrtOwnedTensor> outputs;
    bool ran = false;
    {
        py::gil_scoped_release unlocked;
        std::string bytes;
        FILE* file = std::fopen(path.c_str(), "rb");
        if (file != nullptr) {
            char chunk[65536];
            for (size_t n; (n = std::fread(chunk, 1, sizeof(chunk), file)) > 0;) {
                bytes.append(chunk, n);
            }
            ran = std::ferror(file) == 0;
            std::fclose(file);
        }
        if (!ran) {
            why = path + ": cannot be read";
        } else {
            ran = false;
            const OrtApi* api = LoadOrt(why);
            auto session = api != nullptr ? aiengine::onnx::OrtModelSession::Create(
                                                api, bytes.data(), bytes.size(),
                                                threads > 0 ? threads : aiengine::onnx::AffinityCores(), why)
                                          : nullptr;
            ran = session != nullptr && session->Run(views, outputs, why);
        }
    }
    if (!ran) {
        return py::make_tuple(py::none(), why);
    }
    py::list arraysOut;
    for (const aiengine::onnx::OrtOwnedTensor& t : outputs) {
        const char* dtype = nullptr;
        for (const OnnxDtype& d : ONNX_DTYPES) {
            dtype = d.onnxType == t.elementType ? d.dtype : dtype;
        }
        if (dtype == nullptr) {
            return py::make_tuple(py::none(), "an output is of ONNX element type " +
                                                  std::to_string(t.elementType) + ", which has no DataType");
        }
        py::array array(py::dtype(dtype), std::vector<py::ssize_t>(t.shape.begin(), t.shape.end()));
        std::memcpy(array.mutable_data(), t.bytes.data(), t.bytes.size());
        arraysOut.append(array);
    }
    return py::make_tuple(arraysOut, "");
}

}  // namespace

PYBIND11_MODULE(vuna, m) {
    m.doc() =
        "The vuna engine client: engine clients of a running aiengine_server, and the NN and image "
        "buffers whose memory the server works on without a copy.";
    m.attr("__version__") = VUNA_VERSION_STRING;

    g_result = MakeIntEnum("Result", ResultMembers());
    g_dataType = MakeIntEnum("DataType", {{"DATA_TYPE_UINT8", vuna::DATA_TYPE_UINT8},
                                          {"DATA_TYPE_FLOAT32", vuna::DATA_TYPE_FLOAT32},
                                          {"DATA_TYPE_FLOAT16", vuna::DATA_TYPE_FLOAT16},
                                          {"DATA_TYPE_INT32", vuna::DATA_TYPE_INT32},
                                          {"DATA_TYPE_INT8", vuna::DATA_TYPE_INT8},
                                          {"DATA_TYPE_INT16", vuna::DATA_TYPE_INT16},
                                          {"DATA_TYPE_BOOL", vuna::DATA_TYPE_BOOL},
                                          {"DATA_TYPE_INT64", vuna::DATA_TYPE_INT64},
                                          {"DATA_TYPE_UINT32", vuna::DATA_TYPE_UINT32},
                                          {"DATA_TYPE_FLOAT64", vuna::DATA_TYPE_FLOAT64}});
    g_imageFormat = MakeIntEnum("ImageFormat", {{"IMAGE_FORMAT_YUV420SP", vuna::IMAGE_FORMAT_YUV420SP},
                                                {"IMAGE_FORMAT_RGBA8888", vuna::IMAGE_FORMAT_RGBA8888},
                                                {"IMAGE_FORMAT_GRAY8", vuna::IMAGE_FORMAT_GRAY8},
                                                {"IMAGE_FORMAT_BGRA8888", vuna::IMAGE_FORMAT_BGRA8888},
                                                {"IMAGE_FORMAT_YUV422SP", vuna::IMAGE_FORMAT_YUV422SP},
                                                {"IMAGE_FORMAT_YUYV422", vuna::IMAGE_FORMAT_YUYV422},
                                                {"IMAGE_FORMAT_ARGB8888", vuna::IMAGE_FORMAT_ARGB8888},
                                                {"IMAGE_FORMAT_RGB888", vuna::IMAGE_FORMAT_RGB888},
                                                {"IMAGE_FORMAT_BGR888", vuna::IMAGE_FORMAT_BGR888}});
    m.attr("Result") = g_result;
    m.attr("DataType") = g_dataType;
    m.attr("ImageFormat") = g_imageFormat;

    m.def(
        "result_name", [](int32_t result) { return vuna::EngineResultName(result); }, py::arg("result"),
        "The name of a result (\"ENGINE_E_SERVER_LIMIT\"), or \"ENGINE_E_UNKNOWN\".");
    m.def(
        "result_text", [](int32_t result) { return vuna::EngineResultText(result); }, py::arg("result"),
        "A short text for a result (\"server: limit reached\"), or \"unknown result\".");

    py::class_<EngineClient>(m, "EngineClient",
                             "An engine service of the server; made by create_engine_client. Each "
                             "operation returns a vuna.Result (0 is success). One client must be used "
                             "by one thread at a time.")
        .def("Init", &EngineClient::Init, py::arg("config") = py::none(),
             "Initialises the service with `config` (cfgPara), a dict of str or bytes.")
        .def("Process", &EngineClient::Process, py::arg("in_para"), py::arg("inputs"), py::arg("outputs"),
             py::arg("out_para") = py::none(),
             "Runs one request: `in_para` (a dict) as inPara, the tensors of the two lists by "
             "descriptor (inputs first). The reply's entries are merged into the dict `out_para` (str "
             "where they are UTF-8, bytes otherwise); entries it does not mention stay.")
        .def("Describe", &EngineClient::Describe, py::arg("in_para") = py::none(),
             "(result, description): what the engine exchanges, asked with a Process whose inPara "
             "holds \"describe\" (with `in_para` besides, such as the vision engines' "
             "inputDescription). description is {\"inputs\": [...], \"outputs\": [...]}, each entry "
             "a dict of name, shape (a tuple, None for a dimension the engine does not fix), "
             "data_type, bytes and format (None where not given), and \"runtime\" is the runtime "
             "the engine runs (the onnx engine's \"onnxruntime\" or \"opencv\"; None where not "
             "given); description is None when the engine describes nothing.")
        .def("Deinit", &EngineClient::Deinit)
        .def("RegisterListener", &EngineClient::RegisterListener, py::arg("listener"),
             "Hands `listener(service_id, event)` to the transport, which calls it on its own thread "
             "with each event (a dict); None detaches. It must return quickly.");

    m.def("onnxruntime_in_process", &OnnxRuntimeInProcess, py::arg("model_file"), py::arg("inputs"),
          py::arg("threads") = 0,
          "(outputs, why): the ONNX model file `model_file` run once in this process with ONNX Runtime as "
          "the onnx engine runs it (its session options, the library installed beside the engine) on "
          "`inputs`, a list of numpy arrays in the model's order, each of a dtype with a vuna.DataType. "
          "`threads` is the size of its thread pool; 0 is every core of the CPU affinity, which is what "
          "the engine computes with for a client alone that gives no \"threads\". outputs is the list "
          "of the model's outputs as numpy arrays and why is \"\", or outputs is None and why says what "
          "failed.");
    m.def(
        "create_engine_client",
        [](const std::string& serviceType, const std::string& dllPath) -> py::object {
            std::shared_ptr<vuna::IEngineService> client;
            {
                py::gil_scoped_release unlocked;
                vuna::CreateEngineClient(serviceType, dllPath, client);
            }
            if (!client) {
                return py::none();
            }
            return py::cast(std::make_unique<EngineClient>(std::move(client)));
        },
        py::arg("service_type"), py::arg("dll_path"),
        "A client for `service_type` of the engine plugin `dll_path`, or None when memory is exhausted.");

    py::class_<vuna::ITensor, std::shared_ptr<vuna::ITensor>>(m, "Tensor")
        .def("Size", &vuna::ITensor::Size, "The byte size of the tensor's memory.")
        .def("GetHandle", &HandleOf,
             "(result, fd, size, reserved): the tensor's own descriptor, which stays the tensor's.")
        .def_property_readonly(
            "address", [](const vuna::ITensor& t) { return reinterpret_cast<uintptr_t>(t.Data()); },
            "The address of the mapped memory in this process.");

    py::class_<vuna::INeuralNetworkBuffer, vuna::ITensor, std::shared_ptr<vuna::INeuralNetworkBuffer>>(
        m, "NeuralNetworkBuffer", py::buffer_protocol(),
        "A neural-network buffer: one DMA buffer, mapped. array() is its memory as a numpy array of its "
        "element type and first four dimensions, without a copy.")
        .def("GetDimension",
             [](const vuna::INeuralNetworkBuffer& b) {
                 return py::make_tuple(Member(g_dataType, b.GetDimension().dataType), b.GetDimension().dims);
             })
        .def(
            "array",
            [](const py::object& self) {
                const auto& b = self.cast<const vuna::INeuralNetworkBuffer&>();
                return ArrayOf(b, DtypeOf(b.GetDimension().dataType), NnShape(b), self);
            },
            "The mapped memory as a numpy array; it keeps the buffer alive.")
        .def_buffer([](vuna::INeuralNetworkBuffer& b) {
            return BufferInfoOf(b, DtypeOf(b.GetDimension().dataType), NnShape(b));
        });

    py::class_<vuna::IImageBuffer, vuna::ITensor, std::shared_ptr<vuna::IImageBuffer>>(
        m, "ImageBuffer", py::buffer_protocol(),
        "An image buffer: one DMA buffer, mapped. array() is its memory as a uint8 numpy array of "
        "batch, height, width and channels (the bytes alone for YUV formats), without a copy.")
        .def("Batch", &vuna::IImageBuffer::Batch)
        .def("Height", &vuna::IImageBuffer::Height)
        .def("Width", &vuna::IImageBuffer::Width)
        .def("Format", [](const vuna::IImageBuffer& b) { return Member(g_imageFormat, b.Format()); })
        .def("ColorSpace", &vuna::IImageBuffer::ColorSpace)
        .def("Rotation", &vuna::IImageBuffer::Rotation)
        .def(
            "array",
            [](const py::object& self) {
                const auto& b = self.cast<const vuna::IImageBuffer&>();
                return ArrayOf(b, py::dtype("u1"), ImageShape(b), self);
            },
            "The mapped memory as a numpy array; it keeps the buffer alive.")
        .def_buffer([](vuna::IImageBuffer& b) { return BufferInfoOf(b, py::dtype("u1"), ImageShape(b)); });

    m.def(
        "create_neural_network_buffer",
        [](const std::vector<uint32_t>& dims, int32_t dataType) -> py::object {
            std::shared_ptr<vuna::INeuralNetworkBuffer> buffer;
            {
                py::gil_scoped_release unlocked;
                vuna::VUNA_CreateNeuralNetworkBufferWithDims(dims, static_cast<vuna::DataType>(dataType),
                                                             buffer);
            }
            return buffer ? py::cast(buffer) : py::none();
        },
        py::arg("dims"), py::arg("data_type"),
        "A buffer of `dims` (at least four; its size comes from the first four) and `data_type` (a "
        "vuna.DataType), or None when it cannot be made.");
    m.def(
        "create_image_buffer",
        [](int32_t batch, int32_t height, int32_t width, int32_t format, int32_t colorSpace,
           int32_t rotation) -> py::object {
            std::shared_ptr<vuna::IImageBuffer> buffer;
            {
                py::gil_scoped_release unlocked;
                vuna::VUNA_CreateImageBuffer(batch, height, width, static_cast<vuna::ImageFormat>(format),
                                             colorSpace, rotation, buffer);
            }
            return buffer ? py::cast(buffer) : py::none();
        },
        py::arg("batch"), py::arg("height"), py::arg("width"), py::arg("format"), py::arg("color_space") = 0,
        py::arg("rotation") = 0, "An image buffer, or None when it cannot be made.");
    m.def(
        "convert_image_buffers",
        [](const std::vector<std::shared_ptr<vuna::IImageBuffer>>& buffers) {
            std::string description;
            std::vector<std::shared_ptr<vuna::ITensor>> tensors;
            {
                py::gil_scoped_release unlocked;
                tensors = vuna::GetTensorUtilForClient()->ConvertImageBuffers(buffers, description);
            }
            return py::make_tuple(tensors, py::bytes(description));
        },
        py::arg("buffers"),
        "(tensors, description): the tensor utility's description of image buffers, which the vision "
        "engines read from inPara as inputDescription and outputDescription; empty on failure.");
    m.def(
        "convert_neural_network_buffers",
        [](const std::vector<std::shared_ptr<vuna::INeuralNetworkBuffer>>& buffers) {
            std::string description;
            std::vector<std::shared_ptr<vuna::ITensor>> tensors;
            {
                py::gil_scoped_release unlocked;
                tensors = vuna::GetTensorUtilForClient()->ConvertNeuralNetworkBuffers(buffers, description);
            }
            return py::make_tuple(tensors, py::bytes(description));
        },
        py::arg("buffers"), "(tensors, description) of NN buffers; empty on failure.");
}
