/*
 * Connects a request object to a named service and deletes it on demand; the integer argument is
 * ignored.
 */
#include "ai_hidl_request_client.h"

#include "socket_rpc_request.h"

extern "C" vuna::rpc::IRpcRequest* CreateRpcRequestWithServiceNameAndType(const char* serviceName, int) {
    return vuna::rpc::SocketRpcRequest::Connect(serviceName);
}

extern "C" void DestroyRpcRequest(vuna::rpc::IRpcRequest* request) {
    delete request;
}
