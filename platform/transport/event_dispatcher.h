/*
 * Delivers a connection's events to its listener on a thread of its own, so that a listener may
 * call back into the request object without stalling the reader of the replies.
 */
#ifndef VUNA_EVENT_DISPATCHER_H
#define VUNA_EVENT_DISPATCHER_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "engine_service.h"
#include "rpc_request.h"

namespace vuna::rpc {

class EventDispatcher {
public:
    static constexpr size_t MAX_QUEUED_EVENTS = 1024;

    EventDispatcher() = default;
    ~EventDispatcher();
    EventDispatcher(const EventDispatcher&) = delete;
    EventDispatcher& operator=(const EventDispatcher&) = delete;

    // Replaces the listener (null detaches); starts the delivery thread on first use. False when
    // the thread cannot be started.
    bool SetListener(const std::shared_ptr<IRPCListener>& listener);
    // Queues one event; dropped (logged) without a listener or when the queue is full.
    void Post(uint64_t serviceId, Context&& event);
    // Delivers nothing more and joins the thread. Idempotent.
    void Stop();

private:
    // Shared with the thread, so that a thread detached from inside its own listener never
    // touches freed memory.
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::pair<uint64_t, Context>> queue;
        std::shared_ptr<IRPCListener> listener;
        bool stopping = false;
    };
    static void Run(std::shared_ptr<State> state);

    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::thread thread_;  // started and taken only under state_->mutex
};

}  // namespace vuna::rpc

#endif
