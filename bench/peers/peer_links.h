/*
 * The peer processes of the suite, each started on first use and kept for all the cases that need
 * it (Google Benchmark calls a case several times), until StopAll(). A peer that cannot be started
 * gives the same error to every later request, so a missing peer fails each of its cases.
 * Only one iceoryx responder runs at a time, so a busy-polling one does not take a core from the
 * other cases.
 */
#ifndef VUNA_BENCH_PEERS_PEER_LINKS_H
#define VUNA_BENCH_PEERS_PEER_LINKS_H

#include <string>

#include "grpc_link.h"
#include "iceoryx_link.h"

namespace vuna::bench::peers {

class PeerLinks {
public:
    PeerLinks() = delete;

    // Null with `error` set when the peer could not be started.
    static IceoryxLink* Iceoryx(IceoryxLink::Wait wait, std::string& error);
    static GrpcLink* Grpc(std::string& error);
    // Empty when aiengine_server runs and AIENGINE_RUNTIME_DIR points at it.
    static std::string StartEngineServer();
    // Stops every peer process this suite started, except the iceoryx daemon, which stops when
    // this process ends.
    static void StopAll();
};

}  // namespace vuna::bench::peers

#endif
