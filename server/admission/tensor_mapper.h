/*
 * Maps the tensors of one connection's PROCESS requests. Only memory that can neither vanish under
 * the mapping (which would fault the server) nor be charged to the server as it touches it is
 * mapped:
 *  - a DMA-BUF holding at least the claimed size;
 *  - a memfd on tmpfs (not hugetlbfs: a hole punched into a huge-page file faults its mapping even
 *    when the file is sealed), sealed against shrinking, holding the claimed size, with every
 *    byte of the claim backed by allocated pages (no sparse file whose pages the server would
 *    allocate by touching them).
 *
 * Mappings are kept between commands, so a client that processes the same buffer again costs no
 * new mapping and no new page faults. A kept mapping is found by the identity of the file behind
 * the descriptor (device and inode number), never by the descriptor number, and is used only when
 * it covers the claimed size; a larger claim maps the file again. Every descriptor still passes
 * every check above on every command before its mapping (kept or new) is used. "No hole" in a
 * memfd is the one check that costs time linear in the claim; for a kept mapping it is taken from
 * a verdict of an earlier command when the file provably has not changed since (see Record), else
 * read from the mapping when its pages are resident, else from the file.
 *
 * The kept mappings are bounded in bytes and in count; the least recently used go first. A
 * mapping a running command uses is never dropped while it runs: a tensor that does not fit the
 * bound beside the others of its command is mapped for that command only. Limits of 0 keep
 * nothing. A mapper belongs to one connection and to its thread; it is never shared.
 */
#ifndef AIENGINE_TENSOR_MAPPER_H
#define AIENGINE_TENSOR_MAPPER_H

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <list>
#include <map>
#include <utility>
#include <vector>

#include "aiengine_plugin.h"
#include "borrowed_fd.h"
#include "scoped_mapping.h"
#include "unique_fd.h"

namespace aiengine {

// What the checks learnt of a tensor's file.
struct TensorFile {
    dev_t device = 0;
    ino_t inode = 0;
    bool dmaBuf = false;
};

class TensorMapper {
public:
    // Keeps at most `maxBytes` of mappings in at most `maxEntries` mappings.
    TensorMapper(uint64_t maxBytes, uint32_t maxEntries) : maxBytes_(maxBytes), maxEntries_(maxEntries) {}
    TensorMapper(const TensorMapper&) = delete;
    TensorMapper& operator=(const TensorMapper&) = delete;

    // Every check a tensor descriptor must pass before it is mapped for a command, as above. A
    // handful of system calls; called on every command, also for a descriptor whose mapping is
    // kept from an earlier one: a file's pages can be taken away between commands. False (logged)
    // when `fd` is refused; otherwise `file`, when given, says what it is.
    static bool Check(vuna::BorrowedFd fd, uint32_t size, TensorFile* file = nullptr);

    // The tensors of one command: Map each, use the views, then let the command go. Mappings kept
    // for the connection outlive it; those mapped for the command alone go with it.
    class Command {
    public:
        explicit Command(TensorMapper& mapper) : mapper_(mapper) { ++mapper_.stamp_; }
        ~Command() { mapper_.temporary_.clear(); }
        Command(const Command&) = delete;
        Command& operator=(const Command&) = delete;

        // Checks `fd` and appends a read-write view of its first `size` bytes; false (logged) when
        // it is refused or cannot be mapped. A size of 0 gives a null view and maps nothing (the
        // descriptor is still checked). `hit` says whether a kept mapping served it; `file` what
        // the descriptor is.
        bool Map(vuna::BorrowedFd fd, uint32_t size, std::vector<AieTensorView>& views, bool& hit,
                 TensorFile& file) {
            return mapper_.Map(fd, size, views, hit, file);
        }

    private:
        TensorMapper& mapper_;
    };

    // Drops every kept mapping (the connection is closing).
    void Clear();
    uint64_t KeptBytes() const { return keptBytes_; }
    size_t KeptEntries() const { return lru_.size(); }
    // How many times Map looked for a hole (in the mapping or the file) rather than trusting a
    // verdict of an earlier command.
    uint64_t FullHoleChecks() const { return fullHoleChecks_; }

private:
    using Key = std::pair<dev_t, ino_t>;
    // What one fstat of a memfd saw of the state a hole would change.
    struct FileState {
        timespec ctime{};
        off_t size = 0;
        blkcnt_t blocks = 0;
    };
    // A memfd found without a hole in [0, claim) by a command whose fstat saw `state`.
    struct Verdict {
        bool valid = false;
        uint32_t claim = 0;
        FileState state;
    };
    struct Entry {
        Key key;
        vuna::ScopedMapping mapping;
        uint64_t stamp = 0;      // the command that used it last
        bool populated = false;  // its page table entries were made (memfds)
        Verdict verdict;
    };
    using Lru = std::list<Entry>;  // most recently used first

    static bool CheckFile(vuna::BorrowedFd fd, uint32_t size, TensorFile& file, FileState* state = nullptr);
    static bool HoleFree(vuna::BorrowedFd fd, uint32_t size);
    bool ResidentIn(void* mapping, uint32_t size);
    bool Map(vuna::BorrowedFd fd, uint32_t size, std::vector<AieTensorView>& views, bool& hit,
             TensorFile& file);
    // Whether the checks of a later command may take `verdict` for a claim of `size` in a file
    // whose fstat saw `now`.
    static bool Holds(const Verdict& verdict, uint32_t size, const FileState& now);
    // The verdict for a claim of `size` found without a hole by a command that read the clock at
    // `start` before its fstat saw `seen`; none when `seen` cannot prove a later change.
    static Verdict Record(uint32_t size, const FileState& seen, const timespec& start);
    void Drop(Lru::iterator it);
    // Drops least recently used mappings no running command uses until `bytes` more fit beside
    // the rest; false when they cannot be made to fit.
    bool MakeRoom(uint64_t bytes);

    const uint64_t maxBytes_;
    const uint32_t maxEntries_;
    Lru lru_;
    std::map<Key, Lru::iterator> index_;
    uint64_t keptBytes_ = 0;
    uint64_t stamp_ = 0;
    uint64_t fullHoleChecks_ = 0;
    std::vector<vuna::ScopedMapping> temporary_;  // the running command's own mappings
    std::vector<unsigned char> residency_;        // ResidentIn's page vector, kept for its memory
};

}  // namespace aiengine

#endif
