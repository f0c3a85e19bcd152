/*
 * Admits work under two limits, running count and total descriptors, both guarded by mutex_; each
 * successful Acquire needs one Release with the same fds.
 */
#include "process_share.h"

#include <chrono>

namespace aiengine {

bool ProcessShare::Acquire(uint32_t fds, const std::function<bool()>& giveUp) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The descriptor limit is waived while nothing is busy, or a request above maxFds_ could never
    // enter.
    while (busy_ >= maxBusy_ || (busy_ > 0 && fds_ + fds > maxFds_)) {
        if (giveUp()) {
            return false;
        }
        // The timeout gets giveUp polled again even if no Release comes.
        freed_.wait_for(lock, std::chrono::milliseconds(20));
    }
    ++busy_;
    fds_ += fds;
    return true;
}

void ProcessShare::Release(uint32_t fds) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --busy_;
        fds_ -= fds;
    }
    freed_.notify_all();
}

}  // namespace aiengine
