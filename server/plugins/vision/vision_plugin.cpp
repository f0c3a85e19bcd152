/*
 * Vision engine plugin on OpenCV. Three service types:
 *
 *   "resize"       input 0 an image, output 0 an image of the same format and batch, whose size
 *                  gives the size the input is scaled to (cv::resize). cfgPara "interpolation":
 *                  "nearest", "linear" (the default) or "area". Every side is at most
 *                  AIE_RESIZE_MAX_SIDE, an output image at most AIE_RESIZE_MAX_OUTPUT_PIXELS and each
 *                  output side at most AIE_RESIZE_MAX_UPSCALE times its input side.
 *   "cvt_color"    input 0 an image, output 0 the same pixels in the output's format (cv::cvtColor;
 *                  cv::mixChannels for ARGB8888, which cvtColor does not know).
 *   "face_detect"  input 0 an image, no output tensor. cfgPara "cascade" names a trained cascade in
 *                  the server's cascade directory (default "haarcascade_frontalface_default.xml"),
 *                  "scaleFactor" (default 1.1), "minNeighbors" (default 3) and "minSize" (pixels,
 *                  default 0) tune cv::CascadeClassifier::detectMultiScale. outPara "faces" holds the
 *                  count and "face.<i>" the i-th box as "x,y,w,h", ordered by y, then x. The scale
 *                  factor is at least AIE_FACE_MIN_SCALE_FACTOR, and the levels of the image pyramid
 *                  the cascade scans hold at most AIE_FACE_MAX_PYRAMID_PIXELS pixels together.
 *
 * The shapes come from inPara: "inputDescription" and "outputDescription" hold the descriptions the
 * client's tensor utility made of the input and the output buffers. Each tensor's byte size must be
 * exactly what its description gives. Pixel formats map to OpenCV as
 *     0 YUV420SP  NV12: the Y plane, then interleaved U,V at half width and half height
 *     1 RGBA8888, 3 BGRA8888, 6 ARGB8888  4 channels, bytes in the order of the name
 *     2 GRAY8     1 channel
 *     4 YUV422SP  NV16: the Y plane, then interleaved U,V at half width (only its Y plane is read,
 *                 by face_detect: OpenCV converts no NV16)
 *     5 YUYV422   YUY2: Y0 U Y1 V per two pixels
 *     7 RGB888, 8 BGR888  3 channels, bytes in the order of the name
 * Nothing is written when a check fails, and no OpenCV exception leaves the plugin. A call the
 * server cancels (host table version 2) stops before its next image with result 10. Every refusal
 * is logged with the tensor, what was expected and what came.
 *
 * A process whose inPara holds "describe" runs nothing and reports the engine's image input (and
 * output): uint8 images of shape batch x height x width plus "input.0.format", taken from the
 * descriptions when the call carries them, "?" otherwise.
 */
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <tuple>
#include <vector>

#include "aiengine_engine_limits.h"
#include "aiengine_plugin.h"
#include "plugin_util.h"

namespace {

std::atomic<const AieHostApi*> g_host{nullptr};

void LogError(const std::string& message) {
    const AieHostApi* host = g_host.load();
    if (host != nullptr && host->log != nullptr) {
        host->log(host->context, AIE_HOST_LOG_ERROR, message.data(), static_cast<uint32_t>(message.size()));
    }
}

enum class Kind { RESIZE, CVT_COLOR, FACE_DETECT };

constexpr const char* DEFAULT_CASCADE = "haarcascade_frontalface_default.xml";

struct VisionEngine {
    Kind kind;
    void* emitContext = nullptr;  // names the engine to the host's cancelled()
    bool initialised = false;
    int interpolation = cv::INTER_LINEAR;
    cv::CascadeClassifier cascade;
    cv::Size window;  // the cascade's own window, the smallest box it finds
    double scaleFactor = 1.1;
    int minNeighbors = 3;
    int minSize = 0;
};

// One image of a description, checked: positive sizes, a known format, even sizes where the
// format's chroma needs them, and the byte size of the whole batch and of one image.
struct Geometry {
    int32_t batch = 0;
    int32_t height = 0;
    int32_t width = 0;
    int32_t format = 0;
    uint64_t imageBytes = 0;
};

bool MakeGeometry(const AieImageRecord& record, Geometry& geometry) {
    if (record.batch <= 0 || record.height <= 0 || record.width <= 0) {
        return false;
    }
    const uint64_t pixels = static_cast<uint64_t>(record.height) * static_cast<uint64_t>(record.width);
    uint64_t bytes = 0;
    switch (record.format) {
        case AIE_IMAGE_FORMAT_YUV420SP:
            if (record.height % 2 != 0 || record.width % 2 != 0) {
                return false;
            }
            bytes = pixels / 2u * 3u;
            break;
        case AIE_IMAGE_FORMAT_GRAY8:
            bytes = pixels;
            break;
        case AIE_IMAGE_FORMAT_YUV422SP:
        case AIE_IMAGE_FORMAT_YUYV422:
            if (record.width % 2 != 0) {
                return false;
            }
            bytes = pixels * 2u;
            break;
        case AIE_IMAGE_FORMAT_RGB888:
        case AIE_IMAGE_FORMAT_BGR888:
            bytes = pixels * 3u;
            break;
        case AIE_IMAGE_FORMAT_RGBA8888:
        case AIE_IMAGE_FORMAT_BGRA8888:
        case AIE_IMAGE_FORMAT_ARGB8888:
            bytes = pixels * 4u;
            break;
        default:
            return false;
    }
    // Rows of the planar formats (1.5 or 2 times the height) must fit OpenCV's int.
    if (record.height > std::numeric_limits<int>::max() / 2) {
        return false;
    }
    geometry = {record.batch, record.height, record.width, record.format, bytes};
    return true;
}

// The OpenCV matrix over image `index` of a batch at `base`: rows x cols x channels of bytes.
cv::Mat ImageMat(const Geometry& g, void* base, int32_t index) {
    uint8_t* data = static_cast<uint8_t*>(base) + static_cast<uint64_t>(index) * g.imageBytes;
    switch (g.format) {
        case AIE_IMAGE_FORMAT_YUV420SP:
            return cv::Mat(g.height / 2 * 3, g.width, CV_8UC1, data);
        case AIE_IMAGE_FORMAT_YUV422SP:
            return cv::Mat(g.height * 2, g.width, CV_8UC1, data);
        case AIE_IMAGE_FORMAT_YUYV422:
            return cv::Mat(g.height, g.width, CV_8UC2, data);
        case AIE_IMAGE_FORMAT_GRAY8:
            return cv::Mat(g.height, g.width, CV_8UC1, data);
        case AIE_IMAGE_FORMAT_RGB888:
        case AIE_IMAGE_FORMAT_BGR888:
            return cv::Mat(g.height, g.width, CV_8UC3, data);
        default:
            return cv::Mat(g.height, g.width, CV_8UC4, data);
    }
}

// Reads the descriptions of `inputs` and `outputs` tensors and checks them against the views.
int ReadGeometries(const AieKeyValues* input, const AieTensorView* inputs, uint32_t inputCount,
                   const AieTensorView* outputs, uint32_t outputCount, Geometry* in, Geometry* out) {
    AieImageRecord records[2];
    if (AiePluginReadImageDescription(input, AIE_INPUT_DESCRIPTION_KEY, inputCount, records) !=
            AIE_PLUGIN_OK ||
        (outputCount > 0 && AiePluginReadImageDescription(input, AIE_OUTPUT_DESCRIPTION_KEY, outputCount,
                                                          records + 1) != AIE_PLUGIN_OK)) {
        LogError(std::string("process refused: description: inPara \"") +
                 (outputCount > 0 ? "inputDescription\" and \"outputDescription\" must"
                                  : "inputDescription\" must") +
                 " hold the tensor utility's description of one image each");
        return AIE_PLUGIN_BAD_PARAMETER;
    }
    for (uint32_t i = 0; i < 1 + outputCount; ++i) {
        if (!MakeGeometry(records[i], i == 0 ? *in : *out)) {
            const AieImageRecord& r = records[i];
            LogError(std::string("process refused: description: ") + (i == 0 ? "input" : "output") +
                     " 0 is described as batch " + std::to_string(r.batch) + ", " + std::to_string(r.height) +
                     "x" + std::to_string(r.width) + ", format " + std::to_string(r.format) +
                     ": sizes must be positive, the format one of 0 to 8, with even sizes where its chroma "
                     "needs them");
            return AIE_PLUGIN_BAD_PARAMETER;
        }
    }
    // A batch of images never exceeds the 2^32 - 1 bytes a tensor may have, so these do not wrap.
    const auto fits = [](const char* direction, const Geometry& g, const AieTensorView& view) {
        if (view.data != nullptr && g.imageBytes <= UINT32_MAX &&
            g.imageBytes * static_cast<uint64_t>(g.batch) == view.size) {
            return true;
        }
        const uint64_t expected = g.imageBytes * static_cast<uint64_t>(g.batch);
        LogError(std::string("process refused: size: ") + direction + " 0 expects " +
                 std::to_string(expected) + " bytes (batch " + std::to_string(g.batch) + ", " +
                 std::to_string(g.height) + "x" + std::to_string(g.width) + ", format " +
                 std::to_string(g.format) + "), given " + std::to_string(view.size) + " bytes");
        return false;
    };
    if (!fits("input", *in, inputs[0]) || (outputCount > 0 && !fits("output", *out, outputs[0]))) {
        return AIE_PLUGIN_BAD_TENSOR_SIZE;
    }
    return AIE_PLUGIN_OK;
}

// "describe": the image input, and the image output of resize and cvt_color, shaped by the
// descriptions the call carries (any that is missing or does not parse leaves its port unfixed).
int Describe(const VisionEngine& engine, const AieKeyValues* input, AieOutput* output) {
    const uint32_t outputs = engine.kind == Kind::FACE_DETECT ? 0u : 1u;
    int rc = AiePluginDescribeCounts(output, 1, outputs);
    const char* const keys[2] = {AIE_INPUT_DESCRIPTION_KEY, AIE_OUTPUT_DESCRIPTION_KEY};
    const char* const directions[2] = {AIE_DESCRIBE_INPUT, AIE_DESCRIBE_OUTPUT};
    for (uint32_t i = 0; i < 1 + outputs && rc == AIE_PLUGIN_OK; ++i) {
        AieImageRecord record{};
        Geometry g;
        const bool known = AiePluginReadImageDescription(input, keys[i], 1, &record) == AIE_PLUGIN_OK &&
                           MakeGeometry(record, g);
        const uint64_t dims[3] = {known ? static_cast<uint64_t>(g.batch) : AIE_PLUGIN_UNFIXED,
                                  known ? static_cast<uint64_t>(g.height) : AIE_PLUGIN_UNFIXED,
                                  known ? static_cast<uint64_t>(g.width) : AIE_PLUGIN_UNFIXED};
        const uint64_t bytes = known ? g.imageBytes * static_cast<uint64_t>(g.batch) : AIE_PLUGIN_UNFIXED;
        rc = AiePluginDescribePort(output, directions[i], 0, "image", dims, 3, AIE_DATA_TYPE_UINT8, bytes);
        if (rc == AIE_PLUGIN_OK) {
            char key[AIE_DESCRIBE_KEY_CAPACITY];
            AieDescribePortKey(key, sizeof(key), directions[i], 0, AIE_DESCRIBE_FORMAT);
            rc = AiePluginSetText(output, key,
                                  known ? std::to_string(g.format).c_str() : AIE_DESCRIBE_UNFIXED);
        }
    }
    return rc;
}

bool Overlap(const AieTensorView& a, const AieTensorView& b) {
    const auto begin = [](const AieTensorView& v) { return reinterpret_cast<uintptr_t>(v.data); };
    return begin(a) < begin(b) + b.size && begin(b) < begin(a) + a.size;
}

// A copy of the input when the output overlaps it, so every result is computed from the input as
// it was; otherwise the input itself.
cv::Mat Source(const cv::Mat& image, bool overlapping) {
    return overlapping ? image.clone() : image;
}

// True when the server says nobody waits for the engine's running call any more.
bool Cancelled(const VisionEngine& engine) {
    return AiePluginCancelled(engine.emitContext) != 0;
}

// Runs `op` (source, destination) for every image of the batch, unless the call is cancelled
// before the image; the destination must stay in the output view, which OpenCV guarantees when it
// already has the size and type asked for.
template <typename Op>
int ForEachImage(const VisionEngine& engine, const Geometry& in, const AieTensorView& input,
                 const Geometry& out, const AieTensorView& output, Op op) {
    const bool overlapping = Overlap(input, output);
    for (int32_t i = 0; i < in.batch; ++i) {
        if (Cancelled(engine)) {
            LogError("call cancelled before image " + std::to_string(i) + " of " + std::to_string(in.batch));
            return AIE_PLUGIN_ENGINE_FAILED;
        }
        cv::Mat dst = ImageMat(out, output.data, i);
        const uchar* const target = dst.data;
        op(Source(ImageMat(in, input.data, i), overlapping), dst);
        if (dst.data != target) {
            LogError("OpenCV wrote image " + std::to_string(i) + " outside the output tensor");
            return AIE_PLUGIN_ENGINE_FAILED;
        }
    }
    return AIE_PLUGIN_OK;
}

bool Resizable(int32_t format) {
    return format == AIE_IMAGE_FORMAT_RGBA8888 || format == AIE_IMAGE_FORMAT_GRAY8 ||
           format == AIE_IMAGE_FORMAT_BGRA8888 || format == AIE_IMAGE_FORMAT_ARGB8888 ||
           format == AIE_IMAGE_FORMAT_RGB888 || format == AIE_IMAGE_FORMAT_BGR888;
}

std::string SizeText(const Geometry& g) {
    return std::to_string(g.width) + "x" + std::to_string(g.height);
}

// True when scaling `in` to `out` keeps within the resize bounds; logs the bound it breaks.
bool ResizeWithinLimits(const Geometry& in, const Geometry& out) {
    const std::string what = "resize: refused " + SizeText(in) + " to " + SizeText(out) + ": ";
    const auto side = [](const Geometry& g) {
        return static_cast<uint32_t>(g.height) <= AIE_RESIZE_MAX_SIDE &&
               static_cast<uint32_t>(g.width) <= AIE_RESIZE_MAX_SIDE;
    };
    if (!side(in) || !side(out)) {
        LogError(what + "a side is over the limit of " + std::to_string(AIE_RESIZE_MAX_SIDE) + " pixels");
        return false;
    }
    const uint64_t pixels = static_cast<uint64_t>(out.height) * static_cast<uint64_t>(out.width);
    if (pixels > AIE_RESIZE_MAX_OUTPUT_PIXELS) {
        LogError(what + "the output image is over the limit of " +
                 std::to_string(AIE_RESIZE_MAX_OUTPUT_PIXELS) + " pixels");
        return false;
    }
    if (static_cast<uint64_t>(out.height) > static_cast<uint64_t>(in.height) * AIE_RESIZE_MAX_UPSCALE ||
        static_cast<uint64_t>(out.width) > static_cast<uint64_t>(in.width) * AIE_RESIZE_MAX_UPSCALE) {
        LogError(what + "an output side is over the limit of " + std::to_string(AIE_RESIZE_MAX_UPSCALE) +
                 " times its input side");
        return false;
    }
    return true;
}

int Resize(const VisionEngine& engine, const Geometry& in, const AieTensorView& input, const Geometry& out,
           const AieTensorView& output) {
    if (in.format != out.format || in.batch != out.batch || !Resizable(in.format)) {
        const std::string expected =
            "resize expects an output of the input's format and batch, format one of 1, 2, 3, 6, 7, 8";
        LogError("process refused: format: " + expected + "; given input format " +
                 std::to_string(in.format) + " batch " + std::to_string(in.batch) + ", output format " +
                 std::to_string(out.format) + " batch " + std::to_string(out.batch));
        return AIE_PLUGIN_BAD_PARAMETER;
    }
    if (!ResizeWithinLimits(in, out)) {
        return AIE_PLUGIN_BAD_PARAMETER;
    }
    const int interpolation = engine.interpolation;
    return ForEachImage(engine, in, input, out, output, [interpolation](const cv::Mat& src, cv::Mat& dst) {
        cv::resize(src, dst, dst.size(), 0, 0, interpolation);
    });
}

// cvtColor codes between the formats OpenCV converts, or -1.
int ColorCode(int32_t from, int32_t to) {
    struct Pair {
        int32_t from;
        int32_t to;
        int code;
    };
    static const Pair PAIRS[] = {
        {AIE_IMAGE_FORMAT_RGBA8888, AIE_IMAGE_FORMAT_GRAY8, cv::COLOR_RGBA2GRAY},
        {AIE_IMAGE_FORMAT_BGRA8888, AIE_IMAGE_FORMAT_GRAY8, cv::COLOR_BGRA2GRAY},
        {AIE_IMAGE_FORMAT_RGB888, AIE_IMAGE_FORMAT_GRAY8, cv::COLOR_RGB2GRAY},
        {AIE_IMAGE_FORMAT_BGR888, AIE_IMAGE_FORMAT_GRAY8, cv::COLOR_BGR2GRAY},
        {AIE_IMAGE_FORMAT_GRAY8, AIE_IMAGE_FORMAT_RGBA8888, cv::COLOR_GRAY2RGBA},
        {AIE_IMAGE_FORMAT_GRAY8, AIE_IMAGE_FORMAT_BGRA8888, cv::COLOR_GRAY2BGRA},
        {AIE_IMAGE_FORMAT_GRAY8, AIE_IMAGE_FORMAT_RGB888, cv::COLOR_GRAY2RGB},
        {AIE_IMAGE_FORMAT_GRAY8, AIE_IMAGE_FORMAT_BGR888, cv::COLOR_GRAY2BGR},
        {AIE_IMAGE_FORMAT_RGBA8888, AIE_IMAGE_FORMAT_BGRA8888, cv::COLOR_RGBA2BGRA},
        {AIE_IMAGE_FORMAT_BGRA8888, AIE_IMAGE_FORMAT_RGBA8888, cv::COLOR_BGRA2RGBA},
        {AIE_IMAGE_FORMAT_RGBA8888, AIE_IMAGE_FORMAT_RGB888, cv::COLOR_RGBA2RGB},
        {AIE_IMAGE_FORMAT_RGBA8888, AIE_IMAGE_FORMAT_BGR888, cv::COLOR_RGBA2BGR},
        {AIE_IMAGE_FORMAT_BGRA8888, AIE_IMAGE_FORMAT_RGB888, cv::COLOR_BGRA2RGB},
        {AIE_IMAGE_FORMAT_BGRA8888, AIE_IMAGE_FORMAT_BGR888, cv::COLOR_BGRA2BGR},
        {AIE_IMAGE_FORMAT_RGB888, AIE_IMAGE_FORMAT_RGBA8888, cv::COLOR_RGB2RGBA},
        {AIE_IMAGE_FORMAT_RGB888, AIE_IMAGE_FORMAT_BGRA8888, cv::COLOR_RGB2BGRA},
        {AIE_IMAGE_FORMAT_BGR888, AIE_IMAGE_FORMAT_RGBA8888, cv::COLOR_BGR2RGBA},
        {AIE_IMAGE_FORMAT_BGR888, AIE_IMAGE_FORMAT_BGRA8888, cv::COLOR_BGR2BGRA},
        {AIE_IMAGE_FORMAT_RGB888, AIE_IMAGE_FORMAT_BGR888, cv::COLOR_RGB2BGR},
        {AIE_IMAGE_FORMAT_BGR888, AIE_IMAGE_FORMAT_RGB888, cv::COLOR_BGR2RGB},
        {AIE_IMAGE_FORMAT_YUV420SP, AIE_IMAGE_FORMAT_RGB888, cv::COLOR_YUV2RGB_NV12},
        {AIE_IMAGE_FORMAT_YUV420SP, AIE_IMAGE_FORMAT_BGR888, cv::COLOR_YUV2BGR_NV12},
        {AIE_IMAGE_FORMAT_YUV420SP, AIE_IMAGE_FORMAT_RGBA8888, cv::COLOR_YUV2RGBA_NV12},
        {AIE_IMAGE_FORMAT_YUV420SP, AIE_IMAGE_FORMAT_BGRA8888, cv::COLOR_YUV2BGRA_NV12},
        {AIE_IMAGE_FORMAT_YUV420SP, AIE_IMAGE_FORMAT_GRAY8, cv::COLOR_YUV2GRAY_NV12},
        {AIE_IMAGE_FORMAT_YUYV422, AIE_IMAGE_FORMAT_RGB888, cv::COLOR_YUV2RGB_YUY2},
        {AIE_IMAGE_FORMAT_YUYV422, AIE_IMAGE_FORMAT_BGR888, cv::COLOR_YUV2BGR_YUY2},
        {AIE_IMAGE_FORMAT_YUYV422, AIE_IMAGE_FORMAT_RGBA8888, cv::COLOR_YUV2RGBA_YUY2},
        {AIE_IMAGE_FORMAT_YUYV422, AIE_IMAGE_FORMAT_BGRA8888, cv::COLOR_YUV2BGRA_YUY2},
        {AIE_IMAGE_FORMAT_YUYV422, AIE_IMAGE_FORMAT_GRAY8, cv::COLOR_YUV2GRAY_YUY2},
    };
    for (const Pair& pair : PAIRS) {
        if (pair.from == from && pair.to == to) {
            return pair.code;
        }
    }
    return -1;
}

// The channel letters of the formats ARGB8888 is shuffled from and to.
const char* ChannelOrder(int32_t format) {
    switch (format) {
        case AIE_IMAGE_FORMAT_RGBA8888:
            return "RGBA";
        case AIE_IMAGE_FORMAT_BGRA8888:
            return "BGRA";
        case AIE_IMAGE_FORMAT_ARGB8888:
            return "ARGB";
        case AIE_IMAGE_FORMAT_RGB888:
            return "RGB";
        case AIE_IMAGE_FORMAT_BGR888:
            return "BGR";
        default:
            return nullptr;
    }
}

// For a conversion from or to ARGB8888: the cv::mixChannels pairs that carry each channel of the
// output from the input's channel of the same letter; an alpha the input lacks becomes 255.
bool ShufflePairs(int32_t from, int32_t to, std::vector<int>& pairs, bool& fillAlpha) {
    const char* src = ChannelOrder(from);
    const char* dst = ChannelOrder(to);
    if (src == nullptr || dst == nullptr || from == to ||
        (from != AIE_IMAGE_FORMAT_ARGB8888 && to != AIE_IMAGE_FORMAT_ARGB8888)) {
        return false;
    }
    fillAlpha = false;
    for (int d = 0; dst[d] != '\0'; ++d) {
        const char* at = std::strchr(src, dst[d]);
        if (at == nullptr) {
            fillAlpha = true;
            continue;
        }
        pairs.push_back(static_cast<int>(at - src));
        pairs.push_back(d);
    }
    return true;
}

int CvtColor(const VisionEngine& engine, const Geometry& in, const AieTensorView& input, const Geometry& out,
             const AieTensorView& output) {
    if (in.batch != out.batch || in.height != out.height || in.width != out.width) {
        LogError("process refused: shape: cvt_color expects an output of the input's batch and size, " +
                 std::to_string(in.batch) + " x " + std::to_string(in.height) + "x" +
                 std::to_string(in.width) + ", given " + std::to_string(out.batch) + " x " +
                 std::to_string(out.height) + "x" + std::to_string(out.width));
        return AIE_PLUGIN_BAD_PARAMETER;
    }
    const int code = ColorCode(in.format, out.format);
    if (code >= 0) {
        return ForEachImage(engine, in, input, out, output, [code](const cv::Mat& src, cv::Mat& dst) {
            cv::cvtColor(src, dst, code, dst.channels());
        });
    }
    std::vector<int> pairs;
    bool fillAlpha = false;
    if (!ShufflePairs(in.format, out.format, pairs, fillAlpha)) {
        LogError("process refused: format: cvt_color does not convert format " + std::to_string(in.format) +
                 " into format " + std::to_string(out.format));
        return AIE_PLUGIN_BAD_PARAMETER;
    }
    return ForEachImage(engine, in, input, out, output,
                        [&pairs, fillAlpha](const cv::Mat& src, cv::Mat& dst) {
                            if (fillAlpha) {
                                dst.setTo(cv::Scalar::all(255));
                            }
                            cv::mixChannels(&src, 1, &dst, 1, pairs.data(), pairs.size() / 2);
                        });
}

// The 8-bit gray image the cascade runs on.
bool GrayOf(const Geometry& g, const AieTensorView& view, cv::Mat& gray) {
    cv::Mat image = ImageMat(g, view.data, 0);
    switch (g.format) {
        case AIE_IMAGE_FORMAT_GRAY8:
            gray = image;
            return true;
        case AIE_IMAGE_FORMAT_YUV420SP:
        case AIE_IMAGE_FORMAT_YUV422SP:
            gray = image.rowRange(0, g.height);  // the Y plane
            return true;
        case AIE_IMAGE_FORMAT_YUYV422:
            cv::cvtColor(image, gray, cv::COLOR_YUV2GRAY_YUY2);
            return true;
        case AIE_IMAGE_FORMAT_ARGB8888: {
            cv::Mat rgb(g.height, g.width, CV_8UC3);
            const int pairs[] = {1, 0, 2, 1, 3, 2};
            cv::mixChannels(&image, 1, &rgb, 1, pairs, 3);
            cv::cvtColor(rgb, gray, cv::COLOR_RGB2GRAY);
            return true;
        }
        default: {
            const int code = ColorCode(g.format, AIE_IMAGE_FORMAT_GRAY8);
            if (code < 0) {
                return false;
            }
            cv::cvtColor(image, gray, code);
            return true;
        }
    }
}

// The image pyramid detectMultiScale scans: the image scaled down by scaleFactor^k for every k at
// which the cascade's window, scaled up as much, still fits the image, leaving out the levels whose
// window is below minSize. Counting stops once the pixels pass `limit`; with a scale factor of at
// least AIE_FACE_MIN_SCALE_FACTOR it takes at most a few thousand steps.
struct Pyramid {
    uint64_t levels = 0;
    uint64_t pixels = 0;
};

Pyramid PyramidOf(const VisionEngine& engine, const Geometry& image, uint64_t limit) {
    Pyramid pyramid;
    for (double factor = 1.0;; factor *= engine.scaleFactor) {
        const int windowWidth = cvRound(engine.window.width * factor);
        const int windowHeight = cvRound(engine.window.height * factor);
        if (windowWidth > image.width || windowHeight > image.height) {
            return pyramid;
        }
        if (windowWidth < engine.minSize || windowHeight < engine.minSize) {
            continue;
        }
        const auto scaled = [factor](int32_t side) { return static_cast<uint64_t>(cvRound(side / factor)); };
        ++pyramid.levels;
        pyramid.pixels += scaled(image.width) * scaled(image.height);
        if (pyramid.pixels > limit) {
            return pyramid;
        }
    }
}

int DetectFaces(VisionEngine& engine, const Geometry& in, const AieTensorView& input, AieOutput* output) {
    if (in.batch != 1) {
        LogError("process refused: shape: face_detect expects input 0 of batch 1, given batch " +
                 std::to_string(in.batch));
        return AIE_PLUGIN_BAD_PARAMETER;
    }
    const Pyramid pyramid = PyramidOf(engine, in, AIE_FACE_MAX_PYRAMID_PIXELS);
    if (pyramid.pixels > AIE_FACE_MAX_PYRAMID_PIXELS) {
        LogError("face_detect: refused " + SizeText(in) + " at scaleFactor " +
                 std::to_string(engine.scaleFactor) + ": its image pyramid passes the limit of " +
                 std::to_string(AIE_FACE_MAX_PYRAMID_PIXELS) + " pixels within " +
                 std::to_string(pyramid.levels) + " levels");
        return AIE_PLUGIN_BAD_PARAMETER;
    }
    cv::Mat gray;
    if (!GrayOf(in, input, gray)) {
        LogError("process refused: format: face_detect has no gray plane of format " +
                 std::to_string(in.format));
        return AIE_PLUGIN_BAD_PARAMETER;
    }
    if (Cancelled(engine)) {
        LogError("call cancelled before the detection");
        return AIE_PLUGIN_ENGINE_FAILED;
    }
    cv::Mat equalised;
    cv::equalizeHist(gray, equalised);
    std::vector<cv::Rect> faces;
    engine.cascade.detectMultiScale(equalised, faces, engine.scaleFactor, engine.minNeighbors, 0,
                                    cv::Size(engine.minSize, engine.minSize));
    // The detector's workers may find boxes in any order.
    std::sort(faces.begin(), faces.end(), [](const cv::Rect& a, const cv::Rect& b) {
        return std::tie(a.y, a.x, a.height, a.width) < std::tie(b.y, b.x, b.height, b.width);
    });
    int rc = AiePluginSetUnsigned(output, "faces", faces.size());
    for (size_t i = 0; i < faces.size() && rc == AIE_PLUGIN_OK; ++i) {
        const std::string key = "face." + std::to_string(i);
        const cv::Rect& f = faces[i];
        const std::string value = std::to_string(f.x) + "," + std::to_string(f.y) + "," +
                                  std::to_string(f.width) + "," + std::to_string(f.height);
        rc = AiePluginSetText(output, key.c_str(), value.c_str());
    }
    return rc;
}

bool Equals(const AieKeyValue* entry, const char* text) {
    return entry->valueLength == std::strlen(text) &&
           std::memcmp(entry->value, text, entry->valueLength) == 0;
}

// Reads a whole number in [low, high] under `key`; a missing key keeps `*value`.
int ReadInt(const AieKeyValues* config, const char* key, int low, int high, int* value) {
    float number = static_cast<float>(*value);
    const int rc = AiePluginReadFloat(config, key, &number);
    if (rc != AIE_PLUGIN_OK || number != std::floor(number) || number < static_cast<float>(low) ||
        number > static_cast<float>(high)) {
        return AIE_PLUGIN_BAD_PARAMETER;
    }
    *value = static_cast<int>(number);
    return AIE_PLUGIN_OK;
}

int InitResize(VisionEngine& engine, const AieKeyValues* config) {
    const AieKeyValue* entry = AiePluginFindKey(config, "interpolation");
    if (entry == nullptr || Equals(entry, "linear")) {
        engine.interpolation = cv::INTER_LINEAR;
    } else if (Equals(entry, "nearest")) {
        engine.interpolation = cv::INTER_NEAREST;
    } else if (Equals(entry, "area")) {
        engine.interpolation = cv::INTER_AREA;
    } else {
        LogError("resize: init refused: parameter: \"interpolation\" must be nearest, linear or area");
        return AIE_PLUGIN_BAD_PARAMETER;
    }
    return AIE_PLUGIN_OK;
}

int InitFaceDetect(VisionEngine& engine, const AieKeyValues* config) {
    float scale = 1.1f;
    int neighbours = 3;
    int minSize = 0;
    if (AiePluginReadFloat(config, "scaleFactor", &scale) != AIE_PLUGIN_OK ||
        !(scale >= static_cast<float>(AIE_FACE_MIN_SCALE_FACTOR) && scale <= 4.0f) ||
        ReadInt(config, "minNeighbors", 0, 100, &neighbours) != AIE_PLUGIN_OK ||
        ReadInt(config, "minSize", 0, 1 << 16, &minSize) != AIE_PLUGIN_OK) {
        LogError("face_detect: scaleFactor must be in [" AIE_FACE_MIN_SCALE_FACTOR_TEXT
                 ", 4], minNeighbors in [0, 100], minSize in [0, 65536]");
        return AIE_PLUGIN_BAD_PARAMETER;
    }
    const AieKeyValue* entry = AiePluginFindKey(config, "cascade");
    const std::string name =
        entry == nullptr ? DEFAULT_CASCADE : std::string(entry->value, entry->valueLength);
    const AieHostApi* host = g_host.load();
    char path[PATH_MAX];
    if (host == nullptr || host->resolveCascade == nullptr ||
        host->resolveCascade(host->context, name.data(), static_cast<uint32_t>(name.size()), path,
                             sizeof(path)) != 0) {
        // The server has logged why it refused the name.
        return AIE_PLUGIN_MODEL_REFUSED;
    }
    cv::CascadeClassifier cascade;
    if (!cascade.load(path) || cascade.empty()) {
        LogError("face_detect: cascade [" + std::string(path) + "] is not a cascade OpenCV can load");
        return AIE_PLUGIN_MODEL_REFUSED;
    }
    const cv::Size window = cascade.getOriginalWindowSize();
    if (window.width <= 0 || window.height <= 0) {
        LogError("face_detect: cascade [" + std::string(path) + "] has no window size");
        return AIE_PLUGIN_MODEL_REFUSED;
    }
    engine.cascade = cascade;
    engine.window = window;
    engine.scaleFactor = scale;
    engine.minNeighbors = neighbours;
    engine.minSize = minSize;
    return AIE_PLUGIN_OK;
}

// Runs `body` and turns whatever OpenCV or the allocator throws into a result.
template <typename Body>
int Guarded(const char* what, Body body) {
    try {
        return body();
    } catch (const cv::Exception& e) {
        LogError(std::string(what) + ": OpenCV failed: " + e.what());
        return AIE_PLUGIN_ENGINE_FAILED;
    } catch (const std::bad_alloc&) {
        LogError(std::string(what) + ": out of memory");
        return AIE_PLUGIN_NO_MEMORY;
    } catch (const std::exception& e) {
        LogError(std::string(what) + ": failed: " + e.what());
        return AIE_PLUGIN_ENGINE_FAILED;
    } catch (...) {
        LogError(std::string(what) + ": unexpected exception");
        return AIE_PLUGIN_ENGINE_FAILED;
    }
}

bool Named(const char* type, uint32_t length, const char* name) {
    return length == std::strlen(name) && std::memcmp(type, name, length) == 0;
}

void* VisionCreate(const char* serviceType, uint32_t serviceTypeLength, AieEmitEvent emit,
                   void* emitContext) {
    (void)emit;
    if (serviceType == nullptr) {
        return nullptr;
    }
    Kind kind;
    if (Named(serviceType, serviceTypeLength, "resize")) {
        kind = Kind::RESIZE;
    } else if (Named(serviceType, serviceTypeLength, "cvt_color")) {
        kind = Kind::CVT_COLOR;
    } else if (Named(serviceType, serviceTypeLength, "face_detect")) {
        kind = Kind::FACE_DETECT;
    } else {
        return nullptr;
    }
    try {
        auto* engine = new (std::nothrow) VisionEngine();
        if (engine != nullptr) {
            engine->kind = kind;
            engine->emitContext = emitContext;
        }
        return engine;
    } catch (...) {
        return nullptr;
    }
}

int VisionInit(void* handle, const AieKeyValues* config) {
    auto& engine = *static_cast<VisionEngine*>(handle);
    engine.initialised = false;
    const int rc = Guarded("init", [&] {
        switch (engine.kind) {
            case Kind::RESIZE:
                return InitResize(engine, config);
            case Kind::FACE_DETECT:
                return InitFaceDetect(engine, config);
            default:
                return static_cast<int>(AIE_PLUGIN_OK);
        }
    });
    engine.initialised = rc == AIE_PLUGIN_OK;
    return rc;
}

int VisionProcess(void* handle, const AieKeyValues* input, const AieTensorView* inputs, uint32_t inputCount,
                  const AieTensorView* outputs, uint32_t outputCount, AieOutput* output) {
    auto& engine = *static_cast<VisionEngine*>(handle);
    if (!engine.initialised) {
        LogError("process refused: not initialised (Init failed, or after Deinit)");
        return AIE_PLUGIN_NOT_INITIALISED;
    }
    const uint32_t wantedOutputs = engine.kind == Kind::FACE_DETECT ? 0u : 1u;
    return Guarded("process", [&] {
        if (AiePluginDescribing(input)) {
            return Describe(engine, input, output);
        }
        if (inputCount != 1 || outputCount != wantedOutputs || inputs == nullptr ||
            (wantedOutputs > 0 && outputs == nullptr)) {
            LogError(std::string("process refused: count: the engine takes 1 input and ") +
                     (wantedOutputs == 1 ? "1 output" : "no output") + ", given " +
                     std::to_string(inputCount) + " and " + std::to_string(outputCount));
            return static_cast<int>(AIE_PLUGIN_BAD_TENSOR_COUNT);
        }
        Geometry in;
        Geometry out;
        const int rc = ReadGeometries(input, inputs, inputCount, outputs, outputCount, &in, &out);
        if (rc != AIE_PLUGIN_OK) {
            return rc;
        }
        switch (engine.kind) {
            case Kind::RESIZE:
                return Resize(engine, in, inputs[0], out, outputs[0]);
            case Kind::CVT_COLOR:
                return CvtColor(engine, in, inputs[0], out, outputs[0]);
            default:
                return DetectFaces(engine, in, inputs[0], output);
        }
    });
}

int VisionDeinit(void* handle) {
    static_cast<VisionEngine*>(handle)->initialised = false;
    return AIE_PLUGIN_OK;
}

void VisionDestroy(void* handle) {
    try {
        delete static_cast<VisionEngine*>(handle);
    } catch (...) {
    }
}

const AiePluginApi VISION_PLUGIN_API = {
    AIENGINE_PLUGIN_ABI_VERSION,
    "vision",
    VisionCreate,
    VisionInit,
    VisionProcess,
    VisionDeinit,
    VisionDestroy,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const AiePluginApi* AiEnginePluginGetApi(void) {
    return &VISION_PLUGIN_API;
}

extern "C" __attribute__((visibility("default"))) void AiEnginePluginSetHost(const AieHostApi* host) {
    if (host != nullptr && host->abiVersion >= 3u) {  // resolveCascade came with version 3
        g_host.store(host);
        AiePluginKeepHost(host);  // the shared helpers' log
    }
}
