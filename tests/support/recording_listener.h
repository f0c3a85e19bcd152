// A listener that records every event it is given (service id, Context, the thread it came on),
// for tests that check what the transport delivers and on which thread.
#ifndef VUNA_TEST_RECORDING_LISTENER_H
#define VUNA_TEST_RECORDING_LISTENER_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "engine_service.h"
#include "rpc_request.h"

namespace vuna::test {

class RecordingListener : public rpc::IRPCListener {
public:
    // Runs at the start of every event, on the delivering thread; set it before registering.
    std::function<void()> onEvent;

    void OnEvent(uint64_t serviceId, const Context& event) override {
        if (onEvent) {
            onEvent();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        events_.emplace_back(serviceId, event);
        threads_.push_back(std::this_thread::get_id());
        arrived_.notify_all();
    }
    // True once `count` events have arrived; false when that takes longer than `timeout`.
    bool WaitFor(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return arrived_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
    }
    std::vector<std::pair<uint64_t, Context>> Events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<std::thread::id> Threads() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return threads_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::pair<uint64_t, Context>> events_;
    std::vector<std::thread::id> threads_;
};

}  // namespace vuna::test

#endif
