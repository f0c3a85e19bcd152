/*
 * The socket transport behind the engine client: libai_hidl_request_client.so.
 *
 * CreateRpcRequestWithServiceNameAndType(name, type) connects one SOCK_SEQPACKET socket to
 * "<runtime dir>/<name>.sock" and returns a request object that owns it, or null (logged) when the
 * name is unusable, nothing listens there, or the listening process runs under a uid other than
 * ours or root's. The runtime directory is /run/aiengine unless AIENGINE_RUNTIME_DIR names another;
 * AIENGINE_TIMEOUT_MS (1 .. 86400000, default 60000) is the deadline of each Execute;
 * AIENGINE_MAX_REPLY_BYTES (4 .. 4294967295, default 4194304) bounds the reply files of one
 * Execute together and each event file. All three are read once, when the request object is made.
 * The request type is not used.
 *
 * Execute sends one command with its request descriptors and returns the server's result: 0, or the
 * server's own failure code (2 or more), or one of the negative codes below. It never blocks past
 * the deadline, never raises SIGPIPE, leaves the request descriptors open, and on success appends
 * the reply descriptors (close-on-exec, owned by the caller) to `outputs`; on failure it appends
 * nothing. Every reply descriptor handed out is a memory file of tmpfs, sealed against shrinking,
 * at least as long as its size and with pages allocated for all of it, and the sizes stay within
 * AIENGINE_MAX_REPLY_BYTES: mapping and reading it cannot raise SIGBUS, and its decoding takes
 * time and memory in proportion to that bound. A reply that breaks any of this ends the
 * connection with TRANSPORT_E_PROTOCOL. Any number of threads may call Execute on one object at
 * once; replies are matched to their calls. A call that times out (TRANSPORT_E_TIMEOUT) tells the
 * server so before it returns, without waiting (a cancel naming its request), and the connection
 * stays usable: the server's engine may stop early, and its late reply is discarded.
 *
 * SetListener attaches a listener (replacing an earlier one; null detaches). Events the server
 * sends on this connection are decoded and delivered to IRPCListener::OnEvent on a thread owned by
 * the request object, one at a time and in arrival order. A listener may call Execute, but must not
 * block for long: up to 1024 undelivered events and 16 MiB of them are kept (an event is counted
 * as its keys' and values' bytes plus 128 bytes per entry); an event that does not fit is dropped
 * (logged) while the queued ones stay, so a slow listener misses the newest events.
 *
 * DestroyRpcRequest closes the connection (the server then releases every service of it) and
 * joins the object's threads. No call on the object may be running or start after it.
 *
 * After fork, a request object belongs to the parent alone. In the child every Execute and
 * SetListener returns TRANSPORT_E_FORKED without sending anything, UnsetListener does nothing, and
 * DestroyRpcRequest only closes the child's descriptor of the socket: it sends nothing, shuts
 * nothing down and leaves the object's memory behind (its threads and locks are the parent's).
 * The parent's calls go on unaffected. A child makes its own request objects.
 */
#ifndef AI_HIDL_REQUEST_CLIENT_H
#define AI_HIDL_REQUEST_CLIENT_H

#include "engine_result.h"
#include "rpc_request.h"

namespace vuna::rpc {

// Execute results made by the transport itself. Distinct, negative, never 0 or 1; the transport's
// part of the public result names (engine_result.h).
enum TransportResult : int {
    // more than 64 request handles, or a negative descriptor
    TRANSPORT_E_BAD_ARGUMENT = ENGINE_E_TRANSPORT_BAD_ARGUMENT,
    TRANSPORT_E_SEND = ENGINE_E_TRANSPORT_SEND,  // the request could not be sent
    // the server closed the connection or died (now or earlier)
    TRANSPORT_E_DISCONNECTED = ENGINE_E_TRANSPORT_DISCONNECTED,
    // no reply within the deadline (the server is told; a late reply is discarded)
    TRANSPORT_E_TIMEOUT = ENGINE_E_TRANSPORT_TIMEOUT,
    // the server broke the protocol; the connection is dropped
    TRANSPORT_E_PROTOCOL = ENGINE_E_TRANSPORT_PROTOCOL,
    TRANSPORT_E_NO_MEMORY = ENGINE_E_TRANSPORT_NO_MEMORY,  // no memory or no thread for the call
    // the object was made by another process: this is its copy in a fork child
    TRANSPORT_E_FORKED = ENGINE_E_TRANSPORT_FORKED,
};

}  // namespace vuna::rpc

extern "C" {
__attribute__((visibility("default"))) vuna::rpc::IRpcRequest* CreateRpcRequestWithServiceNameAndType(
    const char* serviceName, int requestType);
__attribute__((visibility("default"))) void DestroyRpcRequest(vuna::rpc::IRpcRequest* request);
}

#endif
