/*
 * Transport types: what the client library needs from the transport library
 * "libai_hidl_request_client.so", which it opens at run time and never links.
 *
 * The transport exports two C functions:
 *   IRpcRequest* CreateRpcRequestWithServiceNameAndType(const char* serviceName, int requestType);
 *       a new request object bound to the service, or null;
 *   void DestroyRpcRequest(IRpcRequest* request);
 *       disposes of an object made by the function above (nobody else deletes it).
 */
#ifndef VUNA_RPC_REQUEST_H
#define VUNA_RPC_REQUEST_H

#include <cstdint>
#include <memory>
#include <vector>

#include "vuna_export.h"

namespace vuna {

class Context;

namespace rpc {

// A descriptor and the byte count of the data behind it. Value-initialised: fd 0, size 0;
// a closed handle has fd -1.
struct RpcHandle {
    int32_t fd;
    uint32_t size;
};

// Receives asynchronous events from the transport, on a thread the transport owns. The event is
// only valid for the duration of the call. A listener must return quickly.
class VUNA_EXPORT IRPCListener {
public:
    virtual ~IRPCListener() = default;
    virtual void OnEvent(uint64_t serviceId, const Context& event) = 0;
};

class VUNA_EXPORT IRpcRequest {
public:
    virtual ~IRpcRequest() = default;
    // Sends one command with its request descriptors and waits for the reply. 0 is success. On
    // return `outputs` holds the reply handles, which the caller closes; the descriptors of
    // `inputs` stay open and remain the caller's.
    virtual int Execute(int flags, int clientCode, int command, const std::vector<RpcHandle>& inputs,
                        std::vector<RpcHandle>& outputs) = 0;
    // Attaches `listener` to this request object; 0 is success.
    virtual int SetListener(int clientCode, const std::vector<RpcHandle>& handles,
                            const std::shared_ptr<IRPCListener>& listener) = 0;
    virtual void UnsetListener(int clientCode) = 0;
};

using CreateRpcRequestFunc = IRpcRequest*(const char* serviceName, int requestType);
using DestroyRpcRequestFunc = void(IRpcRequest* request);

}  // namespace rpc
}  // namespace vuna

#endif
