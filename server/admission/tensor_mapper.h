/*
 * Maps the tensors of one connection's PROCESS requests: every descriptor passes the admission
 * checks (tensor_admission.h) on every command before its mapping, kept or new, is used, and a
 * memfd's claim holds no hole. Mappings are kept between commands (mapping_cache.h), so a client
 * that processes the same buffer again costs no new mapping and no new page faults; a larger
 * claim than a kept mapping covers maps the file again. "No hole" is the one check that costs time
 * linear in the claim; for a kept mapping it is taken from a verdict of an earlier command while
 * the file provably has not changed since (hole_verdict.h), else read from the mapping when its
 * pages are resident, else from the file. A memfd's mapping is guarded (page_fault_guard.h) where
 * the process opened the guard: a page punched out of it after the checks is never faulted in
 * again. A mapper belongs to one connection and to its thread;
 * it is never shared.
 */
#ifndef AIENGINE_TENSOR_MAPPER_H
#define AIENGINE_TENSOR_MAPPER_H

#include <cstdint>
#include <ctime>
#include <vector>

#include "aiengine_plugin.h"
#include "borrowed_fd.h"
#include "hole_verdict.h"
#include "mapping_cache.h"
#include "tensor_admission.h"

namespace aiengine {

class TensorMapper {
public:
    // Keeps at most `maxBytes` of mappings in at most `maxEntries` mappings; `clock` reads the
    // coarse clock whose reading before each fstat a verdict rests on.
    TensorMapper(uint64_t maxBytes, uint32_t maxEntries, CoarseClock clock = RealCoarseClock)
        : cache_(maxBytes, maxEntries), clock_(clock) {}
    TensorMapper(const TensorMapper&) = delete;
    TensorMapper& operator=(const TensorMapper&) = delete;

    // Every check a tensor descriptor must pass before it is mapped for a command, the look for a
    // hole included. False (logged) when `fd` is refused; otherwise `file`, when given, says what
    // it is.
    static bool Check(vuna::BorrowedFd fd, uint32_t size, TensorFile* file = nullptr);

    // The tensors of one command: Map each, use the views, then let the command go. Mappings kept
    // for the connection outlive it; those mapped for the command alone go with it.
    class Command {
    public:
        explicit Command(TensorMapper& mapper) : mapper_(mapper) { mapper_.cache_.BeginCommand(); }
        ~Command() { mapper_.cache_.EndCommand(); }
        Command(const Command&) = delete;
        Command& operator=(const Command&) = delete;

        // Checks `fd` and gives `view`, a read-write view of its first `size` bytes that lasts
        // while the command does; false (logged) when it is refused or cannot be mapped. A size of
        // 0 gives a null view and maps nothing (the descriptor is still checked). `hit` says whether
        // a kept mapping served it; `file` what the descriptor is.
        bool Map(vuna::BorrowedFd fd, uint32_t size, AieTensorView& view, bool& hit, TensorFile& file) {
            return mapper_.Map(fd, size, view, hit, file);
        }

    private:
        TensorMapper& mapper_;
    };

    // Drops every kept mapping (the connection is closing).
    void Clear() { cache_.Clear(); }
    uint64_t KeptBytes() const { return cache_.KeptBytes(); }
    size_t KeptEntries() const { return cache_.KeptEntries(); }
    // How many times Map looked for a hole (in the mapping or the file) rather than trusting a
    // verdict of an earlier command.
    uint64_t FullHoleChecks() const { return fullHoleChecks_; }

private:
    // What one command learnt of a tensor's descriptor before it maps it.
    struct Admitted {
        vuna::BorrowedFd fd;
        uint32_t size;
        TensorFile file;
        FileState state;
        timespec start;  // the coarse clock, read before the fstat that saw `state`
    };

    bool Map(vuna::BorrowedFd fd, uint32_t size, AieTensorView& view, bool& hit, TensorFile& file);
    // A kept mapping covering the claim: usable once its claim is known to hold no hole.
    bool UseKept(MappingCache::Entry& entry, const Admitted& tensor);
    // A new mapping of the claim, kept when it fits; null when the file has a hole or cannot be
    // mapped (logged).
    void* MapNew(const Admitted& tensor);

    MappingCache cache_;
    const CoarseClock clock_;
    uint64_t fullHoleChecks_ = 0;
    std::vector<unsigned char> residency_;  // ResidentIn's page vector, kept for its memory
};

}  // namespace aiengine

#endif
