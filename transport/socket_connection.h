/*
 * One connection to the server, as the request object of the socket transport uses it. One thread
 * at a time reads the socket and hands every reply to the Execute call of its sequence number and
 * every event to the dispatcher. That reader is a waiting Execute call itself (a lone caller reads
 * its own reply, with no thread in between) or, once a listener is set, a thread of the object, so
 * that events arriving between calls still reach the listener.
 *
 * Who reads, and when a call returns, is decided by four values, all under mutex_:
 *   reading_       a thread holds the reader role (at most one does at any time);
 *   pending.done   the reply of a waiting call, or its failure, has been handed over;
 *   closing_       the object is being destroyed: the reader thread stops, no call starts;
 *   brokenStatus_  non-zero once the connection is unusable: every call fails with it.
 * A waiting call whose reply is not in takes the role when nobody holds it and reads one message,
 * for no longer than its own deadline; otherwise it waits on replied_. Whoever gives the role up
 * wakes every waiting call (ReaderRole), so that one of them takes it over. The reader thread waits
 * until the role is free, takes it and keeps it for the life of the connection.
 */
#ifndef VUNA_SOCKET_CONNECTION_H
#define VUNA_SOCKET_CONNECTION_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "event_dispatcher.h"
#include "rpc_request.h"
#include "unique_fd.h"
#include "wire_message.h"

namespace vuna::rpc {

class SocketConnection {
public:
    // Connects to the service and checks the server's uid; null (logged) on any failure.
    static std::unique_ptr<SocketConnection> Connect(const char* serviceName);

    ~SocketConnection();
    SocketConnection(const SocketConnection&) = delete;
    SocketConnection& operator=(const SocketConnection&) = delete;

    int Execute(int flags, int clientCode, int command, const std::vector<RpcHandle>& inputs,
                std::vector<RpcHandle>& outputs);
    int SetListener(const std::shared_ptr<IRPCListener>& listener);
    void UnsetListener();
    // Closes this process's descriptor of the socket and touches nothing else: no lock, no
    // thread, no byte sent, the connection itself left alone. For a copy of the object that
    // fork made, which must then be abandoned rather than destroyed.
    void CloseDescriptorOnly() { socket_.Reset(); }

private:
    struct PendingReply {
        bool done = false;
        int status = 0;
        wire::WireMessage reply;
    };

    using Clock = std::chrono::steady_clock;

    SocketConnection(UniqueFd socket, int timeoutMs, uint32_t maxReplyBytes);
    bool StartReader();
    void ReadLoop();
    bool ReadOne(int timeoutMs);
    bool AcceptableReply(const wire::WireMessage& reply) const;
    void OnReply(wire::WireMessage& reply);
    void OnEvent(wire::WireMessage& event);
    void Drop(int status, const char* why);
    int Await(uint64_t sequence, PendingReply& pending, Clock::time_point start);
    void Cancel(uint64_t sequence);
    static int AdoptReply(wire::WireMessage& reply, std::vector<RpcHandle>& outputs);

    UniqueFd socket_;
    const int timeoutMs_;
    const uint32_t maxReplyBytes_;  // per reply (all its files) and per event file
    std::mutex mutex_;
    std::condition_variable replied_;            // a reply arrived, or the socket has no reader
    std::map<uint64_t, PendingReply*> pending_;  // waiting Execute calls, by sequence
    uint64_t nextSequence_ = 0;
    int brokenStatus_ = 0;  // non-zero once the connection is unusable
    bool reading_ = false;  // a thread holds the reader role
    bool closing_ = false;
    EventDispatcher events_;
    std::thread reader_;  // started with the first listener, under mutex_
};

}  // namespace vuna::rpc

#endif
