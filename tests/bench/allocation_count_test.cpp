// The benchmarks' count of the client's heap allocations: a peer's threads (a simulated case, a
// server) and the threads those start are left out, while the client's threads, the ones it
// starts included, are counted.
#include "../../bench/allocation_count.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

namespace {

// Calls to the allocation function itself, which no compiler may leave out as it may a new
// expression whose result goes unused.
void allocate(int times) {
  for (int i = 0; i < times; ++i) ::operator delete(::operator new(16));
}

TEST(AllocationCount, APeersThreadsAreLeftOutAndTheClientsAreCounted) {
  constexpr int kTimes = 1000;

  std::uint64_t before = bench::allocations();
  std::thread([] { allocate(kTimes); }).join();
  EXPECT_GE(bench::allocations() - before, static_cast<std::uint64_t>(kTimes))
      << "a client thread's allocations were not counted";

  before = bench::allocations();
  {
    const bench::PeerThreads named;
    // A peer's thread, and a thread that it starts in turn.
    std::thread([] {
      allocate(kTimes);
      std::thread([] { allocate(kTimes); }).join();
    }).join();
  }
  // What starting the first thread cost this (client) thread, and nothing of the peer's.
  EXPECT_LT(bench::allocations() - before, 10u) << "a peer's allocations were counted";

  before = bench::allocations();
  allocate(kTimes);
  EXPECT_EQ(bench::allocations() - before, static_cast<std::uint64_t>(kTimes))
      << "the thread that named a peer's threads no longer counts as the client's";
}

}  // namespace
