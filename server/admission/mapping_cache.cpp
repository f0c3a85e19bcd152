#include "mapping_cache.h"

namespace aiengine {

MappingCache::Entry* MappingCache::Find(const Key& key, uint32_t size) {
    auto found = index_.find(key);
    if (found == index_.end()) {
        return nullptr;
    }
    Entry& entry = *found->second;
    if (entry.mapping.Length() < size) {
        if (entry.stamp != stamp_) {
            Drop(found->second);  // too short, and no view of this command points into it
        }
        return nullptr;
    }
    entry.stamp = stamp_;
    lru_.splice(lru_.begin(), lru_, found->second);
    return &entry;
}

MappingCache::Entry* MappingCache::Keep(const Key& key, vuna::ScopedMapping mapping) {
    const uint64_t bytes = mapping.MappedLength();
    if (index_.count(key) != 0 || !MakeRoom(bytes)) {
        temporary_.push_back(std::move(mapping));
        return nullptr;
    }
    lru_.push_front(Entry{key, std::move(mapping), stamp_, false, HoleVerdict{}});
    index_.emplace(key, lru_.begin());
    keptBytes_ += bytes;
    return &lru_.front();
}

void MappingCache::Drop(Lru::iterator it) {
    keptBytes_ -= it->mapping.MappedLength();
    index_.erase(it->key);
    lru_.erase(it);
}

// Every mapping the running command uses was moved to the front when it was used, so the back
// holds one only when all of them are in use.
bool MappingCache::MakeRoom(uint64_t bytes) {
    if (bytes > maxBytes_ || maxEntries_ == 0) {
        return false;
    }
    while (keptBytes_ + bytes > maxBytes_ || lru_.size() >= maxEntries_) {
        if (lru_.empty() || lru_.back().stamp == stamp_) {
            return false;
        }
        Drop(std::prev(lru_.end()));
    }
    return true;
}

void MappingCache::Clear() {
    temporary_.clear();
    index_.clear();
    lru_.clear();
    keptBytes_ = 0;
}

}  // namespace aiengine
