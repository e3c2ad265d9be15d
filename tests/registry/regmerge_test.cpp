// Removing, detaching and clearing parts of a store, and merging stores.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "registry/reg_child_util.h"
#include "registry/reg_test_util.h"
#include "registry/registry.h"

namespace {

using Kelu::byteEx;
using Kelu::CFakeRegistry;
using Kelu::stringEx;
using reg_test::CatchReg;
using reg_test::NewStore;
using reg_test::SetStamp;
using reg_test::Stamp;
using reg_test::Str;

// a\b holds a value, a\b\c is empty, d holds a value; nothing marked, stamps 1.
CFakeRegistry Tree() {
  CFakeRegistry store = NewStore();
  store.GainSubkey("a\\b").WriteValue("v", uint32_t(1));
  store.GainSubkey("a\\b\\c");
  store.GainSubkey("d").WriteValue("w", true);
  store.ResetChangeFlag(false, true);
  for (const char* path : {"", "a", "a\\b", "a\\b\\c", "d"}) {
    CFakeRegistry key = store.ObtainSubkey(path);
    SetStamp(key, 1);
  }
  return store;
}

TEST(RegRemove, PathsMissingKeysAndNonEmptyKeys) {
  CFakeRegistry store = Tree();
  EXPECT_FALSE(CatchReg([&] { store.RemoveSubkey("a\\x\\y", false); }).thrown);
  EXPECT_FALSE(CatchReg([&] { store.RemoveSubkey("nothing", true); }).thrown);
  EXPECT_FALSE(store.HasChanged(true));

  const reg_test::Failure f = CatchReg([&] { store.RemoveSubkey("\\a\\B\\", false); });
  EXPECT_EQ(8, f.code);
  EXPECT_EQ(
      "CFakeRegistry::RemoveSubkey - failed remove subkey, trying to removing a not empty subkey "
      "with out recursive\n  subkey name = \\a\\B\\",
      f.message);
  EXPECT_TRUE(store.IsSubkeyExist("a\\b"));
  EXPECT_FALSE(store.HasChanged(true));

  // An empty key goes without recursive; separators around the path and the
  // letter case make no difference; only the parent is marked.
  store.RemoveSubkey("\\\\A\\b\\C\\", false);
  EXPECT_FALSE(store.IsSubkeyExist("a\\b\\c"));
  CFakeRegistry b = store.ObtainSubkey("a\\b");
  CFakeRegistry a = store.ObtainSubkey("a");
  EXPECT_TRUE(b.HasChanged(false));
  EXPECT_NE(1, Stamp(b));
  EXPECT_FALSE(a.HasChanged(false));
  EXPECT_EQ(1, Stamp(a));
  EXPECT_FALSE(store.HasChanged(false));

  store.RemoveSubkey("a", true);
  EXPECT_FALSE(store.IsSubkeyExist("a"));
  EXPECT_TRUE(store.HasChanged(false));
  // The removed key's handles still work on their own subtree.
  uint32_t v = 0;
  b.ReadValue("v", v);
  EXPECT_EQ(1u, v);

  CFakeRegistry closed = NewStore();
  closed.Close(false);
  EXPECT_EQ("CFakeRegistry::RemoveSubkey - invalid object",
            CatchReg([&] { closed.RemoveSubkey("a", true); }).message);
}

TEST(RegRemove, NoComponentEmptiesTheStoreOrLeavesThisHandle) {
  CFakeRegistry alone = Tree();
  Kelu::REG_NODE* node = alone.__GetNode();
  alone.RemoveSubkey("\\", true);
  EXPECT_EQ(node, alone.__GetNode());  // emptied in place
  EXPECT_TRUE(alone.IsEmpty());

  CFakeRegistry shared = Tree();
  CFakeRegistry other = shared;
  shared.RemoveSubkey("", true);
  EXPECT_TRUE(shared.IsEmpty());
  EXPECT_NE(other.__GetNode(), shared.__GetNode());
  EXPECT_TRUE(other.IsSubkeyExist("a\\b\\c"));
}

TEST(RegRemove, DetachHandsTheKeyBack) {
  CFakeRegistry store = Tree();
  CFakeRegistry a = store.DetachSubkey("A");
  EXPECT_FALSE(store.IsSubkeyExist("a"));
  EXPECT_TRUE(store.HasChanged(false));
  EXPECT_TRUE(a.IsSubkeyExist("b\\c"));
  uint32_t v = 0;
  a.ObtainSubkey("b").ReadValue("v", v);
  EXPECT_EQ(1u, v);
  EXPECT_EQ(1, Stamp(a));

  // A missing key: an empty store that belongs to nobody else.
  CFakeRegistry missing = store.DetachSubkey("x\\y");
  EXPECT_TRUE(missing.IsEmpty());
  missing.WriteValue("new", true);
  EXPECT_FALSE(store.IsValueExist("new"));
  EXPECT_FALSE(CFakeRegistry::DEFAULT.IsValueExist("new"));
  EXPECT_FALSE(CFakeRegistry().IsValueExist("new"));

  // No component: the whole former store, and this handle starts empty.
  CFakeRegistry whole = store.DetachSubkey("");
  EXPECT_TRUE(whole.IsSubkeyExist("d"));
  EXPECT_TRUE(store.IsEmpty());
}

// With values in the default store, a detach of a missing key still hands
// out an empty store of its own (in a child, which may change DEFAULT).
TEST(RegRemove, DetachOfAMissingKeyIsNoCopyOfTheDefaultStore) {
  const int status = reg_test::RunChild(20, [] {
    CFakeRegistry::DEFAULT.WriteValue("default", true);
    CFakeRegistry store = NewStore();
    CFakeRegistry closed = NewStore();
    closed.Close(false);
    int failures = 0;
    for (CFakeRegistry* from : {&store, &closed}) {
      for (const char* path : {"x", "x\\y"}) {
        CFakeRegistry missing = from->DetachSubkey(path);
        if (!missing.IsEmpty()) ++failures;
        missing.WriteValue("new", true);
      }
    }
    if (CFakeRegistry::DEFAULT.IsValueExist("new") || store.IsValueExist("new")) ++failures;
    return failures;
  });
  EXPECT_EQ(0, status);
}

TEST(RegRemove, ClearValuesKeepsSubkeysAndMarksOnlyAChange) {
  CFakeRegistry store = Tree();
  store.ClearValues();  // no values at the top
  EXPECT_FALSE(store.HasChanged(false));
  EXPECT_EQ(1, Stamp(store));
  CFakeRegistry b = store.ObtainSubkey("a\\b");
  b.ClearValues();
  EXPECT_EQ(0u, b.GetValueCount());
  EXPECT_TRUE(b.IsSubkeyExist("c"));
  EXPECT_TRUE(b.HasChanged(false));
  EXPECT_NE(1, Stamp(b));
  // The default store is not given a node for it.
  CFakeRegistry fromDefault;
  fromDefault.ClearValues();
  EXPECT_EQ(nullptr, fromDefault.__GetRefCount());
  b.Close(false);
  EXPECT_EQ("CFakeRegistry::ClearValues - invalid object",
            CatchReg([&] { b.ClearValues(); }).message);
}

TEST(RegImport, OverwriteDecidesWhichValueStays) {
  struct Case {
    bool overwrite;
    uint32_t want;
    bool marked;
  };
  for (const Case& c : {Case{false, 1, false}, Case{true, 2, true}}) {
    CFakeRegistry mine = NewStore();
    mine.WriteValue("Name", uint32_t(1));
    mine.ResetChangeFlag(false, true);
    SetStamp(mine, 1);
    CFakeRegistry theirs = NewStore();
    theirs.WriteValue("NAME", uint32_t(2));
    mine.Import(theirs, false, c.overwrite);
    uint32_t v = 0;
    mine.ReadValue("name", v);
    EXPECT_EQ(c.want, v);
    stringEx name;
    mine.stValueName(0, name);
    EXPECT_EQ("Name", Str(name));  // this store's spelling stays
    EXPECT_EQ(c.marked, mine.HasChanged(false));
    EXPECT_EQ(c.marked, Stamp(mine) != 1);
    // Values are shared, not tied: a later change on one side stays there.
    theirs.WriteValue("NAME", uint32_t(3));
    mine.ReadValue("name", v);
    EXPECT_EQ(c.want, v);
  }
  // A missing value is added with other's spelling, also without overwrite.
  CFakeRegistry mine = NewStore();
  CFakeRegistry theirs = NewStore();
  theirs.WriteValue("Added", stringEx("t"), true);
  mine.ResetChangeFlag(false, true);
  mine.Import(theirs, false, false);
  EXPECT_EQ(Kelu::T_EXP_STR, mine.GetValueType("added"));
  EXPECT_TRUE(mine.HasChanged(false));
}

TEST(RegImport, RecursiveMakesMissingSubkeys) {
  CFakeRegistry mine = NewStore();
  mine.GainSubkey("a").WriteValue("keep", true);
  mine.ResetChangeFlag(false, true);
  CFakeRegistry theirs = Tree();
  theirs.GainSubkey("empty");
  mine.Import(theirs, true, false);
  EXPECT_TRUE(mine.ObtainSubkey("a\\b").IsEqual(theirs.ObtainSubkey("a\\b"), true));
  EXPECT_TRUE(mine.ObtainSubkey("a").IsValueExist("keep"));
  EXPECT_TRUE(mine.IsSubkeyExist("d"));
  EXPECT_TRUE(mine.IsSubkeyExist("empty"));
  // Nodes are never shared between the two trees.
  EXPECT_NE(mine.ObtainSubkey("a\\b").__GetNode(), theirs.ObtainSubkey("a\\b").__GetNode());
  // Keys that received values or new subkeys are marked (the top, a, a\b);
  // the keys made empty are not.
  EXPECT_TRUE(mine.HasChanged(false));
  EXPECT_TRUE(mine.ObtainSubkey("a").HasChanged(false));
  EXPECT_FALSE(mine.ObtainSubkey("empty").HasChanged(false));
  EXPECT_FALSE(mine.ObtainSubkey("a\\b\\c").HasChanged(false));
  EXPECT_TRUE(mine.ObtainSubkey("a\\b").HasChanged(false));
  EXPECT_TRUE(mine.ObtainSubkey("d").HasChanged(false));
}

TEST(RegImport, EmptySelfAndClosedStores) {
  CFakeRegistry store = Tree();
  store.Import(NewStore(), true, true);
  store.Import(store, true, true);
  store.Import(CFakeRegistry(store), true, true);
  EXPECT_FALSE(store.HasChanged(true));

  CFakeRegistry closedA = NewStore();
  CFakeRegistry closedB = NewStore();
  closedA.Close(false);
  closedB.Close(false);
  EXPECT_FALSE(CatchReg([&] { closedA.Import(closedB, true, true); }).thrown);
  reg_test::Failure f = CatchReg([&] { closedA.Import(store, true, true); });
  EXPECT_EQ(1, f.code);
  EXPECT_EQ("CFakeRegistry::Import - invalid object", f.message);
  f = CatchReg([&] { store.Import(closedB, true, true); });
  EXPECT_EQ(2, f.code);
  EXPECT_EQ("CFakeRegistry::Import - invalid argument", f.message);
}

TEST(RegImport, IntoItsOwnSubtreeIsRefused) {
  CFakeRegistry store = Tree();
  CFakeRegistry below = store.ObtainSubkey("a\\b");
  const reg_test::Failure f = CatchReg([&] { below.Import(store, true, true); });
  EXPECT_EQ(21, f.code);
  EXPECT_EQ("CFakeRegistry::Import - circular reference\n  subkey = a\\b", f.message);
  EXPECT_FALSE(store.HasChanged(true));
  EXPECT_FALSE(below.IsSubkeyExist("a"));
  // Values alone are no loop.
  below.Import(store.ObtainSubkey("d"), false, false);
  EXPECT_TRUE(below.IsValueExist("w"));
  // Nor is merging a subtree upwards.
  store.Import(store.ObtainSubkey("a"), true, false);
  EXPECT_TRUE(store.IsSubkeyExist("b\\c"));

  // A key shared through Insert: the target's x is the source's x\y, so the
  // merge of x into it reaches its own target one level down; it stops there
  // instead of growing without end.
  CFakeRegistry source = NewStore();
  source.GainSubkey("x\\y").WriteValue("v", true);
  CFakeRegistry target = NewStore();
  target.Insert("x", source.ObtainSubkey("x\\y"));
  const reg_test::Failure loop = CatchReg([&] { target.Import(source, true, false); });
  EXPECT_EQ(21, loop.code);
  EXPECT_EQ("CFakeRegistry::Import - circular reference\n  subkey = y", loop.message);
}

TEST(RegImport, OppositeMergesOnTwoThreadsFinish) {
  CFakeRegistry one = Tree();
  CFakeRegistry two = NewStore();
  two.GainSubkey("a\\b").WriteValue("z", uint32_t(2));
  std::thread left([&] {
    for (int i = 0; i < 300; ++i) one.Import(two, true, true);
  });
  std::thread right([&] {
    for (int i = 0; i < 300; ++i) two.Import(one, true, false);
  });
  left.join();
  right.join();
  EXPECT_TRUE(one.ObtainSubkey("a\\b").IsValueExist("z"));
  EXPECT_TRUE(two.ObtainSubkey("a\\b").IsValueExist("v"));
}

}  // namespace
