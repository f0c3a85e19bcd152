/*
 * Every read of one connection's socket. The connection's thread waits for the next record (a
 * peek at its header gives the descriptor count it will weigh in its process's quota) and takes
 * it; while a command runs, the threads of its engine take cancels off the socket. The command
 * bracket (BeginCommand / EndCommand) decides which of them may read: while one runs only
 * CancelRequested reads, and between commands only the connection's thread does.
 */
#ifndef AIENGINE_CONNECTION_READER_H
#define AIENGINE_CONNECTION_READER_H

#include <atomic>
#include <cstdint>
#include <mutex>

#include "borrowed_fd.h"
#include "wire_message.h"

namespace aiengine {

class ConnectionReader {
public:
    // Reads `socket`, which its owner keeps open as long as the reader lives.
    explicit ConnectionReader(vuna::BorrowedFd socket) : socket_(socket) {}
    ConnectionReader(const ConnectionReader&) = delete;
    ConnectionReader& operator=(const ConnectionReader&) = delete;

    enum class Arrival {
        RECORD,  // one waits, or the socket has ended (the next Take says which)
        SILENT,  // none came within the idle limit
        FAILED,  // the wait itself failed
    };
    // Waits for the next record and gives the descriptor count its header announces (0 when the
    // header is cut short). `idleMs` > 0 waits that long at most; 0 waits until a record comes or
    // the socket is shut down, in one call.
    Arrival Await(uint32_t idleMs, uint32_t& count);
    // Takes the next record, without waiting.
    vuna::wire::WireStatus Take(vuna::wire::WireMessage& message);

    // Brackets every command the connection runs, from before its engine is called until after it
    // returned, with the request's sequence.
    void BeginCommand(uint64_t sequence);
    void EndCommand();
    // True once the client has cancelled the running command: a cancel that names it is the next
    // record on the socket (it is taken off), or was earlier. Cancels of other requests met on the
    // way (late ones, of commands already answered) are dropped. A cancel is seen only when no
    // other request of the client waits before it; then the command runs to its end. Any thread;
    // never waits.
    bool CancelRequested();
    bool Cancelled() const { return cancelled_.load(); }

private:
    const vuna::BorrowedFd socket_;
    std::mutex cancelMutex_;              // the socket's reader while a command runs; guards running_
    uint64_t running_ = 0;                // the sequence of the command running, 0: none
    std::atomic<bool> cancelled_{false};  // its client cancelled it
};

}  // namespace aiengine

#endif
