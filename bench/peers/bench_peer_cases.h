/*
 * The side-by-side cases: each peer and our Process at 4 KiB and 64 MiB, once with an engine that
 * looks at no payload byte (echo) and once with one that reads every float32 and writes the
 * scale_add result into a reply or output of the same size. Names are "<peer>/<work>/<bytes>".
 */
#ifndef VUNA_BENCH_PEERS_BENCH_PEER_CASES_H
#define VUNA_BENCH_PEERS_BENCH_PEER_CASES_H

#include <string>

namespace vuna::bench::peers {

// Peer names as the case names carry them.
constexpr const char* PEER_OURS = "Ours";
constexpr const char* PEER_ICEORYX_WAIT_SET = "IceoryxWaitSet";
constexpr const char* PEER_ICEORYX_POLL = "IceoryxBusyPoll";
constexpr const char* PEER_GRPC = "Grpc";
constexpr const char* WORK_ECHO = "echo";
constexpr const char* WORK_SCALE_ADD = "scale_add";

class BenchPeerCases {
public:
    BenchPeerCases() = delete;
    // Registers every case, ours first and the busy-polling iceoryx last.
    static void Register();
};

}  // namespace vuna::bench::peers

#endif
