/*
 * The request object of the socket transport: one connection to the server. One thread at a time
 * reads the socket and hands every reply to the Execute call of its sequence number and every
 * event to the dispatcher. That reader is a waiting Execute call itself (a lone caller reads its
 * own reply, with no thread in between) or, once a listener is set, a thread of the object, so
 * that events arriving between calls still reach the listener.
 */
#ifndef VUNA_SOCKET_RPC_REQUEST_H
#define VUNA_SOCKET_RPC_REQUEST_H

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

class SocketRpcRequest final : public IRpcRequest {
public:
    // Connects to the service and checks the server's uid; null (logged) on any failure.
    static SocketRpcRequest* Connect(const char* serviceName);

    ~SocketRpcRequest() override;
    SocketRpcRequest(const SocketRpcRequest&) = delete;
    SocketRpcRequest& operator=(const SocketRpcRequest&) = delete;

    int Execute(int flags, int clientCode, int command, const std::vector<RpcHandle>& inputs,
                std::vector<RpcHandle>& outputs) override;
    int SetListener(int clientCode, const std::vector<RpcHandle>& handles,
                    const std::shared_ptr<IRPCListener>& listener) override;
    void UnsetListener(int clientCode) override;

private:
    struct PendingReply {
        bool done = false;
        int status = 0;
        wire::WireMessage reply;
    };

    using Clock = std::chrono::steady_clock;

    SocketRpcRequest(UniqueFd socket, int timeoutMs);
    bool StartReader();
    void ReadLoop();
    bool ReadOne(int timeoutMs);
    void OnReply(wire::WireMessage& reply);
    void OnEvent(wire::WireMessage& event);
    void FailAll(int status);
    int Await(uint64_t sequence, PendingReply& pending, Clock::time_point start);
    static int AdoptReply(wire::WireMessage& reply, std::vector<RpcHandle>& outputs);

    UniqueFd socket_;
    const int timeoutMs_;
    std::mutex mutex_;
    std::condition_variable replied_;            // a reply arrived, or the socket has no reader
    std::map<uint64_t, PendingReply*> pending_;  // waiting Execute calls, by sequence
    uint64_t nextSequence_ = 0;
    int brokenStatus_ = 0;  // non-zero once the connection is unusable
    bool reading_ = false;  // a thread is reading the socket
    bool closing_ = false;
    EventDispatcher events_;
    std::thread reader_;  // started with the first listener, under mutex_
};

}  // namespace vuna::rpc

#endif
