/*
 * Asks an engine what it exchanges by sending a Process request that carries the describe key and
 * no tensors, then turns the key-value reply into Port records. Those records feed two later
 * steps: OutputFromPort makes a zeroed buffer from one port, and Mismatch compares a run's tensors
 * with a list of ports. A field the reply leaves out keeps its "not given" default in Port, and
 * the later steps test for that default before they use the field. AskDescription also empties the
 * shared g_log.firstError before its call, so the error kept there afterwards belongs to that
 * call.
 */
#include "run_description.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "aiengine_describe.h"
#include "aiengine_plugin_values.h"
#include "decimal.h"
#include "tensor_types.h"

namespace aiengine_run {
namespace {

// More ports than this are no description of an engine anyone wrote.
constexpr uint64_t MAX_PORTS = 4096;

// A key missing from the reply (null) and a text that is no decimal give the same false, so
// callers need one test for both.
bool Decimal(const std::string* text, uint64_t& value) {
    return text != nullptr && vuna::ParseDecimal(*text, value);
}

// The value of the key `field` of port `index` of `direction` in `reply`, or null.
const std::string* PortValue(const vuna::Context& reply, const char* direction, uint32_t index,
                             const char* field) {
    char key[AIE_DESCRIBE_KEY_CAPACITY];
    // A key that cannot be built gives null, which callers treat like a field the engine left out.
    return AieDescribePortKey(key, sizeof(key), direction, index, field) ? reply.Find(key) : nullptr;
}

// Never fails: a field that is missing or does not parse leaves its default, and the consumers of
// the port decide whether they can do without it.
Port PortOf(const vuna::Context& reply, const char* direction, uint32_t index) {
    const auto field = [&](const char* name) { return PortValue(reply, direction, index, name); };
    Port port;
    const std::string* name = field(AIE_DESCRIBE_NAME);
    const std::string* shape = field(AIE_DESCRIBE_SHAPE);
    uint64_t value = 0;
    port.name = name != nullptr ? *name : "";
    port.shapeText = shape != nullptr ? *shape : AIE_DESCRIBE_UNFIXED;
    // An empty shape text is a scalar, so it counts as fixed with no dimensions and skips
    // ParseShape. An absent one is not fixed, although both leave `shape` empty.
    port.shapeFixed = shape != nullptr && (shape->empty() || ParseShape(*shape, port.shape));
    // Values above INT32_MAX are dropped before the cast, which could turn them negative.
    // 4294967295 would become -1, the mark for "not given".
    if (Decimal(field(AIE_DESCRIBE_DATA_TYPE), value) && value <= INT32_MAX) {
        port.dataType = static_cast<int32_t>(value);
    }
    port.bytesFixed = Decimal(field(AIE_DESCRIBE_BYTES), port.bytes);
    if (Decimal(field(AIE_DESCRIBE_FORMAT), value) && value <= INT32_MAX) {
        port.format = static_cast<int32_t>(value);
    }
    return port;
}

// The ports of `direction` of a describe reply, counted by `countKey`; false when the count does
// not parse.
bool ReadPorts(const vuna::Context& reply, const char* direction, const char* countKey,
               std::vector<Port>& ports) {
    uint64_t count = 0;
    // The count comes from the reply, so it is bounded before it drives the loop. The bound also
    // keeps each index within the uint32_t that PortOf takes.
    if (!Decimal(reply.Find(countKey), count) || count > MAX_PORTS) {
        return false;
    }
    for (uint64_t i = 0; i < count; ++i) {
        ports.push_back(PortOf(reply, direction, static_cast<uint32_t>(i)));
    }
    return true;
}

// The dimensions of `dims` other than 1, which alone decide the layout of the elements.
std::vector<uint64_t> LayoutOf(const std::vector<uint64_t>& dims) {
    // 1x3x4x5 and 3x4x5 both give {3, 4, 5} and so count as the same layout, while 1x4x5x3 gives
    // {4, 5, 3} and does not. A scalar and a shape of only ones both give an empty list.
    std::vector<uint64_t> kept;
    std::copy_if(dims.begin(), dims.end(), std::back_inserter(kept), [](uint64_t d) { return d != 1; });
    return kept;
}

// Whether tensor `t` differs from `p` in what the engine fixes: the element type, the byte size,
// and the order of the dimensions other than 1 (NHWC is no NCHW).
bool Differs(const Port& p, const Tensor& t) {
    // The test of t.image comes first so that t.type is read only for a tensor that is no image. A
    // port with no data type (-1) or with an image format is not compared by type.
    const bool typeDiffers = !t.image && p.dataType >= 0 && p.format < 0 && p.dataType != t.type->type;
    // The size is the one check that images go through as well.
    const bool sizeDiffers = p.bytesFixed && p.bytes != t.Buffer()->Size();
    // This catches what the byte size cannot: 224x224x3 holds as many elements as a port's
    // 3x224x224. Ports with more than four dimensions other than 1 are left out of the comparison.
    const bool layoutDiffers = !t.image && p.shapeFixed && p.format < 0 && LayoutOf(p.shape).size() <= 4 &&
                               LayoutOf(p.shape) != LayoutOf(t.shape);
    return typeDiffers || sizeDiffers || layoutDiffers;
}

// The image output of `port`, zeroed.
bool ImageFromPort(const Port& port, size_t index, const std::string& fix, Tensor& t, Failure& failure) {
    t.format = PixelFormatOf(static_cast<vuna::ImageFormat>(port.format));
    // The count of dimensions must be checked before shape[0] to shape[2] are read below.
    if (t.format == nullptr || port.shape.size() != 3) {
        failure.text =
            "output " + std::to_string(index) + " " + port.Text() + " is no image the runner makes" + fix;
        return false;
    }
    t.image = true;
    // The order is batch, height, width: a shape of 2x480x640 makes a batch of two pictures, each
    // 640 wide and 480 high. Format and dimensions are set first because MakeImage gets them only
    // through `t`.
    t.height = static_cast<uint32_t>(port.shape[1]);
    t.width = static_cast<uint32_t>(port.shape[2]);
    if (!MakeImage(t, static_cast<uint32_t>(port.shape[0]), failure)) {
        return false;
    }
    std::memset(t.picture->Data(), 0, t.picture->Size());
    return true;
}

}  // namespace

std::string Port::TypeText() const {
    // The sign test keeps -1 out of the enum cast. A type without a table entry is shown by
    // number, so a port with no data type reads "DataType -1", and a format without an entry adds
    // nothing to the text.
    const ElementType* t = dataType >= 0 ? ElementTypeOf(static_cast<vuna::DataType>(dataType)) : nullptr;
    const PixelFormat* f = format >= 0 ? PixelFormatOf(static_cast<vuna::ImageFormat>(format)) : nullptr;
    std::string text = t != nullptr ? t->name : "DataType " + std::to_string(dataType);
    return f != nullptr ? text + " image " + f->name : text;
}

std::string Port::Text() const {
    return "[" + name + "] " + (shapeText.empty() ? "scalar" : shapeText) + " " + TypeText() + ", " +
           (bytesFixed ? std::to_string(bytes) : "any number of") + " bytes";
}

int32_t AskDescription(vuna::IEngineService& client, const std::vector<Tensor>& inputs,
                       const std::vector<Tensor>& outputs, Description& description) {
    vuna::Context inPara{{AIE_DESCRIBE_KEY, ""}};
    AddTensorDescriptions(inputs, AIE_INPUT_DESCRIPTION_KEY, inPara);
    AddTensorDescriptions(outputs, AIE_OUTPUT_DESCRIPTION_KEY, inPara);
    vuna::Context reply;
    // LogCapture keeps only the first error it sees, so one left by an earlier step would
    // otherwise be reported as the cause of this one.
    g_log.firstError.clear();
    const int32_t result = client.Process(inPara, {}, {}, reply);
    // The caller's object may hold an earlier answer, and ReadPorts appends to the vectors it is
    // given.
    description = Description{};
    // The chain stops at the first failure, so ports are parsed only from a successful reply. A
    // result of 0 can still leave `available` false.
    description.available = result == 0 &&
                            ReadPorts(reply, AIE_DESCRIBE_INPUT, AIE_DESCRIBE_INPUTS, description.inputs) &&
                            ReadPorts(reply, AIE_DESCRIBE_OUTPUT, AIE_DESCRIBE_OUTPUTS, description.outputs);
    if (!description.available) {
        // Drops ports already read when a later part of the reply did not parse, so an unavailable
        // description has no ports.
        description = Description{};
    }
    const std::string* runtime = reply.Find(AIE_DESCRIBE_RUNTIME);
    // Set after the reset above, which would clear it, so the runtime is kept even when the reply
    // has no usable port counts.
    description.runtime = result == 0 && runtime != nullptr ? *runtime : "";
    return result;
}

bool OutputFromPort(const Port& port, size_t index, Tensor& t, Failure& failure) {
    t.origin = "output " + std::to_string(index);
    const std::string fix = "; give it with -o TYPE:SHAPE";
    // A scalar passes, since its shape is fixed though empty.
    if (!port.shapeFixed || port.dataType < 0) {
        failure.text =
            "output " + std::to_string(index) + " " + port.Text() + " has no fixed shape and type" + fix;
        return false;
    }
    // Image ports branch off here because they are made from the pixel format, and ImageFromPort
    // does not read the data type.
    if (port.format >= 0) {
        return ImageFromPort(port, index, fix, t, failure);
    }
    t.type = ElementTypeOf(static_cast<vuna::DataType>(port.dataType));
    if (t.type == nullptr) {
        failure.text =
            "output " + std::to_string(index) + " " + port.Text() + " has an unknown DataType" + fix;
        return false;
    }
    // A scalar gets a buffer of one element. Mismatch still accepts it for the scalar port, as
    // LayoutOf drops the 1.
    t.shape = port.shape.empty() ? std::vector<uint64_t>{1} : port.shape;
    if (!MakeNn(t, failure)) {
        return false;
    }
    std::memset(t.nn->Data(), 0, t.nn->Size());
    return true;
}

std::string Mismatch(const std::vector<Port>& ports, const std::vector<Tensor>& tensors,
                     const std::string& kind) {
    // The counts are compared first because the loop below indexes both lists with the same `i`.
    if (ports.size() != tensors.size()) {
        std::string names;
        for (const Port& p : ports) {
            names += (names.empty() ? "" : ", ") + p.Text();
        }
        return "the engine takes " + std::to_string(ports.size()) + " " + kind + "s" +
               (names.empty() ? "" : " (" + names + ")") + ", " + std::to_string(tensors.size()) + " given";
    }
    // Only the first tensor that differs is reported, with its origin, so the user can tell which
    // argument to change.
    for (size_t i = 0; i < ports.size(); ++i) {
        const Port& p = ports[i];
        const Tensor& t = tensors[i];
        if (Differs(p, t)) {
            return kind + " " + std::to_string(i) + " " + p.Text() + " is expected, " + t.origin + " is " +
                   ShapeText(t.shape) + " " + t.TypeName() + ", " + std::to_string(t.Buffer()->Size()) +
                   " bytes";
        }
    }
    return "";
}

}  // namespace aiengine_run
