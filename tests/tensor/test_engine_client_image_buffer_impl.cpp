/*
 * Checks the image buffers made by VUNA_CreateImageBuffer: their byte size per format, their
 * attributes, what a failed creation logs and leaves behind, and the lifetime of their memory. The
 * size tests feed tables to ExpectSizes, which creates each buffer and hands it to
 * ExpectUsableTensor. The failure test compares the captured log messages in order, so rewording
 * or reordering them in the library breaks it.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "engine_tensor.h"
#include "fd_count.h"
#include "log_capture.h"
#include "tensor_support.h"
#include "tensor_test_env.h"

namespace vuna::test {
namespace {

using ImageBufferTest = TensorTest;

// The cast lets the tables name formats by number, including values such as 9 and -1 that creation
// must refuse.
ImageFormat Format(int32_t value) {
    return static_cast<ImageFormat>(value);
}

// The first four fields are the arguments for creation, and size is the expected byte count
// without the extra heap bytes.
struct SizeCase {
    int32_t format;
    int32_t batch;
    int32_t height;
    int32_t width;
    uint32_t size;
};

// Each buffer dies at the end of its loop pass, before the leak check that was declared first. A
// failed ASSERT leaves only this function and skips the remaining cases.
void ExpectSizes(const std::vector<SizeCase>& cases) {
    FdLeakCheck leaks;
    for (const SizeCase& c : cases) {
        std::shared_ptr<IImageBuffer> buffer;
        VUNA_CreateImageBuffer(c.batch, c.height, c.width, Format(c.format), 0, 0, buffer);
        ASSERT_NE(buffer, nullptr) << "format " << c.format << " " << c.batch << "x" << c.height << "x"
                                   << c.width;
        ExpectUsableTensor(*buffer, c.size);
        EXPECT_EQ(buffer->Format(), Format(c.format));
    }
}

TEST_F(ImageBufferTest, BytesPerPixelOfEveryFormat) {
    // Six pixels at 1.5, 4, 1, 4, 2, 2, 4, 3, 3 bytes per pixel.
    ExpectSizes({{0, 1, 2, 3, 9},
                 {1, 1, 2, 3, 24},
                 {2, 1, 2, 3, 6},
                 {3, 1, 2, 3, 24},
                 {4, 1, 2, 3, 12},
                 {5, 1, 2, 3, 12},
                 {6, 1, 2, 3, 24},
                 {7, 1, 2, 3, 18},
                 {8, 1, 2, 3, 18}});
}

TEST_F(ImageBufferTest, ExactSizesTruncatingHalfBytes) {
    // Batch is a factor like the others: 2 x 3 x 5 at one byte gives 30. From 2^24 = 16777216
    // upwards a float holds only even integers, so the odd 16785409 would come out wrong if the
    // size were computed in single precision.
    ExpectSizes({
        {0, 1, 4, 4, 24},
        {0, 1, 3, 3, 13},  // 13.5 bytes truncated
        {1, 1, 2, 2, 16},
        {2, 2, 3, 5, 30},
        {7, 1, 2, 3, 18},
        {2, 1, 4097, 4097, 16785409},  // exact, although single precision cannot hold the pixel count
        {0, 1, 4097, 4097, 25178113},  // 25178113.5 truncated
        {2, -1, -2, 3, 6},             // a positive product of negative values
    });
}

TEST_F(ImageBufferTest, AttributesAreReportedUnchanged) {
    // Neither attribute is range-checked, so extremes and odd angles must come back as given. The
    // differing dimensions 2, 3 and 5 would expose swapped getters.
    const int32_t values[] = {INT32_MIN, -1, 0, 90, 12345, INT32_MAX};
    for (int32_t colorSpace : values) {
        for (int32_t rotation : values) {
            std::shared_ptr<IImageBuffer> buffer;
            VUNA_CreateImageBuffer(2, 3, 5, Format(7), colorSpace, rotation, buffer);
            ASSERT_NE(buffer, nullptr);
            EXPECT_EQ(buffer->Batch(), 2);
            EXPECT_EQ(buffer->Height(), 3);
            EXPECT_EQ(buffer->Width(), 5);
            EXPECT_EQ(buffer->ColorSpace(), colorSpace);
            EXPECT_EQ(buffer->Rotation(), rotation);
        }
    }
}

TEST_F(ImageBufferTest, FailuresLogTheirCauseAndEmptyTheResult) {
    // A zero or negative product takes this path, with the innermost message first; a product that
    // is too large logs the same chain without its first line.
    const std::vector<std::string> sizeZero = {"size is 0", "Allocate ion memory failed",
                                               "create tensor failed"};
    const std::vector<std::string> tooLarge = {"Allocate ion memory failed", "create tensor failed"};
    struct Case {
        const char* name;
        int32_t format;
        int32_t batch;
        int32_t height;
        int32_t width;
        std::vector<std::string> messages;
    };
    // In the last case 3 * 0x55555555 is 0xFFFFFFFF, which still fits 32 bits, so the size is
    // accepted and only the heap allocation fails once the extra bytes are added. The most
    // negative values multiply to 2^63 pixels, one more than a signed 64-bit integer holds.
    const Case cases[] = {
        {"format 9", 9, 1, 2, 2, {"sizeInfoMap find failed", "create tensor failed"}},
        {"format -1", -1, 1, 2, 2, {"sizeInfoMap find failed", "create tensor failed"}},
        {"batch 0", 2, 0, 4, 4, sizeZero},
        {"height 0", 2, 1, 0, 4, sizeZero},
        {"width 0", 2, 1, 4, 0, sizeZero},
        {"negative pixel count", 1, 1, -4, 4, sizeZero},
        // Beyond 32 bits: refused, where the 32-bit product would have wrapped to 0 or a small size.
        {"2^32 pixels", 2, 1, 65536, 65536, tooLarge},
        {"2^32 bytes", 1, 1, 32768, 32768, tooLarge},
        {"huge", 8, INT32_MAX, INT32_MAX, INT32_MAX, tooLarge},
        {"most negative values", 8, INT32_MIN, INT32_MIN, 2, tooLarge},
        {"rounded heap length overflows",
         2,
         3,
         1,
         0x55555555,
         {"DmabufHeapBufferAlloc failed", "Allocate ion memory failed", "create tensor failed"}},
    };
    for (const Case& c : cases) {
        FdLeakCheck leaks;
        std::shared_ptr<IImageBuffer> result;
        // A valid buffer goes into result first, so the failing call has something to release. The
        // weak pointer watches it without keeping it alive.
        VUNA_CreateImageBuffer(1, 1, 1, Format(2), 0, 0, result);
        ASSERT_NE(result, nullptr);
        std::weak_ptr<IImageBuffer> previous = result;
        // Capture starts after the successful creation, so only lines from the failing call are
        // compared.
        LogCapture log;
        VUNA_CreateImageBuffer(c.batch, c.height, c.width, Format(c.format), 1, 2, result);
        EXPECT_EQ(result, nullptr) << c.name;
        EXPECT_TRUE(previous.expired()) << c.name << ": the buffer held before was not released";
        ExpectErrors(log, c.messages, c.name);
    }
}

TEST_F(ImageBufferTest, MemoryIsSharedWithAChildAndReleasedOnDestruction) {
    std::vector<int> heaps = HeapFds();
    FdLeakCheck leaks;
    std::shared_ptr<IImageBuffer> buffer;
    VUNA_CreateImageBuffer(1, 480, 640, Format(0), 0, 0, buffer);
    ASSERT_NE(buffer, nullptr);
    char* data = static_cast<char*>(buffer->Data());
    // 480 x 640 at 1.5 bytes is 460800 bytes, and the child compares every one of them.
    std::memset(data, 0x5a, buffer->Size());
    NativeHandle handle;
    ASSERT_EQ(buffer->GetHandle(handle), 0);
    EXPECT_EQ(ExchangeThroughChild(handle.fd, std::string(data, buffer->Size()), "Y plane"), "");
    EXPECT_EQ(std::string(data, 7), "Y plane");
    // The handle holds a plain descriptor number and does not keep the buffer open. After the
    // reset, data serves only as an address to look up and is not read.
    buffer.reset();
    EXPECT_FALSE(FdIsOpen(handle.fd));
    EXPECT_EQ(MappedLength(data), 0u);
    // The library's own heap descriptor must outlive the buffer, so the list has to match the one
    // taken at the start.
    EXPECT_EQ(HeapFds(), heaps);
}

}  // namespace
}  // namespace vuna::test
