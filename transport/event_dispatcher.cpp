/*
 * Delivers service events to one listener on a background thread, in the order they were queued.
 * Post measures and queues an event under the state mutex, and Run takes it out and calls the
 * listener with the mutex released. Stop is final: once it sets stopping, SetListener refuses and
 * Post drops.
 */
#include "event_dispatcher.h"

#include <system_error>

#include "transport_log.h"

namespace vuna::rpc {

EventDispatcher::~EventDispatcher() {
    Stop();
}

bool EventDispatcher::SetListener(const std::shared_ptr<IRPCListener>& listener) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->stopping) {
        return false;
    }
    // The thread starts with the first listener and holds its own reference to the state, which
    // therefore outlives a dispatcher destroyed from a callback.
    if (!thread_.joinable()) {
        try {
            thread_ = std::thread(&EventDispatcher::Run, state_);
        } catch (const std::system_error&) {
            TRANSPORT_LOGE("cannot start the listener thread");
            return false;
        }
    }
    state_->listener = listener;
    return true;
}

size_t EventDispatcher::EventCost(const Context& event) {
    size_t cost = 0;
    for (const auto& entry : event) {
        // A 3-byte key with a 5-byte value costs 8 + EVENT_ENTRY_COST.
        cost += entry.first.size() + entry.second.size() + EVENT_ENTRY_COST;
    }
    return cost;
}

// The answer may be outdated once the lock is released, so Post checks again.
bool EventDispatcher::HasRoomFor(size_t bytes) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->listener != nullptr && !state_->stopping && state_->queue.size() < MAX_QUEUED_EVENTS &&
           bytes <= MAX_QUEUED_EVENT_BYTES - state_->queuedBytes;
}

void EventDispatcher::Post(uint64_t serviceId, Context&& event) {
    const size_t cost = EventCost(event);
    std::lock_guard<std::mutex> lock(state_->mutex);
    const auto id = static_cast<unsigned long long>(serviceId);
    if (state_->listener == nullptr || state_->stopping) {
        TRANSPORT_LOGE("event of service %llu dropped: no listener", id);
        return;
    }
    // queuedBytes never exceeds the limit, so the subtraction cannot wrap.
    if (state_->queue.size() >= MAX_QUEUED_EVENTS || cost > MAX_QUEUED_EVENT_BYTES - state_->queuedBytes) {
        TRANSPORT_LOGE("event of service %llu dropped: queue full (%zu events, %zu bytes)", id,
                       state_->queue.size(), state_->queuedBytes);
        return;
    }
    state_->queue.push_back(Queued{serviceId, std::move(event), cost});
    state_->queuedBytes += cost;
    state_->wake.notify_one();
}

void EventDispatcher::Stop() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stopping = true;
        state_->queue.clear();
        state_->queuedBytes = 0;
        state_->listener.reset();
        // Of several Stop calls, just one gets the joinable thread. Joining waits until the mutex
        // is free, because Run needs it to see stopping.
        thread = std::move(thread_);
        state_->wake.notify_all();
    }
    if (!thread.joinable()) {
        return;
    }
    // A listener that drops the last owner of its request object ends up here on its own thread.
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
    } else {
        thread.join();
    }
}

void EventDispatcher::Run(std::shared_ptr<State> state) {
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
        state->wake.wait(lock, [&state] { return state->stopping || !state->queue.empty(); });
        if (state->stopping) {
            return;
        }
        Queued event = std::move(state->queue.front());
        state->queue.pop_front();
        state->queuedBytes -= event.cost;
        // This copy keeps the listener alive during the call, even if SetListener replaces it.
        std::shared_ptr<IRPCListener> listener = state->listener;
        lock.unlock();
        if (listener != nullptr) {
            listener->OnEvent(event.serviceId, event.event);
        }
        // Dropping the last reference may run a destructor that calls Stop, which would deadlock
        // if the mutex were already held.
        listener.reset();
        lock.lock();
    }
}

}  // namespace vuna::rpc
