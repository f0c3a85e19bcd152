/*
 * A memfd found without a hole in [0, claim) by a command, kept so that later commands may skip
 * the look while the file provably has not changed since.
 *
 * Why a verdict may stand in for the look. In a tmpfs file sealed against shrinking a hole is made
 * only by punching one (fallocate, or madvise MADV_REMOVE, which punches), and a punch sets the
 * file's ctime to the current time; growing the file changes its size and ctime. So a file whose
 * fstat shows the ctime, size and block count that an earlier command's fstat showed has had no
 * hole made in it since that fstat, and the look for a hole that followed that fstat found none in
 * the claim it covered (a hole made before the fstat was there for it to find, or was filled
 * again). The clock behind ctime ticks coarsely, though: a punch in the same tick as that fstat
 * could leave the ctime as it was. So a verdict is recorded only when the ctime seen is strictly
 * before `start`, CLOCK_REALTIME_COARSE read before the fstat: a change after the fstat gets a
 * ctime of at least the coarse time it is made at, which is at least `start` and so differs from
 * the ctime recorded. This assumes the system clock is not set back, which only root can do.
 * Anything else that changes ctime (pwrite, a seal, the first write fault of a page through a
 * shared mapping) costs one full look again; writes through pages already mapped change nothing,
 * so a buffer written in place keeps its verdict.
 */
#ifndef AIENGINE_HOLE_VERDICT_H
#define AIENGINE_HOLE_VERDICT_H

#include <cstdint>
#include <ctime>

#include "tensor_admission.h"

namespace aiengine {

// Reads the coarse clock; a test passes one of its own.
using CoarseClock = timespec (*)();
timespec RealCoarseClock();

class HoleVerdict {
public:
    // Whether a claim of `claim` bytes of a file whose fstat saw `now` may take this verdict.
    bool Holds(uint32_t claim, const FileState& now) const;
    // A look that followed an fstat seeing `seen` found no hole in [0, claim); the clock read
    // `start` before that fstat. Kept only when `seen` proves every later change (see above);
    // otherwise the verdict is forgotten.
    void Record(uint32_t claim, const FileState& seen, const timespec& start);

    // The look for a hole in [0, claim) of a file whose fstat saw `now` after the clock read
    // `start`, skipped while this verdict holds; otherwise `look` (a callable returning whether
    // the claim is hole-free) is asked, and counted in `looks`, and its answer recorded.
    template <typename Look>
    bool HoleFree(uint32_t claim, const FileState& now, const timespec& start, uint64_t& looks, Look&& look) {
        if (Holds(claim, now)) {
            return true;
        }
        ++looks;
        if (!look()) {
            valid_ = false;
            return false;
        }
        Record(claim, now, start);
        return true;
    }

private:
    bool valid_ = false;
    uint32_t claim_ = 0;
    FileState state_;
};

}  // namespace aiengine

#endif
