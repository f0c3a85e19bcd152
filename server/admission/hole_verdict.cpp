/*
 * Remembers that a file had no hole and decides when that finding still applies.
 */
#include "hole_verdict.h"

namespace aiengine {

timespec RealCoarseClock() {
    timespec now{};  // a failed read leaves 0, before every ctime: no verdict
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

bool HoleVerdict::Holds(uint32_t claim, const FileState& now) const {
    // A verdict covering 8192 bytes answers a claim of 4096, but not one of 12288.
    return valid_ && claim <= claim_ && SameTime(now.ctime, state_.ctime) && now.size == state_.size &&
           now.allocated == state_.allocated;
}

void HoleVerdict::Record(uint32_t claim, const FileState& seen, const timespec& start) {
    valid_ = Before(seen.ctime, start);
    claim_ = claim;
    state_ = seen;
}

}  // namespace aiengine
