/*
 * The library's neural-network buffer: a copy of its Dimension and one DMA buffer of
 * dims[0] * dims[1] * dims[2] * dims[3] * element size bytes (values beyond the fourth are kept but
 * do not count). Handed out only by the creators, and only once InitTensor succeeded.
 */
#ifndef VUNA_ENGINE_CLIENT_NEURAL_NETWORK_BUFFER_IMPL_H
#define VUNA_ENGINE_CLIENT_NEURAL_NETWORK_BUFFER_IMPL_H

#include <cstdint>

#include "engine_dmabuf_allocator.h"
#include "engine_tensor.h"

namespace vuna {

class EngineClientNeuralNetworkBufferImpl final : public INeuralNetworkBuffer {
public:
    explicit EngineClientNeuralNetworkBufferImpl(const Dimension& dimension) : dimension_(dimension) {}
    ~EngineClientNeuralNetworkBufferImpl() override = default;

    void* Data() const override { return allocator_.GetData(); }
    uint32_t Size() const override { return allocator_.GetSize(); }
    int32_t GetHandle(NativeHandle& handle) const override;
    const Dimension& GetDimension() const override { return dimension_; }

    // Sizes and allocates the memory: 0 on success, 1 (logged) on failure. A byte size that does not
    // fit in 32 bits is refused, never wrapped.
    int32_t InitTensor();

private:
    Dimension dimension_;
    // Declared last so that it is destroyed first: memory goes before the dimension list.
    EngineAllocator allocator_;
};

}  // namespace vuna

#endif
