#include "connection.h"

#include <malloc.h>
#include <poll.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>
#include <utility>

#include "eintr.h"
#include "server_log.h"
#include "wire_channel.h"

namespace aiengine {
namespace {

constexpr ssize_t HANDLE_COUNT_OFFSET = 40;  // of the 32-bit handleCount in the record header
constexpr int REFUSAL_PAUSE_US = 500;
// Files of an answered command at most this long are kept until the next reply (see
// AnsweredFiles); longer ones cost their freeing whoever closes them last, and are not held.
constexpr uint32_t MAX_KEPT_FILE_BYTES = 64 * 1024;

// Statuses no client of the library ever causes: the request itself is malformed.
bool Malformed(int32_t status) {
    return status == SERVER_E_BAD_MESSAGE || status == SERVER_E_UNKNOWN_COMMAND ||
           status == SERVER_E_BAD_HANDLES || status == SERVER_E_BAD_REQUEST;
}

// Whether a sanitizer's allocator serves malloc instead of glibc's.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZER_ALLOCATOR = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool SANITIZER_ALLOCATOR = true;
#else
constexpr bool SANITIZER_ALLOCATOR = false;
#endif
#else
constexpr bool SANITIZER_ALLOCATOR = false;
#endif

}  // namespace

using vuna::wire::WireChannel;
using vuna::wire::WireMessage;
using vuna::wire::WireMessageType;
using vuna::wire::WireStatus;

Connection::Connection(vuna::UniqueFd socket, const ServerSettings& settings, PluginRegistry& plugins,
                       ServerStats* stats, std::shared_ptr<ProcessShare> share)
    : settings_(settings),
      stats_(stats),
      share_(share != nullptr ? std::move(share)
                              : std::make_shared<ProcessShare>(0, settings.maxBusyPerProcess,
                                                               settings.maxHandlesPerMessage)),
      channel_(std::make_shared<ConnectionChannel>(std::move(socket), settings.sendTimeoutMs,
                                                   settings.maxReplyBytes)),
      handler_(settings, plugins, channel_, stats) {}

void Connection::Run() {
    while (ServeOne()) {
    }
    channel_->Close();
    answered_ = AnsweredFiles{};
    handler_.ReleaseAll();
    // Memory this thread's requests took stays in the allocator's arena of the thread when freed;
    // give back what is free, in every arena, now that the connection is gone. Under a sanitizer
    // its own allocator serves malloc, and trimming glibc's arenas while other threads exit
    // crashes inside glibc, so there is nothing to give back and nothing is trimmed.
    if (!SANITIZER_ALLOCATOR) {
        malloc_trim(0);
    }
}

// A connection with a service waits in a blocking peek at the record header, which also gives the
// descriptor count: one call, where a poll and a peek would be two. The stop's shutdown ends the
// wait. One without a service polls first, for its idle timeout.
bool Connection::AwaitRequest(uint32_t& weight) {
    const bool idleLimited = settings_.idleTimeoutMs > 0 && !handler_.HoldsServices();
    if (idleLimited) {
        pollfd pfd{channel_->Socket().Get(), POLLIN, 0};
        const int timeout = static_cast<int>(std::min<uint32_t>(settings_.idleTimeoutMs, INT_MAX));
        const int ready = vuna::RetryOnEintr([&] { return poll(&pfd, 1, timeout); });
        if (ready == 0) {
            SERVER_LOGI("connection closed: no service and silent for %u ms", settings_.idleTimeoutMs);
        }
        if (ready <= 0) {
            return false;
        }
    }
    // The count the waiting record's header announces, read without taking the record or its
    // descriptors: what it will weigh in the process's share.
    uint8_t header[vuna::wire::WIRE_HEADER_SIZE];
    const int flags = MSG_PEEK | (idleLimited ? MSG_DONTWAIT : 0);
    const ssize_t n =
        vuna::RetryOnEintr([&] { return recv(channel_->Socket().Get(), header, sizeof(header), flags); });
    uint32_t count = 0;
    if (n >= HANDLE_COUNT_OFFSET + 4) {
        std::memcpy(&count, header + HANDLE_COUNT_OFFSET, 4);
    }
    weight = std::min(count, settings_.maxHandlesPerMessage);
    return !channel_->Stopping();
}

bool Connection::ServeOne() {
    uint32_t weight = 0;
    if (!AwaitRequest(weight)) {
        return false;
    }
    if (!share_->Acquire(weight, [this] { return channel_->Stopping(); })) {
        return false;
    }
    ShareTurn turn(*share_, weight);
    WireMessage request;
    const WireStatus status = WireChannel::Receive(channel_->Socket(), request, 0);
    if (status == WireStatus::CLOSED || status == WireStatus::IO_ERROR || status == WireStatus::AGAIN ||
        channel_->Stopping()) {
        return false;  // a request read after the stop began is not started
    }
    if (status == WireStatus::BAD_MAGIC || status == WireStatus::BAD_VERSION) {
        SERVER_LOGE("connection dropped: %s", vuna::wire::WireStatusText(status));
        return false;  // not our protocol: nothing to answer in
    }
    if (status == WireStatus::OK && request.type == WireMessageType::CANCEL && request.fds.empty()) {
        return true;  // of a command already answered: nothing runs that it could stop, nothing answers it
    }
    CommandReply reply;
    if (status != WireStatus::OK || request.type != WireMessageType::REQUEST ||
        request.fds.size() > settings_.maxHandlesPerMessage) {
        SERVER_LOGE("message refused: %s",
                    status != WireStatus::OK ? vuna::wire::WireStatusText(status) : "not a request");
        reply.status = status == WireStatus::BAD_HANDLES ? SERVER_E_BAD_HANDLES : SERVER_E_BAD_MESSAGE;
        if (stats_ != nullptr) {
            stats_->NoType().CountResult(STAT_OTHER, reply.status);
        }
    } else {
        channel_->BeginCommand(request.sequence);
        reply = handler_.Handle(request);
        channel_->EndCommand();
    }
    // The client's descriptors go before the reply does, but for the request file of a command
    // that succeeded: that one is a memfd the handler has read, kept with the reply file.
    AnsweredFiles answered;
    if (reply.status == SERVER_OK && !request.fds.empty() && request.sizes[0] <= MAX_KEPT_FILE_BYTES) {
        answered.request = std::move(request.fds[0]);
    }
    request.fds.clear();
    const bool sent = channel_->SendReply(request.sequence, reply.status, reply.file, reply.size);
    if (sent && reply.size <= MAX_KEPT_FILE_BYTES) {
        answered.reply = std::move(reply.file);
    }
    reply.file.Reset();
    std::swap(answered, answered_);
    answered = AnsweredFiles{};  // the previous command's: its client is done with them
    if (sent) {
        handler_.PrepareReplyFile();  // while the client reads this reply
    }
    if (Malformed(reply.status)) {
        // Garbage costs its sender: none of its process's requests is read for a while.
        std::this_thread::sleep_for(std::chrono::microseconds(REFUSAL_PAUSE_US));
    }
    return sent;
}

}  // namespace aiengine
