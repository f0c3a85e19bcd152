// The plugin side's shared values against the client library's own: the numbers a client's buffer
// description carries must mean the same on both sides. The static_asserts fail the build of this
// test, which every build compiles.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "aiengine_describe.h"
#include "aiengine_plugin_values.h"
#include "engine_tensor.h"

namespace {

// The same number, whichever enumeration each value comes from.
template <typename A, typename B>
constexpr bool Same(A a, B b) {
    // Both values are widened to 64 bits before comparing, so -1 and an unsigned 4294967295 stay
    // different, and two unlike enumeration types are not compared directly.
    return static_cast<int64_t>(a) == static_cast<int64_t>(b);
}

static_assert(Same(AIE_DATA_TYPE_UINT8, vuna::DATA_TYPE_UINT8), "uint8");
static_assert(Same(AIE_DATA_TYPE_FLOAT32, vuna::DATA_TYPE_FLOAT32), "float32");
static_assert(Same(AIE_DATA_TYPE_FLOAT16, vuna::DATA_TYPE_FLOAT16), "float16");
static_assert(Same(AIE_DATA_TYPE_INT32, vuna::DATA_TYPE_INT32), "int32");
static_assert(Same(AIE_DATA_TYPE_INT8, vuna::DATA_TYPE_INT8), "int8");
static_assert(Same(AIE_DATA_TYPE_INT16, vuna::DATA_TYPE_INT16), "int16");
static_assert(Same(AIE_DATA_TYPE_BOOL, vuna::DATA_TYPE_BOOL), "bool");
static_assert(Same(AIE_DATA_TYPE_INT64, vuna::DATA_TYPE_INT64), "int64");
static_assert(Same(AIE_DATA_TYPE_UINT32, vuna::DATA_TYPE_UINT32), "uint32");
static_assert(Same(AIE_DATA_TYPE_FLOAT64, vuna::DATA_TYPE_FLOAT64), "float64");
// COUNT has to be one past FLOAT64. A plugin-side type that moves COUNT stops the build here until
// this list is extended too.
static_assert(AIE_DATA_TYPE_COUNT == static_cast<int>(vuna::DATA_TYPE_FLOAT64) + 1, "the last element type");

static_assert(Same(AIE_IMAGE_FORMAT_YUV420SP, vuna::IMAGE_FORMAT_YUV420SP), "yuv420sp");
static_assert(Same(AIE_IMAGE_FORMAT_RGBA8888, vuna::IMAGE_FORMAT_RGBA8888), "rgba8888");
static_assert(Same(AIE_IMAGE_FORMAT_GRAY8, vuna::IMAGE_FORMAT_GRAY8), "gray8");
static_assert(Same(AIE_IMAGE_FORMAT_BGRA8888, vuna::IMAGE_FORMAT_BGRA8888), "bgra8888");
static_assert(Same(AIE_IMAGE_FORMAT_YUV422SP, vuna::IMAGE_FORMAT_YUV422SP), "yuv422sp");
static_assert(Same(AIE_IMAGE_FORMAT_YUYV422, vuna::IMAGE_FORMAT_YUYV422), "yuyv422");
static_assert(Same(AIE_IMAGE_FORMAT_ARGB8888, vuna::IMAGE_FORMAT_ARGB8888), "argb8888");
static_assert(Same(AIE_IMAGE_FORMAT_RGB888, vuna::IMAGE_FORMAT_RGB888), "rgb888");
static_assert(Same(AIE_IMAGE_FORMAT_BGR888, vuna::IMAGE_FORMAT_BGR888), "bgr888");
static_assert(AIE_IMAGE_FORMAT_COUNT == static_cast<int>(vuna::IMAGE_FORMAT_BGR888) + 1,
              "the last pixel format");

// Walks 0 to COUNT - 1, so a new type without a name of its own fails here, then checks that
// numbers outside that range fall back to "unknown".
TEST(PluginValues, EveryElementTypeHasItsOwnNameAndNothingElseHasOne) {
    std::set<std::string> names;
    for (int32_t type = 0; type < AIE_DATA_TYPE_COUNT; ++type) {
        const std::string name = AieDataTypeName(type);
        EXPECT_NE(name, "unknown") << "type " << type;
        // insert reports false when the name is already in the set, which catches two types
        // sharing one name.
        EXPECT_TRUE(names.insert(name).second) << name << " twice";
    }
    // The client library's constants go in here, which ties the names to the numbers a client
    // sends.
    EXPECT_STREQ(AieDataTypeName(vuna::DATA_TYPE_FLOAT32), "float32");
    EXPECT_STREQ(AieDataTypeName(vuna::DATA_TYPE_FLOAT16), "float16");
    // One below the range, one past it and both extremes: a lookup that tested just one bound
    // would fail here.
    for (int32_t type : {-1, AIE_DATA_TYPE_COUNT, INT32_MIN, INT32_MAX}) {
        EXPECT_STREQ(AieDataTypeName(type), "unknown") << "type " << type;
    }
}

TEST(PluginValues, PortKeysAreDirectionIndexAndFieldOrRefusedWhenTheyDoNotFit) {
    char key[AIE_DESCRIBE_KEY_CAPACITY];
    // 4294967295 is the largest 32-bit index and the longest in digits: the key takes 26
    // characters and a terminator, and has to fit AIE_DESCRIBE_KEY_CAPACITY.
    ASSERT_TRUE(
        AieDescribePortKey(key, sizeof(key), AIE_DESCRIBE_OUTPUT, 4294967295u, AIE_DESCRIBE_DATA_TYPE));
    EXPECT_STREQ(key, "output.4294967295.dataType");
    // "input.12.shape" is 14 characters, so fits is 15.
    volatile size_t fits = sizeof("input.12.shape");  // with its terminator; not known when compiled
    EXPECT_TRUE(AieDescribePortKey(key, fits, AIE_DESCRIBE_INPUT, 12, AIE_DESCRIBE_SHAPE));
    EXPECT_STREQ(key, "input.12.shape");
    // With 14 bytes the call returns false but still leaves 13 characters and a terminator.
    EXPECT_FALSE(AieDescribePortKey(key, fits - 1, AIE_DESCRIBE_INPUT, 12, AIE_DESCRIBE_SHAPE));
    EXPECT_STREQ(key, "input.12.shap");  // cut, and terminated
}

}  // namespace
