// The arming state shared by the wrappers and the interposer (one copy per process: it lives in
// the interposer library, which every fault test links).
#include "fault_injector.h"

#include <cerrno>
#include <mutex>

namespace {

struct Slot {
    bool armed = false;
    unsigned skip = 0;
    int error = 0;
    unsigned injected = 0;
};

std::mutex g_mutex;
Slot g_slots[FAULT_CALL_COUNT];

}  // namespace

extern "C" void FaultArm(FaultCall call, unsigned skip, int error) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_slots[call].armed = true;
    g_slots[call].skip = skip;
    g_slots[call].error = error;
}

extern "C" void FaultReset(void) {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (Slot& slot : g_slots) {
        slot = Slot{};
    }
}

extern "C" unsigned FaultInjected(FaultCall call) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_slots[call].injected;
}

extern "C" int FaultDue(FaultCall call) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Slot& slot = g_slots[call];
    if (!slot.armed) {
        return 0;
    }
    if (slot.skip > 0) {
        --slot.skip;
        return 0;
    }
    slot.armed = false;
    ++slot.injected;
    errno = slot.error;
    return 1;
}
