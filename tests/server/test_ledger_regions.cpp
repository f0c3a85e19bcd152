// The regions the broker and its workers share, made and mapped as each side does: what a worker
// takes through its budgets is seen in the broker's mappings, and the broker's give-back of a
// worker that ended leaves nothing of it held; a region of any other size is not mapped.
#include "ledger_regions.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "client_process_quota.h"
#include "cpu_budget.h"
#include "file_budget.h"
#include "unique_fd.h"

namespace aiengine {
namespace {

using vuna::ScopedMapping;
using vuna::UniqueFd;

constexpr uint32_t UID_SLOTS = 2;
// The second slot is used rather than the first, so that a write landing in the wrong slot shows
// up in the check of slot 0 at the end.
constexpr uint32_t SLOT = 1;
constexpr uint64_t FILE_BYTES = 4096;
constexpr uint32_t QUOTA_FDS = 3;
// The quota's word as one Acquire leaves it: the descriptors in the upper 32 bits and a 1 in the
// lower, so 3 descriptors give (3 << 32) | 1 = 12884901889.
constexpr uint64_t QUOTA_TURN = (uint64_t{QUOTA_FDS} << 32) | 1;

// The broker's regions for one worker and the worker's own mappings of them.
struct Regions {
    // The Make calls must come first, as they fill the descriptors that the Map calls read. The
    // checks are EXPECT because gtest's ASSERT returns from the function, which a constructor does
    // not allow.
    Regions() {
        EXPECT_TRUE(LedgerRegions::MakeWorker(workerFd, worker));
        EXPECT_TRUE(LedgerRegions::MakeClientProcess(processFd, process));
        EXPECT_TRUE(LedgerRegions::MakeService(UID_SLOTS, serviceFd, service));
        uint32_t slots = 0;
        EXPECT_TRUE(LedgerRegions::MapWorker(workerFd.Get(), workerSide.worker));
        EXPECT_TRUE(LedgerRegions::MapClientProcess(processFd.Get(), workerSide.process));
        EXPECT_TRUE(LedgerRegions::MapService(serviceFd.Get(), workerSide.service, slots));
        // The slot count is not handed to MapService; it has to come back from the file alone.
        EXPECT_EQ(slots, UID_SLOTS);
    }
    // These three accessors give the broker's view; the worker's view is reached by passing the
    // mappings in workerSide to LedgerRegions.
    WorkerRegion& Worker() { return LedgerRegions::Worker(worker); }
    ClientProcessRegion& Process() { return LedgerRegions::ClientProcess(process); }
    ServiceRegion& Service() { return LedgerRegions::Service(service); }

    UniqueFd workerFd, processFd, serviceFd;
    ScopedMapping worker, process, service;
    // Second mappings of the same files within this one process: they have addresses of their own
    // but share the memory, which is enough to play the worker's side without starting one.
    struct {
        ScopedMapping worker, process, service;
    } workerSide;
};

TEST(LedgerRegions, TheBrokersGiveBackTakesEveryClaimOfAWorkerOffTheTotals) {
    struct Case {
        const char* what;
        bool uidKnown;
        bool processKnown;
    };
    // The second case passes null for the uid and the process: the service's totals and the
    // worker's own claims must still go to zero, while the uid's and the process's totals keep
    // what was taken.
    for (const Case& c : {Case{"uid and process known", true, true}, Case{"neither known", false, false}}) {
        SCOPED_TRACE(c.what);
        Regions regions;
        // The worker takes from every ledger through its own mappings.
        WorkerRegion& claims = LedgerRegions::Worker(regions.workerSide.worker);
        ServiceRegion& shared = LedgerRegions::Service(regions.workerSide.service);
        // One Take is charged in three places: the service's total, the uid's total and the
        // worker's own claim. The limits of 1 MiB are far above the 4096 bytes taken, so they do
        // not get in the way.
        FileBudget files(1 << 20, 1 << 20, &shared.files, &claims.fileBytesHeld, 1 << 20,
                         &shared.Uid(SLOT).uidFiles);
        ASSERT_TRUE(files.Take(FILE_BYTES, 0));
        CpuBudget cores(4, &shared.cpu, &claims.cpuBusy);
        // There is no matching End: the worker is left busy, as one that ends in the middle of a
        // command would be.
        cores.Begin();
        ClientProcessQuota quota(&LedgerRegions::ClientProcess(regions.workerSide.process).quota,
                                 &claims.quotaHeld, 2, 8);
        ASSERT_TRUE(quota.Acquire(QUOTA_FDS, [] { return false; }));

        // The broker sees it in its own mappings, and gives it back once the worker ended.
        ServiceRegion& service = regions.Service();
        EXPECT_EQ(service.files.total.load(), static_cast<int64_t>(FILE_BYTES));
        EXPECT_EQ(service.Uid(SLOT).uidFiles.total.load(), static_cast<int64_t>(FILE_BYTES));
        EXPECT_EQ(service.cpu.busy.load(), 1);
        EXPECT_EQ(regions.Process().quota.taken.load(), QUOTA_TURN);
        // What to give back is read from the worker's region, so this has to come after the
        // worker's last use of its budgets.
        Ledgers::Forget(regions.Worker(), service, c.uidKnown ? &service.Uid(SLOT) : nullptr,
                        c.processKnown ? &regions.Process() : nullptr);

        EXPECT_EQ(service.files.total.load(), 0);
        EXPECT_EQ(service.cpu.busy.load(), 0);
        EXPECT_EQ(service.Uid(SLOT).uidFiles.total.load(), c.uidKnown ? 0 : static_cast<int64_t>(FILE_BYTES));
        EXPECT_EQ(regions.Process().quota.taken.load(), c.processKnown ? 0 : QUOTA_TURN);
        // The claims are read through the worker's mapping although the broker's call cleared them
        // through its own. They are zero in both cases, even where a total could not be given
        // back.
        EXPECT_EQ(claims.fileBytesHeld.load(), 0u);
        EXPECT_EQ(claims.cpuBusy.load(), 0u);
        EXPECT_EQ(claims.quotaHeld.load(), 0u);
        // A uid's place taken afresh holds nothing, whatever was left in it.
        service.Uid(SLOT).Clear();
        // In the second case the slot still held 4096 bytes until the Clear above.
        EXPECT_EQ(service.Uid(SLOT).uidFiles.total.load(), 0);
        EXPECT_EQ(service.Uid(0).uidFiles.total.load(), 0);
    }
}

// ftruncate sets the exact size without writing data, and 0 gives an empty file. The caller owns
// the descriptor.
UniqueFd FileOf(size_t bytes) {
    UniqueFd fd(memfd_create("ledger-test", MFD_CLOEXEC));
    EXPECT_TRUE(fd.Valid());
    EXPECT_EQ(ftruncate(fd.Get(), static_cast<off_t>(bytes)), 0);
    return fd;
}

TEST(LedgerRegions, AFileIsMappedOnlyWhenItHasTheSizeOfItsRegion) {
    // A service file is a head followed by whole uid parts, so its size gives the slot count:
    // service + 3 * uid bytes means 3 slots, and one byte less is refused rather than rounded down
    // to 2.
    const size_t service = sizeof(ServiceRegion);
    const size_t uid = sizeof(UidPart);
    struct Case {
        const char* what;
        bool (*map)(int, ScopedMapping&, uint32_t&);
        size_t bytes;
        bool mapped;
        uint32_t uidSlots;
    };
    // The worker and process mappers report no slot count. These wrappers ignore that argument so
    // that one table can drive all three, and its expected count stays 0 for them.
    auto worker = [](int fd, ScopedMapping& m, uint32_t&) { return LedgerRegions::MapWorker(fd, m); };
    auto process = [](int fd, ScopedMapping& m, uint32_t&) { return LedgerRegions::MapClientProcess(fd, m); };
    const Case cases[] = {
        {"worker", worker, sizeof(WorkerRegion), true, 0},
        {"worker, a byte short", worker, sizeof(WorkerRegion) - 1, false, 0},
        {"worker, a byte over", worker, sizeof(WorkerRegion) + 1, false, 0},
        {"process", process, sizeof(ClientProcessRegion), true, 0},
        {"process, a byte over", process, sizeof(ClientProcessRegion) + 1, false, 0},
        {"service without uids", LedgerRegions::MapService, service, true, 0},
        {"service with three uids", LedgerRegions::MapService, service + 3 * uid, true, 3},
        {"service, a uid's part cut short", LedgerRegions::MapService, service + 3 * uid - 1, false, 0},
        {"service, shorter than its head", LedgerRegions::MapService, service - 1, false, 0},
        {"empty", LedgerRegions::MapService, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UniqueFd fd = FileOf(c.bytes);
        ScopedMapping mapping;
        // Set to 0 for each case, so the check below also shows that a refused file leaves no
        // count behind.
        uint32_t uidSlots = 0;
        EXPECT_EQ(c.map(fd.Get(), mapping, uidSlots), c.mapped);
        EXPECT_EQ(mapping.Valid(), c.mapped);
        EXPECT_EQ(uidSlots, c.uidSlots);
    }
}

}  // namespace
}  // namespace aiengine
