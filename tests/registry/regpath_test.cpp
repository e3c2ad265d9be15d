/*
 * Checks how a store resolves key paths: separators around and between components and letter case
 * make no difference, a missing component is reported by name, and Gain makes and marks missing
 * parents. The path forms of value reads, writes, equality and Insert are checked against missing,
 * closed and default stores. Paths deeper than REG_MAX_PATH_DEPTH are refused before anything is
 * made, and a tree built deeper one level at a time is walked only to the limit and released on a
 * thread with a small stack.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>
#include <vector>

#include "common/sanitizer.h"
#include "registry/reg_test_util.h"
#include "registry/regtext_test_util.h"
#include "registry/registry.h"

namespace {

using Kelu::CFakeRegistry;
using Kelu::REG_KEY_INFO;
using Kelu::stringEx;
using reg_test::CatchReg;
using reg_test::NewStore;
using reg_test::Str;

TEST(RegPath, SpellingsOfOnePathReachOneKey) {
  CFakeRegistry store = NewStore();
  CFakeRegistry b = store.GainSubkey("a\\b");
  // Leading, doubled and trailing separators and upper case all lead to b's own node.
  for (const char* path : {"a\\b", "\\a\\b", "a\\\\b", "a\\b\\", "A\\B", "\\\\A\\\\b\\\\"}) {
    EXPECT_EQ(b.__GetNode(), store.ObtainSubkey(path).__GetNode()) << path;
    EXPECT_TRUE(store.IsSubkeyExist(path)) << path;
  }
  // A path with no component names the store itself.
  for (const char* path : {"", "\\", "\\\\"}) {
    EXPECT_EQ(store.__GetNode(), store.ObtainSubkey(path).__GetNode()) << path;
    EXPECT_TRUE(store.IsSubkeyExist(path)) << path;
  }
  EXPECT_FALSE(store.IsSubkeyExist("a\\c"));
  EXPECT_FALSE(store.IsSubkeyExist("x"));
  // "." and ".." are names like any other.
  store.GainSubkey("..\\.");
  EXPECT_TRUE(store.IsSubkeyExist("..\\."));
  // ".." never steps up, so a\..\a looks for a key named ".." under a and finds none.
  EXPECT_FALSE(store.IsSubkeyExist("a\\..\\a"));
}

TEST(RegPath, ObtainNamesTheMissingComponentAndTheRestOfThePath) {
  CFakeRegistry store = NewStore();
  store.GainSubkey("a");
  struct Case {
    const char* path;
    const char* next;
    const char* full;
  };
  // next is the first component not found, as spelled; full is the path from that component on,
  // keeping a separator left over from a doubled one but losing trailing ones, as the second case
  // shows.
  const Case kCases[] = {
      {"a\\x\\y", "x", "x\\y"},
      {"\\a\\\\X\\y\\\\", "X", "\\X\\y"},
      {"q\\r", "q", "q\\r"},
      {"q", "q", "q"},
  };
  for (const Case& c : kCases) {
    const reg_test::Failure f = CatchReg([&] { store.ObtainSubkey(c.path); });
    EXPECT_EQ(19, f.code);
    EXPECT_EQ(std::string("CFakeRegistry::ObtainSubkey - can not find specified subkey\n"
                          "  next subkey = ") +
                  c.next + "\n  full path   = " + c.full,
              f.message);
  }
}

TEST(RegPath, GainCreatesAndMarksParentsOnce) {
  CFakeRegistry store = NewStore();
  // Stamp 0 makes any new stamp visible.
  reg_test::SetStamp(store, 0);
  CFakeRegistry r = store.GainSubkey("p\\q\\r");
  EXPECT_TRUE(store.HasChanged(false));
  EXPECT_NE(0, reg_test::Stamp(store));
  EXPECT_TRUE(store.ObtainSubkey("p").HasChanged(false));
  EXPECT_TRUE(store.ObtainSubkey("p\\q").HasChanged(false));
  // Only keys that received a new subkey are marked; the leaf just made is not.
  EXPECT_FALSE(r.HasChanged(false));
  store.ResetChangeFlag(false, true);
  reg_test::SetStamp(store, 0);
  // A second Gain in other letter case finds the existing nodes, marks nothing and leaves the
  // stamp at 0.
  EXPECT_EQ(r.__GetNode(), store.GainSubkey("P\\Q\\R").__GetNode());
  EXPECT_FALSE(store.HasChanged(true));
  EXPECT_EQ(0, reg_test::Stamp(store));
  // The first spelling stays.
  std::vector<stringEx> names;
  store.GetAllSubkeys(names, true);
  // The recursive list is p, p\q and p\q\r, with the deepest last.
  ASSERT_EQ(3u, names.size());
  EXPECT_EQ("p\\q\\r", Str(names[2]));
}

TEST(RegPath, SubkeyInfoAndMissingKeys) {
  CFakeRegistry store = NewStore();
  CFakeRegistry key = store.GainSubkey("k");
  key.GainSubkey("ab");
  key.GainSubkey("abcd");
  REG_KEY_INFO info;
  store.GetSubkeyInfo("K", info);
  EXPECT_EQ(2u, info.SubkeyCount);
  // The longest subkey name, "abcd", gives 4.
  EXPECT_EQ(4u, info.MaxSubkeyNameLen);
  EXPECT_EQ(0u, info.ValueCount);
  EXPECT_EQ(0u, info.MaxValueNameLen);
  EXPECT_EQ(0u, info.MaxValueDataLen);
  EXPECT_EQ(reg_test::Stamp(key), info.TimeStamp.GetValue());
  const reg_test::Failure f = CatchReg([&] { store.GetSubkeyInfo("k\\zz", info); });
  EXPECT_EQ(13, f.code);
  EXPECT_EQ("CFakeRegistry::GetSubkeyInfo - specified subkey doesn't exist\n  subkey = k\\zz",
            f.message);
  CFakeRegistry closed = NewStore();
  closed.Close(false);
  // A closed store answers like a missing key, with code 13.
  EXPECT_EQ(13, CatchReg([&] { closed.GetSubkeyInfo("", info); }).code);
}

TEST(RegPath, ValueFormsThroughAPath) {
  CFakeRegistry store = NewStore();
  store.GainSubkey("a\\b").WriteValue("n", uint32_t(5));
  store.WriteValue("top", uint32_t(6));
  uint32_t u = 0;
  store.ReadSubkeyValue("A\\B", "N", u, 1u);
  EXPECT_EQ(5u, u);
  store.ReadSubkeyValue("", "top", u, 1u);
  EXPECT_EQ(6u, u);
  // A missing key or a missing value both give back the default passed in.
  store.ReadSubkeyValue("a\\x", "n", u, 1u);
  EXPECT_EQ(1u, u);
  store.ReadSubkeyValue("a\\b", "missing", u, 2u);
  EXPECT_EQ(2u, u);
  uint64_t q = 0;
  // The value is a uint32_t, so reading it into a uint64_t throws code 11 instead of returning the
  // default.
  EXPECT_EQ(11, CatchReg([&] { store.ReadSubkeyValue("a\\b", "n", q, uint64_t(3)); }).code);
  EXPECT_TRUE(store.IsSubkeyValueExist("a\\b", "N"));
  EXPECT_FALSE(store.IsSubkeyValueExist("a\\b", "m"));
  EXPECT_FALSE(store.IsSubkeyValueExist("zz", "n"));

  setenv("KELU_REG_PATH_VAR", "X", 1);
  stringEx text;
  // The two calls differ only in their last argument, which decides whether $KELU_REG_PATH_VAR in
  // the default becomes its value X.
  store.ReadSubkeyValue("no\\key", "t", text, "$KELU_REG_PATH_VAR", true, true);
  EXPECT_EQ("X", Str(text));
  store.ReadSubkeyValue("no\\key", "t", text, "$KELU_REG_PATH_VAR", true, false);
  EXPECT_EQ("$KELU_REG_PATH_VAR", Str(text));

  CFakeRegistry fresh = NewStore();
  // Writing through a missing path makes p and p\q and marks the top and p; true stores T_EXP_STR,
  // false stores T_STRING.
  fresh.WriteSubkeyValue("p\\q", "t", "hello", true);
  EXPECT_TRUE(fresh.HasChanged(false));
  EXPECT_TRUE(fresh.ObtainSubkey("p").HasChanged(false));
  EXPECT_EQ(Kelu::T_EXP_STR, fresh.ObtainSubkey("p\\q").GetValueType("t"));
  fresh.WriteSubkeyValue("", "own", "x", false);
  EXPECT_EQ(Kelu::T_STRING, fresh.GetValueType("own"));

  CFakeRegistry closed = NewStore();
  closed.Close(false);
  // Reads on a closed store give the default and existence tests give false.
  closed.ReadSubkeyValue("a", "n", u, 8u);
  EXPECT_EQ(8u, u);
  EXPECT_FALSE(closed.IsSubkeyValueExist("a", "n"));
}

TEST(RegPath, IsSubkeyEqualAnswersForMissingKeys) {
  CFakeRegistry store = NewStore();
  CFakeRegistry a = store.GainSubkey("a");
  a.WriteValue("v", true);
  CFakeRegistry twin = NewStore();
  twin.WriteValue("V", true);
  CFakeRegistry closed = NewStore();
  closed.Close(false);
  // Name case is ignored; a missing key equals a closed store but neither an open one nor a
  // default-constructed one.
  EXPECT_TRUE(store.IsSubkeyEqual("A", twin, true));
  EXPECT_FALSE(store.IsSubkeyEqual("a", closed, true));
  EXPECT_TRUE(store.IsSubkeyEqual("missing", closed, true));
  EXPECT_FALSE(store.IsSubkeyEqual("missing", twin, true));
  EXPECT_FALSE(store.IsSubkeyEqual("missing", CFakeRegistry(), true));
  EXPECT_TRUE(closed.IsSubkeyEqual("x", closed, true));
}

TEST(RegPath, InsertSharesTheOtherStore) {
  CFakeRegistry store = NewStore();
  CFakeRegistry other = NewStore();
  store.Insert("p\\q", other);
  EXPECT_TRUE(store.HasChanged(false));
  EXPECT_TRUE(store.ObtainSubkey("p").HasChanged(false));
  // p is a new node of store's own; only q is other's node.
  EXPECT_NE(other.__GetNode(), store.ObtainSubkey("p").__GetNode());
  other.WriteValue("v", uint32_t(3));
  uint32_t u = 0;
  store.ReadSubkeyValue("p\\q", "v", u, 0u);
  EXPECT_EQ(3u, u);
  other.ResetChangeFlag(false, false);
  // A write through store lands in other, since p\q is other's node.
  store.ObtainSubkey("P\\Q").WriteValue("w", true);
  EXPECT_TRUE(other.IsValueExist("w"));

  // Re-pointing an existing entry marks the parent; the same node again does
  // not.
  CFakeRegistry third = NewStore();
  CFakeRegistry p = store.ObtainSubkey("p");
  p.ResetChangeFlag(false, false);
  store.Insert("p\\q", third);
  EXPECT_TRUE(p.HasChanged(false));
  EXPECT_EQ(third.__GetNode(), store.ObtainSubkey("p\\q").__GetNode());
  p.ResetChangeFlag(false, false);
  store.Insert("p\\q", third);
  EXPECT_FALSE(p.HasChanged(false));
  // A closed or default other gives the entry a new empty node.
  CFakeRegistry closed = NewStore();
  closed.Close(false);
  // The closed store is not shared; p\q gets a fresh empty node.
  store.Insert("p\\q", closed);
  EXPECT_NE(third.__GetNode(), store.ObtainSubkey("p\\q").__GetNode());
  EXPECT_TRUE(store.ObtainSubkey("p\\q").IsEmpty());

  // An empty path makes the handle denote the other store.
  CFakeRegistry h = NewStore();
  // With no component, Insert makes h itself denote other, or become closed when given a closed
  // store.
  h.Insert("\\", other);
  EXPECT_EQ(other.__GetNode(), h.__GetNode());
  h.Insert("", closed);
  EXPECT_FALSE(h.IsOpen());
}

}  // namespace

namespace {

// Components(3) gives "a\a\a\", one component per separator.
std::string Components(size_t count) {
  std::string path;
  for (size_t i = 0; i < count; ++i) path += "a\\";
  return path;
}

// A path longer than an image can nest is refused as a whole before anything
// is made; the tests and reads answer as for a missing key.
TEST(RegPath, PathsDeeperThanTheLimitAreRefused) {
  // Exactly REG_MAX_PATH_DEPTH components, the deepest path still allowed.
  const stringEx deepest(Components(Kelu::REG_MAX_PATH_DEPTH).c_str());
  for (size_t components : {Kelu::REG_MAX_PATH_DEPTH + 1, size_t{100000}}) {
    const stringEx path(Components(components).c_str());
    CFakeRegistry store = NewStore();
    CFakeRegistry other = NewStore();
    // Each call that would make or change keys must throw code 2 with "key path too deep".
    const std::function<void()> kRefused[] = {
        [&] { store.GainSubkey(path); },
        [&] { store.ObtainSubkey(path); },
        [&] { store.Insert(path, other); },
        [&] { store.WriteSubkeyValue(path, "v", stringEx("x"), false); },
    };
    for (const auto& call : kRefused) {
      const reg_test::Failure f = CatchReg(call);
      EXPECT_EQ(2, f.code) << components;
      EXPECT_NE(std::string::npos, f.message.find("key path too deep")) << f.message;
    }
    EXPECT_TRUE(store.IsEmpty());
    EXPECT_FALSE(store.HasChanged(true));

    // Making the deepest allowed path must still work after the refusals.
    store.GainSubkey(deepest);  // the limit itself is a path like any other
    const stringEx longer = path;
    // A path past the limit answers as missing: false, the default 7, code 13 from GetSubkeyInfo,
    // and a RemoveSubkey that removes nothing.
    EXPECT_FALSE(store.IsSubkeyExist(longer));
    EXPECT_FALSE(store.IsSubkeyValueExist(longer, "v"));
    uint32_t value = 0;
    store.ReadSubkeyValue(longer, "v", value, uint32_t(7));
    EXPECT_EQ(7u, value);
    EXPECT_EQ(13, CatchReg([&] {
                    REG_KEY_INFO info;
                    store.GetSubkeyInfo(longer, info);
                  }).code);
    store.RemoveSubkey(longer, true);
    EXPECT_TRUE(store.IsSubkeyExist(deepest));
  }
}

// Body of the small-stack thread; deleting the only remaining handle there releases the whole deep
// tree on that stack.
void* ReleaseStore(void* store) {
  delete static_cast<CFakeRegistry*>(store);
  return nullptr;
}

// A tree 100,000 keys deep (25,000 under a sanitizer) can still be built a level at a time. Walks stop
// at the limit with regExp instead of running out of stack, and the tree is
// torn down in a loop: releasing it on a thread with a small stack finishes.
TEST(RegPath, DeepTreesAreWalkedToTheLimitAndReleasedWithoutRecursion) {
  // Allocated on the heap so it can be released on another thread.
  CFakeRegistry* store = new CFakeRegistry(NewStore());
  {
    CFakeRegistry key = *store;
    const int levels = kelu_test::kSanitized ? 25000 : 100000;
    // Each GainSubkey adds one level below the previous key, so no single call has to walk the
    // whole depth.
    for (int level = 0; level < levels; ++level) key = key.GainSubkey("a");
    key.WriteValue("v", uint32_t(1));
  }
  // Every walk over the whole tree must stop with code 2 and "key tree too deep".
  const std::function<void()> kWalks[] = {
      [&] { store->ResetChangeFlag(false, true); },
      [&] {
        std::vector<stringEx> all;
        store->GetAllSubkeys(all, true);
      },
      [&] { store->Export(true); },
      [&] { store->IsEqual(store->ObtainSubkey("a"), true); },
      [&] { NewStore().Import(*store, true, true); },
      [&] { store->CheckCircularReferernce(); },
      [&] {
        reg_test::RecordingSink sink;
        store->ExportXml(sink, true);
      },
  };
  for (const auto& walk : kWalks) {
    const reg_test::Failure f = CatchReg(walk);
    EXPECT_EQ(2, f.code) << f.message;
    EXPECT_NE(std::string::npos, f.message.find("key tree too deep")) << f.message;
  }

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // 256 KiB of stack; the release must finish on it for pthread_join to return.
  pthread_attr_setstacksize(&attributes, 256 * 1024);
  pthread_t thread;
  ASSERT_EQ(0, pthread_create(&thread, &attributes, ReleaseStore, store));
  pthread_attr_destroy(&attributes);
  ASSERT_EQ(0, pthread_join(thread, nullptr));
}

}  // namespace
