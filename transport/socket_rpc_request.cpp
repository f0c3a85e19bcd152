#include "socket_rpc_request.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "ai_hidl_request_client.h"
#include "transport_log.h"

namespace vuna::rpc {
namespace {

// This process's id without a system call per command: read once, and again in the child of
// every fork (glibc's fork runs the handler before it returns in the child).
std::atomic<pid_t> g_pid{0};

void RefreshPid() {
    g_pid.store(getpid(), std::memory_order_relaxed);
}

pid_t CurrentPid() {
    static const bool registered = [] {
        RefreshPid();
        return pthread_atfork(nullptr, nullptr, RefreshPid) == 0;
    }();
    return registered ? g_pid.load(std::memory_order_relaxed) : getpid();
}

}  // namespace

SocketRpcRequest* SocketRpcRequest::Connect(const char* serviceName) {
    std::unique_ptr<SocketConnection> connection = SocketConnection::Connect(serviceName);
    if (connection == nullptr) {
        return nullptr;
    }
    auto* request = new (std::nothrow) SocketRpcRequest(std::move(connection));
    if (request == nullptr) {
        TRANSPORT_LOGE("no memory for a request object");
    }
    return request;
}

SocketRpcRequest::SocketRpcRequest(std::unique_ptr<SocketConnection> connection)
    : owner_(CurrentPid()), connection_(std::move(connection)) {}

SocketRpcRequest::~SocketRpcRequest() {
    if (CurrentPid() != owner_) {
        // Destroying the copy would join threads that do not exist here, take locks that may never
        // be given back, and shut the connection the parent still uses.
        connection_->CloseDescriptorOnly();
        static_cast<void>(connection_.release());
    }
}

bool SocketRpcRequest::Foreign(const char* what) const {
    const pid_t self = CurrentPid();
    if (self == owner_) {
        return false;
    }
    TRANSPORT_LOGE("%s refused: the request object belongs to process %d, this is %d (a child of fork)", what,
                   static_cast<int>(owner_), static_cast<int>(self));
    return true;
}

int SocketRpcRequest::Execute(int flags, int clientCode, int command, const std::vector<RpcHandle>& inputs,
                              std::vector<RpcHandle>& outputs) {
    if (Foreign("command")) {
        return TRANSPORT_E_FORKED;
    }
    return connection_->Execute(flags, clientCode, command, inputs, outputs);
}

int SocketRpcRequest::SetListener(int, const std::vector<RpcHandle>&,
                                  const std::shared_ptr<IRPCListener>& listener) {
    if (Foreign("listener")) {
        return TRANSPORT_E_FORKED;
    }
    return connection_->SetListener(listener);
}

void SocketRpcRequest::UnsetListener(int) {
    if (!Foreign("listener removal")) {
        connection_->UnsetListener();
    }
}

}  // namespace vuna::rpc
