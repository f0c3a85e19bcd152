#include "engine_client_neural_network_buffer_impl.h"

#include <map>
#include <new>

#include "cv_log.h"
#include "make_shared_nothrow.h"

namespace vuna {
namespace {

constexpr size_t SIZED_DIMS = 4;
// Above every 32-bit size: products are clamped here so that they cannot wrap in 64 bits.
constexpr uint64_t TOO_LARGE = static_cast<uint64_t>(UINT32_MAX) + 1;

// Element size in bytes of every data type this library accepts.
const std::map<DataType, uint32_t>& FormatSizeMap() {
    static const std::map<DataType, uint32_t> formatSizeMap = {
        {static_cast<DataType>(0), 1}, {static_cast<DataType>(1), 4}, {static_cast<DataType>(2), 2},
        {static_cast<DataType>(3), 4}, {static_cast<DataType>(4), 1}, {static_cast<DataType>(5), 2},
        {static_cast<DataType>(6), 1}, {static_cast<DataType>(7), 8}, {static_cast<DataType>(8), 4},
        {static_cast<DataType>(9), 8},
    };
    return formatSizeMap;
}

// The exact product of the first four values and the element size, or TOO_LARGE when it exceeds 32 bits.
uint64_t ByteSize(const std::vector<uint32_t>& dims, uint32_t elementSize) {
    uint64_t product = elementSize;
    for (size_t i = 0; i < SIZED_DIMS; ++i) {
        product *= dims[i];
        if (product > UINT32_MAX) {
            product = TOO_LARGE;
        }
    }
    return product;
}

}  // namespace

int32_t EngineClientNeuralNetworkBufferImpl::GetHandle(NativeHandle& handle) const {
    handle.fd = allocator_.GetBufferFd();
    handle.size = allocator_.GetSize();
    handle.reserved = 0;
    return 0;
}

int32_t EngineClientNeuralNetworkBufferImpl::InitTensor() {
    auto entry = FormatSizeMap().find(dimension_.dataType);
    if (entry == FormatSizeMap().end()) {
        CV_LOGE("formatSizeMap find failed");
        return 1;
    }
    if (dimension_.dims.size() < SIZED_DIMS) {
        CV_LOGE("dims size error");
        return 1;
    }
    uint64_t size = ByteSize(dimension_.dims, entry->second);
    if (size > UINT32_MAX || allocator_.Allocate(static_cast<uint32_t>(size)) != 0) {
        CV_LOGE("Allocate ion memory failed");
        return 1;
    }
    return 0;
}

extern "C" void VUNA_CreateNeuralNetworkBufferWithDims(const std::vector<uint32_t>& dims, DataType dataType,
                                                       std::shared_ptr<INeuralNetworkBuffer>& result) {
    std::shared_ptr<EngineClientNeuralNetworkBufferImpl> buffer;
    // Copying the dimension list is the one allocation that could still throw; it counts as a
    // failed object allocation.
    try {
        buffer = make_shared_nothrow<EngineClientNeuralNetworkBufferImpl>(Dimension{dataType, dims});
    } catch (const std::bad_alloc&) {
        buffer.reset();
    }
    if (buffer == nullptr || buffer->InitTensor() != 0) {
        CV_LOGE("create tensor failed");
        result.reset();
        return;
    }
    result = buffer;
}

extern "C" void VUNA_CreateNeuralNetworkBuffer(uint32_t dim0, uint32_t dim1, uint32_t dim2, uint32_t dim3,
                                               DataType dataType,
                                               std::shared_ptr<INeuralNetworkBuffer>& result) {
    VUNA_CreateNeuralNetworkBufferWithDims({dim0, dim1, dim2, dim3}, dataType, result);
}

}  // namespace vuna
