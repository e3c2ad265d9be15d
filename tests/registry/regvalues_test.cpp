/*
 * Exercises the registry's standalone helpers with tables of cases: the names of value type codes,
 * splitting the first component off a key path, the raw form of string sets, tilde escaping for
 * INI text, the settings in force at startup, and expansion of environment variables in strings.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "registry/reg_test_util.h"
#include "registry/registry.h"

namespace {

using Kelu::byteEx;
using Kelu::RegValueType;
using Kelu::stringEx;
using reg_test::Str;

TEST(RegValues, TypeNamesAndUnknownCodes) {
  struct Case {
    int32_t type;
    const char* name;
  };
  // Codes 0 to 8 have names; anything else, including 9, negative codes and large codes, maps to
  // unknown.
  const Case kCases[] = {{0, "none"},  {1, "string"},  {2, "expandable string"}, {3, "blob"},
                         {4, "dword"}, {5, "qword"},   {6, "string set"},        {7, "float8"},
                         {8, "bool"},  {9, "unknown"}, {-1, "unknown"},          {42, "unknown"}};
  for (const Case& c : kCases) {
    EXPECT_STREQ(c.name, Kelu::RegValueTypeName(static_cast<RegValueType>(c.type))) << c.type;
  }
}

TEST(RegValues, SplitKeyPathTakesFirstNonEmptyComponent) {
  struct Case {
    const char* path;
    bool found;
    const char* head;
    const char* rest;
  };
  // The head replaces path in place, and rest is overwritten, not appended. Leading separators are
  // skipped and one separator after the head is consumed: a\\b gives head a and rest \b. An empty
  // or all-separator path returns false with both emptied.
  const Case kCases[] = {
      {"", false, "", ""},          {"\\\\\\", false, "", ""},
      {"\\a", true, "a", ""},       {"a\\b\\c\\", true, "a", "b\\c"},
      {"a", true, "a", ""},         {"\\a\\b", true, "a", "b"},
      {"a\\\\b", true, "a", "\\b"}, {"\\b", true, "b", ""},
      {"a\\", true, "a", ""},       {"\\\\x\\\\", true, "x", ""},
  };
  for (const Case& c : kCases) {
    stringEx path(c.path);
    stringEx rest("junk");
    EXPECT_EQ(c.found, Kelu::RegSplitKeyPath(path, rest)) << c.path;
    EXPECT_EQ(c.head, Str(path)) << c.path;
    EXPECT_EQ(c.rest, Str(rest)) << c.path;
  }
}

TEST(RegValues, StringSetRawFormRoundTrips) {
  const std::string withNul("a\0b", 3);
  // The lists include the empty list, one empty item, and an item holding a NUL byte. back starts
  // non-empty to show that the parse replaces what it is given.
  const std::vector<std::vector<stringEx>> kLists = {
      {}, {stringEx("")}, {stringEx("one"), stringEx(""), stringEx(withNul.data(), 3)}};
  for (const auto& items : kLists) {
    const byteEx raw = Kelu::RegMakeStringSet(items);
    EXPECT_TRUE(Kelu::RegIsStringSet(raw));
    std::vector<stringEx> back = {stringEx("left over")};
    Kelu::RegParseStringSet(raw, back);
    ASSERT_EQ(items.size(), back.size());
    for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(Str(items[i]), Str(back[i]));
  }
  // The empty list encodes as no bytes at all. One empty item is a four-byte count of 1 followed
  // by a four-byte length of 0, least significant byte first.
  EXPECT_EQ(0u, Kelu::RegMakeStringSet({}).size());
  const byteEx oneEmpty = Kelu::RegMakeStringSet({stringEx("")});
  const unsigned char kOneEmpty[] = {1, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(sizeof kOneEmpty, oneEmpty.size());
  EXPECT_EQ(0, memcmp(kOneEmpty, oneEmpty.data(), sizeof kOneEmpty));
}

TEST(RegValues, MalformedStringSetNeverReadsPastItsBytes) {
  struct Case {
    std::vector<unsigned char> bytes;
    size_t items;  // whole items that are read back
  };
  // RegIsStringSet rejects every case, yet the parse keeps the whole items before the fault.
  // Trailing bytes make the set invalid even when its one item reads back.
  const Case kCases[] = {
      {{2, 0, 0}, 0},                           // count cut short
      {{2, 0, 0, 0, 1, 0, 0, 0, 'x'}, 1},       // second item missing
      {{1, 0, 0, 0, 9, 0, 0, 0, 'x', 'y'}, 0},  // length past the end
      {{0xFF, 0xFF, 0xFF, 0xFF}, 0},            // huge count, nothing behind
      {{1, 0, 0, 0, 1, 0, 0, 0, 'x', 'z'}, 1},  // bytes left over
  };
  for (const Case& c : kCases) {
    // Exactly sized storage, so a read past it shows under the sanitizers.
    const byteEx raw(c.bytes.data(), c.bytes.size());
    EXPECT_FALSE(Kelu::RegIsStringSet(raw));
    std::vector<stringEx> items;
    Kelu::RegParseStringSet(raw, items);
    EXPECT_EQ(c.items, items.size());
  }
}

TEST(RegValues, IniUnescapeReadsOneToken) {
  struct Case {
    const char* line;
    char stop;
    size_t pos;
    const char* out;
    size_t end;
  };
  // Reading stops one past the stop character, or at the end. ~ takes the next character
  // literally, except n and r, which give newline and carriage return, and a trailing lone ~ is
  // dropped. In a~:b:c the stop at index 4 leaves pos at 5.
  const Case kCases[] = {
      {"a~:b:c", ':', 0, "a:b", 5},       {"x~~y", ':', 0, "x~y", 4}, {"ab~", ':', 0, "ab", 3},
      {"k~n~r~q|v", '|', 0, "k\n\rq", 8}, {"a:b", ':', 2, "b", 3},
  };
  for (const Case& c : kCases) {
    stringEx out("junk");
    size_t pos = c.pos;
    Kelu::RegIniUnescape(out, stringEx(c.line), c.stop, pos);
    EXPECT_EQ(c.out, Str(out)) << c.line;
    EXPECT_EQ(c.end, pos) << c.line;
  }
}

TEST(RegValues, IniEscapeTablesEscapeWithTilde) {
  stringEx name("a:b~c\n");
  name.escape_by_table('~', Kelu::RegIniNameEscapes, true);
  EXPECT_EQ("a~:b~~c~n", Str(name));
  stringEx item("x|y\r");
  item.escape_by_table('~', Kelu::RegIniItemEscapes, true);
  EXPECT_EQ("x~|y~r", Str(item));
  stringEx value("p:q\n");
  value.escape_by_table('~', Kelu::RegIniValueEscapes, true);
  EXPECT_EQ("p:q~n", Str(value));
}

TEST(RegValues, StartupSettings) {
  EXPECT_EQ(1400u, Kelu::RegSpinCount);
  EXPECT_EQ(0, Kelu::RegExpandMode);
  EXPECT_EQ("\\", Str(Kelu::RegKeySeparator));
  EXPECT_GE(*Kelu::CFakeRegistryInit::GetInitCounter(), 1);
}

TEST(RegValues, ExpandStringUsesTheEnvironment) {
  setenv("KELU_REG_TEST_VAR", "value", 1);
  stringEx text("<$KELU_REG_TEST_VAR>");
  Kelu::RegExpandString(text);
  EXPECT_EQ("<value>", Str(text));
}

}  // namespace
