/*
 * Maps the tensors of one PROCESS request. Only memory that can neither vanish under the mapping
 * (which would fault the server) nor be charged to the server as it touches it is mapped:
 *  - a DMA-BUF holding at least the claimed size;
 *  - a memfd on tmpfs (not hugetlbfs: a hole punched into a huge-page file faults its mapping even
 *    when the file is sealed), sealed against shrinking, holding the claimed size, with every
 *    byte of the claim backed by allocated pages (no sparse file whose pages the server would
 *    allocate by touching them).
 * The mappings live as long as the mapper.
 */
#ifndef AIENGINE_TENSOR_MAPPER_H
#define AIENGINE_TENSOR_MAPPER_H

#include <cstdint>
#include <vector>

#include "aiengine_plugin.h"
#include "scoped_mapping.h"
#include "unique_fd.h"

namespace aiengine {

class TensorMapper {
public:
    TensorMapper() = default;
    TensorMapper(const TensorMapper&) = delete;
    TensorMapper& operator=(const TensorMapper&) = delete;

    // Every check a tensor descriptor must pass before it is mapped for a command, as above.
    // Cheap (three or four system calls) and meant to be called on every command, also for a
    // descriptor whose mapping is kept from an earlier one: a file's pages can be taken away
    // between commands. False (logged) when `fd` is refused.
    static bool Check(int fd, uint32_t size);

    // Checks and maps `fd` read-write and appends its view; false (logged) when it is refused. A
    // size of 0 gives a null view and maps nothing (the descriptor is still checked).
    bool Map(int fd, uint32_t size, std::vector<AieTensorView>& views);

private:
    std::vector<vuna::ScopedMapping> mappings_;
};

}  // namespace aiengine

#endif
