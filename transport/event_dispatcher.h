/*
 * Delivers a connection's events to its listener on a thread of its own, so that a listener may
 * call back into the request object without stalling the reader of the replies.
 *
 * Behind a slow listener the queue holds at most MAX_QUEUED_EVENTS events and at most
 * MAX_QUEUED_EVENT_BYTES of them, counted with EventCost. An event that does not fit is dropped
 * (logged) and the ones already queued stay: the listener sees the oldest events, in order, and
 * misses the later ones until it has caught up. The event being delivered is no longer counted.
 */
#ifndef VUNA_EVENT_DISPATCHER_H
#define VUNA_EVENT_DISPATCHER_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "engine_service.h"
#include "rpc_request.h"

namespace vuna::rpc {

class EventDispatcher {
public:
    static constexpr size_t MAX_QUEUED_EVENTS = 1024;
    static constexpr size_t MAX_QUEUED_EVENT_BYTES = 16u << 20;
    // What a decoded event is charged: the bytes of its keys and values and, per entry, a bound of
    // what a map entry holding two strings costs beyond them.
    static constexpr size_t EVENT_ENTRY_COST = 128;
    static size_t EventCost(const Context& event);

    EventDispatcher() = default;
    ~EventDispatcher();
    EventDispatcher(const EventDispatcher&) = delete;
    EventDispatcher& operator=(const EventDispatcher&) = delete;

    // Replaces the listener (null detaches); starts the delivery thread on first use. False when
    // the thread cannot be started.
    bool SetListener(const std::shared_ptr<IRPCListener>& listener);
    // Whether an event of at least `bytes` could still be queued (no listener: false).
    bool HasRoomFor(size_t bytes) const;
    // Queues one event; dropped (logged) without a listener or when the queue is full.
    void Post(uint64_t serviceId, Context&& event);
    // Delivers nothing more and joins the thread. Idempotent.
    void Stop();

private:
    // Shared with the thread, so that a thread detached from inside its own listener never
    // touches freed memory.
    struct Queued {
        uint64_t serviceId;
        Context event;
        size_t cost;
    };
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<Queued> queue;
        size_t queuedBytes = 0;  // sum of the queued events' costs
        std::shared_ptr<IRPCListener> listener;
        bool stopping = false;
    };
    static void Run(std::shared_ptr<State> state);

    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::thread thread_;  // started and taken only under state_->mutex
};

}  // namespace vuna::rpc

#endif
