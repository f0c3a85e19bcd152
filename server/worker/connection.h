/*
 * One accepted client: reads its requests one at a time, answers each (a refused request gets a
 * failure status and the connection stays usable), and releases all its services when the client
 * goes or the server stops. Runs on a thread of its own. A request is read only when the client
 * process's quota lets one more of its commands run; a connection that holds no service and
 * sends nothing for the idle timeout is closed. A command's engine may learn that its client
 * cancelled it (ConnectionReader::CancelRequested); a cancel read between requests names a
 * command already answered and is dropped.
 */
#ifndef AIENGINE_CONNECTION_H
#define AIENGINE_CONNECTION_H

#include <chrono>
#include <memory>
#include <vector>

#include "client_process_quota.h"
#include "command_handler.h"
#include "connection_channel.h"
#include "file_budget.h"
#include "late_closed_files.h"
#include "plugin_registry.h"
#include "server_settings.h"
#include "server_stats.h"
#include "unique_fd.h"

namespace aiengine {

class Connection {
public:
    // `stats`, when given, counts every command of the connection and must outlive it. `quota`,
    // when given, is the peer process's, shared with its other connections. `files`, when given,
    // bounds the client file bytes its commands map (a command past it gets result 12 unrun).
    Connection(vuna::UniqueFd socket, const ServerSettings& settings, PluginRegistry& plugins,
               ServerStats* stats = nullptr, std::shared_ptr<ClientProcessQuota> quota = nullptr,
               FileBudget* files = nullptr);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Serves until the client closes, breaks the framing, or Stop is called.
    void Run();
    // Makes Run return once the command running (if any) is answered; its engine is told to give
    // up. Callable from any thread.
    void BeginStop() {
        channel_->BeginStop();
        quota_->WakeAll();
    }
    // Makes Run return soon, even from a command still running: the connection is closed.
    void Stop() { channel_->Close(); }
    // While stopping: a reply the client has not made room for within `limit` ends the connection.
    bool CloseIfReplyStalled(std::chrono::milliseconds limit) { return channel_->CloseIfReplyStalled(limit); }

private:
    bool ServeOne();
    bool TakeFileBytes(uint64_t inflight);

    // Waits for the next request and gives the descriptor count its header announces (at most
    // the per-message cap); false when the server stops or a connection without a service stays
    // silent for the idle timeout. A client that goes is seen by the receive that follows.
    bool AwaitRequest(uint32_t& weight);
    // The answer to a record taken with `status`: a refusal when it is no request we serve.
    CommandReply Answer(vuna::wire::WireStatus status, const vuna::wire::WireMessage& request);
    // Sends the reply; false when it did not go out.
    bool Reply(vuna::wire::WireMessage& request, CommandReply& reply);

    const ServerSettings& settings_;
    ServerStats* stats_;
    std::shared_ptr<ClientProcessQuota> quota_;
    FileBudget* files_;                   // null: client files are not budgeted
    std::vector<RequestTensor> tensors_;  // of the command, with the bytes each was counted with
    std::shared_ptr<ConnectionChannel> channel_;
    CommandHandler handler_;
    LateClosedFiles lateClosed_;  // of the last command answered, closed after the next reply
    // When the idle timeout began: the connection's start, or the end of the last command an
    // engine answered (with success or its own failure).
    std::chrono::steady_clock::time_point idleSince_;
};

}  // namespace aiengine

#endif
