/*
 * Exchanges one request and one reply at a time with a responder child over iceoryx shared memory.
 * Open starts the child, creates the publisher and subscriber, attaches the wait set in blocking
 * mode and waits for both directions to connect. RoundTrip then loans, publishes, waits in
 * AwaitReply and releases the reply, with a sequence number tying each reply to its request. It
 * uses the ports unchecked, so Open must have succeeded first.
 */
#include "iceoryx_link.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "iceoryx_service.h"

namespace vuna::bench::peers {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto CONNECT_LIMIT = std::chrono::seconds(20);
// Reading the clock after each failed take() would slow the spin, so poll mode checks its deadline
// once in 1024 attempts.
constexpr int SPINS_PER_CLOCK_READ = 1024;

const char* ModeName(IceoryxLink::Wait wait) {
    return wait == IceoryxLink::Wait::WAIT_SET ? "waitset" : "poll";
}

}  // namespace

std::string IceoryxLink::Open() {
    Close();
    const std::string mode = ModeName(wait_);
    std::string error = responder_.Start({ExecutableDir() + "/vuna_peer_iceoryx", "--mode", mode},
                                         ExecutableDir() + "/vuna_peer_iceoryx_" + mode + ".log");
    if (!error.empty()) {
        return error;
    }
    publisher_ = std::make_unique<iox::popo::UntypedPublisher>(IceoryxService::Describe(mode, "Ping"));
    iox::popo::SubscriberOptions options;
    options.queueCapacity = QUEUE_CAPACITY;
    subscriber_ =
        std::make_unique<iox::popo::UntypedSubscriber>(IceoryxService::Describe(mode, "Pong"), options);
    if (wait_ == Wait::WAIT_SET) {
        waitSet_ = std::make_unique<iox::popo::WaitSet<>>();
        if (waitSet_->attachState(*subscriber_, iox::popo::SubscriberState::HAS_DATA).has_error()) {
            return "cannot attach the reply subscriber to a wait set";
        }
    }
    return AwaitConnection();
}

// Both directions are connected by the daemon's discovery, some time after the ports exist.
std::string IceoryxLink::AwaitConnection() {
    const auto deadline = Clock::now() + CONNECT_LIMIT;
    // Both directions are needed: a request published before the responder subscribes, or a reply
    // sent before this side is subscribed, could be missed.
    while (!publisher_->hasSubscribers() ||
           subscriber_->getSubscriptionState() != iox::SubscribeState::SUBSCRIBED) {
        if (!responder_.Running()) {
            return "vuna_peer_iceoryx exited before it connected";
        }
        if (Clock::now() > deadline) {
            return "vuna_peer_iceoryx did not connect within 20 s";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::string();
}

bool IceoryxLink::Fail(const std::string& why) {
    error_ = why;
    return false;
}

// Returns a chunk that the caller must release to the subscriber, or null once the limit has
// passed. take() comes before any waiting, so a reply already queued needs no wait set call.
const void* IceoryxLink::AwaitReply() {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ROUND_TRIP_LIMIT_MS);
    for (uint64_t attempt = 1;; ++attempt) {
        auto taken = subscriber_->take();
        if (!taken.has_error()) {
            return taken.value();
        }
        if (wait_ == Wait::WAIT_SET) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                return nullptr;
            }
            // The wakeup result is not needed, because the loop calls take() again. A remainder
            // under 1 ms truncates to 0 above and counts as expired.
            waitSet_->timedWait(iox::units::Duration::fromMilliseconds(left.count()));
        } else if (attempt % SPINS_PER_CLOCK_READ == 0 && Clock::now() > deadline) {
            return nullptr;
        }
    }
}

bool IceoryxLink::RoundTrip(PeerWork work, uint64_t bytes) {
    auto loaned = publisher_->loan(static_cast<uint32_t>(sizeof(PingHeader) + bytes), REPLY_ALIGNMENT);
    if (loaned.has_error()) {
        return Fail("no request chunk of " + std::to_string(bytes) + " bytes could be loaned");
    }
    const PingHeader head{PING_MAGIC, static_cast<uint32_t>(work), bytes, ++sequence_, {}};
    std::memcpy(loaned.value(), &head, sizeof(head));
    publisher_->publish(loaned.value());
    const void* reply = AwaitReply();
    if (reply == nullptr) {
        return Fail("no reply within the round-trip limit");
    }
    PongHeader pong;
    std::memcpy(&pong, reply, sizeof(pong));
    // The header is copied out first, because the chunk may be reused once released. Releasing
    // before the check also returns the chunk when the reply does not match.
    subscriber_->release(reply);
    if (pong.sequence != sequence_ || pong.bytes != bytes) {
        return Fail("the reply answers another request");
    }
    return true;
}

void IceoryxLink::Close() {
    waitSet_.reset();
    subscriber_.reset();
    publisher_.reset();
    responder_.Stop();
}

}  // namespace vuna::bench::peers
