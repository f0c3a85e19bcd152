// The bounded reader of ONNX models: what it reads from models libonnx writes, and that it refuses
// bytes that do not decode, each length held to the message it stands in.
#include "onnx_model_info.h"

#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>

#include <string>
#include <vector>

namespace aiengine::onnx::test {
namespace {

// One length-delimited field of a hand-made message (lengths below 128).
std::string Field(int number, const std::string& payload) {
    // A protobuf key is the field number shifted left by 3 plus the wire type, here 2 for
    // length-delimited. Field 7 gives 7 * 8 + 2 = 0x3a. The key is a single byte, so numbers up to
    // 15 work.
    return std::string(1, static_cast<char>(number << 3 | 2)) + static_cast<char>(payload.size()) + payload;
}

// A negative size becomes the symbolic dimension N, which the reader reports as -1. With empty
// dims the shape is never touched and stays absent from the message.
void AddValue(::onnx::ValueInfoProto& info, const std::string& name, int elemType,
              const std::vector<int64_t>& dims) {
    info.set_name(name);
    auto& tensor = *info.mutable_type()->mutable_tensor_type();
    tensor.set_elem_type(elemType);
    for (int64_t d : dims) {
        auto& dim = *tensor.mutable_shape()->add_dim();
        if (d < 0) {
            dim.set_dim_param("N");
        } else {
            dim.set_dim_value(d);
        }
    }
}

// A model of only a graph: x float [1, 3, N] and the initialised w as inputs, y int64 [2] as output.
std::string GraphOnlyModel() {
    ::onnx::ModelProto model;
    auto& graph = *model.mutable_graph();
    AddValue(*graph.add_input(), "x", ::onnx::TensorProto::FLOAT, {1, 3, -1});
    AddValue(*graph.add_input(), "w", ::onnx::TensorProto::FLOAT, {4});
    AddValue(*graph.add_output(), "y", ::onnx::TensorProto::INT64, {2});
    // The initialiser shares its name with the second input; that match is what makes the reader
    // drop w from the inputs. Its data is four floats of 4 bytes, hence the 16 raw bytes.
    auto& w = *graph.add_initializer();
    w.set_name("w");
    w.add_dims(4);
    w.set_data_type(::onnx::TensorProto::FLOAT);
    w.set_raw_data(std::string(16, '\x7f'));
    return model.SerializeAsString();
}

// Passes the length along with the pointer, so zero bytes inside a message count as data.
bool Read(const std::string& bytes, ModelInfo& info, std::string& why) {
    return ReadModelInfo(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), info, why);
}

TEST(OnnxModelInfoTest, ReadsTheDeclaredInputsAndOutputsAndLeavesInitialisedInputsOut) {
    ::onnx::ModelProto model;
    model.set_ir_version(7);
    model.ParseFromString(GraphOnlyModel());
    model.add_opset_import()->set_version(13);
    ModelInfo info;
    std::string why;
    ASSERT_TRUE(Read(model.SerializeAsString(), info, why)) << why;
    ASSERT_EQ(info.inputs.size(), 1u);
    EXPECT_EQ(info.inputs[0].name, "x");
    EXPECT_EQ(info.inputs[0].elementType, ONNX_FLOAT);
    EXPECT_EQ(info.inputs[0].dims, (std::vector<int64_t>{1, 3, -1}));
    EXPECT_FALSE(info.inputs[0].StaticShape());
    ASSERT_EQ(info.outputs.size(), 1u);
    EXPECT_EQ(info.outputs[0].name, "y");
    EXPECT_EQ(info.outputs[0].elementType, ONNX_INT64);
    EXPECT_TRUE(info.outputs[0].StaticShape());
}

TEST(OnnxModelInfoTest, EveryTruncationOfAModelIsRefusedAndLeavesTheInfoAlone) {
    // The model is a single field, its graph, so every cut falls inside that field. With another
    // field behind the graph, a cut between the two would leave a valid model.
    const std::string bytes = GraphOnlyModel();
    for (size_t cut = 1; cut < bytes.size(); ++cut) {
        ModelInfo info;
        // Five empty outputs mark the info; a reader that stored results before it had decoded
        // everything would change that count.
        info.outputs.resize(5);
        std::string why;
        EXPECT_FALSE(Read(bytes.substr(0, cut), info, why)) << cut;
        EXPECT_FALSE(why.empty()) << cut;
        EXPECT_EQ(info.outputs.size(), 5u) << cut;
    }
}

TEST(OnnxModelInfoTest, RefusesBytesThatDoNotDecode) {
    const std::string input = Field(1, "x");
    // The short cases are raw wire bytes. 0x0b opens a group in field 1, 0x09 announces 8 bytes
    // where 3 follow, and 0x38 is field 7 as a varint, which is skipped, so no graph is found. The
    // long key decodes to field number 2^32, which cut to 32 bits would be 0.
    const struct {
        const char* name;
        // Literals that contain a zero byte are given with their length, as they would otherwise
        // end at that byte.
        std::string bytes;
        // The text names the level at which decoding failed: file, graph, initialiser, or an input
        // or output.
        const char* why;
    } cases[] = {
        {"empty", "", "the file holds no graph"},
        {"field number 0", std::string("\x02\x00", 2), "the file is no protobuf message"},
        {"field number past 32 bits", std::string("\x82\x80\x80\x80\x80\x01\x00", 7),
         "the file is no protobuf message"},
        {"group", "\x0b", "the file is no protobuf message"},
        {"varint of 11 bytes", "\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01",
         "the file is no protobuf message"},
        {"fixed64 cut short", "\x09\x01\x02\x03", "the file is no protobuf message"},
        {"graph past the end", std::string("\x3a\x05\x00", 3), "the file is no protobuf message"},
        {"graph field of another kind", "\x38\x01", "the file holds no graph"},
        {"graph that does not decode", Field(7, "\x0b"), "the graph does not decode"},
        {"input past the graph after a sound initialiser",
         Field(7, Field(5, Field(8, "w")) + std::string("\x5a\x09\x00", 3)), "the graph does not decode"},
        {"initialiser that does not decode", Field(7, Field(5, "\x0b")), "an initialiser does not decode"},
        {"input that does not decode", Field(7, Field(11, "\x0b")),
         "a graph input or output does not decode"},
        // The name's length fits the file but not the input it stands in.
        {"length past its own message", Field(7, Field(11, "\x0a\x05x") + Field(2, "abcdefgh")),
         "a graph input or output does not decode"},
        {"dimension past its shape",
         Field(7, Field(12, input + Field(2, Field(1, Field(2, std::string("\x0a\x09\x08", 3)))))),
         "a graph input or output does not decode"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelInfo info;
        std::string why;
        EXPECT_FALSE(Read(c.bytes, info, why));
        EXPECT_EQ(why, c.why);
    }
    ModelInfo info;  // the same fields, well formed, decode
    std::string why;
    // Read from the inside out: 08 09 is a dimension of value 9, wrapped as a dimension of the
    // shape, the shape of the tensor type, the tensor type of the type, and the type of an output
    // named x in the graph.
    EXPECT_TRUE(
        Read(Field(7, Field(12, input + Field(2, Field(1, Field(2, Field(1, "\x08\x09")))))), info, why))
        << why;
    ASSERT_EQ(info.outputs.size(), 1u);
    EXPECT_EQ(info.outputs[0].dims, std::vector<int64_t>{9});
}

TEST(OnnxModelInfoTest, ReadsTheHeaderOfATensorWithPackedOrPlainDimensions) {
    ::onnx::TensorProto tensor;
    tensor.add_dims(2);
    tensor.add_dims(3);
    tensor.set_data_type(::onnx::TensorProto::INT32);
    tensor.add_int32_data(5);
    // In the packed case, 0a 02 02 03 holds both dimensions in one field and 10 01 is the type.
    // 0x83 has its continuation bit set, so a varint ending there is incomplete. The last type is
    // 16 * 2^28 = 2^32, whose low 32 bits are 0, and it is read as 0 and not refused.
    const struct {
        const char* name;
        std::string bytes;
        bool ok;
        std::vector<int64_t> dims;
        int32_t type;
    } cases[] = {
        {"libonnx", tensor.SerializeAsString(), true, {2, 3}, ONNX_INT32},
        {"packed", "\x0a\x02\x02\x03\x10\x01", true, {2, 3}, ONNX_FLOAT},
        {"packed cut short", "\x0a\x02\x02\x83", false, {}, 0},
        {"packed past the end", "\x0a\x05\x02", false, {}, 0},
        {"type past 32 bits", "\x08\x04\x10\x80\x80\x80\x80\x10", true, {4}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The 99s are markers: when the header is refused, neither dims nor type may have been
        // touched.
        std::vector<int64_t> dims = {99};
        int32_t type = 99;
        EXPECT_EQ(
            ReadTensorHeader(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), dims, type),
            c.ok);
        EXPECT_EQ(dims, c.ok ? c.dims : std::vector<int64_t>{99});
        EXPECT_EQ(type, c.ok ? c.type : 99);
    }
}

}  // namespace
}  // namespace aiengine::onnx::test
