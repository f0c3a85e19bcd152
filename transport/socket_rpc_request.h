/*
 * The request object of the socket transport: a SocketConnection that belongs to the process that
 * made it. After fork, the child holds a copy of the object, of its socket (the same connection)
 * and of its sequence counter, but none of its threads, and any of its locks may be held by a
 * thread the child does not have. In that copy every call fails with TRANSPORT_E_FORKED before it
 * touches anything, and destruction closes the child's descriptor of the socket and abandons the
 * rest: nothing is sent, nothing is shut down, the parent's connection goes on as before.
 */
#ifndef VUNA_SOCKET_RPC_REQUEST_H
#define VUNA_SOCKET_RPC_REQUEST_H

#include <sys/types.h>

#include <memory>
#include <vector>

#include "rpc_request.h"
#include "socket_connection.h"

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
    explicit SocketRpcRequest(std::unique_ptr<SocketConnection> connection);
    // True in a process other than the one that made the object (a child of fork).
    bool Foreign(const char* what) const;

    const pid_t owner_;
    std::unique_ptr<SocketConnection> connection_;
};

}  // namespace vuna::rpc

#endif
