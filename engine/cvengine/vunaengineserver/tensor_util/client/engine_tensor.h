/*
 * Tensors.
 *
 * Callers obtain buffers only from the creators below. A buffer's memory is one DMA buffer mapped
 * readable and writable at Data(); its descriptor (GetHandle) is what travels to the server, so the
 * server works on the very same memory. A buffer owns its memory and descriptor until its last
 * shared pointer goes. Attributes never change after creation; accessors may be called from any
 * thread, while writing the memory is the caller's to coordinate.
 */
#ifndef VUNA_ENGINE_TENSOR_H
#define VUNA_ENGINE_TENSOR_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vuna_export.h"

namespace vuna {

// What GetHandle reports: the tensor's own descriptor (closed when the tensor is destroyed;
// duplicate it to keep it longer), its byte size, and 0.
struct NativeHandle {
    int32_t fd;
    uint32_t size;
    uint32_t reserved;
};

// Element types, by element size: 1, 4, 2, 4, 1, 2, 1, 8, 4, 8 bytes.
enum DataType : int32_t {
    DATA_TYPE_UINT8 = 0,
    DATA_TYPE_FLOAT32 = 1,
    DATA_TYPE_FLOAT16 = 2,
    DATA_TYPE_INT32 = 3,
    DATA_TYPE_INT8 = 4,
    DATA_TYPE_INT16 = 5,
    DATA_TYPE_BOOL = 6,
    DATA_TYPE_INT64 = 7,
    DATA_TYPE_UINT32 = 8,
    DATA_TYPE_FLOAT64 = 9,
};

// Pixel formats, by bytes per pixel: 1.5, 4, 1, 4, 2, 2, 4, 3, 3.
enum ImageFormat : int32_t {
    IMAGE_FORMAT_YUV420SP = 0,
    IMAGE_FORMAT_RGBA8888 = 1,
    IMAGE_FORMAT_GRAY8 = 2,
    IMAGE_FORMAT_BGRA8888 = 3,
    IMAGE_FORMAT_YUV422SP = 4,
    IMAGE_FORMAT_YUYV422 = 5,
    IMAGE_FORMAT_ARGB8888 = 6,
    IMAGE_FORMAT_RGB888 = 7,
    IMAGE_FORMAT_BGR888 = 8,
};

// A neural-network buffer's shape: element type and dimension values in order.
struct Dimension {
    DataType dataType;
    std::vector<uint32_t> dims;
};

// One row of the image-format table.
struct FormatSizeInfo {
    float bytesPerPixel;
    uint32_t channelCount;
};

// Named only by the Recover operations, which this library does not support.
class SharedMemoryTensor;

class ITensor {
public:
    virtual ~ITensor() = default;
    virtual void* Data() const = 0;
    virtual uint32_t Size() const = 0;
    // Fills `handle`; 0 on success.
    virtual int32_t GetHandle(NativeHandle& handle) const = 0;
};

class VUNA_EXPORT IImageBuffer : public ITensor {
public:
    virtual int32_t Batch() const = 0;
    virtual int32_t Height() const = 0;
    virtual int32_t Width() const = 0;
    virtual ImageFormat Format() const = 0;
    virtual int32_t ColorSpace() const = 0;
    virtual int32_t Rotation() const = 0;
};

class VUNA_EXPORT INeuralNetworkBuffer : public ITensor {
public:
    // Valid as long as the buffer lives.
    virtual const Dimension& GetDimension() const = 0;
};

// Turns lists of this library's buffers into a description string (the tensor count and one
// fixed record per tensor) and an ITensor list for Process. The utility has no state and may be
// used from several threads at once.
class ITensorUtil {
public:
    virtual ~ITensorUtil() = default;
    virtual std::vector<std::shared_ptr<ITensor>> ConvertImageBuffers(
        const std::vector<std::shared_ptr<IImageBuffer>>& buffers, std::string& description) = 0;
    // Not supported on the client side: always empty.
    virtual std::vector<std::shared_ptr<ITensor>> RecoverImageBuffers(
        const std::string& description, const std::vector<std::shared_ptr<SharedMemoryTensor>>& tensors) = 0;
    virtual std::vector<std::shared_ptr<ITensor>> ConvertNeuralNetworkBuffers(
        const std::vector<std::shared_ptr<INeuralNetworkBuffer>>& buffers, std::string& description) = 0;
    // Not supported on the client side: always empty.
    virtual std::vector<std::shared_ptr<ITensor>> RecoverNeuralNetworkBuffers(
        const std::string& description, const std::vector<std::shared_ptr<SharedMemoryTensor>>& tensors) = 0;
};

// The creators store a new buffer in `result`, or leave it empty on failure (releasing what it held).
extern "C" VUNA_EXPORT void VUNA_CreateImageBuffer(int32_t batch, int32_t height, int32_t width,
                                                   ImageFormat format, int32_t colorSpace, int32_t rotation,
                                                   std::shared_ptr<IImageBuffer>& result);
extern "C" VUNA_EXPORT void VUNA_CreateNeuralNetworkBuffer(uint32_t dim0, uint32_t dim1, uint32_t dim2,
                                                           uint32_t dim3, DataType dataType,
                                                           std::shared_ptr<INeuralNetworkBuffer>& result);
extern "C" VUNA_EXPORT void VUNA_CreateNeuralNetworkBufferWithDims(
    const std::vector<uint32_t>& dims, DataType dataType, std::shared_ptr<INeuralNetworkBuffer>& result);
// The process-wide utility; never null, owned by the library, never to be deleted.
extern "C" VUNA_EXPORT ITensorUtil* GetTensorUtilForClient();

}  // namespace vuna

#endif
