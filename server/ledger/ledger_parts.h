/*
 * How a ledger the broker and its workers share takes its place in their memory, and how the
 * regions are composed of the ledgers (the list itself is in ledger_layout.h).
 *
 * There are three kinds of region, each a sealed memfd the broker makes and maps in both programs:
 *   - the service's region, one for the whole service, shared by every worker: the Service part of
 *     each ledger, followed by one PerUid part of each ledger for every client uid served at once
 *     (cleared when a uid takes its place);
 *   - a client process's region, shared by the workers of that process: each ledger's PerProcess
 *     part;
 *   - a worker's region, one per worker, written by that worker only: each ledger's Worker part,
 *     the words in which the worker notes what it holds of the shared parts (its claims).
 * The broker owns every total: once a worker ended, however it ended, it gives back every claim
 * of that worker (Forget), ledger by ledger. A claim is what the worker wrote; it is taken off the
 * totals it was added to, never taken as a total itself.
 *
 * A ledger is a type deriving from LedgerParts<itself> that redeclares the parts it has (as nested
 * structs, whose field names are unique among all ledgers: the composed region holds them all side
 * by side) and declares its give-back:
 *     static void Forget(Worker& claims, Service& service, PerUid* uid, PerProcess* process);
 * where `uid` and `process` are null when the broker has none for that worker. Every part starts
 * as its default constructor leaves it.
 */
#ifndef AIENGINE_LEDGER_PARTS_H
#define AIENGINE_LEDGER_PARTS_H

#include <cstdint>

namespace aiengine {

// The parts a ledger has none of: empty, and distinct for every ledger so that they compose.
template <typename Ledger>
struct LedgerParts {
    struct Service {};
    struct PerUid {
        void Clear() {}
    };
    struct PerProcess {};
    struct Worker {};
};

// The regions composed of the parts of `Ledgers`, in that order.
template <typename... Ledgers>
struct LedgerLayout {
    struct Worker : Ledgers::Worker... {};
    struct PerProcess : Ledgers::PerProcess... {};
    struct PerUid : Ledgers::PerUid... {
        // The uid's place was free: nothing of it is held.
        void Clear() { (static_cast<typename Ledgers::PerUid&>(*this).Clear(), ...); }
    };
    // The head of the service's region; the parts of the client uids follow it.
    struct Service : Ledgers::Service... {
        PerUid& Uid(uint32_t slot) { return reinterpret_cast<PerUid*>(this + 1)[slot]; }
    };
    static_assert(sizeof(Service) % alignof(PerUid) == 0, "the uids' parts follow the service's aligned");

    // For the broker, once the worker whose region holds `claims` ended: each ledger takes back
    // what the worker held of it and clears the claim.
    static void Forget(Worker& claims, Service& service, PerUid* uid, PerProcess* process) {
        (Ledgers::Forget(claims, service, uid, process), ...);
    }
};

}  // namespace aiengine

#endif
