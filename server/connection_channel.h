/*
 * The sending side of one client connection, shared by the connection (replies) and by the engines
 * of its services (events, possibly from plugin threads). Sends are serialised; after Close every
 * send fails. The socket is closed when the last owner goes.
 */
#ifndef AIENGINE_CONNECTION_CHANNEL_H
#define AIENGINE_CONNECTION_CHANNEL_H

#include <cstdint>
#include <mutex>

#include "engine_service.h"
#include "unique_fd.h"

namespace aiengine {

class ConnectionChannel {
public:
    ConnectionChannel(vuna::UniqueFd socket, int sendTimeoutMs, uint32_t maxEventBytes);
    ConnectionChannel(const ConnectionChannel&) = delete;
    ConnectionChannel& operator=(const ConnectionChannel&) = delete;

    int Socket() const { return socket_.Get(); }
    // One reply: `status`, and with status 0 the file `file` of `size` bytes (if valid).
    bool SendReply(uint64_t sequence, int32_t status, const vuna::UniqueFd& file, uint32_t size);
    // One event of `serviceId`; false when closed, too large, or the client does not take it soon.
    bool SendEvent(uint64_t serviceId, const vuna::Context& event);
    // Ends the connection both ways (wakes its reader) and refuses further sends.
    void Close();

private:
    vuna::UniqueFd socket_;
    const int sendTimeoutMs_;
    const uint32_t maxEventBytes_;
    std::mutex mutex_;
    bool closed_ = false;
};

}  // namespace aiengine

#endif
