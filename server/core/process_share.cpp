#include "process_share.h"

#include <chrono>

namespace aiengine {

bool ProcessShare::Acquire(uint32_t fds, const std::function<bool()>& giveUp) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (busy_ >= maxBusy_ || (busy_ > 0 && fds_ + fds > maxFds_)) {
        if (giveUp()) {
            return false;
        }
        freed_.wait_for(lock, std::chrono::milliseconds(500));  // WakeAll comes first when stopping
    }
    ++busy_;
    fds_ += fds;
    if (busy_ < maxBusy_ && fds_ < maxFds_) {
        freed_.notify_one();  // room for one more: pass the wake-up on, one waiter at a time
    }
    return true;
}

void ProcessShare::WakeAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    freed_.notify_all();
}

void ProcessShare::Release(uint32_t fds) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        --busy_;
        fds_ -= fds;
    }
    // One waiter at a time, not all: a flooding process can have a thread waiting on every one of
    // its connections, and waking them all for every command would cost more than the commands.
    freed_.notify_one();
}

}  // namespace aiengine
