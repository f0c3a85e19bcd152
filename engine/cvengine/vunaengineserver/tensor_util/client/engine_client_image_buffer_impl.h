/*
 * The library's image buffer: batch, height, width, pixel format, colour space and rotation as given
 * at creation, and one DMA buffer of batch * height * width * bytes-per-pixel bytes (a fractional
 * result is truncated; a pixel count of zero or less gives 0, which the allocator refuses). Handed
 * out only by VUNA_CreateImageBuffer, and only once InitTensor succeeded.
 */
#ifndef VUNA_ENGINE_CLIENT_IMAGE_BUFFER_IMPL_H
#define VUNA_ENGINE_CLIENT_IMAGE_BUFFER_IMPL_H

#include <cstdint>

#include "engine_dmabuf_allocator.h"
#include "engine_tensor.h"

namespace vuna {

class EngineClientImageBufferImpl final : public IImageBuffer {
public:
    EngineClientImageBufferImpl(int32_t batch, int32_t height, int32_t width, ImageFormat format,
                                int32_t colorSpace, int32_t rotation)
        : batch_(batch),
          height_(height),
          width_(width),
          format_(format),
          colorSpace_(colorSpace),
          rotation_(rotation) {}
    ~EngineClientImageBufferImpl() override = default;

    void* Data() const override { return allocator_.GetData(); }
    uint32_t Size() const override { return allocator_.GetSize(); }
    int32_t GetHandle(NativeHandle& handle) const override;
    int32_t Batch() const override { return batch_; }
    int32_t Height() const override { return height_; }
    int32_t Width() const override { return width_; }
    ImageFormat Format() const override { return format_; }
    int32_t ColorSpace() const override { return colorSpace_; }
    int32_t Rotation() const override { return rotation_; }

    // Sizes and allocates the memory: 0 on success, 1 (logged) on failure. The byte size is exact;
    // one that does not fit in 32 bits is refused, never wrapped.
    int32_t InitTensor();

private:
    int32_t batch_;
    int32_t height_;
    int32_t width_;
    ImageFormat format_;
    int32_t colorSpace_;
    int32_t rotation_;
    EngineAllocator allocator_;
};

}  // namespace vuna

#endif
