// First use of the process-wide heap manager. Every case runs in a forked child of a parent that never
// touches it: each child starts with the heap not yet opened.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine_dmabuf_allocator.h"
#include "fd_count.h"
#include "log_capture.h"
#include "tensor_support.h"

namespace vuna::test {
namespace {

using Failures = std::vector<std::string>;

// Collects failures as text, because a gtest assertion failing in a forked child would not reach
// the result of the parent. It does not stop the case, so later checks run even after an earlier
// one has failed.
void Expect(Failures& failures, bool ok, const std::string& what) {
    if (!ok) {
        failures.push_back(what);
    }
}

// Brackets keep the borders between messages visible, so a single string comparison covers number,
// order and wording. No messages give an empty string.
std::string Join(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& p : parts) {
        out += "[" + p + "]";
    }
    return out;
}

TEST(EngineBufManagerTest, AllocateZeroDoesNotOpenTheHeap) {
    // The child's failures come back as one string, and an empty one means that every check
    // passed. The size is refused before the heap is needed, so no heap descriptor may exist
    // afterwards.
    EXPECT_EQ(RunInChild([](Failures& failures) {
                  LogCapture log;
                  EngineAllocator allocator;
                  Expect(failures, allocator.Allocate(0) == -1, "Allocate(0) succeeded");
                  Expect(failures, HeapFds().empty(), "the heap was opened");
                  Expect(failures, Join(log.Messages()) == "[size is 0]", "messages " + Join(log.Messages()));
              }),
              "");
}

TEST(EngineBufManagerTest, FailedOpenIsRetriedByTheNextAllocation) {
    EXPECT_EQ(RunInChild([](Failures& failures) {
                  // Taken before the first attempt, as the baseline for showing that a failed open
                  // leaves no descriptor behind.
                  size_t fdsBefore = OpenFdCount();
                  LogCapture log;
                  {
                      // A backend that no machine offers makes the open fail without falling back.
                      ScopedBackendEnv env(std::string("unavailable"));
                      // Lives in the same block as the environment override, so both are gone
                      // before the retry below.
                      EngineAllocator allocator;
                      Expect(failures, allocator.Allocate(64) == -1, "allocation without a heap succeeded");
                      Expect(failures, allocator.GetBufferFd() == -1 && allocator.GetData() == nullptr,
                             "a failed allocation holds something");
                  }
                  // Two messages in this order: the failed open itself, then the allocation that
                  // depended on it.
                  Expect(failures, Join(log.Messages()) == "[DmabufOpen failed][Dmabuf open failed]",
                         "messages " + Join(log.Messages()));
                  Expect(failures, OpenFdCount() == fdsBefore, "a failed open left a descriptor");
                  // Without clearing, the messages of the failed attempt would still be there and
                  // the check for a silent retry could not pass.
                  log.Clear();
                  EngineAllocator allocator;
                  // The failure must not be remembered: in the same process, with the override
                  // gone, a new allocator has to open the heap and succeed.
                  Expect(failures, allocator.Allocate(64) == 0, "the retry did not open the heap");
                  Expect(failures, HeapFds().size() == 1, "not exactly one heap descriptor after the retry");
                  Expect(failures, log.Messages().empty(),
                         "the successful retry logged " + Join(log.Messages()));
              }),
              "");
}

TEST(EngineBufManagerTest, ConcurrentFirstAllocationsOpenTheHeapOnce) {
    EXPECT_EQ(RunInChild([](Failures& failures) {
                  constexpr int THREADS = 16;
                  std::vector<std::unique_ptr<EngineAllocator>> allocators(THREADS);
                  // Starts at -2, which no successful call returns, so a slot that was never
                  // filled is reported as a failure.
                  std::vector<int> results(THREADS, -2);
                  std::vector<std::thread> threads;
                  for (int i = 0; i < THREADS; ++i) {
                      // Every thread uses only its own index in the two vectors sized beforehand.
                      // What they compete for is the heap, which none of them has opened yet.
                      threads.emplace_back([&, i] {
                          allocators[i] = std::make_unique<EngineAllocator>();
                          results[i] = allocators[i]->Allocate(static_cast<uint32_t>(100 + i));
                      });
                  }
                  for (std::thread& t : threads) {
                      t.join();
                  }
                  for (int i = 0; i < THREADS; ++i) {
                      Expect(failures, results[i] == 0, "allocation " + std::to_string(i) + " failed");
                  }
                  // Counted while all 16 buffers are still held, so a second heap opened by a
                  // losing thread would show up here.
                  std::vector<int> heaps = HeapFds();
                  Expect(failures, heaps.size() == 1, std::to_string(heaps.size()) + " heap descriptors");
                  // Destroys all buffers at once; the comparison after it requires the very same
                  // descriptor, not merely some open heap.
                  allocators.clear();
                  Expect(failures, HeapFds() == heaps, "destroying every buffer closed the heap");
                  // The exit-time close, run early: the heap goes, and a later allocation opens it again.
                  EngineBufManager::GetInstance().BufClose();
                  Expect(failures, HeapFds().empty(), "BufClose left the heap open");
                  // A new allocator is needed to show that closing is not final: its one-byte
                  // request has to bring back exactly one heap descriptor.
                  EngineAllocator again;
                  Expect(failures, again.Allocate(1) == 0 && HeapFds().size() == 1,
                         "no reopen after BufClose");
              }),
              "");
}

}  // namespace
}  // namespace vuna::test
