// The vision engine over the whole road: image buffers of the client library, the transport,
// aiengine_server in a child process and libaiengine_plugin_vision.so. Every pixel result is
// compared byte for byte with what OpenCV computes in this process from the same input.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "engine_service.h"
#include "engine_tensor.h"
#include "fd_count.h"
#include "server_process.h"
#include "server_status.h"

namespace vuna::test {
namespace {

namespace fs = std::filesystem;

// Runs resize, colour conversion and face detection through a real server process and compares the
// results with OpenCV called directly here. The fixture starts the server in a runtime directory
// of its own, and Client creates and initialises an engine that reaches it through the
// environment. A test then fills image buffers, puts their descriptions into the request with
// Describe and calls Process. Pixel results land in the output buffer, which MatOf views as a
// matrix and Bytes turns into a comparable string; faces come back as text entries in the output
// context. Further tests check that refused requests change nothing and which cascade files the
// server will load.
constexpr const char* VISION = "libaiengine_plugin_vision.so";

// The members stand in the order in which VUNA_CreateImageBuffer takes them, so the cases can be
// written as plain braces.
struct Image {
    int32_t batch;
    int32_t height;
    int32_t width;
    ImageFormat format;
};

// YUYV takes two bytes per pixel, hence two channels. The default stands for the four-channel
// formats; YUV420SP has no per-pixel type, and MatOf handles it before it would get here.
int CvType(ImageFormat format) {
    switch (format) {
        case IMAGE_FORMAT_GRAY8:
            return CV_8UC1;
        case IMAGE_FORMAT_YUYV422:
            return CV_8UC2;
        case IMAGE_FORMAT_RGB888:
        case IMAGE_FORMAT_BGR888:
            return CV_8UC3;
        default:
            return CV_8UC4;
    }
}

// A buffer of `image`, filled with reproducible noise.
std::shared_ptr<IImageBuffer> NoiseBuffer(const Image& image, uint32_t seed) {
    // Stays null if the buffer cannot be created, which callers check before use.
    std::shared_ptr<IImageBuffer> buffer;
    VUNA_CreateImageBuffer(image.batch, image.height, image.width, image.format, 0, 0, buffer);
    if (buffer != nullptr) {
        // The standard fixes the output of mt19937 for a given seed, so a failure can be repeated.
        // Output buffers are filled with noise as well, so an image the engine did not write will
        // not pass for a result.
        std::mt19937 random(seed);
        auto* bytes = static_cast<uint8_t*>(buffer->Data());
        for (uint32_t i = 0; i < buffer->Size(); ++i) {
            bytes[i] = static_cast<uint8_t>(random());
        }
    }
    return buffer;
}

// OpenCV's view of image `index` of `buffer` (packed formats and NV12).
cv::Mat MatOf(const IImageBuffer& buffer, int32_t index) {
    // NV12 keeps a full-height luma plane followed by half as many rows of interleaved chroma. A 6
    // row image thus becomes 6 / 2 * 3 = 9 single-channel rows.
    const int rows = buffer.Format() == IMAGE_FORMAT_YUV420SP ? buffer.Height() / 2 * 3 : buffer.Height();
    const int type = buffer.Format() == IMAGE_FORMAT_YUV420SP ? CV_8UC1 : CvType(buffer.Format());
    // The images of a batch lie one after another at equal size, so image 1 starts exactly this
    // many bytes in.
    const size_t imageBytes = buffer.Size() / static_cast<size_t>(buffer.Batch());
    // The matrix borrows the buffer's memory and must not outlive it; writing to the matrix writes
    // to the image. No row step is given, so rows are taken as packed without padding.
    return cv::Mat(rows, buffer.Width(), type, static_cast<uint8_t*>(buffer.Data()) + index * imageBytes);
}

// The inPara that describes the input and the output buffers.
Context Describe(const std::shared_ptr<IImageBuffer>& input, const std::shared_ptr<IImageBuffer>& output) {
    std::string in;
    std::string out;
    ITensorUtil* util = GetTensorUtilForClient();
    // One buffer must give one tensor. Only the description written to the string is kept; the
    // buffers themselves are handed to Process separately.
    EXPECT_EQ(util->ConvertImageBuffers({input}, in).size(), 1u);
    Context context{{"inputDescription", in}};
    // Face detection has no output image and passes null, which leaves the output description out
    // altogether.
    if (output != nullptr) {
        EXPECT_EQ(util->ConvertImageBuffers({output}, out).size(), 1u);
        context.Set("outputDescription", out);
    }
    return context;
}

std::string Bytes(const ITensor& tensor) {
    // Built with an explicit length, since pixel data may contain zero bytes.
    return std::string(static_cast<const char*>(tensor.Data()), tensor.Size());
}

std::string Bytes(const cv::Mat& mat) {
    // The copy below reads all pixels as one run, which is right only if there are no gaps between
    // rows.
    EXPECT_TRUE(mat.isContinuous());
    return std::string(reinterpret_cast<const char*>(mat.data), mat.total() * mat.elemSize());
}

// Gives each test its own server process and runtime directory. Derived fixtures change how the
// server is started by overriding ServerArguments.
class VisionRoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The heap opens its device once per process; do that before any descriptor is counted.
        NoiseBuffer({1, 1, 1, IMAGE_FORMAT_GRAY8}, 0);
        runtimeDir_ = tmp_.Path() + "/run";
        fs::create_directories(runtimeDir_);
        // Set before any client is created, as the client side finds the server through this
        // variable.
        setenv("AIENGINE_RUNTIME_DIR", runtimeDir_.c_str(), 1);
        // The virtual ServerArguments is called from SetUp and not from a constructor, so a
        // derived fixture's override is the one that runs.
        ASSERT_TRUE(server_.Start(runtimeDir_, SAMPLE_PLUGIN_DIR, ServerArguments()));
    }
    // Runs after the test body has returned, so clients held in its local variables are gone
    // before the server is stopped.
    void TearDown() override {
        // A clean exit: under the sanitizers also one without leaks or errors in the server.
        EXPECT_EQ(server_.Stop(), 0);
        unsetenv("AIENGINE_RUNTIME_DIR");
    }
    virtual std::vector<std::string> ServerArguments() { return {}; }

    static std::shared_ptr<IEngineService> Client(const std::string& type, const Context& config) {
        std::shared_ptr<IEngineService> client;
        CreateEngineClient(type, VISION, client);
        EXPECT_NE(client, nullptr);
        // A null client counts as -1, so the failure is recorded without calling through the
        // pointer. A client whose Init failed is still returned, with the test already marked as
        // failed.
        EXPECT_EQ(client == nullptr ? -1 : client->Init(config), 0) << type;
        return client;
    }

    // Declared before the server, and so destroyed after it: the directory outlives the process
    // that uses it.
    TempDir tmp_;
    std::string runtimeDir_;
    ServerProcess server_;
};

TEST_F(VisionRoadTest, ResizeEqualsOpenCvForEveryInterpolation) {
    FdLeakCheck leaks;
    struct Case {
        Image in;
        int32_t height;
        int32_t width;
    };
    // Each case gives the input image and then the output height and width; batch and format carry
    // over to the output.
    const Case cases[] = {
        {{1, 23, 37, IMAGE_FORMAT_GRAY8}, 11, 16},    // down
        {{1, 23, 37, IMAGE_FORMAT_RGB888}, 41, 50},   // up
        {{2, 17, 19, IMAGE_FORMAT_BGRA8888}, 9, 31},  // a batch, down one way and up the other
        {{1, 8, 12, IMAGE_FORMAT_ARGB8888}, 8, 12},   // the same size
        {{1, 30, 40, IMAGE_FORMAT_BGR888}, 15, 20},   // exactly half
        {{1, 5, 7, IMAGE_FORMAT_RGBA8888}, 64, 3},
    };
    const std::map<std::string, int> interpolations = {
        {"nearest", cv::INTER_NEAREST}, {"linear", cv::INTER_LINEAR}, {"area", cv::INTER_AREA}};
    for (const auto& [name, flag] : interpolations) {
        // The interpolation is set at Init, so each mode needs its own client, which then serves
        // all sizes and formats.
        auto client = Client("resize", {{"interpolation", name}});
        ASSERT_NE(client, nullptr);
        for (const Case& c : cases) {
            // The seed comes from the output size, for example 11 * 31 + 16 = 357 for the first
            // case, so each mode sees the same input.
            auto input = NoiseBuffer(c.in, static_cast<uint32_t>(c.height * 31 + c.width));
            auto output = NoiseBuffer({c.in.batch, c.height, c.width, c.in.format}, 7);
            ASSERT_NE(input, nullptr);
            ASSERT_NE(output, nullptr);
            Context out;
            ASSERT_EQ(client->Process(Describe(input, output), {input}, {output}, out), 0)
                << name << " " << c.in.height << "x" << c.in.width << " -> " << c.height << "x" << c.width;
            for (int32_t b = 0; b < c.in.batch; ++b) {
                cv::Mat expected;
                // With an explicit size, the zero factors tell OpenCV to work the scale out from
                // the two sizes.
                cv::resize(MatOf(*input, b), expected, cv::Size(c.width, c.height), 0, 0, flag);
                EXPECT_EQ(Bytes(MatOf(*output, b)), Bytes(expected))
                    << name << " format " << c.in.format << " image " << b;
            }
        }
    }
}

TEST_F(VisionRoadTest, CvtColorEqualsOpenCvForEveryPairItConverts) {
    FdLeakCheck leaks;
    struct Pair {
        ImageFormat from;
        ImageFormat to;
        int code;
    };
    // YUV formats appear only as sources. Each code is the OpenCV conversion that the engine must
    // match for its pair.
    const Pair pairs[] = {
        {IMAGE_FORMAT_RGBA8888, IMAGE_FORMAT_GRAY8, cv::COLOR_RGBA2GRAY},
        {IMAGE_FORMAT_BGRA8888, IMAGE_FORMAT_GRAY8, cv::COLOR_BGRA2GRAY},
        {IMAGE_FORMAT_RGB888, IMAGE_FORMAT_GRAY8, cv::COLOR_RGB2GRAY},
        {IMAGE_FORMAT_BGR888, IMAGE_FORMAT_GRAY8, cv::COLOR_BGR2GRAY},
        {IMAGE_FORMAT_GRAY8, IMAGE_FORMAT_RGBA8888, cv::COLOR_GRAY2RGBA},
        {IMAGE_FORMAT_GRAY8, IMAGE_FORMAT_BGRA8888, cv::COLOR_GRAY2BGRA},
        {IMAGE_FORMAT_GRAY8, IMAGE_FORMAT_RGB888, cv::COLOR_GRAY2RGB},
        {IMAGE_FORMAT_GRAY8, IMAGE_FORMAT_BGR888, cv::COLOR_GRAY2BGR},
        {IMAGE_FORMAT_RGBA8888, IMAGE_FORMAT_BGRA8888, cv::COLOR_RGBA2BGRA},
        {IMAGE_FORMAT_BGRA8888, IMAGE_FORMAT_RGBA8888, cv::COLOR_BGRA2RGBA},
        {IMAGE_FORMAT_RGBA8888, IMAGE_FORMAT_RGB888, cv::COLOR_RGBA2RGB},
        {IMAGE_FORMAT_RGBA8888, IMAGE_FORMAT_BGR888, cv::COLOR_RGBA2BGR},
        {IMAGE_FORMAT_BGRA8888, IMAGE_FORMAT_RGB888, cv::COLOR_BGRA2RGB},
        {IMAGE_FORMAT_BGRA8888, IMAGE_FORMAT_BGR888, cv::COLOR_BGRA2BGR},
        {IMAGE_FORMAT_RGB888, IMAGE_FORMAT_RGBA8888, cv::COLOR_RGB2RGBA},
        {IMAGE_FORMAT_RGB888, IMAGE_FORMAT_BGRA8888, cv::COLOR_RGB2BGRA},
        {IMAGE_FORMAT_BGR888, IMAGE_FORMAT_RGBA8888, cv::COLOR_BGR2RGBA},
        {IMAGE_FORMAT_BGR888, IMAGE_FORMAT_BGRA8888, cv::COLOR_BGR2BGRA},
        {IMAGE_FORMAT_RGB888, IMAGE_FORMAT_BGR888, cv::COLOR_RGB2BGR},
        {IMAGE_FORMAT_BGR888, IMAGE_FORMAT_RGB888, cv::COLOR_BGR2RGB},
        {IMAGE_FORMAT_YUV420SP, IMAGE_FORMAT_RGB888, cv::COLOR_YUV2RGB_NV12},
        {IMAGE_FORMAT_YUV420SP, IMAGE_FORMAT_BGR888, cv::COLOR_YUV2BGR_NV12},
        {IMAGE_FORMAT_YUV420SP, IMAGE_FORMAT_RGBA8888, cv::COLOR_YUV2RGBA_NV12},
        {IMAGE_FORMAT_YUV420SP, IMAGE_FORMAT_BGRA8888, cv::COLOR_YUV2BGRA_NV12},
        {IMAGE_FORMAT_YUV420SP, IMAGE_FORMAT_GRAY8, cv::COLOR_YUV2GRAY_NV12},
        {IMAGE_FORMAT_YUYV422, IMAGE_FORMAT_RGB888, cv::COLOR_YUV2RGB_YUY2},
        {IMAGE_FORMAT_YUYV422, IMAGE_FORMAT_BGR888, cv::COLOR_YUV2BGR_YUY2},
        {IMAGE_FORMAT_YUYV422, IMAGE_FORMAT_RGBA8888, cv::COLOR_YUV2RGBA_YUY2},
        {IMAGE_FORMAT_YUYV422, IMAGE_FORMAT_BGRA8888, cv::COLOR_YUV2BGRA_YUY2},
        {IMAGE_FORMAT_YUYV422, IMAGE_FORMAT_GRAY8, cv::COLOR_YUV2GRAY_YUY2},
    };
    // No configuration is needed: one client handles all pairs, with the formats taken from each
    // request.
    auto client = Client("cvt_color", {});
    ASSERT_NE(client, nullptr);
    for (const Pair& p : pairs) {
        // A batch of two, at a size whose rows are not a multiple of any vector width.
        auto input = NoiseBuffer({2, 6, 34, p.from}, static_cast<uint32_t>(p.code));
        // Conversion keeps the size. Both dimensions are even because NV12 shares each chroma
        // sample among 2x2 pixels, and YUYV among two neighbouring ones.
        auto output = NoiseBuffer({2, 6, 34, p.to}, 3);
        ASSERT_NE(input, nullptr);
        ASSERT_NE(output, nullptr);
        Context out;
        ASSERT_EQ(client->Process(Describe(input, output), {input}, {output}, out), 0)
            << p.from << " -> " << p.to;
        for (int32_t b = 0; b < 2; ++b) {
            cv::Mat expected;
            // The channel count is passed explicitly, 4 for RGBA or 1 for gray, so that the
            // expected matrix has the layout of the target format.
            cv::cvtColor(MatOf(*input, b), expected, p.code, CV_MAT_CN(CvType(p.to)));
            EXPECT_EQ(Bytes(MatOf(*output, b)), Bytes(expected))
                << p.from << " -> " << p.to << " image " << b;
        }
    }
}

TEST_F(VisionRoadTest, RefusedRequestsLeaveTheOutputUntouched) {
    auto client = Client("cvt_color", {});
    ASSERT_NE(client, nullptr);
    auto rgb = NoiseBuffer({1, 4, 6, IMAGE_FORMAT_RGB888}, 1);
    auto gray = NoiseBuffer({1, 4, 6, IMAGE_FORMAT_GRAY8}, 2);
    auto small = NoiseBuffer({1, 4, 5, IMAGE_FORMAT_GRAY8}, 3);
    auto nv12 = NoiseBuffer({1, 4, 6, IMAGE_FORMAT_YUV420SP}, 4);
    ASSERT_TRUE(rgb && gray && small && nv12);
    const std::string before = Bytes(*gray);
    Context described = Describe(rgb, gray);
    Context wrongSize = described;
    // Describe files the small buffer under the input key, and its text is reused here as an
    // output description. The temporary context lives until the end of the statement, so the
    // pointer from Find stays valid for the copy.
    wrongSize.Set("outputDescription",
                  *Describe(small, nullptr).Find("inputDescription"));  // 4x5 for a 4x6 buffer
    Context out;
    EXPECT_EQ(client->Process({}, {rgb}, {gray}, out), aiengine::SERVER_E_ENGINE_FAILED);  // no descriptions
    EXPECT_EQ(client->Process(wrongSize, {rgb}, {gray}, out), aiengine::SERVER_E_ENGINE_FAILED);
    // The description promises an output buffer, but none is passed.
    EXPECT_EQ(client->Process(described, {rgb}, {}, out), aiengine::SERVER_E_ENGINE_FAILED);
    // The reverse of the wrong description: the text says 4x6 and the buffer is 4x5.
    EXPECT_EQ(client->Process(described, {rgb}, {small}, out), aiengine::SERVER_E_ENGINE_FAILED);
    EXPECT_EQ(Bytes(*gray), before);
    // Holds the bytes of nv12, the buffer that the last request names as its output.
    const std::string rgbBefore = Bytes(*nv12);
    // OpenCV 4.6 converts nothing into NV12.
    EXPECT_EQ(client->Process(Describe(rgb, nv12), {rgb}, {nv12}, out), aiengine::SERVER_E_ENGINE_FAILED);
    EXPECT_EQ(Bytes(*nv12), rgbBefore);
    // The same context was passed to all five calls, so its being empty shows that no refused
    // request left an entry in it.
    EXPECT_EQ(out, Context{});
}

// The photograph as a BGR888 buffer; fails the test when the photo is missing.
std::shared_ptr<IImageBuffer> PhotoBuffer() {
    // IMREAD_COLOR decodes to three channels in BGR order, which is the layout of the buffer's
    // format.
    const cv::Mat photo = cv::imread(TEST_PHOTO, cv::IMREAD_COLOR);
    EXPECT_FALSE(photo.empty()) << "cannot read the photograph " << TEST_PHOTO
                                << ": tools/install-deps (tools/fetch-photo) puts it there";
    if (photo.empty()) {
        return nullptr;
    }
    std::shared_ptr<IImageBuffer> buffer;
    VUNA_CreateImageBuffer(1, photo.rows, photo.cols, IMAGE_FORMAT_BGR888, 0, 0, buffer);
    EXPECT_NE(buffer, nullptr);
    if (buffer != nullptr) {
        // Equal sizes show that the buffer has no row padding, so a single copy can fill it.
        EXPECT_EQ(buffer->Size(), photo.total() * photo.elemSize());
        std::memcpy(buffer->Data(), photo.data, buffer->Size());
    }
    return buffer;
}

// The boxes of a face_detect reply.
std::vector<cv::Rect> Faces(const Context& out) {
    std::vector<cv::Rect> faces;
    const std::string* count = out.Find("faces");
    EXPECT_NE(count, nullptr);
    for (int i = 0; count != nullptr && i < std::stoi(*count); ++i) {
        const std::string* face = out.Find("face." + std::to_string(i));
        EXPECT_NE(face, nullptr) << i;
        // A missing entry fails the test but still adds an empty box, so the positions in the
        // result keep matching the entry numbers.
        cv::Rect r;
        if (face != nullptr) {
            EXPECT_EQ(std::sscanf(face->c_str(), "%d,%d,%d,%d", &r.x, &r.y, &r.width, &r.height), 4) << *face;
        }
        faces.push_back(r);
    }
    return faces;
}

TEST_F(VisionRoadTest, FaceDetectionFindsTheFaceInThePhotoAndNoneInFlatGrey) {
    FdLeakCheck leaks;
    auto photo = PhotoBuffer();
    ASSERT_NE(photo, nullptr);
    auto client = Client("face_detect", {{"cascade", "haarcascade_frontalface_default.xml"}});
    ASSERT_NE(client, nullptr);
    Context out;
    // No output buffer is involved; the boxes come back as entries in the context.
    ASSERT_EQ(client->Process(Describe(photo, nullptr), {photo}, {}, out), 0);
    const std::vector<cv::Rect> faces = Faces(out);
    // The astronaut's face: the one box, around the middle of the upper left quarter of the picture.
    ASSERT_EQ(faces.size(), 1u) << out.Size() << " entries";
    const cv::Point centre = (faces[0].tl() + faces[0].br()) / 2;
    // The far edges of a Rect do not count as inside, so the centre has to lie in x 150 to 289 and
    // y 60 to 199.
    EXPECT_TRUE(cv::Rect(150, 60, 140, 140).contains(centre)) << faces[0];
    EXPECT_GE(faces[0].width, 60);
    // Box for box what OpenCV finds in this process with the engine's defaults (scaleFactor 1.1 as
    // the float the engine reads it into) on the equalised gray photograph.
    cv::Mat gray;
    cv::Mat equalised;
    // Wraps the memory of the very buffer that was sent, so both sides work on the same pixels.
    const cv::Mat bgr(photo->Height(), photo->Width(), CV_8UC3, photo->Data());
    cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
    cv::equalizeHist(gray, equalised);
    cv::CascadeClassifier cascade(std::string(CASCADE_DIR) + "/haarcascade_frontalface_default.xml");
    ASSERT_FALSE(cascade.empty());
    std::vector<cv::Rect> expected;
    // The float 1.1f is slightly more than the double 1.1. Passing 1.1 directly would scale the
    // image pyramid differently and could shift boxes. The 3 is the minimum number of neighbours,
    // and the empty size sets no lower limit on faces.
    cascade.detectMultiScale(equalised, expected, static_cast<double>(1.1f), 3, 0, cv::Size(0, 0));
    // Comparing vectors depends on order, and the reply's boxes are not sorted here. The engine
    // therefore has to report them by y, x, height and width.
    std::sort(expected.begin(), expected.end(), [](const cv::Rect& a, const cv::Rect& b) {
        return std::tie(a.y, a.x, a.height, a.width) < std::tie(b.y, b.x, b.height, b.width);
    });
    EXPECT_EQ(faces, expected);

    std::shared_ptr<IImageBuffer> grey;
    VUNA_CreateImageBuffer(1, 240, 320, IMAGE_FORMAT_GRAY8, 0, 0, grey);
    ASSERT_NE(grey, nullptr);
    std::memset(grey->Data(), 128, grey->Size());
    // The old entry must survive: Process adds to the caller's context and does not clear it.
    // Readers have to go by "faces", as Faces does, and not by which "face." entries exist.
    Context greyOut{{"face.0", "stale"}};
    ASSERT_EQ(client->Process(Describe(grey, nullptr), {grey}, {}, greyOut), 0);
    EXPECT_EQ(greyOut, (Context{{"face.0", "stale"}, {"faces", "0"}}));
}

// Face detection on a 3840x2160 grey frame at the default scale factor, the largest frame the
// pyramid bound lets through at it, takes about 480 MiB: within the default worker memory budget
// the server runs with here. The photograph, scaled to the frame's height, sits at its left.
TEST_F(VisionRoadTest, FaceDetectionOnA4KFrameFitsTheDefaultWorkerMemory) {
    FdLeakCheck leaks;
    const cv::Mat photo = cv::imread(TEST_PHOTO, cv::IMREAD_GRAYSCALE);
    ASSERT_FALSE(photo.empty()) << TEST_PHOTO;
    constexpr int HEIGHT = 2160;
    constexpr int WIDTH = 3840;
    std::shared_ptr<IImageBuffer> frame;
    VUNA_CreateImageBuffer(1, HEIGHT, WIDTH, IMAGE_FORMAT_GRAY8, 0, 0, frame);
    ASSERT_NE(frame, nullptr);
    // A view onto the frame, so everything drawn on the canvas goes straight into the buffer that
    // is sent.
    cv::Mat canvas = MatOf(*frame, 0);
    canvas.setTo(cv::Scalar(128));
    // A photograph 540 rows high, for instance, would be scaled by 2160 / 540 = 4.
    const double scale = static_cast<double>(HEIGHT) / photo.rows;
    // The target is a region of the canvas that already has the requested size and type, so OpenCV
    // writes into it in place. If the two sizes differed, it would allocate a new matrix and the
    // frame would stay plain grey.
    cv::resize(photo, canvas(cv::Rect(0, 0, static_cast<int>(photo.cols * scale), HEIGHT)),
               cv::Size(static_cast<int>(photo.cols * scale), HEIGHT));
    auto client = Client("face_detect", {{"cascade", "haarcascade_frontalface_default.xml"}});
    ASSERT_NE(client, nullptr);
    Context out;
    const auto start = std::chrono::steady_clock::now();
    const int result = client->Process(Describe(frame, nullptr), {frame}, {}, out);
    // Printed before the result is asserted, so the time is shown for a failed run too.
    std::printf("face_detect on 3840x2160 grey: result %d in %.2f s\n", result,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    ASSERT_EQ(result, 0);
    // The astronaut's face among the boxes (at this size the cascade finds a false one too), where
    // the photograph at its own size has it, scaled.
    const std::vector<cv::Rect> faces = Faces(out);
    // The region the smaller test uses for the face's centre, multiplied by the scale. At a scale
    // of 4 it starts at (600, 240) and measures 560x560.
    const cv::Rect expected(static_cast<int>(150 * scale), static_cast<int>(60 * scale),
                            static_cast<int>(140 * scale), static_cast<int>(140 * scale));
    // Exactly one box may have its centre in the region and be wide enough; boxes elsewhere are
    // tolerated.
    EXPECT_EQ(std::count_if(faces.begin(), faces.end(),
                            [&](const cv::Rect& face) {
                                return expected.contains((face.tl() + face.br()) / 2) &&
                                       face.width >= 60 * scale;
                            }),
              1)
        << out.Size() << " entries";
}

// A cascade directory of the test's own, beside the real one, to show what the server confines.
class CascadeDirTest : public VisionRoadTest {
protected:
    // Also fills the directory. SetUp calls this while starting the server, when the temporary
    // directory exists and the server does not yet run.
    std::vector<std::string> ServerArguments() override {
        cascades_ = tmp_.Path() + "/cascades";
        // Creates the cascade directory as well, so it has to come before the files. The folder
        // carries a file's name to show that the ending alone is not enough.
        fs::create_directories(cascades_ + "/folder.xml");
        const std::string real = std::string(CASCADE_DIR) + "/haarcascade_frontalface_default.xml";
        fs::copy_file(real, cascades_ + "/face.xml");
        // The same content as face.xml, but the link leads out of the directory and must be
        // refused.
        fs::create_symlink(real, cascades_ + "/outside.xml");
        // A relative target is resolved from the link's own directory, so this link stays inside
        // and is accepted.
        fs::create_symlink("face.xml", cascades_ + "/inside.xml");
        // The stream is a temporary and closes at the end of the statement, so the file is
        // complete before the server starts.
        std::ofstream(cascades_ + "/broken.xml")
            << "<opencv_storage><cascade>no</cascade></opencv_storage>\n";
        return {"--cascade-dir", cascades_};
    }
    std::string cascades_;
};

TEST_F(CascadeDirTest, OnlyRegularFilesInsideTheDirectoryLoad) {
    FdLeakCheck leaks;
    for (const std::string name : {"face.xml", "inside.xml"}) {
        // Client itself checks that Init succeeds, which is where the cascade name is accepted or
        // refused.
        auto client = Client("face_detect", {{"cascade", name}});
        EXPECT_NE(client, nullptr) << name;
    }
    // Some of these names lead to a good file and must still fail: "../cascades/face.xml" comes
    // back to the accepted face.xml. The name built with length 10 holds a zero byte after
    // "face.xml", so code that read it as a C string would find that file. The last one is a
    // regular file in the right place, but not a usable cascade.
    const std::string refused[] = {"outside.xml",
                                   "folder.xml",
                                   "missing.xml",
                                   "../cascades/face.xml",
                                   "cascades/face.xml",
                                   "..",
                                   ".",
                                   "",
                                   std::string("face.xml\0x", 10),
                                   "broken.xml"};
    for (const std::string& name : refused) {
        std::shared_ptr<IEngineService> client;
        CreateEngineClient("face_detect", VISION, client);
        // Creating the client succeeds whatever the cascade; the refusal has to come from Init.
        ASSERT_NE(client, nullptr);
        EXPECT_EQ(client->Init({{"cascade", name}}), aiengine::SERVER_E_ENGINE_FAILED) << name;
    }
}

}  // namespace
}  // namespace vuna::test
