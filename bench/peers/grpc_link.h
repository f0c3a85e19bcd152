/*
 * The near end of the gRPC cases, with its server process (vuna_peer_grpc) on a Unix-domain
 * socket in a private directory. A round trip is one unary call with a deadline; the request
 * message is built once per payload size, so each call pays what gRPC pays for a ready message:
 * serialising it, carrying it over the socket, parsing it on both sides.
 */
#ifndef VUNA_BENCH_PEERS_GRPC_LINK_H
#define VUNA_BENCH_PEERS_GRPC_LINK_H

#include <cstdint>
#include <memory>
#include <string>

#include "child_process.h"
#include "peer_service.grpc.pb.h"
#include "peer_work.h"

namespace vuna::bench::peers {

class GrpcLink {
public:
    GrpcLink() = default;
    ~GrpcLink() { Close(); }
    GrpcLink(const GrpcLink&) = delete;
    GrpcLink& operator=(const GrpcLink&) = delete;

    std::string Open();
    // Makes the request that RoundTrip sends: `bytes` of float32 payload, all 1.0.
    void Prepare(PeerWork work, uint64_t bytes);
    bool RoundTrip();
    const std::string& Error() const { return error_; }
    void Close();

private:
    std::string error_;
    std::string dir_;
    ChildProcess server_;
    std::unique_ptr<PeerService::Stub> stub_;
    PeerRequest request_;
};

}  // namespace vuna::bench::peers

#endif
