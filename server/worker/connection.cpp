#include "connection.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "sanitizer_build.h"
#include "scoped_mapping.h"
#include "server_log.h"
#include "wire_channel.h"

namespace aiengine {
namespace {

constexpr int REFUSAL_PAUSE_US = 500;

// Statuses no client of the library ever causes: the request itself is malformed.
bool Malformed(int32_t status) {
    return status == SERVER_E_BAD_MESSAGE || status == SERVER_E_UNKNOWN_COMMAND ||
           status == SERVER_E_BAD_HANDLES || status == SERVER_E_BAD_REQUEST;
}

// Whether a sanitizer's allocator serves malloc instead of glibc's.
constexpr bool SANITIZER_ALLOCATOR = SANITIZED;

// The bytes of the tensors a request names that its command may map, in whole pages, which is
// what a mapping reaches: each claim as sized by the client, at most its file's size, noted as the
// tensor's counted bytes. A claim past its file's size is refused by the handler for that, even
// when the file has grown to hold it since this count.
uint64_t CountTensorBytes(std::vector<RequestTensor>& tensors) {
    uint64_t bytes = 0;
    for (RequestTensor& tensor : tensors) {
        uint64_t size = tensor.size;
        struct stat st {};
        if (fstat(tensor.fd.Get(), &st) == 0 && st.st_size >= 0) {
            size = std::min<uint64_t>(size, static_cast<uint64_t>(st.st_size));
        }
        tensor.counted = size;
        bytes += vuna::ScopedMapping::PageRounded(size);
    }
    return bytes;
}

}  // namespace

using vuna::wire::WireMessage;
using vuna::wire::WireMessageType;
using vuna::wire::WireStatus;

Connection::Connection(vuna::UniqueFd socket, const ServerSettings& settings, PluginRegistry& plugins,
                       ServerStats* stats, std::shared_ptr<ClientProcessQuota> quota, FileBudget* files)
    : settings_(settings),
      stats_(stats),
      quota_(quota != nullptr ? std::move(quota)
                              : std::make_shared<ClientProcessQuota>(0, settings.maxBusyPerProcess,
                                                                     settings.maxHandlesPerMessage)),
      files_(files),
      channel_(std::make_shared<ConnectionChannel>(std::move(socket), settings.sendTimeoutMs,
                                                   settings.maxReplyBytes)),
      handler_(settings, plugins, channel_, stats),
      idleSince_(std::chrono::steady_clock::now()) {}

void Connection::Run() {
    while (ServeOne()) {
    }
    channel_->Close();
    lateClosed_.Clear();
    handler_.ReleaseAll();
    // Memory this thread's requests took stays in the allocator's arena of the thread when freed;
    // give back what is free, in every arena, now that the connection is gone. Under a sanitizer
    // its own allocator serves malloc, and trimming glibc's arenas while other threads exit
    // crashes inside glibc, so there is nothing to give back and nothing is trimmed.
    if (!SANITIZER_ALLOCATOR) {
        malloc_trim(0);
    }
}

// A connection with a service waits for its next request without limit (the stop's shutdown ends
// the wait); one without a service waits for its idle timeout at most.
bool Connection::AwaitRequest(uint32_t& weight) {
    // The idle time runs from the last command an engine answered, not from the last record.
    uint32_t idleMs = 0;
    if (!handler_.HoldsServices() && settings_.idleTimeoutMs > 0) {
        const int64_t idle = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - idleSince_)
                                 .count();
        idleMs =
            static_cast<uint32_t>(std::max<int64_t>(static_cast<int64_t>(settings_.idleTimeoutMs) - idle, 1));
    }
    uint32_t count = 0;
    const ConnectionReader::Arrival arrival = channel_->Reader().Await(idleMs, count);
    if (arrival == ConnectionReader::Arrival::SILENT) {
        SERVER_LOGI("connection closed: no service and no command for %u ms", settings_.idleTimeoutMs);
    }
    weight = std::min(count, settings_.maxHandlesPerMessage);
    return arrival == ConnectionReader::Arrival::RECORD && !channel_->Stopping();
}

// Room for `inflight` bytes of client files: when the mappings kept from earlier commands are in
// the way, they go first.
bool Connection::TakeFileBytes(uint64_t inflight) {
    if (files_->Take(inflight, handler_.Mapper().KeptBytes())) {
        return true;
    }
    if (handler_.Mapper().KeptBytes() == 0) {
        return false;
    }
    handler_.DropKeptMappings();
    files_->Settle(0);
    return files_->Take(inflight, 0);
}

bool Connection::ServeOne() {
    uint32_t weight = 0;
    if (!AwaitRequest(weight) || !quota_->Acquire(weight, [this] { return channel_->Stopping(); })) {
        return false;
    }
    QuotaTurn turn(*quota_, weight);
    WireMessage request;
    const WireStatus status = channel_->Reader().Take(request);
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
    CommandReply reply = Answer(status, request);
    return Reply(request, reply);
}

CommandReply Connection::Answer(WireStatus status, const WireMessage& request) {
    CommandReply reply;
    if (status != WireStatus::OK || request.type != WireMessageType::REQUEST ||
        request.fds.size() > settings_.maxHandlesPerMessage) {
        SERVER_LOGE("message refused: %s",
                    status != WireStatus::OK ? vuna::wire::WireStatusText(status) : "not a request");
        reply.status = status == WireStatus::BAD_HANDLES ? SERVER_E_BAD_HANDLES : SERVER_E_BAD_MESSAGE;
        if (stats_ != nullptr) {
            stats_->NoType().CountResult(STAT_OTHER, reply.status);
        }
        return reply;
    }
    TensorsOf(request, tensors_);
    if (files_ != nullptr && !TakeFileBytes(CountTensorBytes(tensors_))) {
        SERVER_LOGE("command %d refused: its tensors would pass the bytes of client files the server maps",
                    request.command);
        reply.status = SERVER_E_LIMIT;
        if (stats_ != nullptr) {
            stats_->NoType().CountResult(StatCommandOf(request.command), reply.status);
        }
        return reply;
    }
    ConnectionReader& reader = channel_->Reader();
    reader.BeginCommand(request.sequence);
    reply = handler_.Handle(request, tensors_);
    reader.EndCommand();
    if (files_ != nullptr) {
        files_->Settle(handler_.Mapper().KeptBytes());
    }
    if (reply.status == SERVER_OK || reply.status == SERVER_E_ENGINE_FAILED) {
        idleSince_ = std::chrono::steady_clock::now();
    }
    if (stats_ != nullptr) {
        stats_->SetServices(static_cast<uint32_t>(handler_.ServiceCount()));
    }
    return reply;
}

// The client's descriptors go before the reply does, but for the request file of a command that
// succeeded, kept with the reply file until the next reply is out.
bool Connection::Reply(WireMessage& request, CommandReply& reply) {
    lateClosed_.TakeRequest(reply.status == SERVER_OK, request);
    const bool sent = channel_->SendReply(request.sequence, reply.status, reply.file, reply.size);
    lateClosed_.ReplySent(sent, reply.file, reply.size);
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
