/*
 * Serves one client connection, one request at a time, on the thread that calls Run. Each pass
 * receives a message, has the handler carry it out or refuses it, and sends the reply through the
 * channel that the handler shares. The loop ends when ServeOne returns false.
 */
#include "connection.h"

#include "server_log.h"
#include "wire_channel.h"

namespace aiengine {

using vuna::wire::WireChannel;
using vuna::wire::WireMessage;
using vuna::wire::WireMessageType;
using vuna::wire::WireStatus;

// The handler is given channel_, so the class must declare channel_ before handler_. The channel's
// event size limit is the reply limit from the settings.
Connection::Connection(vuna::UniqueFd socket, const ServerSettings& settings, PluginRegistry& plugins,
                       ServerStats* stats)
    : settings_(settings),
      stats_(stats),
      channel_(std::make_shared<ConnectionChannel>(std::move(socket), settings.sendTimeoutMs,
                                                   settings.maxReplyBytes)),
      handler_(settings, plugins, channel_, stats) {}

void Connection::Run() {
    while (ServeOne()) {
    }
    // Closing first makes sends from engines still running fail while their services are released.
    channel_->Close();
    handler_.ReleaseAll();
}

bool Connection::ServeOne() {
    WireMessage request;
    const WireStatus status = WireChannel::Receive(channel_->Socket(), request, -1);
    if (status == WireStatus::CLOSED || status == WireStatus::IO_ERROR || status == WireStatus::AGAIN ||
        channel_->Stopping()) {
        return false;  // a request read after the stop began is not started
    }
    if (status == WireStatus::BAD_MAGIC || status == WireStatus::BAD_VERSION) {
        SERVER_LOGE("connection dropped: %s", vuna::wire::WireStatusText(status));
        return false;  // not our protocol: nothing to answer in
    }
    CommandReply reply;
    // A message refused here is still answered and leaves the connection open, unlike the cases
    // above.
    if (status != WireStatus::OK || request.type != WireMessageType::REQUEST ||
        request.fds.size() > settings_.maxHandlesPerMessage) {
        SERVER_LOGE("message refused: %s",
                    status != WireStatus::OK ? vuna::wire::WireStatusText(status) : "not a request");
        reply.status = status == WireStatus::BAD_HANDLES ? SERVER_E_BAD_HANDLES : SERVER_E_BAD_MESSAGE;
        // The handler does not see a refused message, so its result is counted here; stats_ may be
        // null.
        if (stats_ != nullptr) {
            stats_->NoType().CountResult(STAT_OTHER, reply.status);
        }
    } else {
        reply = handler_.Handle(request);
    }
    request.fds.clear();  // the client's descriptors go before the reply does
    // A failed send ends the loop; an error status that was delivered does not.
    return channel_->SendReply(request.sequence, reply.status, reply.file, reply.size);
}

}  // namespace aiengine
