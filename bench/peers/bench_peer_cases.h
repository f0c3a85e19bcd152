/*
 * The side-by-side cases: each peer and our Process at 4 KiB and 64 MiB, once with an engine that
 * looks at no payload byte (echo) and once with one that reads every float32 and writes the
 * scale_add result into a reply or output of the same size, and at echo 4 KiB the file work alone
 * that bounds our command (the floor). Names are "<peer>/<work>/<bytes>/round:<k>".
 *
 * The cases run in rounds: round k runs every work and size once, and at each work and size ours
 * first and each peer right after it, one repetition each. A load that drifts over the run so
 * meets ours and its peers in the same round alike, and each round gives one ratio per peer.
 */
#ifndef VUNA_BENCH_PEERS_BENCH_PEER_CASES_H
#define VUNA_BENCH_PEERS_BENCH_PEER_CASES_H

#include <cstdint>
#include <string>

namespace vuna::bench::peers {

// Peer names as the case names carry them.
constexpr const char* PEER_OURS = "Ours";
constexpr const char* PEER_ICEORYX_WAIT_SET = "IceoryxWaitSet";
constexpr const char* PEER_ICEORYX_POLL = "IceoryxBusyPoll";
constexpr const char* PEER_GRPC = "Grpc";
constexpr const char* PEER_FLOOR = "Floor";
constexpr const char* WORK_ECHO = "echo";
constexpr const char* WORK_SCALE_ADD = "scale_add";
constexpr const char* ROUND_PREFIX = "round:";

class BenchPeerCases {
public:
    BenchPeerCases() = delete;
    // Registers `rounds` rounds of every case; within a round and at each work and size ours
    // first, the floor, the iceoryx wait set, gRPC, and the busy-polling iceoryx last.
    static void Register(int rounds);
    static std::string CaseName(const std::string& peer, const std::string& work, uint64_t bytes, int round);
};

}  // namespace vuna::bench::peers

#endif
