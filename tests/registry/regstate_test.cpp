/*
 * Tests of a fake registry store's state: comparing values and subkeys, key info counts and
 * maxima, change flags, value removal, emptiness and the default quota. Two tests run comparisons
 * from several threads at once and pass only if they finish. One of them exits the whole process
 * if a key and its ancestor stay locked for 30 seconds beside a thread that walks the tree.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include "common/sanitizer.h"
#include "registry/reg_test_util.h"
#include "registry/registry.h"

namespace {

using Kelu::byteEx;
using Kelu::CFakeRegistry;
using Kelu::REG_KEY_INFO;
using Kelu::stringEx;
using reg_test::NewStore;
using reg_test::Stamp;

TEST(RegState, IsEqualComparesValuesAndOptionallySubkeys) {
  CFakeRegistry a = NewStore();
  CFakeRegistry b = NewStore();
  b.SetQuota(5);
  b.SetWorkingFile("elsewhere");
  // Quota and working file differ here, yet the stores compare equal, so IsEqual looks at neither.
  EXPECT_TRUE(a.IsEqual(b, true));
  b.SetWorkingFile("");
  a.WriteValue("Name", uint32_t(1));
  // Names that differ only in case match.
  b.WriteValue("nAME", uint32_t(1));
  EXPECT_TRUE(a.IsEqual(b, true));
  b.WriteValue("name", uint32_t(2));
  EXPECT_FALSE(a.IsEqual(b, false));
  // Raw bytes stored as T_BLOB still differ from the uint32 value, so the value type is part of
  // the comparison.
  b.WriteRawValue("name", "\x01\x00\x00\x00", 4, Kelu::T_BLOB);
  EXPECT_FALSE(a.IsEqual(b, false));
  b.WriteValue("name", uint32_t(1));
  a.GainSubkey("x\\y").WriteValue("v", true);
  b.GainSubkey("q");
  // With false, subkeys are ignored, so the unlike trees "x\\y" and "q" only fail the deep
  // comparison.
  EXPECT_TRUE(a.IsEqual(b, false));
  EXPECT_FALSE(a.IsEqual(b, true));
  b.ClearSubkeys();
  // Subkey paths, like value names, match regardless of case.
  b.GainSubkey("X\\Y").WriteValue("v", true);
  EXPECT_TRUE(a.IsEqual(b, true));
  b.ObtainSubkey("x\\y").WriteValue("v", false);
  EXPECT_FALSE(a.IsEqual(b, true));

  CFakeRegistry closed1 = NewStore();
  CFakeRegistry closed2 = NewStore();
  closed1.Close(false);
  closed2.Close(false);
  // Two closed stores are equal, but a closed store never equals an open one, in either order.
  EXPECT_TRUE(closed1.IsEqual(closed2, true));
  EXPECT_FALSE(closed1.IsEqual(a, true));
  EXPECT_FALSE(a.IsEqual(closed1, true));
}

TEST(RegState, OppositeComparisonsDoNotDeadlock) {
  CFakeRegistry a = NewStore();
  CFakeRegistry b = NewStore();
  for (const char* k : {"k1\\x", "k2\\y", "k3"}) {
    a.GainSubkey(k).WriteValue("v", true);
    b.GainSubkey(k).WriteValue("v", true);
  }
  // Each thread compares the same pair in the opposite order, 3000 times. A lock order taken from
  // the argument order would let the two threads block each other.
  auto run = [](CFakeRegistry x, CFakeRegistry y) {
    for (int i = 0; i < 3000; ++i) EXPECT_TRUE(x.IsEqual(y, true));
  };
  std::thread t1([&] { run(a, b); });
  std::thread t2([&] { run(b, a); });
  t1.join();
  t2.join();
}

// A key paired with its own ancestor (comparison, merge, replacement) while
// another thread walks the ancestor's tree, parent before child: the pair is
// locked in the same order, so neither waits for the other for good. The
// child is one whose node lies below its parent's in memory, where a lock
// order by address alone deadlocks.
TEST(RegState, AncestorPairsBesideAWalkerFinish) {
  // Of two new stores the one at the lower address becomes the child, hung
  // into the other.
  CFakeRegistry parent = NewStore();
  CFakeRegistry child = NewStore();
  // The swap leaves the lower-address node as the child. After Insert, the assert below confirms
  // that layout still holds.
  if (child.__GetNode() > parent.__GetNode()) std::swap(parent, child);
  parent.WriteValue("p", uint32_t(1));
  child.WriteValue("c", uint32_t(2));
  parent.Insert("k", child);
  for (const char* other : {"a", "z"}) parent.GainSubkey(other).WriteValue("v", true);
  ASSERT_LT(child.__GetNode(), parent.__GetNode());

  std::atomic<bool> stop(false);
  std::atomic<int> walks(0);
  std::thread walker([&] {
    while (!stop.load()) {
      CFakeRegistry::ValueList all;
      parent.GetAllValues(all, true);
      parent.ResetChangeFlag(false, true);
      walks.fetch_add(1);
    }
  });
  while (walks.load() == 0) std::this_thread::yield();
  const std::function<void()> kPairs[] = {
      [&] { parent.IsEqual(child, true); },
      [&] { child.IsEqual(parent, false); },
      [&] { child.Import(parent, false, true); },
      [&] { parent.Import(child, true, false); },
      [&] { child.Replace(parent, false); },
  };
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread pairs([&] {
    // Under a sanitizer each round is much slower, so there are ten times fewer rounds.
    const int rounds = kelu_test::kSanitized ? 1000 : 10000;
    for (int round = 0; round < rounds; ++round) {
      for (const auto& pair : kPairs) pair();
    }
    done.set_value();
  });
  // Deadlocked threads can never be joined, so _Exit ends the process without running destructors.
  if (finished.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    fprintf(stderr, "a key and its ancestor deadlocked beside a walker\n");
    std::_Exit(1);
  }
  stop.store(true);
  pairs.join();
  walker.join();
  // The last pair of each round is child.Replace(parent), which leaves the child's values equal to
  // the parent's.
  EXPECT_TRUE(child.IsEqual(parent, false));
}

TEST(RegState, KeyInfoCountsAndMaxima) {
  CFakeRegistry key = NewStore();
  REG_KEY_INFO info;
  key.GetKeyInfo(info);
  EXPECT_EQ(0u, info.SubkeyCount + info.MaxSubkeyNameLen + info.ValueCount + info.MaxValueNameLen +
                    info.MaxValueDataLen);
  // An empty key reports zero counts and its own stamp.
  EXPECT_EQ(Stamp(key), info.TimeStamp.GetValue());
  key.WriteRawValue("a", "123", 3, Kelu::T_BLOB);
  key.WriteRawValue("abc", "0123456789", 10, Kelu::T_BLOB);
  key.GainSubkey("xy");
  key.GetKeyInfo(info);
  EXPECT_EQ(1u, info.SubkeyCount);
  // Name lengths are the longest over all entries: "xy" gives 2, "abc" gives 3, and the 10-byte
  // blob gives the data maximum.
  EXPECT_EQ(2u, info.MaxSubkeyNameLen);
  EXPECT_EQ(2u, info.ValueCount);
  EXPECT_EQ(3u, info.MaxValueNameLen);
  EXPECT_EQ(10u, info.MaxValueDataLen);
}

TEST(RegState, ChangeFlagsOverASubtree) {
  CFakeRegistry store = NewStore();
  CFakeRegistry child = store.GainSubkey("c");
  CFakeRegistry grandchild = child.GainSubkey("g");
  // Clearing the flag over the subtree first means only the later set calls count.
  store.ResetChangeFlag(false, true);
  EXPECT_FALSE(store.HasChanged(true));
  store.ResetChangeFlag(true, false);
  EXPECT_TRUE(store.HasChanged(false));
  EXPECT_FALSE(child.HasChanged(false));
  store.ResetChangeFlag(false, true);
  // Only the grandchild is flagged, so the store itself reads unchanged, but the subtree check
  // finds the change.
  grandchild.ResetChangeFlag(true, false);
  EXPECT_FALSE(store.HasChanged(false));
  EXPECT_TRUE(store.HasChanged(true));
}

TEST(RegState, RemoveValueEmptinessAndQuota) {
  CFakeRegistry store = NewStore();
  store.WriteValue("name", true);
  store.ResetChangeFlag(false, false);
  reg_test::SetStamp(store, 0);
  // Removing a name that is absent changes neither the flag nor the stamp that was zeroed above.
  store.RemoveValue("missing");
  EXPECT_FALSE(store.HasChanged(false));
  EXPECT_EQ(0, Stamp(store));
  store.RemoveValue("NAME");
  EXPECT_FALSE(store.IsValueExist("name"));
  EXPECT_TRUE(store.HasChanged(false));
  EXPECT_NE(0, Stamp(store));
  EXPECT_TRUE(store.IsEmpty());
  store.GainSubkey("empty");
  // A subkey alone, with no values, makes the key non-empty.
  EXPECT_FALSE(store.IsEmpty());
  // The default quota is 2^30.
  EXPECT_EQ(1073741824, NewStore().GetQuota());
}

}  // namespace
