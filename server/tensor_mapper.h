/*
 * Maps the tensors of one PROCESS request. Only two kinds of descriptor are mapped, because only
 * they cannot be shrunk under the mapping (which would fault the server): a DMA-BUF, and a memfd
 * sealed against shrinking. Each must hold at least the size its handle claims. The mappings
 * live as long as the mapper.
 */
#ifndef AIENGINE_TENSOR_MAPPER_H
#define AIENGINE_TENSOR_MAPPER_H

#include <cstdint>
#include <vector>

#include "aiengine_plugin.h"
#include "unique_fd.h"

namespace aiengine {

class TensorMapper {
public:
    TensorMapper() = default;
    TensorMapper(const TensorMapper&) = delete;
    TensorMapper& operator=(const TensorMapper&) = delete;

    // Maps `fd` read-write and appends its view; false (logged) when it is refused. A size of 0
    // gives a null view and maps nothing (the descriptor is still checked).
    bool Map(int fd, uint32_t size, std::vector<AieTensorView>& views);

private:
    static bool Mappable(int fd, uint32_t size);

    std::vector<vuna::ScopedMapping> mappings_;
};

}  // namespace aiengine

#endif
