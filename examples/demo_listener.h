// A listener that records the events the transport delivers and lets the demo wait for them.
#ifndef VUNA_DEMO_LISTENER_H
#define VUNA_DEMO_LISTENER_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "engine_service.h"
#include "rpc_request.h"

namespace demo {

struct DemoEvent {
    uint64_t serviceId;
    vuna::Context event;
};

class DemoListener : public vuna::rpc::IRPCListener {
public:
    // Runs on the transport's thread: copy the event and return at once.
    void OnEvent(uint64_t serviceId, const vuna::Context& event) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back(DemoEvent{serviceId, event});
        }
        arrived_.notify_all();
    }

    // The events received so far, once there are at least `count` or `timeout` has passed.
    std::vector<DemoEvent> WaitFor(size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        arrived_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
        return events_;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<DemoEvent> events_;
};

}  // namespace demo

#endif
