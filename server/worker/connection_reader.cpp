#include "connection_reader.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>

#include "eintr.h"
#include "server_log.h"
#include "wire_channel.h"

namespace aiengine {
namespace {

using vuna::wire::WireChannel;
using vuna::wire::WireMessage;
using vuna::wire::WireStatus;

// Records one look for a cancel takes off the socket at most.
constexpr int MAX_CANCELS_PER_LOOK = 16;

}  // namespace

// Without an idle limit a blocking peek at the header waits, and gives the count: one call, where
// a poll and a peek would be two; a shutdown ends the wait.
ConnectionReader::Arrival ConnectionReader::Await(uint32_t idleMs, uint32_t& count) {
    if (idleMs > 0) {
        pollfd pfd{socket_.Get(), POLLIN, 0};
        const int timeout = static_cast<int>(std::min<uint32_t>(idleMs, INT_MAX));
        const int ready = vuna::RetryOnEintr([&] { return poll(&pfd, 1, timeout); });
        if (ready <= 0) {
            return ready == 0 ? Arrival::SILENT : Arrival::FAILED;
        }
    }
    uint8_t header[vuna::wire::WIRE_HEADER_SIZE];
    const int flags = MSG_PEEK | (idleMs > 0 ? MSG_DONTWAIT : 0);
    const ssize_t n = vuna::RetryOnEintr([&] { return recv(socket_.Get(), header, sizeof(header), flags); });
    count = vuna::wire::PeekedHandleCount(header, n > 0 ? static_cast<size_t>(n) : 0);
    return Arrival::RECORD;
}

WireStatus ConnectionReader::Take(WireMessage& message) {
    return WireChannel::Receive(socket_, message, 0);
}

void ConnectionReader::BeginCommand(uint64_t sequence) {
    std::lock_guard<std::mutex> lock(cancelMutex_);
    running_ = sequence;
    cancelled_.store(false);
}

void ConnectionReader::EndCommand() {
    std::lock_guard<std::mutex> lock(cancelMutex_);
    running_ = 0;
    cancelled_.store(false);
}

bool ConnectionReader::CancelRequested() {
    if (cancelled_.load()) {
        return true;
    }
    // One thread looks at a time; the others answer with what it found so far.
    std::unique_lock<std::mutex> lock(cancelMutex_, std::try_to_lock);
    if (!lock.owns_lock() || running_ == 0) {
        return cancelled_.load();
    }
    // Each look takes a bounded number of records, so a flood of cancels cannot hold an engine.
    for (int taken = 0; taken < MAX_CANCELS_PER_LOOK; ++taken) {
        if (!WireChannel::NextIs(socket_, vuna::wire::WireMessageType::CANCEL)) {
            break;
        }
        WireMessage cancel;
        const WireStatus status = WireChannel::Receive(socket_, cancel, 0);
        if (status != WireStatus::OK || !cancel.fds.empty()) {
            SERVER_LOGE("cancel refused: %s", status != WireStatus::OK ? vuna::wire::WireStatusText(status)
                                                                       : "it carries descriptors");
            continue;  // its descriptors, if any, are closed with the message
        }
        if (cancel.sequence == running_) {
            SERVER_LOGI("request %llu cancelled by its client", static_cast<unsigned long long>(running_));
            cancelled_.store(true);
            break;
        }
    }
    return cancelled_.load();
}

}  // namespace aiengine
