/*
 * Fills the buffers of a run from files or from command line descriptions, and writes output
 * buffers back as .npy files. LoadInput splits its argument and hands it to the raw, .npy or image
 * loader; MakeOutput chooses between an element type and a pixel format. Both paths meet in MakeNn
 * and MakeImage, which create the client library's buffer, and the data is copied or zeroed only
 * after that has succeeded. A function that fails returns false with its reason in `failure`, and
 * creation failures also quote the first error held in g_log.
 */
#include "run_tensors.h"

#include <sys/stat.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "npy.h"

namespace aiengine_run {
namespace {

// Reads the whole file in binary mode, so the size of `bytes` can be compared with what a shape
// needs.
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

// The size test comes first because s.size() - suffix.size() would wrap around for a string
// shorter than the suffix.
bool EndsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The four dimensions of the NN buffer of `shape`: leading ones before a shorter shape, the leading
// dimensions folded into the first of a longer one.
bool BufferDims(const std::vector<uint64_t>& shape, std::vector<uint32_t>& dims) {
    dims.assign(4, 1);
    const size_t rank = shape.size();
    for (size_t i = 0; i < rank; ++i) {
        // Right-aligns the shape in four slots: 1x1000 becomes 1, 1, 1, 1000. With more than four
        // dimensions the surplus is multiplied into slot 0: for 2x3x4x5x6 the indices 0 and 1 both
        // go to slot 0, giving 6, 4, 5, 6.
        const size_t slot = rank <= 4 ? 4 - rank + i : (i < rank - 3 ? 0 : i - (rank - 4));
        const uint64_t value = static_cast<uint64_t>(dims[slot]) * shape[i];
        // Folding can push a dimension beyond 32 bits, and the cast below would then silently cut
        // it.
        if (value > UINT32_MAX) {
            return false;
        }
        dims[slot] = static_cast<uint32_t>(value);
    }
    return true;
}

// What an input argument names: its file, and the raw type and shape or the pixel format it gives.
struct InputArg {
    std::string path;
    std::vector<uint64_t> shape;
    // Set only for raw bytes, and then `shape` is valid too. LoadInput picks the loader by this
    // pointer, so a shape that was parsed without a known type has no effect.
    const ElementType* rawType = nullptr;
    const PixelFormat* imageFormat = nullptr;
};

// Splits FILE:TYPE:SHAPE and FILE:FORMAT; anything else is a file name as it is.
InputArg ParseInputArg(const std::string& arg) {
    InputArg in;
    // The whole argument stays the path unless a suffix is recognised, so a file name that itself
    // contains a colon still works.
    in.path = arg;
    const size_t last = arg.rfind(':');
    if (last != std::string::npos && ParseShape(arg.substr(last + 1), in.shape)) {
        const size_t before = arg.rfind(':', last - 1);
        // For "x.bin:float32:1x3", `last` is the colon before 1x3 and `before` the one ahead of
        // float32, which leaves x.bin as the path. The test of `last` covers an argument whose
        // only colon is its first character, where last - 1 wraps and rfind finds that same colon
        // again.
        if (last > 0 && before != std::string::npos &&
            (in.rawType = ElementTypeNamed(arg.substr(before + 1, last - before - 1))) != nullptr) {
            in.path = arg.substr(0, before);
        }
    } else if (last != std::string::npos &&
               (in.imageFormat = PixelFormatNamed(arg.substr(last + 1))) != nullptr) {
        in.path = arg.substr(0, last);
    }
    return in;
}

bool LoadRaw(const InputArg& in, Tensor& t, Failure& failure) {
    std::string bytes;
    if (!ReadFile(in.path, bytes, failure)) {
        return false;
    }
    t.type = in.rawType;
    t.shape = in.shape;
    uint64_t need = 0;
    // float32:1x3x224x224 needs 150528 * 4 = 602112 bytes, and a file of another size is refused.
    // When ByteCount fails, the message is left to MakeNn, which makes the same call and reports
    // the shape as too large.
    if (ByteCount(in.shape, in.rawType->size, need) && need != bytes.size()) {
        failure.text = in.path + ": holds " + std::to_string(bytes.size()) + " bytes, " + in.rawType->name +
                       ":" + ShapeText(in.shape) + " needs " + std::to_string(need);
        return false;
    }
    if (!MakeNn(t, failure)) {
        return false;
    }
    // The size matches: the file was compared with the shape above, and MakeNn accepts only a
    // buffer of exactly that many bytes.
    std::memcpy(t.nn->Data(), bytes.data(), bytes.size());
    return true;
}

bool LoadNpy(const std::string& path, Tensor& t, Failure& failure) {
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
    // A .npy scalar has an empty shape; it is treated as one dimension of one element.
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

// OpenCV's conversion of its BGR pixels into `format`; -1 for none (BGR itself, gray, or a format
// images are not read as).
int ConversionFromBgr(vuna::ImageFormat format) {
    return format == vuna::IMAGE_FORMAT_RGB888     ? cv::COLOR_BGR2RGB
           : format == vuna::IMAGE_FORMAT_RGBA8888 ? cv::COLOR_BGR2RGBA
           : format == vuna::IMAGE_FORMAT_BGRA8888 ? cv::COLOR_BGR2BGRA
                                                   : -1;
}

// The pixels of the image file `path` in `format`; empty when OpenCV cannot decode them.
cv::Mat ReadPixels(const std::string& path, vuna::ImageFormat format) {
    const int conversion = ConversionFromBgr(format);
    cv::Mat pixels;
    try {
        // Gray is produced by the decoder itself, so it needs no conversion afterwards.
        // IMREAD_COLOR gives three 8-bit channels in BGR order and drops the file's alpha, so
        // rgba8888 and bgra8888 get an opaque one from cvtColor.
        pixels =
            cv::imread(path, format == vuna::IMAGE_FORMAT_GRAY8 ? cv::IMREAD_GRAYSCALE : cv::IMREAD_COLOR);
        if (!pixels.empty() && conversion >= 0) {
            cv::cvtColor(pixels, pixels, conversion);
        }
    } catch (const cv::Exception& e) {
        // An exception is turned into an empty Mat, so the caller has a single test for a failed
        // decode.
        pixels.release();
    }
    return pixels;
}

bool LoadImage(const std::string& path, const PixelFormat* format, Tensor& t, Failure& failure) {
    struct stat st;
    const bool missing = stat(path.c_str(), &st) != 0;
    // Saved at once, because later calls may change errno before the message is built. It is used
    // only when stat failed.
    const int error = errno;
    if (missing || !cv::haveImageReader(path)) {
        failure.text = path + (missing ? ": " + std::string(std::strerror(error))
                                       : ": neither .npy nor an image OpenCV reads; give raw bytes as " +
                                             path + ":TYPE:SHAPE (such as " + path + ":float32:1x3x224x224)");
        return false;
    }
    t.image = true;
    t.format = format != nullptr ? format : PixelFormatNamed("rgb888");
    const vuna::ImageFormat f = t.format->format;
    // A conversion of -1 has two meanings. For bgr888 and gray8 the decoded pixels are already
    // right; for any other format it means that images cannot be read as that format.
    if (ConversionFromBgr(f) < 0 && f != vuna::IMAGE_FORMAT_BGR888 && f != vuna::IMAGE_FORMAT_GRAY8) {
        failure.text =
            path + ": images are read as rgb888, bgr888, rgba8888, bgra8888 or gray8, not " + t.format->name;
        return false;
    }
    const cv::Mat pixels = ReadPixels(path, f);
    if (pixels.empty()) {
        failure.text = path + ": OpenCV cannot decode the image";
        return false;
    }
    t.width = static_cast<uint32_t>(pixels.cols);
    t.height = static_cast<uint32_t>(pixels.rows);
    if (!MakeImage(t, 1, failure)) {
        return false;
    }
    // Rows are copied one at a time because a Mat may have padding between them, while the buffer
    // is filled without gaps.
    const size_t row = static_cast<size_t>(pixels.cols) * pixels.elemSize();
    for (int y = 0; y < pixels.rows; ++y) {
        std::memcpy(static_cast<char*>(t.picture->Data()) + y * row, pixels.ptr(y), row);
    }
    return true;
}

// An image output of `format` and `shape` (WIDTHxHEIGHT or WIDTHxHEIGHTxBATCH), zeroed.
bool MakeImageOutput(const std::string& arg, const std::vector<uint64_t>& shape, Tensor& t,
                     Failure& failure) {
    if (shape.size() < 2 || shape.size() > 3) {
        failure.text = "output '" + arg + "': an image is WIDTHxHEIGHT or WIDTHxHEIGHTxBATCH";
        return false;
    }
    t.image = true;
    // The command line gives width first, but MakeImage stores the shape as batch, height, width:
    // 640x480 becomes 1, 480, 640, plus the channels if the format has a count.
    t.width = static_cast<uint32_t>(shape[0]);
    t.height = static_cast<uint32_t>(shape[1]);
    if (!MakeImage(t, shape.size() == 3 ? static_cast<uint32_t>(shape[2]) : 1, failure)) {
        return false;
    }
    std::memset(t.picture->Data(), 0, t.picture->Size());
    return true;
}

}  // namespace

// t.type, t.shape and t.origin must be set beforehand, the last because the messages start with
// it. t.shape keeps its own rank; only the dimensions passed to the library are brought to four.
bool MakeNn(Tensor& t, Failure& failure) {
    uint64_t bytes = 0;
    std::vector<uint32_t> dims;
    if (!ByteCount(t.shape, t.type->size, bytes) || bytes > UINT32_MAX || !BufferDims(t.shape, dims)) {
        failure.text = t.origin + ": " + t.type->name + ":" + ShapeText(t.shape) +
                       " is larger than a buffer can be (4 GiB)";
        return false;
    }
    vuna::VUNA_CreateNeuralNetworkBufferWithDims(dims, t.type->type, t.nn);
    // Callers copy or clear the buffer by its expected size, so one of a different size is refused
    // like one that was not created.
    if (!t.nn || t.nn->Size() != bytes) {
        failure.text = t.origin + ": no NN buffer of " + std::to_string(bytes) + " bytes (" +
                       (g_log.firstError.empty() ? "creation failed" : g_log.firstError) +
                       "); is the DMA-BUF heap /dev/dma_heap/system usable?";
        return false;
    }
    return true;
}

// Needs t.format, t.width, t.height and t.origin. It overwrites t.shape.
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
    // A format whose channel count is 0 has no per-pixel dimension, so the shape ends at the
    // width. SaveOutputs tests for the same 0.
    if (t.format->channels > 0) {
        t.shape.push_back(t.format->channels);
    }
    return true;
}

// The order decides: a stated type and shape win over the extension, so a.npy:float32:2x2 is read
// as raw bytes, header included. A .npy name followed by a pixel format goes to the image loader.
bool LoadInput(const std::string& arg, Tensor& t, Failure& failure) {
    const InputArg in = ParseInputArg(arg);
    t.origin = in.path;
    if (in.rawType != nullptr) {
        return LoadRaw(in, t, failure);
    }
    if (EndsWith(in.path, ".npy") && in.imageFormat == nullptr) {
        return LoadNpy(in.path, t, failure);
    }
    return LoadImage(in.path, in.imageFormat, t, failure);
}

bool MakeOutput(const std::string& arg, size_t index, Tensor& t, Failure& failure) {
    t.origin = "output " + std::to_string(index);
    // Splits at the first colon: float32:1x1000 gives the name float32 and the shape 1x1000.
    const size_t colon = arg.find(':');
    std::vector<uint64_t> shape;
    if (colon == std::string::npos || !ParseShape(arg.substr(colon + 1), shape)) {
        failure.text =
            "output '" + arg + "': give TYPE:SHAPE (float32:1x1000) or FORMAT:WIDTHxHEIGHT (gray8:640x480)";
        return false;
    }
    const std::string name = arg.substr(0, colon);
    // Element types are tried before pixel formats. t.type stays null for an image, and t.image is
    // set later by MakeImageOutput.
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
    return MakeImageOutput(arg, shape, t, failure);
}

void AddTensorDescriptions(const std::vector<Tensor>& tensors, const std::string& key,
                           vuna::Context& inPara) {
    const auto image = [](const Tensor& t) { return t.image; };
    const size_t images = static_cast<size_t>(std::count_if(tensors.begin(), tensors.end(), image));
    // `images` must be 0 or the full count; anything between is a mixed list, which neither
    // conversion below could take whole.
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

bool SaveOutputs(const std::vector<Tensor>& outputs, const std::string& dir, std::vector<std::string>& files,
                 Failure& failure) {
    for (size_t i = 0; i < outputs.size(); ++i) {
        const Tensor& t = outputs[i];
        NpyArray array;
        array.descr = t.image ? "|u1" : t.type->npy;
        // An image without a channel count is saved as a flat run of bytes, because batch, height
        // and width alone do not give its size.
        array.shape =
            t.image && t.format->channels == 0 ? std::vector<uint64_t>{t.Buffer()->Size()} : t.shape;
        array.bytes.assign(static_cast<const char*>(t.Buffer()->Data()), t.Buffer()->Size());
        const std::string path = dir + "/output_" + std::to_string(i) + ".npy";
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        const std::string file = EncodeNpy(array);
        out.write(file.data(), static_cast<std::streamsize>(file.size()));
        // Closing flushes what is still buffered, so the test below also catches a write that
        // fails only at this point, such as on a full disk.
        out.close();
        if (!out) {
            failure.text = path + ": cannot be written (does --save's directory exist?)";
            return false;
        }
        // Paths are added in output order, which Report::SavedFiles relies on. After a failure the
        // files already written stay on disk.
        files.push_back(path);
    }
    return true;
}

}  // namespace aiengine_run
