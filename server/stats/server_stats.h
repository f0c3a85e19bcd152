/*
 * Statistics of one server, per service type: the result of every command, a histogram of PROCESS
 * latency, and the tensors mapped.
 *
 * Counting is a few relaxed atomic adds on the connection's own thread. Reading (Render) copies
 * the same atomics from any thread; it takes no lock that a connection ever waits for, so a reader
 * can neither block nor slow serving. A snapshot is not one instant: counters read a moment apart
 * may differ by the commands finished in between.
 *
 * A service type gets its record when its first service is created, so every name is one a plugin
 * accepted. Commands that never reach a service (refused before one is found or created) count
 * under NO_TYPE; once MAX_TYPES records exist, further types share OTHER_TYPES.
 */
#ifndef AIENGINE_SERVER_STATS_H
#define AIENGINE_SERVER_STATS_H

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace aiengine {

// Rows of the results table: the five commands, then anything that is not a readable command.
enum StatCommand : size_t {
    STAT_INIT,
    STAT_PROCESS,
    STAT_DEINIT,
    STAT_REGISTER_LISTENER,
    STAT_RELEASE,
    STAT_OTHER,
    STAT_COMMAND_COUNT,
};

// A latency histogram of nanosecond values: 8 buckets per power of two (a bucket's bounds are
// within 12.5% of each other), from 0 up to 2^64 - 1.
class LatencyHistogram {
public:
    static constexpr size_t SUB_BUCKETS = 8;
    static constexpr size_t BUCKETS = (64 - 2) * SUB_BUCKETS;

    static size_t BucketOf(uint64_t ns);
    // The largest value that falls into `bucket`.
    static uint64_t UpperBound(size_t bucket);

    void Add(uint64_t ns);
    // Adds every value `other` holds.
    void AddFrom(const LatencyHistogram& other);
    uint64_t Count() const { return count_.load(std::memory_order_relaxed); }
    uint64_t SumNs() const { return sumNs_.load(std::memory_order_relaxed); }
    uint64_t MaxNs() const { return maxNs_.load(std::memory_order_relaxed); }
    // The upper bound of the bucket holding the value at `fraction` (0 < fraction <= 1) of the
    // ordered values; 0 when nothing was added.
    uint64_t Quantile(double fraction) const;

private:
    std::array<std::atomic<uint64_t>, BUCKETS> buckets_{};
    std::atomic<uint64_t> count_{0};
    std::atomic<uint64_t> sumNs_{0};
    std::atomic<uint64_t> maxNs_{0};
};

struct TypeStats {
    // Result codes 0 .. STATUS_SLOTS - 2 each have a column; larger ones share the last.
    static constexpr size_t STATUS_SLOTS = 16;

    void CountResult(StatCommand command, int32_t status);
    // Tensors mapped afresh for a PROCESS.
    void CountTensors(uint64_t tensors, uint64_t bytes);
    // One tensor served by a mapping its connection kept from an earlier command instead of being
    // mapped again.
    void CountMappingCacheHit(uint64_t bytes);
    // Adds every count of `other`.
    void AddFrom(const TypeStats& other);

    std::array<std::array<std::atomic<uint64_t>, STATUS_SLOTS>, STAT_COMMAND_COUNT> results{};
    LatencyHistogram processLatency;
    std::atomic<uint64_t> tensorsMapped{0};
    std::atomic<uint64_t> tensorBytesMapped{0};
    std::atomic<uint64_t> mappingCacheHits{0};
    std::atomic<uint64_t> mappingCacheHitBytes{0};
};

class ServerStats {
public:
    static constexpr size_t MAX_TYPES = 64;
    static constexpr size_t MAX_NAME = 48;
    static constexpr const char* NO_TYPE = "-";
    static constexpr const char* OTHER_TYPES = "*";

    // What one worker process shares with the broker: its counters, and how many services its
    // connection holds. The broker constructs the region and maps it in both processes (in the
    // worker's own region, worker_counts.h); the worker only counts into it. The broker reads it as
    // untrusted (Render, AddFrom bound every index and name), so a worker can spoil only its own
    // counts.
    struct Slot {
        char name[MAX_NAME + 1] = {};
        TypeStats stats;
    };
    static constexpr size_t SLOTS = MAX_TYPES + 2;  // NO_TYPE and OTHER_TYPES besides
    struct Region {
        // A fresh region: no counts, the records of NO_TYPE and OTHER_TYPES named.
        Region();

        std::atomic<uint32_t> services{0};
        std::atomic<size_t> published{0};  // slots[0 .. published) are named and readable
        Slot slots[SLOTS];
    };

    ServerStats();
    // Counts into (or reads) `region`, which must outlive this object.
    explicit ServerStats(Region* region);
    ServerStats(const ServerStats&) = delete;
    ServerStats& operator=(const ServerStats&) = delete;

    // The record of `serviceType` (created on first use; never moves or goes away).
    TypeStats& ForType(const std::string& serviceType);
    TypeStats& NoType() { return region_->slots[0].stats; }
    // How many services the connection counted here holds.
    void SetServices(uint32_t count) { region_->services.store(count, std::memory_order_relaxed); }
    uint32_t Services() const { return region_->services.load(std::memory_order_relaxed); }

    // Adds every count of `other` (of another process, possibly hostile) type by type.
    void AddFrom(const ServerStats& other);

    // Every record in the text format of stat_format.h; `extra` lines go right after the uptime.
    std::string Render(const std::string& extra = std::string()) const;
    int64_t StartNs() const { return startNs_; }
    void SetStartNs(int64_t ns) { startNs_ = ns; }

private:
    size_t Published() const;

    int64_t startNs_;
    std::unique_ptr<Region> owned_;
    Region* region_;
    std::mutex createMutex_;  // orders creators only; readers never take it
};

}  // namespace aiengine

#endif
