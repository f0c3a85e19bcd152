/*
 * Owns the peer objects of the process in one static set and starts each on demand. PeerLinks
 * first resets the polling link unless that is the one asked for, then Ensure or EnsureLink
 * creates the peer or repeats its stored error. The slots keep ownership of the returned pointers,
 * so a later request for another peer may destroy the link behind one.
 */
#include "peer_links.h"

#include <memory>

#include "engine_server.h"
#include "roudi_daemon.h"

namespace vuna::bench::peers {
namespace {

// A peer and the error of its first start, if it failed.
template <typename T>
struct Slot {
    std::unique_ptr<T> peer;
    bool tried = false;
    std::string error;
};

struct Peers {
    Slot<RoudiDaemon> roudi;
    Slot<IceoryxLink> waitSet;
    Slot<IceoryxLink> poll;
    Slot<GrpcLink> grpc;
    Slot<EngineServer> engine;
};

Peers& All() {
    static Peers peers;
    return peers;
}

// Makes at most one start attempt per slot; a peer that fails is destroyed and its error kept for
// later calls.
template <typename T, typename... Args>
T* Ensure(Slot<T>& slot, std::string& error, Args... args) {
    if (!slot.tried) {
        slot.tried = true;
        slot.peer = std::make_unique<T>(args...);
        slot.error = slot.peer->Start();
        if (!slot.error.empty()) {
            slot.peer.reset();
        }
    }
    error = slot.error;
    return slot.peer.get();
}

// Links open with Open(); a closed link may be opened again later.
template <typename T, typename... Args>
T* EnsureLink(Slot<T>& slot, std::string& error, Args... args) {
    // No peer and no error means the link was never opened or has been closed since, so it is
    // opened. A stored error blocks another attempt, which spares later cases the connection
    // timeout.
    if (slot.peer == nullptr && slot.error.empty()) {
        slot.peer = std::make_unique<T>(args...);
        slot.error = slot.peer->Open();
        if (!slot.error.empty()) {
            slot.peer.reset();
        }
    }
    error = slot.error;
    return slot.peer.get();
}

void StopPolling() {
    All().poll.peer.reset();
}

}  // namespace

IceoryxLink* PeerLinks::Iceoryx(IceoryxLink::Wait wait, std::string& error) {
    Peers& peers = All();
    // The links need the iceoryx runtime, so none is tried without the daemon.
    if (Ensure(peers.roudi, error) == nullptr) {
        return nullptr;
    }
    if (wait == IceoryxLink::Wait::POLL) {
        peers.waitSet.peer.reset();
        return EnsureLink(peers.poll, error, wait);
    }
    StopPolling();
    return EnsureLink(peers.waitSet, error, wait);
}

GrpcLink* PeerLinks::Grpc(std::string& error) {
    StopPolling();
    return EnsureLink(All().grpc, error);
}

std::string PeerLinks::StartEngineServer() {
    StopPolling();
    std::string error;
    Ensure(All().engine, error);
    return error;
}

void PeerLinks::StopAll() {
    Peers& peers = All();
    peers.poll.peer.reset();
    peers.waitSet.peer.reset();
    // The iceoryx daemon stays until this process ends (see RoudiDaemon).
    peers.grpc.peer.reset();
    peers.engine.peer.reset();
}

}  // namespace vuna::bench::peers
