/*
 * The sending side of one client connection, shared by the connection (replies) and by the engines
 * of its services (events, possibly from plugin threads). Sends are serialised; after Close every
 * send fails. The socket is closed when the last owner goes.
 */
#ifndef AIENGINE_CONNECTION_CHANNEL_H
#define AIENGINE_CONNECTION_CHANNEL_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "borrowed_fd.h"
#include "connection_reader.h"
#include "engine_service.h"
#include "unique_fd.h"

namespace aiengine {

class ConnectionChannel {
public:
    ConnectionChannel(vuna::UniqueFd socket, int sendTimeoutMs, uint32_t maxEventBytes);
    ConnectionChannel(const ConnectionChannel&) = delete;
    ConnectionChannel& operator=(const ConnectionChannel&) = delete;

    vuna::BorrowedFd Socket() const { return socket_; }
    // Every read of the socket goes through here.
    ConnectionReader& Reader() { return reader_; }
    // One reply: `status`, and with status 0 the file `file` of `size` bytes (if valid).
    bool SendReply(uint64_t sequence, int32_t status, vuna::BorrowedFd file, uint32_t size);
    // One event of `serviceId`; false when closed, too large, or the client does not take it soon.
    bool SendEvent(uint64_t serviceId, const vuna::Context& event);
    // The server is stopping: no further request is read (a reader waiting for one wakes), while
    // the reply of a command still running can be sent. Never waits for a send in progress.
    void BeginStop();
    bool Stopping() const { return stopping_.load(); }
    // True once the engines of this connection should give up their running calls: the server
    // is stopping, the client has closed its end (or died), or it cancelled the running command
    // (ConnectionReader::CancelRequested). One poll, and a look at the next record when one
    // waits; any thread.
    bool CallerGone();
    // Closes the connection when a reply has been waiting for room in the client's socket for
    // `limit` or longer (a client that does not read); true when it did.
    bool CloseIfReplyStalled(std::chrono::milliseconds limit);
    // Ends the connection both ways (wakes its reader and a send waiting for the client) and
    // refuses further sends. Never waits for a send in progress.
    void Close();

private:
    vuna::UniqueFd socket_;
    const int sendTimeoutMs_;
    const uint32_t maxEventBytes_;
    std::mutex mutex_;  // one send at a time
    std::atomic<bool> closed_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<int64_t> replySince_{0};  // steady-clock ticks when the reply being sent began; 0: none
    ConnectionReader reader_;
};

}  // namespace aiengine

#endif
