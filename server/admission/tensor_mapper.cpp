#include "tensor_mapper.h"

#include <sys/mman.h>

#include "page_fault_guard.h"
#include "server_log.h"

namespace aiengine {
namespace {

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif
constexpr int POPULATE_READ = MADV_POPULATE_READ;

}  // namespace

bool TensorMapper::Check(vuna::BorrowedFd fd, uint32_t size, TensorFile* file) {
    TensorFile found;
    FileState state;
    if (!TensorAdmission::Admit(fd, size, found, state) ||
        (!found.dmaBuf && !TensorAdmission::HoleFree(fd, size))) {
        return false;
    }
    if (file != nullptr) {
        *file = found;
    }
    return true;
}

bool TensorMapper::Map(vuna::BorrowedFd fd, uint32_t size, AieTensorView& view, bool& hit, TensorFile& file) {
    hit = false;
    Admitted tensor{fd, size, {}, {}, clock_()};  // the clock before the fstat: see HoleVerdict
    if (!TensorAdmission::Admit(fd, size, tensor.file, tensor.state)) {
        return false;
    }
    file = tensor.file;
    if (size == 0) {
        view = AieTensorView{nullptr, 0};  // nothing to map; the plugin sees an empty view
        return true;
    }
    MappingCache::Entry* kept = cache_.Find({file.device, file.inode}, size);
    if (kept != nullptr) {
        if (!UseKept(*kept, tensor)) {
            return false;
        }
        view = AieTensorView{kept->mapping.Get(), size};
        hit = true;
        return true;
    }
    void* mapped = MapNew(tensor);
    if (mapped == nullptr) {
        return false;
    }
    view = AieTensorView{mapped, size};
    return true;
}

// Once checked without a hole, a memfd mapping's page table entries are made, so that later
// commands that cannot take a verdict find the pages resident (a kernel without the advice only
// keeps asking HoleFree). Only the claim checked: a read fault on a hole of a tmpfs file allocates
// a page, which the server would be charged for, and the mapping may reach past the claim into one.
bool TensorMapper::UseKept(MappingCache::Entry& entry, const Admitted& tensor) {
    if (tensor.file.dmaBuf) {
        return true;
    }
    return entry.verdict.HoleFree(tensor.size, tensor.state, tensor.start, fullHoleChecks_, [&] {
        if (!(entry.populated && TensorAdmission::ResidentIn(tensor.fd, entry.mapping.Get(), tensor.size,
                                                             tensor.state, tensor.start, residency_)) &&
            !TensorAdmission::HoleFree(tensor.fd, tensor.size)) {
            return false;
        }
        if (!entry.populated) {
            madvise(entry.mapping.Get(), tensor.size, POPULATE_READ);
            entry.populated = true;
        }
        return true;
    });
}

void* TensorMapper::MapNew(const Admitted& tensor) {
    if (!tensor.file.dmaBuf) {
        ++fullHoleChecks_;
        if (!TensorAdmission::HoleFree(tensor.fd, tensor.size)) {
            return nullptr;
        }
    }
    vuna::ScopedMapping mapping = vuna::ScopedMapping::Map(tensor.fd, tensor.size, PROT_READ | PROT_WRITE);
    if (!mapping.Valid()) {
        SERVER_LOGE("tensor of %u bytes cannot be mapped", tensor.size);
        return nullptr;
    }
    if (!tensor.file.dmaBuf) {
        // Once per mapping: a kept one stays guarded for the commands that reuse it.
        static_cast<void>(PageFaultGuard::Guard(mapping.Get(), tensor.size));
    }
    void* view = mapping.Get();
    MappingCache::Entry* kept = cache_.Keep({tensor.file.device, tensor.file.inode}, std::move(mapping));
    if (kept != nullptr && !tensor.file.dmaBuf) {
        kept->verdict.Record(tensor.size, tensor.state, tensor.start);
    }
    return view;
}

}  // namespace aiengine
