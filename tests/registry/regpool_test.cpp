// The store's block pool: no block is handed out twice while threads trade
// blocks, blocks freed on one thread serve another, the room
// a thread leaves serves the next, freed blocks come back in address order,
// and a fork while other threads allocate leaves the pool usable in the
// child.
#include "registry/regpool.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/fresh.h"
#include "common/sanitizer.h"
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

TEST(RegPool, NoBlockIsHandedOutTwiceAcrossThreads) {
  // Threads allocate, stamp each block with its owner, and trade half of
  // them through a shared list, so that blocks are freed by other threads
  // than their allocators while those allocate again. A block handed out
  // twice would carry another owner's stamp when it comes back.
  constexpr int kThreads = 4;
  constexpr int kRounds = kelu_test::kSanitized ? 30 : 200;
  constexpr size_t kPerRound = 500;
  std::mutex tradeLock;
  std::vector<std::pair<uint64_t*, uint64_t> > traded;
  std::atomic<int> clashes(0);
  const auto check = [&clashes](uint64_t* block, uint64_t stamp) {
    for (size_t w = 0; w < kBlock / 8; ++w) {
      if (block[w] != stamp) ++clashes;
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        std::vector<std::pair<uint64_t*, uint64_t> > mine;
        for (size_t i = 0; i < kPerRound; ++i) {
          uint64_t* block = static_cast<uint64_t*>(Allocate(kBlock));
          const uint64_t stamp = (uint64_t(t) << 48) | (uint64_t(round) << 24) | i;
          std::fill(block, block + kBlock / 8, stamp);
          mine.emplace_back(block, stamp);
        }
        std::vector<std::pair<uint64_t*, uint64_t> > theirs;
        {
          std::lock_guard<std::mutex> guard(tradeLock);
          theirs.swap(traded);
          traded.assign(mine.begin() + kPerRound / 2, mine.end());
        }
        mine.resize(kPerRound / 2);
        for (const auto& held : theirs) mine.push_back(held);
        for (const auto& held : mine) {
          check(held.first, held.second);
          Free(held.first, kBlock);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const auto& held : traded) {
    check(held.first, held.second);
    Free(held.first, kBlock);
  }
  EXPECT_EQ(0, clashes.load());
}

TEST(RegPool, ShortLivedThreadsLeaveTheirRoomToOthers) {
  if (!Kelu::reg_pool::kPooled) GTEST_SKIP() << "blocks come from the heap in this build";
  // Each thread keeps one block and ends; the room left where it took it
  // serves the next thread instead of being lost with it.
  constexpr int kThreads = 100;
  std::vector<void*> kept(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    std::thread([&kept, t] { kept[t] = Allocate(kBlock); }).join();
  }
  uintptr_t low = UINTPTR_MAX;
  uintptr_t high = 0;
  for (void* block : kept) {
    low = std::min(low, reinterpret_cast<uintptr_t>(block));
    high = std::max(high, reinterpret_cast<uintptr_t>(block));
  }
  EXPECT_LT(high - low, uintptr_t(1) << 20);
  FreeAll(kept);
}

TEST(RegPool, ATreeBuiltAfterAnotherWasFreedLiesInBuildOrder) {
  if (!Kelu::reg_pool::kPooled) GTEST_SKIP() << "blocks come from the heap in this build";
  // Blocks freed in a scattered order are taken again by address, so that a
  // walk in build order moves forward through memory.
  constexpr size_t kCount = 20000;
  std::vector<void*> blocks = AllocateMany(kCount);
  for (size_t i = 0; i < kCount; ++i) std::swap(blocks[i], blocks[(i * 7919) % kCount]);
  FreeAll(blocks);
  const std::vector<void*> again = AllocateMany(kCount);
  size_t forward = 0;
  for (size_t i = 1; i < kCount; ++i) forward += again[i] > again[i - 1];
  EXPECT_GT(forward, kCount * 9 / 10);
  FreeAll(again);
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
#ifdef KELU_TEST_TSAN
  // The race detector's runtime can leave a child forked while other threads
  // run inside it (as these do, at every allocation) stuck on its own locks.
  GTEST_SKIP() << "a fork amid busy threads is beyond the race detector";
#endif
  constexpr int kWorkers = 3;
  std::atomic<bool> stop(false);
  std::atomic<int> running(0);
  std::vector<std::thread> workers;
  for (int t = 0; t < kWorkers; ++t) {
    // Past a thread's own limit, so that the shared lock is taken often.
    workers.emplace_back([&stop, &running] {
      FreeAll(AllocateMany(5000));
      running.fetch_add(1);
      while (!stop.load()) FreeAll(AllocateMany(5000));
    });
  }
  // Every fork happens while all the workers allocate.
  for (int i = 0; i < 100000 && running.load() < kWorkers; ++i) usleep(1000);
  EXPECT_EQ(kWorkers, running.load());
  for (int i = 0; i < 10 && running.load() == kWorkers; ++i) {
    EXPECT_EQ(0, kelu_test::RunInForkedChild(
                     [] {
                       FreeAll(AllocateMany(5000));
                       return 0;
                     },
                     10))
        << "fork " << i;
  }
  stop = true;
  for (std::thread& worker : workers) worker.join();
}

}  // namespace
