// Several threads on one store: merges and comparisons of unrelated pairs,
// removals racing writers and other removals. Every case runs in a forked
// child with a time bound, so a deadlock fails the test instead of hanging.
#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "common/sanitizer.h"
#include "registry/reg_child_util.h"
#include "registry/reg_test_util.h"
#include "registry/registry.h"

namespace {

using Kelu::CFakeRegistry;
using Kelu::stringEx;
using reg_test::NewStore;
using reg_test::RunChild;

// Runs every body over and over on a thread of its own for about seconds;
// 0 when each ran at least once and none threw, else 1.
int RunTogether(double seconds, const std::vector<std::function<void()>>& bodies) {
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::atomic<bool> failed(false);
  std::vector<std::thread> threads;
  for (const std::function<void()>& body : bodies) {
    threads.emplace_back([&body, &failed, until] {
      long rounds = 0;
      try {
        do {
          body();
          ++rounds;
        } while (std::chrono::steady_clock::now() < until);
      } catch (Kelu::regExp& e) {
        fprintf(stderr, "regExp %d: %.*s\n", static_cast<int>(e.code),
                static_cast<int>(e.message.size()), e.message.data());
        failed = true;
      } catch (...) {
        failed = true;
      }
      if (rounds == 0) failed = true;
    });
  }
  for (std::thread& t : threads) t.join();
  return failed ? 1 : 0;
}

TEST(RegRace, MergesAndComparesOfUnrelatedPairsNeverDeadlock) {
  const int status = RunChild(20, [] {
    // Targets made before and after the source, so that their nodes lie on
    // both sides of the source's key a in memory.
    std::vector<CFakeRegistry> targets;
    for (int i = 0; i < 4; ++i) targets.push_back(NewStore());
    CFakeRegistry s0 = NewStore();
    for (const char* path : {"a", "a\\b", "a\\b\\c", "d"}) {
      s0.GainSubkey(path).WriteValue("v", stringEx(path), false);
    }
    s0.WriteValue("top", true);
    for (int i = 0; i < 4; ++i) targets.push_back(NewStore());
    CFakeRegistry s0a = s0.ObtainSubkey("a");
    const auto byNode = [](CFakeRegistry& x, CFakeRegistry& y) {
      return x.__GetNode() < y.__GetNode();
    };
    CFakeRegistry low = *std::min_element(targets.begin(), targets.end(), byNode);
    CFakeRegistry high = *std::max_element(targets.begin(), targets.end(), byNode);
    // Each thread works through handles of its own.
    std::vector<std::function<void()>> bodies;
    for (CFakeRegistry* target : {&low, &high}) {
      bodies.push_back([s1 = *target, s0]() mutable { s1.Import(s0, true, true); });
      bodies.push_back([s1 = *target, s0a]() mutable { s1.Import(s0a, true, true); });
      bodies.push_back([s1 = *target, s0]() mutable { s1.IsEqual(s0, true); });
      bodies.push_back([s1 = *target, s0a]() mutable { s1.IsEqual(s0a, true); });
    }
    // A walker down both trees and a writer below the pairs.
    bodies.push_back([s0, low, high]() mutable {
      s0.WriteSubkeyValue("a\\b", "w", stringEx("x"), false);
      stringEx text;
      high.ReadSubkeyValue("a\\b\\c", "v", text, stringEx(), false, false);
      low.HasChanged(true);
      s0.IsSubkeyExist("a\\b\\c");
    });
    const int result = RunTogether(1.5, bodies);
    if (result != 0) return result;
    // The merges did their work.
    return low.IsSubkeyExist("a\\b\\c") && high.IsSubkeyExist("b\\c") ? 0 : 2;
  });
  EXPECT_EQ(0, status) << (status == reg_test::kChildTimedOut ? "deadlock" : "failed");
}

// A key emptied and filled again by one thread while another removes it
// without recursive: each write that returned is still there afterwards, so
// a key holding a value was never removed.
TEST(RegRace, RemovalWithoutRecursiveNeverTakesAWrittenKey) {
  const int status = RunChild(20, [] {
    CFakeRegistry store = NewStore();
    std::atomic<long> lost(0);
    std::vector<std::function<void()>> bodies;
    for (const char* path : {"k", "p\\k"}) {
      bodies.push_back([store, &lost, path]() mutable {
        store.WriteSubkeyValue(path, "v", stringEx("x"), false);
        // Nothing else takes the value, and a key that holds one stays.
        if (!store.IsSubkeyValueExist(path, "v")) {
          ++lost;
          return;
        }
        store.ObtainSubkey(path).RemoveValue("v");
      });
      bodies.push_back([store, path]() mutable {
        try {
          store.RemoveSubkey(path, false);
        } catch (Kelu::regExp& e) {
          if (e.code != 8) throw;
        }
      });
    }
    const int result = RunTogether(1.5, bodies);
    if (result != 0) return result;
    return lost.load() == 0 ? 0 : 2;
  });
  EXPECT_EQ(0, status) << (status == 2 ? "writes lost" : "failed");
}

// Removals and detaches of keys whose parents other threads remove and make
// again: a key that is gone is no failure, and a detach makes nothing.
TEST(RegRace, KeysGoneUnderARemovalAreNoFailure) {
  const int status = RunChild(20, [] {
    CFakeRegistry store = NewStore();
    std::atomic<long> back(0);
    const std::vector<std::function<void()>> bodies = {
        [store]() mutable { store.GainSubkey("a\\b\\c"); },
        [store]() mutable { store.RemoveSubkey("a", true); },
        [store]() mutable { store.RemoveSubkey("a\\b", true); },
        [store]() mutable { store.RemoveSubkey("a\\b\\c", false); },
        [store]() mutable { store.DetachSubkey("a\\b"); },
        [store]() mutable { store.DetachSubkey("a\\b\\c"); },
        // Only this thread makes x, so a removed x stays gone: a detach
        // beside it never makes the keys on its path again.
        [store, &back]() mutable {
          store.GainSubkey("x\\y");
          store.RemoveSubkey("x", true);
          if (store.IsSubkeyExist("x")) ++back;
        },
        [store]() mutable { store.DetachSubkey("x\\y"); },
    };
    const int result = RunTogether(1.5, bodies);
    if (result != 0) return result;
    return back.load() == 0 ? 0 : 2;
  });
  EXPECT_EQ(0, status) << (status == 2 ? "a removed key came back" : "failed");
}

}  // namespace
