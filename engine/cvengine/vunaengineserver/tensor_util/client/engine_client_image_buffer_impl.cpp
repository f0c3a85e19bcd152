#include "engine_client_image_buffer_impl.h"

#include <cmath>
#include <cstdlib>
#include <map>
#include <new>

#include "cv_log.h"
#include "make_shared_nothrow.h"

namespace vuna {
namespace {

// Above every 32-bit size: products are clamped here so that they cannot wrap in 64 bits.
constexpr uint64_t TOO_LARGE = static_cast<uint64_t>(UINT32_MAX) + 1;

// Bytes per pixel and channel count of every pixel format this library accepts.
const std::map<ImageFormat, FormatSizeInfo>& SizeInfoMap() {
    static const std::map<ImageFormat, FormatSizeInfo> sizeInfoMap = {
        {static_cast<ImageFormat>(0), {1.5f, 3}}, {static_cast<ImageFormat>(1), {4.0f, 4}},
        {static_cast<ImageFormat>(2), {1.0f, 1}}, {static_cast<ImageFormat>(3), {4.0f, 4}},
        {static_cast<ImageFormat>(4), {2.0f, 3}}, {static_cast<ImageFormat>(5), {2.0f, 3}},
        {static_cast<ImageFormat>(6), {4.0f, 4}}, {static_cast<ImageFormat>(7), {3.0f, 3}},
        {static_cast<ImageFormat>(8), {3.0f, 3}},
    };
    return sizeInfoMap;
}

// |batch * height * width| clamped to TOO_LARGE, and whether the product is positive.
uint64_t PixelCount(int32_t batch, int32_t height, int32_t width, bool& positive) {
    positive = (batch < 0) == (height < 0) ? width > 0 : width < 0;
    uint64_t count = 1;
    for (int32_t value : {batch, height, width}) {
        count *= static_cast<uint64_t>(std::llabs(value));
        if (count > UINT32_MAX) {
            count = TOO_LARGE;
        }
    }
    return count;
}

// Exact byte size: every bytesPerPixel is a multiple of 0.5, so pixels * (2 * bpp) / 2 in integers
// equals the real product truncated. Zero or a negative pixel count gives 0; above 32 bits gives
// TOO_LARGE.
uint64_t ByteSize(int32_t batch, int32_t height, int32_t width, float bytesPerPixel) {
    bool positive = false;
    uint64_t pixels = PixelCount(batch, height, width, positive);
    if (!positive || pixels == 0) {
        return 0;
    }
    uint64_t halfBytes = static_cast<uint64_t>(std::lround(bytesPerPixel * 2.0f));
    uint64_t size = pixels * halfBytes / 2;
    return size > UINT32_MAX ? TOO_LARGE : size;
}

}  // namespace

int32_t EngineClientImageBufferImpl::GetHandle(NativeHandle& handle) const {
    handle.fd = allocator_.GetBufferFd();
    handle.size = allocator_.GetSize();
    handle.reserved = 0;
    return 0;
}

int32_t EngineClientImageBufferImpl::InitTensor() {
    auto entry = SizeInfoMap().find(format_);
    if (entry == SizeInfoMap().end()) {
        CV_LOGE("sizeInfoMap find failed");
        return 1;
    }
    uint64_t size = ByteSize(batch_, height_, width_, entry->second.bytesPerPixel);
    if (size > UINT32_MAX || allocator_.Allocate(static_cast<uint32_t>(size)) != 0) {
        CV_LOGE("Allocate ion memory failed");
        return 1;
    }
    return 0;
}

extern "C" void VUNA_CreateImageBuffer(int32_t batch, int32_t height, int32_t width, ImageFormat format,
                                       int32_t colorSpace, int32_t rotation,
                                       std::shared_ptr<IImageBuffer>& result) {
    std::shared_ptr<EngineClientImageBufferImpl> buffer =
        make_shared_nothrow<EngineClientImageBufferImpl>(batch, height, width, format, colorSpace, rotation);
    if (buffer == nullptr || buffer->InitTensor() != 0) {
        CV_LOGE("create tensor failed");
        result.reset();
        return;
    }
    result = buffer;
}

}  // namespace vuna
