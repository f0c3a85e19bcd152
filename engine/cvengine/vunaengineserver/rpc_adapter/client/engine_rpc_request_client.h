/*
 * EngineRpcRequestClient: the library's request object. It opens the transport library
 * "libai_hidl_request_client.so" that stands in the same directory as the client library itself,
 * asks its factory for a request object bound to "aiengine_server" and forwards Execute and
 * SetListener to it. Without a request object (transport missing, factory missing or refusing),
 * every command fails with 1; the adapter itself is still complete.
 */
#ifndef VUNA_ENGINE_RPC_REQUEST_CLIENT_H
#define VUNA_ENGINE_RPC_REQUEST_CLIENT_H

#include <memory>
#include <string>
#include <vector>

#include "cv_engine_dll_parser.h"
#include "rpc_request.h"

namespace vuna {

class EngineRpcRequestClient : public rpc::IRpcRequest {
public:
    EngineRpcRequestClient();
    // Returns the request object to the transport, then drops the loader (the library stays loaded).
    ~EngineRpcRequestClient() override;
    EngineRpcRequestClient(const EngineRpcRequestClient&) = delete;
    EngineRpcRequestClient& operator=(const EngineRpcRequestClient&) = delete;

    // The transport's result unchanged; 1 without a request object.
    int Execute(int flags, int clientCode, int command, const std::vector<rpc::RpcHandle>& inputs,
                std::vector<rpc::RpcHandle>& outputs) override;
    // 0 when the transport accepted the listener, otherwise 1.
    int SetListener(int clientCode, const std::vector<rpc::RpcHandle>& handles,
                    const std::shared_ptr<rpc::IRPCListener>& listener) override;
    // Listeners are never removed: this forwards nothing.
    void UnsetListener(int clientCode) override;

    bool InitEnv();
    void DeinitEnv();

private:
    std::shared_ptr<CVEngineDllParser> dllParser_;
    rpc::IRpcRequest* rpcRequest_ = nullptr;
};

// The transport library's path beside `libraryFile` (the client library as the dynamic linker
// names it): an absolute path in the same directory, the root directory included, or empty when
// `libraryFile` is empty or its directory cannot be resolved. The transport is only ever opened from
// there: a file of its name in the working directory or on the linker's search path must never run
// inside the application.
std::string TransportPathBeside(const std::string& libraryFile);

// A new adapter (possibly without a request object), or empty when memory is exhausted.
std::shared_ptr<rpc::IRpcRequest> CreateRpcRequest();

}  // namespace vuna

#endif
