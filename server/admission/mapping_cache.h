/*
 * The tensor mappings one connection keeps between commands, found by the identity of the file
 * behind a descriptor (device and inode number), never by the descriptor number.
 *
 * Why the identity is enough. A kept mapping holds a reference to the open file and so to its
 * inode: while the mapping lives, that inode lives, and a file system gives the number of a live
 * inode to no other file. Memfds come from the kernel's internal tmpfs mount, which numbers its
 * inodes from a counter of ino_t width (64 bits on the 64-bit machines the server runs on: it
 * never wraps), and DMA-BUFs from a 64-bit counter of their own. So:
 *  - a client that frees a buffer and makes a new one, even under the same descriptor number, has
 *    a new inode: it finds no mapping and gets a new one of its new memory;
 *  - an inode number seen again names the same file, mapped here earlier; the old file cannot have
 *    died and left its number to a newcomer, because our mapping keeps it alive. Once we drop the
 *    mapping we also forget the number.
 * The same file's pages stay the same pages while it is sealed against shrinking (the checks, run
 * again on every command, refuse it otherwise), so an old mapping shows the file as it is now.
 *
 * The kept mappings are bounded in bytes and in count; the least recently used go first. A mapping
 * the running command uses is pinned: never dropped while the command runs. A mapping that does
 * not fit the bound beside the pinned ones is held for the running command only. Limits of 0 keep
 * nothing.
 */
#ifndef AIENGINE_MAPPING_CACHE_H
#define AIENGINE_MAPPING_CACHE_H

#include <sys/types.h>

#include <cstdint>
#include <list>
#include <map>
#include <utility>
#include <vector>

#include "hole_verdict.h"
#include "scoped_mapping.h"

namespace aiengine {

class MappingCache {
public:
    using Key = std::pair<dev_t, ino_t>;
    struct Entry {
        Key key;
        vuna::ScopedMapping mapping;
        uint64_t stamp = 0;      // the command that used it last
        bool populated = false;  // its page table entries were made (memfds)
        HoleVerdict verdict;     // memfds
    };

    // Keeps at most `maxBytes` (page-rounded) of mappings in at most `maxEntries` mappings.
    MappingCache(uint64_t maxBytes, uint32_t maxEntries) : maxBytes_(maxBytes), maxEntries_(maxEntries) {}
    MappingCache(const MappingCache&) = delete;
    MappingCache& operator=(const MappingCache&) = delete;

    // Brackets one command: what it uses is pinned until the next begins, what it holds goes at
    // its end.
    void BeginCommand() { ++stamp_; }
    void EndCommand() { temporary_.clear(); }

    // The kept mapping of `key` if it covers `size` bytes, pinned and made the most recently used;
    // otherwise null (a kept one too short is dropped unless pinned).
    Entry* Find(const Key& key, uint32_t size);
    // Takes `mapping` of `key`: kept when no mapping of `key` is and it fits beside the pinned
    // ones (returned, pinned), otherwise held until the command ends (null).
    Entry* Keep(const Key& key, vuna::ScopedMapping mapping);

    // Drops every mapping (the connection is closing).
    void Clear();
    uint64_t KeptBytes() const { return keptBytes_; }
    size_t KeptEntries() const { return lru_.size(); }

private:
    using Lru = std::list<Entry>;  // most recently used first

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
    std::vector<vuna::ScopedMapping> temporary_;  // the running command's own mappings
};

}  // namespace aiengine

#endif
