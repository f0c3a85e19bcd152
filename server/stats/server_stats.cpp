/*
 * Counts command results, PROCESS latency and mapped tensors in fixed slots of atomics, one slot
 * per service type, and renders them as text. ForType finds or creates a slot, whose TypeStats
 * then takes the counts without a lock. The published count links creators and readers: a slot is
 * named first and published afterwards. AddFrom merges another region's counts into this one, and
 * Render walks the published slots. Both treat names in a region as raw bytes, copying them within
 * bounds before use.
 */
#include "server_stats.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <new>

#include "stat_format.h"

namespace aiengine {
namespace {

// Counters need atomic adds but no ordering among themselves; the order that matters, name before
// index, is carried by the release and acquire on published.
constexpr auto RELAXED = std::memory_order_relaxed;

// The steady clock does not follow wall-clock changes, so the uptime computed from it cannot jump
// when the system time is set.
int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Cuts the name at MAX_NAME bytes and turns spaces, control characters, quotes, backslashes and
// non-ASCII bytes into '?', so a name stays one field of a text line. "a b" becomes "a?b", so
// names that differ just in replaced bytes, or past the cut, share one record.
void SetName(char (&target)[ServerStats::MAX_NAME + 1], const std::string& name) {
    const size_t length = name.size() < ServerStats::MAX_NAME ? name.size() : ServerStats::MAX_NAME;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        target[i] = c > ' ' && c < 0x7f && c != '"' && c != '\\' ? static_cast<char>(c) : '?';
    }
    target[length] = '\0';
}

void Append(std::string& out, const char* key, std::initializer_list<uint64_t> numbers) {
    out += key;
    for (uint64_t n : numbers) {
        out += ' ';
        out += std::to_string(n);
    }
    out += '\n';
}

// Looks at results alone: a record with tensor or latency counts but no command result is reported
// as unused.
bool Used(const TypeStats& stats) {
    for (const auto& row : stats.results) {
        for (const auto& count : row) {
            if (count.load(RELAXED) != 0) {
                return true;
            }
        }
    }
    return false;
}

void RenderType(const char* name, const TypeStats& stats, std::string& out) {
    out += "type ";
    out += name;
    out += '\n';
    for (size_t command = 0; command < STAT_COMMAND_COUNT; ++command) {
        for (size_t status = 0; status < TypeStats::STATUS_SLOTS; ++status) {
            const uint64_t count = stats.results[command][status].load(RELAXED);
            if (count != 0) {
                out += "result ";
                out += StatCommandName(command);
                // The key is empty because the line's start is already written; Append puts a
                // space before each number, giving for example "result INIT 2 1".
                Append(out, "", {status, count});
            }
        }
    }
    // A bucket's upper bound may lie above every value in it; no quantile is reported above the
    // largest value seen.
    const LatencyHistogram& latency = stats.processLatency;
    const uint64_t max = latency.MaxNs();
    auto quantile = [&latency, max](double fraction) { return std::min(latency.Quantile(fraction), max); };
    Append(out, "latency",
           {latency.Count(), latency.SumNs(), max, quantile(0.5), quantile(0.9), quantile(0.99)});
    Append(out, "tensors", {stats.tensorsMapped.load(RELAXED), stats.tensorBytesMapped.load(RELAXED)});
    Append(out, "cache_hits",
           {stats.mappingCacheHits.load(RELAXED), stats.mappingCacheHitBytes.load(RELAXED)});
}

}  // namespace

// Values below 8 get a bucket each, which also keeps zero away from __builtin_clzll, undefined for
// it. Above that, the highest set bit picks a group of 8 and the next three bits the bucket in it.
// For 100, top is 6 and sub is 4, giving bucket 36; the largest 64-bit value lands in 495, the
// last one.
size_t LatencyHistogram::BucketOf(uint64_t ns) {
    if (ns < SUB_BUCKETS) {
        return static_cast<size_t>(ns);
    }
    const unsigned top = 63u - static_cast<unsigned>(__builtin_clzll(ns));  // 3 .. 63
    const size_t sub = static_cast<size_t>(ns >> (top - 3)) & (SUB_BUCKETS - 1);
    return (top - 2) * SUB_BUCKETS + sub;
}

// Inverse of BucketOf, and must change together with it. Bucket 36 gives top 6 and sub 4, so the
// lower bound is 64 + 32 = 96, the width is 8 and the result is 103.
uint64_t LatencyHistogram::UpperBound(size_t bucket) {
    if (bucket < SUB_BUCKETS) {
        return bucket;
    }
    const unsigned top = static_cast<unsigned>(bucket / SUB_BUCKETS) + 2;
    const uint64_t sub = bucket % SUB_BUCKETS;
    const uint64_t lower = (uint64_t{1} << top) | (sub << (top - 3));
    return lower + ((uint64_t{1} << (top - 3)) - 1);
}

void LatencyHistogram::Add(uint64_t ns) {
    buckets_[BucketOf(ns)].fetch_add(1, RELAXED);
    count_.fetch_add(1, RELAXED);
    sumNs_.fetch_add(ns, RELAXED);
    uint64_t seen = maxNs_.load(RELAXED);
    // A failed exchange reloads seen, so the loop ends once this value is stored or another thread
    // has stored one at least as large.
    while (ns > seen && !maxNs_.compare_exchange_weak(seen, ns, RELAXED)) {
    }
}

void LatencyHistogram::AddFrom(const LatencyHistogram& other) {
    for (size_t i = 0; i < BUCKETS; ++i) {
        const uint64_t n = other.buckets_[i].load(RELAXED);
        if (n != 0) {
            buckets_[i].fetch_add(n, RELAXED);
        }
    }
    count_.fetch_add(other.Count(), RELAXED);
    sumNs_.fetch_add(other.SumNs(), RELAXED);
    // Maxima are combined by comparison, not added like the other counters.
    const uint64_t max = other.MaxNs();
    uint64_t seen = maxNs_.load(RELAXED);
    while (max > seen && !maxNs_.compare_exchange_weak(seen, max, RELAXED)) {
    }
}

uint64_t LatencyHistogram::Quantile(double fraction) const {
    // The buckets are summed once; the total is their own sum, not count_, so a value added
    // while we read cannot push the rank past the end.
    std::array<uint64_t, BUCKETS> counts;
    uint64_t total = 0;
    for (size_t i = 0; i < BUCKETS; ++i) {
        counts[i] = buckets_[i].load(RELAXED);
        total += counts[i];
    }
    if (total == 0) {
        return 0;
    }
    uint64_t rank = static_cast<uint64_t>(std::ceil(fraction * static_cast<double>(total)));
    // Keeps the rank within 1 .. total even if the floating-point product rounds past the end.
    // With 10 values, 0.5 gives rank 5 and 0.99 gives ceil(9.9) = 10.
    rank = rank == 0 ? 1 : (rank > total ? total : rank);
    uint64_t seen = 0;
    for (size_t i = 0; i < BUCKETS; ++i) {
        seen += counts[i];
        if (seen >= rank) {
            return UpperBound(i);
        }
    }
    return UpperBound(BUCKETS - 1);
}

void TypeStats::CountResult(StatCommand command, int32_t status) {
    // Negative codes share the last slot with those of 15 and above, so no status can index
    // outside the row.
    const size_t slot = status >= 0 && static_cast<size_t>(status) < STATUS_SLOTS - 1
                            ? static_cast<size_t>(status)
                            : STATUS_SLOTS - 1;
    results[command][slot].fetch_add(1, RELAXED);
}

void TypeStats::CountTensors(uint64_t tensors, uint64_t bytes) {
    tensorsMapped.fetch_add(tensors, RELAXED);
    tensorBytesMapped.fetch_add(bytes, RELAXED);
}

void TypeStats::CountMappingCacheHit(uint64_t bytes) {
    mappingCacheHits.fetch_add(1, RELAXED);
    mappingCacheHitBytes.fetch_add(bytes, RELAXED);
}

void TypeStats::AddFrom(const TypeStats& other) {
    for (size_t command = 0; command < STAT_COMMAND_COUNT; ++command) {
        for (size_t status = 0; status < STATUS_SLOTS; ++status) {
            const uint64_t n = other.results[command][status].load(RELAXED);
            if (n != 0) {
                results[command][status].fetch_add(n, RELAXED);
            }
        }
    }
    processLatency.AddFrom(other.processLatency);
    CountTensors(other.tensorsMapped.load(RELAXED), other.tensorBytesMapped.load(RELAXED));
    // Added directly, since CountMappingCacheHit would count a single hit per call.
    mappingCacheHits.fetch_add(other.mappingCacheHits.load(RELAXED), RELAXED);
    mappingCacheHitBytes.fetch_add(other.mappingCacheHitBytes.load(RELAXED), RELAXED);
}

ServerStats::Region::Region() {
    SetName(slots[0].name, NO_TYPE);
    SetName(slots[1].name, OTHER_TYPES);
    published.store(2, std::memory_order_release);
}

// region_ is initialised from owned_, so owned_ must stay declared before it in the class.
ServerStats::ServerStats() : startNs_(NowNs()), owned_(new Region()), region_(owned_.get()) {}

// owned_ stays empty here, so destroying this object leaves the caller's region alone.
ServerStats::ServerStats(Region* region) : startNs_(NowNs()), region_(region) {}

size_t ServerStats::Published() const {
    const size_t known = region_->published.load(std::memory_order_acquire);
    return known < SLOTS ? known : SLOTS;
}

// Adds rather than replaces: merging the same source twice counts it twice.
void ServerStats::AddFrom(const ServerStats& other) {
    const size_t known = other.Published();
    for (size_t i = 0; i < known; ++i) {
        const Slot& slot = other.region_->slots[i];
        char name[MAX_NAME + 1];
        std::memcpy(name, slot.name, MAX_NAME);
        name[MAX_NAME] = '\0';
        // The first two slots are matched by position, because ForType searches from slot 2 and
        // would create a new record for "-" or "*".
        TypeStats& into = i == 0 ? NoType() : i == 1 ? region_->slots[1].stats : ForType(name);
        into.AddFrom(slot.stats);
    }
}

TypeStats& ServerStats::ForType(const std::string& serviceType) {
    char name[MAX_NAME + 1];
    SetName(name, serviceType);
    Slot* slots = region_->slots;
    auto find = [slots, &name](size_t from, size_t to) -> TypeStats* {
        for (size_t i = from; i < to; ++i) {
            if (std::strncmp(slots[i].name, name, MAX_NAME + 1) == 0) {
                return &slots[i].stats;
            }
        }
        return nullptr;
    };
    const size_t known = Published();
    if (TypeStats* found = find(2, known)) {
        return *found;
    }
    // A new type: only creators queue here, and only once per type.
    std::lock_guard<std::mutex> lock(createMutex_);
    const size_t now = Published();
    // Another creator may have added this type before the lock was taken. Slots below known were
    // already searched, so just the newer ones are checked.
    if (TypeStats* found = find(known, now)) {
        return *found;
    }
    if (now == SLOTS) {
        return slots[1].stats;
    }
    std::memcpy(slots[now].name, name, sizeof(name));
    // Publishing comes after the name is written; the acquire in Published then guarantees that a
    // reader who sees the new count also sees the name.
    region_->published.store(now + 1, std::memory_order_release);
    return slots[now].stats;
}

std::string ServerStats::Render(const std::string& extra) const {
    std::string out = STAT_FORMAT_HEADER;
    out += '\n';
    Append(out, "uptime_ms", {static_cast<uint64_t>((NowNs() - startNs_) / 1000000)});
    out += extra;
    const size_t known = Published();
    for (size_t i = 0; i < known; ++i) {
        const Slot& slot = region_->slots[i];
        if (i >= 2 || Used(slot.stats)) {
            char name[MAX_NAME + 1];
            // strnlen bounds the read if the stored name has no terminator, and SetName cleans it
            // again so that it cannot break the line format.
            SetName(name, std::string(slot.name, strnlen(slot.name, MAX_NAME)));
            RenderType(name, slot.stats, out);
        }
    }
    out += "end\n";
    return out;
}

}  // namespace aiengine
