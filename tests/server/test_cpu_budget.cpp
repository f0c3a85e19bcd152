// The CPU budget's grant: equal shares of the service's cores with the remainder handed out one
// thread each, never more than the cores in all while the busy workers are at least as many as
// asked, and the counts right again after a worker ends in any state.
#include "cpu_budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <numeric>
#include <vector>

namespace aiengine {
namespace {

// Workers sharing one ledger, as the broker's workers do; each with its own word.
struct Service {
    explicit Service(uint32_t cores, size_t workers) {
        for (size_t i = 0; i < workers; ++i) {
            words.emplace_back(0);
        }
        for (size_t i = 0; i < workers; ++i) {
            budgets.emplace_back(cores, &ledger, &words[i]);
        }
    }
    // Ends the command of every worker that is busy: nothing stays counted.
    void EndAll() {
        for (size_t i = 0; i < budgets.size(); ++i) {
            if ((words[i].load() & CPU_BUSY) != 0) {
                budgets[i].End();
            }
        }
        EXPECT_EQ(ledger.busy.load(), 0);
        EXPECT_EQ(ledger.extras.load(), 0);
    }

    CpuLedger ledger;
    std::deque<std::atomic<uint32_t>> words;
    std::deque<CpuBudget> budgets;
};

TEST(CpuBudget, BusyWorkersShareEveryCoreWithinOneThreadOfEachOther) {
    struct Case {
        uint32_t cores;
        size_t busy;
        std::vector<uint32_t> grants;  // sorted, largest first
    };
    const Case cases[] = {
        {15, 1, {15}},         {15, 4, {4, 4, 4, 3}}, {5, 4, {2, 1, 1, 1}},
        {12, 4, {3, 3, 3, 3}}, {2, 4, {1, 1, 1, 1}},  {7, 3, {3, 2, 2}},
    };
    for (const Case& c : cases) {
        Service service(c.cores, c.busy);
        for (CpuBudget& budget : service.budgets) {
            budget.Begin();
        }
        std::vector<uint32_t> grants;
        for (CpuBudget& budget : service.budgets) {
            grants.push_back(budget.Grant());
        }
        // Asked again within the same commands, every worker keeps what it was granted.
        std::vector<uint32_t> again;
        for (CpuBudget& budget : service.budgets) {
            again.push_back(budget.Grant());
        }
        EXPECT_EQ(again, grants) << c.cores << " cores, " << c.busy << " busy";
        std::sort(grants.begin(), grants.end(), std::greater<>());
        EXPECT_EQ(grants, c.grants) << c.cores << " cores, " << c.busy << " busy";
        service.EndAll();
    }
}

TEST(CpuBudget, TheRemainderPassesRoundAndShrinksWithMoreWorkers) {
    Service service(5, 5);
    auto& b = service.budgets;
    for (size_t i = 0; i < 4; ++i) {
        b[i].Begin();
    }
    EXPECT_EQ(b[0].Grant(), 2u);  // 5 / 4 = 1, the one of the remainder to the first to ask
    EXPECT_EQ(b[1].Grant(), 1u);
    b[0].End();  // its command over, the remainder (5 % 3 = 2) is free for the others
    EXPECT_EQ(b[1].Grant(), 2u);
    EXPECT_EQ(b[2].Grant(), 2u);
    EXPECT_EQ(b[3].Grant(), 1u);
    b[0].Begin();
    b[4].Begin();  // five busy: 1 each, no remainder; the holders give theirs back when they ask
    EXPECT_EQ(b[4].Grant(), 1u);
    EXPECT_EQ(b[1].Grant(), 1u);
    EXPECT_EQ(b[2].Grant(), 1u);
    EXPECT_EQ(service.ledger.extras.load(), 0);
    service.EndAll();
}

TEST(CpuBudget, AWorkerThatEndsMidCommandIsTakenOffTheCounts) {
    Service service(3, 2);
    auto& b = service.budgets;
    b[0].Begin();
    b[1].Begin();
    EXPECT_EQ(b[0].Grant(), 2u);  // holds the remainder
    // It dies in its command: the broker forgets what its word says it held.
    service.ledger.Forget(service.words[0].exchange(0));
    EXPECT_EQ(service.ledger.busy.load(), 1);
    EXPECT_EQ(service.ledger.extras.load(), 0);
    EXPECT_EQ(b[1].Grant(), 3u);  // alone now: every core
    service.EndAll();
}

TEST(CpuBudget, AnIdleWorkerTakesNoThreadOfTheRemainder) {
    Service service(3, 3);
    auto& b = service.budgets;
    b[0].Begin();
    b[1].Begin();
    EXPECT_EQ(b[2].Grant(), 1u);  // not busy: 3 / 2 = 1, and nothing of the remainder
    EXPECT_EQ(b[0].Grant(), 2u);
    service.EndAll();
}

}  // namespace
}  // namespace aiengine
