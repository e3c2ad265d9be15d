/*
 * Tests how a store's keys hand out their names: the sort order of entries, the recursive
 * collecting walks, and the substring, whole-name, wildcard and regular-expression searches over
 * subkeys and values. They also cover the enumeration cursors. Fixtures come from NewStore, and an
 * empty-named subkey is placed straight into a node's Subkeys map. Results are flattened to
 * std::string lists by Strs and Pairs, so a whole order is checked in one assertion. The cursor
 * tests interleave EnumValue or EnumSubkey steps with writes, removals and reads. They pin down
 * where a cursor resumes and which entry a following read reaches.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "registry/reg_test_util.h"
#include "registry/registry.h"
#include "regex/regex.h"

namespace {

using Kelu::CFakeRegistry;
using Kelu::stringEx;
using reg_test::CatchReg;
using reg_test::NewStore;
using reg_test::Str;

std::vector<std::string> Strs(const std::vector<stringEx>& v) {
  std::vector<std::string> out;
  for (const stringEx& s : v) out.push_back(Str(s));
  return out;
}

// Each entry becomes "path|name": the path is the key's path with a trailing backslash ("" for the
// start key), so "Alpha\\x\\|ww" is the value ww of Alpha\x.
std::vector<std::string> Pairs(const CFakeRegistry::ValueList& v) {
  std::vector<std::string> out;
  for (const auto& p : v) out.push_back(Str(p.first) + "|" + Str(p.second));
  return out;
}

// Subkeys Alpha (child x), beta, Gamma (child y) and one with an empty name
// (child z); values in the root and below.
CFakeRegistry Tree() {
  CFakeRegistry store = NewStore();
  // Subkeys are created out of name order (Gamma first), so the orders the walks report come from
  // sorting, not from insertion.
  store.GainSubkey("Gamma\\y");
  store.GainSubkey("beta");
  store.GainSubkey("Alpha\\x");
  // A copy of the handle shares the node, so the emplace through root changes the tree this
  // function returns.
  CFakeRegistry root = store;
  // An empty name cannot come through a path: insert it into the map.
  CFakeRegistry unnamed = NewStore();
  unnamed.GainSubkey("z");
  root.__GetNode()->Subkeys.emplace(stringEx(), unnamed);
  store.WriteValue("beta", uint32_t(1));
  store.WriteValue("alpha", stringEx("a"), false);
  // This bool under the empty name is the only T_BOOL value in the tree; the wildcard "*" case
  // with the T_BOOL filter relies on it to show that the empty name is skipped.
  store.WriteValue("", true);
  store.ObtainSubkey("Alpha").WriteValue("w", uint32_t(2));
  store.ObtainSubkey("Alpha\\x").WriteValue("ww", uint64_t(3));
  return store;
}

TEST(RegEnum, OrderIgnoresCaseAndSortsSignedBytesFirst) {
  CFakeRegistry store = NewStore();
  // The name starting with byte 0xC3 sorts first because that byte is negative as a signed char
  // (-61), below '1' (49).
  for (const char* name : {"c", "abc", "B", "ab", "\xC3\xA9t\xC3\xA9", "1"}) store.GainSubkey(name);
  std::vector<stringEx> names;
  store.GetAllSubkeys(names, false);
  // "B" lands between "abc" and "c", where "b" would: the comparison ignores case.
  EXPECT_EQ((std::vector<std::string>{"\xC3\xA9t\xC3\xA9", "1", "ab", "abc", "B", "c"}),
            Strs(names));
}

TEST(RegEnum, CollectingWalksArePreOrderAndAppend) {
  CFakeRegistry store = Tree();
  std::vector<stringEx> keys = {stringEx("kept")};
  // The walk appends after "kept" and leaves out the empty-named subkey together with its child z;
  // Alpha\x comes before beta because each subkey's own children follow it.
  EXPECT_TRUE(store.GetAllSubkeys(keys, true));
  EXPECT_EQ((std::vector<std::string>{"kept", "Alpha", "Alpha\\x", "beta", "Gamma", "Gamma\\y"}),
            Strs(keys));
  keys.clear();
  // The prefix is put unchanged in front of every path, so index 1 is Alpha\x's path after
  // "pre\\".
  store.GetAllSubkeys(keys, true, "pre\\");
  EXPECT_EQ("pre\\Alpha\\x", Str(keys[1]));

  CFakeRegistry::ValueList values;
  store.GetAllValues(values, true);
  // The root's values come first, the empty name ahead of alpha, then each subkey's values in walk
  // order.
  EXPECT_EQ((std::vector<std::string>{"|", "|alpha", "|beta", "Alpha\\|w", "Alpha\\x\\|ww"}),
            Pairs(values));
  values.clear();
  // Not recursive: only the three root values, each under the path "p" exactly as passed, with no
  // backslash added.
  store.GetAllValues(values, false, "p");
  EXPECT_EQ(3u, values.size());
  EXPECT_EQ("p", Str(values[0].first));
}

TEST(RegEnum, SubkeySearchRules) {
  CFakeRegistry store = NewStore();
  // Besides six named subkeys, an unnamed one holds abc, which the searches reach as "\\abc"; that
  // path sorts ahead of every named subkey.
  for (const char* name : {"xABCx", "abc", "ABCD", "key1", "KEY", "ky"}) store.GainSubkey(name);
  CFakeRegistry unnamed = NewStore();
  unnamed.GainSubkey("abc");
  store.__GetNode()->Subkeys.emplace(stringEx(), unnamed);
  struct Case {
    const char* what;
    const char* pattern;
    bool nocase;
    bool whole;
    bool wildcard;
    std::vector<std::string> found;
  };
  // An empty substring pattern matches "" itself only when case counts, though the child "\\abc"
  // matches either way; "*" never matches the empty name, and an empty wildcard pattern matches
  // nothing.
  const Case kCases[] = {
      {"substring exact", "abc", false, false, false, {"\\abc", "abc"}},
      {"substring nocase", "abc", true, false, false, {"\\abc", "abc", "ABCD", "xABCx"}},
      {"whole nocase", "abc", true, true, false, {"\\abc", "abc"}},
      {"whole exact", "ABC", false, true, false, {}},
      {"empty substring exact",
       "",
       false,
       false,
       false,
       {"", "\\abc", "abc", "ABCD", "KEY", "key1", "ky", "xABCx"}},
      {"empty substring nocase",
       "",
       true,
       false,
       false,
       {"\\abc", "abc", "ABCD", "KEY", "key1", "ky", "xABCx"}},
      {"empty whole", "", false, true, false, {""}},
      {"wildcard exact", "k?y*", false, false, true, {"key1"}},
      {"wildcard nocase", "k?y*", true, false, true, {"KEY", "key1"}},
      {"wildcard star",
       "*",
       false,
       false,
       true,
       {"\\abc", "abc", "ABCD", "KEY", "key1", "ky", "xABCx"}},
      {"wildcard empty", "", true, false, true, {}},
  };
  for (const Case& c : kCases) {
    std::vector<stringEx> out;
    if (c.wildcard) {
      // The third argument true makes the search descend into subkeys, which is how "\\abc" below
      // the unnamed key is found.
      store.FindSubkeysWildCard(out, c.pattern, true, c.nocase);
    } else {
      store.FindSubkeys(out, c.pattern, true, c.nocase, c.whole);
    }
    EXPECT_EQ(c.found, Strs(out)) << c.what;
  }
}

TEST(RegEnum, ValueSearchesFilterByType) {
  CFakeRegistry store = Tree();
  struct Case {
    const char* what;
    const char* pattern;
    int32_t filter;
    bool wildcard;
    std::vector<std::string> found;
  };
  // Filter -1 takes every type, while a type no value has, such as 77, yields nothing.
  const Case kCases[] = {
      {"every type", "", -1, false, {"|", "|alpha", "|beta", "Alpha\\|w", "Alpha\\x\\|ww"}},
      {"dwords", "", Kelu::T_DWORD, false, {"|beta", "Alpha\\|w"}},
      {"no such type", "", 77, false, {}},
      {"wildcard w*", "W*", Kelu::T_QWORD, true, {"Alpha\\x\\|ww"}},
      {"wildcard skips empty name", "*", Kelu::T_BOOL, true, {}},
  };
  for (const Case& c : kCases) {
    CFakeRegistry::ValueList out;
    if (c.wildcard) {
      // The last argument makes the match ignore case, so "W*" finds ww; the T_QWORD filter alone
      // would already exclude w.
      store.FindValuesWildCard(out, c.pattern, c.filter, true, true);
    } else {
      store.FindValues(out, c.pattern, c.filter, true, false, false);
    }
    EXPECT_EQ(c.found, Pairs(out)) << c.what;
  }
  CFakeRegistry::ValueList out;
  // Not recursive and ignoring case, an empty pattern yields the root's named values but not the
  // one under the empty name.
  store.FindValues(out, "", -1, false, true, false);
  EXPECT_EQ((std::vector<std::string>{"|alpha", "|beta"}), Pairs(out));
}

// Every shape of a key's trees, from none to many entries, each built in a
// scrambled order: the cursors hand out each name once, in the order the
// indexes give.
TEST(RegEnum, CursorsVisitEveryEntryOfMapsOfEverySize) {
  // Sizes 0 through 70 run from a key with no entries to one with 70 values and 70 subkeys.
  for (uint32_t size = 0; size <= 70; ++size) {
    CFakeRegistry store = NewStore();
    for (uint32_t i = 0; i < size; ++i) {
      // 37 and 71 share no factor, so every i below 71 gives a different name: i = 0, 1, 2 give
      // n11, n48 and n14, out of name order.
      const std::string name = "n" + std::to_string((i * 37 + 11) % 71);
      store.WriteValue(stringEx(name.c_str()), i);
      store.GainSubkey(stringEx(name.c_str()));
    }
    std::vector<std::string> byIndex;
    stringEx name;
    // Index order from stValueName is the reference that both cursor walks must reproduce.
    for (uint32_t i = 0; i < store.GetValueCount(); ++i) {
      store.stValueName(i, name);
      byIndex.push_back(Str(name));
    }
    ASSERT_EQ(size, byIndex.size());
    std::vector<std::string> values, subkeys;
    // One cursor serves both loops: the value walk leaves it empty at its end, so the subkey walk
    // starts from the first name.
    CFakeRegistry::EnumCursor cursor;
    while (store.EnumValue(cursor, name)) values.push_back(Str(name));
    while (store.EnumSubkey(cursor, name)) subkeys.push_back(Str(name));
    EXPECT_EQ(byIndex, values) << size << " values";
    EXPECT_EQ(byIndex, subkeys) << size << " subkeys";
  }
}

TEST(RegEnum, CursorsAndIndexes) {
  CFakeRegistry store = NewStore();
  store.GainSubkey("b");
  store.GainSubkey("a");
  CFakeRegistry unnamed = NewStore();
  store.__GetNode()->Subkeys.emplace(stringEx(), unnamed);
  CFakeRegistry::EnumCursor cursor;
  stringEx name;
  std::vector<std::string> seen;
  while (store.EnumSubkey(cursor, name)) seen.push_back(Str(name));
  // The cursor skips the empty-named subkey, while the index form at 426 hands it out at index 0.
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), seen);
  EXPECT_TRUE(cursor.IsEmpty());
  EXPECT_TRUE(name.empty());
  EXPECT_TRUE(store.EnumSubkey(cursor, name));  // starts over
  EXPECT_EQ("a", Str(name));
  // The count includes the unnamed subkey, so valid indexes are 0 to 2.
  EXPECT_EQ(3u, store.GetSubkeyCount());
  for (uint32_t i = 0; i < 3; ++i) {
    store.EnumSubkey(i, name);
    EXPECT_EQ((std::vector<std::string>{"", "a", "b"})[i], Str(name));
  }
  name = "unchanged";
  // Index 3 is one past the maximum 2: the call throws code 2 before touching name.
  const reg_test::Failure f = CatchReg([&] { store.EnumSubkey(3, name); });
  EXPECT_EQ(2, f.code);
  EXPECT_EQ(
      "CFakeRegistry::EnumSubkey - out of index\n  max index       = 2\n"
      "  specified index = 3",
      f.message);
  EXPECT_EQ("unchanged", Str(name));

  CFakeRegistry empty = NewStore();
  CFakeRegistry::EnumCursor values;
  EXPECT_FALSE(empty.EnumValue(values, name));
  EXPECT_TRUE(values.IsEmpty());
  const reg_test::Failure none = CatchReg([&] { empty.stValueName(0, name); });
  // With no values the maximum index is the count minus one in 32 bits: 0 - 1 wraps to 4294967295.
  EXPECT_EQ(
      "CFakeRegistry::stValueName - out of index\n  max index       = 4294967295\n"
      "  specified index = 0",
      none.message);
  empty.WriteValue("", true);
  empty.WriteValue("v", true);
  seen.clear();
  while (empty.EnumValue(values, name)) seen.push_back(Str(name));
  // Unlike the subkey cursor, the value cursor hands out the empty name, first.
  EXPECT_EQ((std::vector<std::string>{"", "v"}), seen);
}

TEST(RegEnum, CursorSurvivesRemovalOfItsEntry) {
  CFakeRegistry store = NewStore();
  for (const char* v : {"a", "b", "c", "d"}) store.WriteValue(v, true);
  CFakeRegistry::EnumCursor cursor;
  stringEx name;
  ASSERT_TRUE(store.EnumValue(cursor, name));  // a; next is b
  // The cursor holds b as its next entry; with b gone it resumes by name at the first entry after
  // b, which is c.
  store.RemoveValue("b");
  store.RemoveValue("a");
  ASSERT_TRUE(store.EnumValue(cursor, name));
  EXPECT_EQ("c", Str(name));
  store.WriteValue("cc", true);  // inserted behind the position: not seen
  // "cc" sorts between "c" and "d", but the cursor already holds "d" as its next entry.
  ASSERT_TRUE(store.EnumValue(cursor, name));
  EXPECT_EQ("d", Str(name));
  store.Clear();
  EXPECT_FALSE(store.EnumValue(cursor, name));
  // A cursor of one key handed to another starts over by name there.
  CFakeRegistry other = NewStore();
  other.WriteValue("x", true);
  CFakeRegistry::EnumCursor foreign;
  store.WriteValue("a", true);
  store.WriteValue("z", true);
  // foreign now holds "z" as its next name; in other the only name "x" sorts before it.
  ASSERT_TRUE(store.EnumValue(foreign, name));
  EXPECT_FALSE(other.EnumValue(foreign, name));  // after "z": nothing in other
}

// What reads hand out right after a cursor gave the name (found without a
// search) is the caller's own: it stays intact after the values go.
TEST(RegEnum, ReadsAfterTheCursorHandOutTheirOwnData) {
  CFakeRegistry store = NewStore();
  const unsigned char blob[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  store.WriteValue("a", uint32_t(7));
  store.WriteValue("b", uint64_t(0x0102030405060708ull));
  store.WriteValue("c", true);
  store.WriteValue("d", Kelu::byteEx(blob, sizeof blob));
  store.WriteRawValue("e", "\x01\x02\x03", 3, static_cast<Kelu::RegValueType>(42));
  CFakeRegistry::EnumCursor cursor;
  stringEx name;
  std::vector<Kelu::byteEx> kept;
  while (store.EnumValue(cursor, name)) {
    Kelu::byteEx raw;
    Kelu::RegValueType type;
    // Each read comes right after the cursor named that entry.
    store.ReadRawValue(name, raw, type);
    kept.push_back(raw);
  }
  // Clearing drops every entry of the store; the buffers kept by the reads must still hold their
  // bytes.
  store.Clear();
  ASSERT_EQ(5u, kept.size());
  EXPECT_EQ(7u, *reinterpret_cast<const uint32_t*>(kept[0].data()));
  EXPECT_EQ(0x0102030405060708ull, *reinterpret_cast<const uint64_t*>(kept[1].data()));
  // The bool true is stored with a first byte of 1.
  EXPECT_EQ(1, kept[2][0]);
  EXPECT_EQ(sizeof blob, kept[3].size());
  EXPECT_EQ(3, kept[4][2]);
}

// A read or lookup right after a cursor handed out a name finds that entry
// without a search; after an erasure, or for another name, the search runs.
TEST(RegEnum, ReadsAfterTheCursorFindTheRightEntry) {
  CFakeRegistry store = NewStore();
  for (uint32_t i = 0; i < 6; ++i) {
    store.WriteValue(stringEx(("v" + std::to_string(i)).c_str()), i);
    store.GainSubkey(stringEx(("k" + std::to_string(i)).c_str())).WriteValue("n", i);
  }
  CFakeRegistry::EnumCursor values;
  stringEx name;
  uint32_t read = 99;
  ASSERT_TRUE(store.EnumValue(values, name));  // v0
  store.ReadValue(name, read);
  EXPECT_EQ(0u, read);
  // "V3" is not the name just handed out, so the lookup searches, and it ignores case.
  store.ReadValue("V3", read);
  EXPECT_EQ(3u, read);
  ASSERT_TRUE(store.EnumValue(values, name));  // v1
  store.RemoveValue("v1");
  // The entry the cursor just named is gone: a read by that name fails with code 11 instead of
  // reaching it.
  EXPECT_EQ(11, CatchReg([&] { store.ReadValue(name, read); }).code);
  EXPECT_FALSE(store.IsValueExist(name));
  ASSERT_TRUE(store.EnumValue(values, name));
  EXPECT_EQ("v2", Str(name));
  store.WriteValue("v2", uint32_t(22));  // overwriting keeps the entry
  store.ReadValue(name, read);
  EXPECT_EQ(22u, read);

  CFakeRegistry::EnumCursor subkeys;
  ASSERT_TRUE(store.EnumSubkey(subkeys, name));  // k0
  store.ObtainSubkey(name).ReadValue("n", read);
  EXPECT_EQ(0u, read);
  ASSERT_TRUE(store.EnumSubkey(subkeys, name));  // k1
  // Once k1 is removed, ObtainSubkey by its name fails with code 19 rather than returning the
  // erased entry.
  store.RemoveSubkey(name, true);
  EXPECT_EQ(19, CatchReg([&] { store.ObtainSubkey(name); }).code);
  EXPECT_FALSE(store.IsSubkeyExist(name));
  // "K4" is found although it was created as "k4", so the default 0 is not used.
  store.ReadSubkeyValue("K4", "n", read, uint32_t(0));
  EXPECT_EQ(4u, read);
}

// Names longer than the cursor keeps in place survive an erasure as well.
TEST(RegEnum, CursorOverLongNamesSurvivesRemoval) {
  CFakeRegistry store = NewStore();
  // Each name is the 60-byte stem plus one letter, 61 bytes long.
  const std::string stem(60, 'x');
  for (const char* tail : {"a", "b", "c"}) store.WriteValue(stringEx((stem + tail).c_str()), true);
  CFakeRegistry::EnumCursor cursor;
  stringEx name;
  ASSERT_TRUE(store.EnumValue(cursor, name));
  // The entry just handed out goes; the cursor's next entry, the "b" name, stays intact.
  store.RemoveValue(stringEx((stem + "a").c_str()));
  ASSERT_TRUE(store.EnumValue(cursor, name));
  EXPECT_EQ(stem + "b", Str(name));
  ASSERT_TRUE(store.EnumValue(cursor, name));
  EXPECT_EQ(stem + "c", Str(name));
  EXPECT_FALSE(store.EnumValue(cursor, name));
}

// Names of every length the cursor copies in a different way, each handed
// out whole, also when the next entry goes between two steps; and a read by
// a name one byte away from the one just handed out finds its own entry.
TEST(RegEnum, CursorsHandOutAndTellApartNamesOfEveryLength) {
  for (size_t length = 1; length <= 70; ++length) {
    // "mnn..", "nmn..", ..., "..nnm" in this order, then "nn..n".
    CFakeRegistry store = NewStore();
    std::vector<std::string> names;
    for (size_t at = 0; at < length; ++at) {
      names.push_back(std::string(length, 'n'));
      // Each name differs from the all-'n' name in one byte, and since 'm' sorts before 'n' they
      // sort in the order written, the plain name last: for length 3, mnn, nmn, nnm, nnn.
      names.back()[at] = 'm';
      store.WriteValue(stringEx(names.back().c_str()), static_cast<uint32_t>(at));
    }
    const std::string plain(length, 'n');
    store.WriteValue(stringEx(plain.c_str()), uint32_t(1000));
    CFakeRegistry::EnumCursor cursor;
    stringEx name;
    std::vector<std::string> seen;
    while (store.EnumValue(cursor, name)) {
      seen.push_back(Str(name));
      uint32_t value = 0;
      store.ReadValue(name, value);
      const size_t index = std::find(names.begin(), names.end(), seen.back()) - names.begin();
      // The value written was the position of 'm', so a name from names reads back its index; the
      // plain name is not in names and reads 1000.
      EXPECT_EQ(index < names.size() ? index : 1000u, value) << seen.back();
      store.ReadValue(stringEx(plain.c_str()), value);
      EXPECT_EQ(1000u, value) << seen.back();
      // The entry after the second goes before the cursor reaches it.
      if (seen.size() == 2 && length > 2) store.RemoveValue(stringEx(names[2].c_str()));
    }
    // names[2] was removed before its turn, so it is dropped from the expected order; for lengths
    // 1 and 2 nothing is removed.
    std::vector<std::string> expected = names;
    if (length > 2) expected.erase(expected.begin() + 2);
    expected.push_back(plain);
    EXPECT_EQ(expected, seen) << length;
  }
}

// A cursor copied before the end shares the position: each copy reports the
// end once and is empty afterwards, and a new cursor starts afresh, also on
// a key whose names are short after one whose names were long.
TEST(RegEnum, EndedCursorsAndTheirCopies) {
  CFakeRegistry store = NewStore();
  const std::string stem(50, 'x');
  store.WriteValue(stringEx((stem + "a").c_str()), true);
  store.WriteValue(stringEx((stem + "b").c_str()), true);
  CFakeRegistry::EnumCursor cursor;
  stringEx name;
  ASSERT_TRUE(store.EnumValue(cursor, name));
  // The copy is taken after the first step, before either cursor reaches the end.
  CFakeRegistry::EnumCursor copy = cursor;
  ASSERT_TRUE(store.EnumValue(cursor, name));
  EXPECT_EQ(stem + "b", Str(name));
  EXPECT_FALSE(store.EnumValue(cursor, name));
  EXPECT_TRUE(cursor.IsEmpty());
  // The copy was never stepped after the original ran out, yet it reports the end once and is
  // emptied.
  EXPECT_FALSE(store.EnumValue(copy, name));
  EXPECT_TRUE(copy.IsEmpty());
  EXPECT_TRUE(name.empty());

  CFakeRegistry other = NewStore();
  for (const char* v : {"p", "q", "r"}) other.WriteValue(v, true);
  // The emptied cursor starts afresh on other at p; removing its next entry q makes it resume at
  // r.
  ASSERT_TRUE(other.EnumValue(cursor, name));
  other.RemoveValue("q");
  ASSERT_TRUE(other.EnumValue(cursor, name));
  EXPECT_EQ("r", Str(name));
  EXPECT_FALSE(other.EnumValue(cursor, name));

  // A key without values or subkeys: the end at once, the name emptied.
  CFakeRegistry empty = NewStore();
  name = "stale";
  // The cursor is already empty; an empty key reports the end at once and clears name.
  EXPECT_FALSE(empty.EnumValue(cursor, name));
  EXPECT_TRUE(name.empty());
  name = "stale";
  EXPECT_FALSE(empty.EnumSubkey(cursor, name));
  EXPECT_TRUE(name.empty());
  EXPECT_TRUE(cursor.IsEmpty());
}

TEST(RegEnum, RegExSearchesMatchAnywhereInTheName) {
  CFakeRegistry store = NewStore();
  for (const char* name : {"xABCx", "abc", "key1", "k2"}) store.GainSubkey(name);
  CFakeRegistry unnamed = NewStore();
  unnamed.GainSubkey("abc");
  store.__GetNode()->Subkeys.emplace(stringEx(), unnamed);
  struct Case {
    const char* what;
    const char* pattern;
    bool nocase;
    uint8_t cflags;
    bool expand;
    std::vector<std::string> found;
  };
  // With expand set, "^k\\d$" matches k2 through the shorthand \d; the doubled backslash asks for
  // a literal backslash and finds nothing. With cflags 0, | is an ordinary character, and a
  // pattern that does not compile adds nothing, as does an empty one.
  const Case kCases[] = {
      {"not anchored", "b", false, Kelu::RX_EXTENDED, false, {"\\abc", "abc"}},
      {"nocase", "b", true, Kelu::RX_EXTENDED, false, {"\\abc", "abc", "xABCx"}},
      {"anchored, shorthand", "^k\\d$", false, Kelu::RX_EXTENDED, true, {"k2"}},
      {"doubled backslash", "^k\\\\d$", false, Kelu::RX_EXTENDED, true, {}},
      {"extended alternation", "^key|^k2", false, Kelu::RX_EXTENDED, false, {"k2", "key1"}},
      {"basic syntax: | is literal", "^key|^k2", false, 0, false, {}},
      {"does not compile", "(", false, Kelu::RX_EXTENDED, false, {}},
      {"empty pattern", "", false, Kelu::RX_EXTENDED, false, {}},
  };
  for (const Case& c : kCases) {
    std::vector<stringEx> out = {stringEx("kept")};
    // Every case returns true, even the one that does not compile, and appends behind "kept".
    EXPECT_TRUE(store.FindSubkeysRegEx(out, c.pattern, true, c.nocase, c.cflags, c.expand));
    std::vector<std::string> expected = {"kept"};
    expected.insert(expected.end(), c.found.begin(), c.found.end());
    EXPECT_EQ(expected, Strs(out)) << c.what;
  }
  // Not recursive, with a prefix.
  std::vector<stringEx> out;
  // Not recursive, so "\\abc" below the unnamed key is not reached; "c$" matches only abc, which
  // comes out behind the prefix.
  store.FindSubkeysRegEx(out, "c$", false, false, Kelu::RX_EXTENDED, false, "p\\");
  EXPECT_EQ((std::vector<std::string>{"p\\abc"}), Strs(out));

  // Values: the type filter first, an empty name never, every level.
  CFakeRegistry tree = Tree();
  CFakeRegistry::ValueList values;
  EXPECT_TRUE(tree.FindValuesRegEx(values, "^w", -1, true, false, Kelu::RX_EXTENDED, false));
  EXPECT_EQ((std::vector<std::string>{"Alpha\\|w", "Alpha\\x\\|ww"}), Pairs(values));
  values.clear();
  // "^W+$" with case ignored matches w and ww; the T_QWORD filter leaves ww.
  tree.FindValuesRegEx(values, "^W+$", Kelu::T_QWORD, true, true, Kelu::RX_EXTENDED, false);
  EXPECT_EQ((std::vector<std::string>{"Alpha\\x\\|ww"}), Pairs(values));
  values.clear();
  // "x*" matches every name, even one without x, yet the empty-named value is still left out; not
  // recursive, so only the root's two remain.
  tree.FindValuesRegEx(values, "x*", -1, false, false, Kelu::RX_EXTENDED, false);
  EXPECT_EQ((std::vector<std::string>{"|alpha", "|beta"}), Pairs(values));
  values.clear();
  // \w with expand matches every named value: alpha, beta, w and ww make 4, and the root's path
  // becomes the prefix "r\\".
  tree.FindValuesRegEx(values, "\\w", -1, true, false, Kelu::RX_EXTENDED, true, "r\\");
  EXPECT_EQ(4u, values.size());
  EXPECT_EQ("r\\|alpha", Pairs(values)[0]);
}

}  // namespace
