// vuna_peer_iceoryx --mode waitset|poll: the far end of the iceoryx ping-pong. It takes every
// request of the service ("VunaPeers", mode, "Ping"), answers it on ("VunaPeers", mode, "Pong")
// with a small reply (echo) or with the scale_add result of the whole payload, and releases the
// request. "waitset" blocks in a wait set between requests, "poll" spins on take(). It runs until
// SIGTERM/SIGINT or PEER_LIFETIME_SECONDS, then exits 0.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>

#include "iceoryx_hoofs/log/logmanager.hpp"
#include "iceoryx_posh/mepoo/chunk_header.hpp"
#include "iceoryx_posh/popo/untyped_publisher.hpp"
#include "iceoryx_posh/popo/untyped_subscriber.hpp"
#include "iceoryx_posh/popo/wait_set.hpp"
#include "iceoryx_posh/runtime/posh_runtime.hpp"
#include "iceoryx_service.h"
#include "peer_work.h"

namespace {

using namespace vuna::bench::peers;
using Clock = std::chrono::steady_clock;

std::atomic<bool> g_stop{false};

void OnSignal(int) {
    g_stop.store(true);
}

void InstallStopHandler() {
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

// Answers one request; false when it is not one of ours (it is released all the same).
bool Answer(const void* request, iox::popo::UntypedPublisher& publisher) {
    const uint32_t available = iox::mepoo::ChunkHeader::fromUserPayload(request)->userPayloadSize();
    PingHeader head;
    std::memcpy(&head, request, sizeof(head));
    if (available < sizeof(head) || head.magic != PING_MAGIC || head.bytes > available - sizeof(head)) {
        return false;
    }
    const bool scale = head.work == static_cast<uint32_t>(PeerWork::SCALE_ADD);
    const uint64_t replyBytes = REPLY_DATA_OFFSET + (scale ? head.bytes : 0);
    auto loaned = publisher.loan(static_cast<uint32_t>(replyBytes), REPLY_ALIGNMENT);
    if (loaned.has_error()) {
        return false;
    }
    void* reply = loaned.value();
    const PongHeader pong{head.sequence, head.bytes};
    std::memcpy(reply, &pong, sizeof(pong));
    if (scale) {
        ScaleAdd(static_cast<const unsigned char*>(request) + sizeof(PingHeader),
                 static_cast<unsigned char*>(reply) + REPLY_DATA_OFFSET, head.bytes);
    }
    publisher.publish(reply);
    return true;
}

// Answers every request that is queued; the number answered.
int Drain(iox::popo::UntypedSubscriber& subscriber, iox::popo::UntypedPublisher& publisher) {
    int answered = 0;
    for (auto taken = subscriber.take(); !taken.has_error(); taken = subscriber.take()) {
        answered += Answer(taken.value(), publisher) ? 1 : 0;
        subscriber.release(taken.value());
    }
    return answered;
}

void ServeBlocking(iox::popo::UntypedSubscriber& subscriber, iox::popo::UntypedPublisher& publisher,
                   Clock::time_point deadline) {
    iox::popo::WaitSet<> waitSet;
    if (waitSet.attachState(subscriber, iox::popo::SubscriberState::HAS_DATA).has_error()) {
        return;
    }
    while (!g_stop.load(std::memory_order_relaxed) && Clock::now() < deadline) {
        // Wakes up now and then to see the stop flag and the deadline.
        waitSet.timedWait(iox::units::Duration::fromMilliseconds(100));
        Drain(subscriber, publisher);
    }
}

void ServePolling(iox::popo::UntypedSubscriber& subscriber, iox::popo::UntypedPublisher& publisher,
                  Clock::time_point deadline) {
    constexpr int SPINS_PER_CLOCK_READ = 4096;
    while (!g_stop.load(std::memory_order_relaxed) && Clock::now() < deadline) {
        for (int i = 0; i < SPINS_PER_CLOCK_READ; ++i) {
            Drain(subscriber, publisher);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], "--mode") != 0 ||
        (std::strcmp(argv[2], "waitset") != 0 && std::strcmp(argv[2], "poll") != 0)) {
        return 2;
    }
    InstallStopHandler();
    const std::string mode = argv[2];
    const auto deadline = Clock::now() + std::chrono::seconds(PEER_LIFETIME_SECONDS);
    // Warnings and errors only: the debug lines of the runtime would bury the table.
    iox::log::LogManager::GetLogManager().SetDefaultLogLevel(iox::log::LogLevel::kWarn,
                                                             iox::log::LogLevelOutput::kHideLogLevel);
    iox::runtime::PoshRuntime::initRuntime(IceoryxService::RuntimeName("vuna_peer_iceoryx_" + mode));
    iox::popo::SubscriberOptions subscriberOptions;
    subscriberOptions.queueCapacity = QUEUE_CAPACITY;
    iox::popo::UntypedSubscriber subscriber(IceoryxService::Describe(mode, "Ping"), subscriberOptions);
    iox::popo::UntypedPublisher publisher(IceoryxService::Describe(mode, "Pong"));
    if (mode == "waitset") {
        ServeBlocking(subscriber, publisher, deadline);
    } else {
        ServePolling(subscriber, publisher, deadline);
    }
    return 0;
}
