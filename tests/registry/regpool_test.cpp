// The store's block pool across threads: blocks freed on one thread serve
// another, a thread's blocks outlive its exit, and a fork while other threads
// allocate leaves the pool usable in the child.
#include "registry/regpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/fresh.h"
#include "registry/registry.h"

namespace {

using Kelu::reg_pool::Allocate;
using Kelu::reg_pool::Free;

constexpr size_t kBlock = 112;

std::vector<void*> AllocateMany(size_t n) {
  std::vector<void*> blocks;
  for (size_t i = 0; i < n; ++i) blocks.push_back(Allocate(kBlock));
  return blocks;
}

void FreeAll(const std::vector<void*>& blocks) {
  for (void* block : blocks) Free(block, kBlock);
}

TEST(RegPool, BlocksFreedOnOneThreadServeAnother) {
  if (!Kelu::reg_pool::kPooled) GTEST_SKIP() << "blocks come from the heap in this build";
  // A thread that only allocates, one that only frees: without a way back,
  // every round would take new memory.
  constexpr size_t kPerRound = 10000;
  constexpr int kRounds = 40;
  std::set<void*> seen;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<void*> blocks;
    std::thread producer([&blocks] { blocks = AllocateMany(kPerRound); });
    producer.join();
    seen.insert(blocks.begin(), blocks.end());
    FreeAll(blocks);
  }
  EXPECT_LT(seen.size(), 4 * kPerRound);
}

TEST(RegPool, AThreadsFreeBlocksOutliveItsExit) {
  if (!Kelu::reg_pool::kPooled) GTEST_SKIP() << "blocks come from the heap in this build";
  constexpr size_t kCount = 1000;
  std::vector<void*> first;
  std::thread([&first] {
    first = AllocateMany(kCount);
    FreeAll(first);
  }).join();
  std::vector<void*> second;
  std::thread([&second] { second = AllocateMany(kCount); }).join();
  const std::set<void*> before(first.begin(), first.end());
  size_t reused = 0;
  for (void* block : second) reused += before.count(block);
  EXPECT_EQ(kCount, reused);
  FreeAll(second);
}

// A handle kept by a thread's own object, destroyed among the thread's last
// objects, after the pool has taken back the thread's cache.
struct HeldAtExit {
  Kelu::CFakeRegistry store{Kelu::CFakeRegistry::closed_t{}};
};

TEST(RegPool, AStoreFreedAmongAThreadsLastObjectsIsTakenBack) {
  for (int round = 0; round < 4; ++round) {
    std::thread([] {
      static thread_local HeldAtExit held;  // made before the pool's own
      Kelu::CFakeRegistry store;
      for (int i = 0; i < 3000; ++i) {
        store.GainSubkey(Kelu::stringEx(("k" + std::to_string(i)).c_str())).WriteValue("v", 1u);
      }
      held.store = store;
    }).join();
  }
  // The blocks those threads gave back serve this one.
  Kelu::CFakeRegistry store;
  store.GainSubkey("a\\b").WriteValue("v", 2u);
  uint32_t v = 0;
  store.ReadSubkeyValue("A\\B", "V", v, uint32_t(0));
  EXPECT_EQ(2u, v);
}

TEST(RegPool, AForkWhileOtherThreadsAllocateLeavesThePoolUsable) {
  if (!Kelu::reg_pool::kPooled) GTEST_SKIP() << "blocks come from the heap in this build";
  std::atomic<bool> stop(false);
  std::vector<std::thread> workers;
  for (int t = 0; t < 3; ++t) {
    // Past a thread's own limit, so that the shared lock is taken often.
    workers.emplace_back([&stop] {
      while (!stop.load()) FreeAll(AllocateMany(5000));
    });
  }
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(0, kelu_test::RunInForkedChild([] {
                FreeAll(AllocateMany(5000));
                return 0;
              }, 10))
        << "fork " << i;
  }
  stop = true;
  for (std::thread& worker : workers) worker.join();
}

}  // namespace
