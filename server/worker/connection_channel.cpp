/*
 * Replies and events for one client leave through the same socket, and a mutex held across each
 * send keeps their records from interleaving. Ending comes in two degrees: BeginStop shuts only
 * the reading side, so the running command can still be answered, while Close shuts both. The
 * flags and the reply's start time are atomics read outside the mutex, so another thread can query
 * or end the connection while a send is blocked.
 */
#include "connection_channel.h"

#include <poll.h>
#include <sys/socket.h>

#include "context_codec.h"
#include "engine_contract.h"
#include "reply_file.h"
#include "server_log.h"
#include "wire_channel.h"

namespace aiengine {
namespace {

// An event must not stall the plugin that emits it.
constexpr int EVENT_SEND_TIMEOUT_MS = 100;

}  // namespace

// reader_ borrows the descriptor that socket_ owns, so socket_ must stay declared before it:
// members are initialised in declaration order.
ConnectionChannel::ConnectionChannel(vuna::UniqueFd socket, int sendTimeoutMs, uint32_t maxEventBytes)
    : socket_(std::move(socket)),
      sendTimeoutMs_(sendTimeoutMs),
      maxEventBytes_(maxEventBytes),
      reader_(socket_) {}

bool ConnectionChannel::SendReply(uint64_t sequence, int32_t status, vuna::BorrowedFd file, uint32_t size) {
    vuna::wire::WireMessage reply;
    reply.type = vuna::wire::WireMessageType::REPLY;
    reply.sequence = sequence;
    reply.status = status;
    std::vector<vuna::wire::WireHandle> handles;
    // A failure status goes out alone, even when the caller passed a file.
    if (status == 0 && file.Valid()) {
        handles.push_back(vuna::wire::WireHandle{file, size});
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) {
        return false;
    }
    // Stamped once the mutex is held, so time spent queued behind an event does not count as a
    // stalled reply.
    replySince_.store(std::chrono::steady_clock::now().time_since_epoch().count());
    auto sent = vuna::wire::WireChannel::SendWithHandles(socket_, reply, handles, sendTimeoutMs_);
    replySince_.store(0);
    if (sent != vuna::wire::WireStatus::OK) {
        SERVER_LOGE("reply not sent: %s", vuna::wire::WireStatusText(sent));
        return false;
    }
    return true;
}

bool ConnectionChannel::SendEvent(uint64_t serviceId, const vuna::Context& event) {
    const uint32_t contextSize = vuna::SaturatedSize(vuna::ContextCodec::Size(event.Values()));
    // Checked before the file is built, so an oversized event costs no descriptor.
    if (contextSize > maxEventBytes_) {
        SERVER_LOGE("event of %u bytes over the limit", contextSize);
        return false;
    }
    vuna::UniqueFd file;
    uint32_t size = 0;
    if (!ReplyFile::CreateWithContext(vuna::ITEM_EVENT, event.Values(), file, size)) {
        return false;
    }
    vuna::wire::WireMessage message;
    message.type = vuna::wire::WireMessageType::EVENT;
    message.serviceId = serviceId;
    const std::vector<vuna::wire::WireHandle> handles{{file, size}};
    std::lock_guard<std::mutex> lock(mutex_);
    return !closed_ && vuna::wire::WireChannel::SendWithHandles(
                           socket_, message, handles, EVENT_SEND_TIMEOUT_MS) == vuna::wire::WireStatus::OK;
}

bool ConnectionChannel::CloseIfReplyStalled(std::chrono::milliseconds limit) {
    const int64_t since = replySince_.load();
    const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    if (since == 0 || closed_.load() || std::chrono::steady_clock::duration(now - since) < limit) {
        return false;
    }
    Close();
    return true;
}

void ConnectionChannel::BeginStop() {
    // The flag is set before the shutdown, so a reader woken by it already finds Stopping() true.
    stopping_.store(true);
    shutdown(socket_.Get(), SHUT_RD);
}

bool ConnectionChannel::CallerGone() {
    if (stopping_.load() || closed_.load() || reader_.Cancelled()) {
        return true;
    }
    pollfd pfd{socket_.Get(), POLLIN | POLLRDHUP, 0};
    // The zero timeout makes this a plain look; a failed poll counts as "not gone".
    if (poll(&pfd, 1, 0) <= 0) {
        return false;
    }
    // POLLRDHUP also fires when the client shuts only its writing end, so a half-closed client
    // counts as gone.
    if ((pfd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        return true;
    }
    return (pfd.revents & POLLIN) != 0 && reader_.CancelRequested();
}

// The shutdown wakes a send that polls for room, so no lock is taken here: a client that does not
// read cannot hold up the stop for the send timeout.
void ConnectionChannel::Close() {
    closed_.store(true);
    shutdown(socket_.Get(), SHUT_RDWR);
}

}  // namespace aiengine
