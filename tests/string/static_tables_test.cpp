/*
 * Checks the string classes' static tables. EMPTY owns no storage. bom() and the regex director
 * come back as views. REGEX_SHORTHANDS pairs an expansion (first) with its shorthand letter
 * (second). From row 20 on, REGEX_SHORTHANDS repeats C_ESCAPES row for row, in both the narrow and
 * the wide class.
 */
#include <gtest/gtest.h>

#include "string/stringex.h"
#include "string_test_util.h"

namespace {

using Kelu::stringEx;
using Kelu::wstringEx;
using kelu_test::Str;
using kelu_test::WStr;

TEST(StaticTables, EmptyStringsOwnNothing) {
  // Empty strings have null data, and so do their copies. Code must not assume that data() is
  // non-null for an empty string.
  EXPECT_EQ(nullptr, stringEx::EMPTY.data());
  EXPECT_EQ(0u, stringEx::EMPTY.size());
  const stringEx copy = stringEx::EMPTY;
  EXPECT_EQ(nullptr, copy.data());
  EXPECT_EQ(nullptr, wstringEx::EMPTY.data());
}

TEST(StaticTables, ByteOrderMarksAndDirector) {
  const stringEx bom = stringEx::bom();
  EXPECT_EQ("\xEF\xBB\xBF", Str(bom));
  EXPECT_TRUE(bom.is_view());
  EXPECT_EQ(L"\xFEFF", WStr(wstringEx::bom()));
  EXPECT_EQ("***", Str(stringEx::regex_director()));
  EXPECT_EQ("***", Str(stringEx::REGEX_DIRECTOR));
  EXPECT_TRUE(stringEx::REGEX_DIRECTOR.is_view());
  EXPECT_EQ(L"***", WStr(wstringEx::regex_director()));
  EXPECT_EQ(L"***", WStr(wstringEx::REGEX_DIRECTOR));
}

TEST(StaticTables, ShorthandsEndWithTheCEscapes) {
  EXPECT_EQ("[[:alpha:]]", Str(stringEx::REGEX_SHORTHANDS[0].first));
  EXPECT_EQ("a", Str(stringEx::REGEX_SHORTHANDS[0].second));
  EXPECT_EQ("[^[:alpha:]_]", Str(stringEx::REGEX_SHORTHANDS[18].first));
  EXPECT_EQ("<", Str(stringEx::REGEX_SHORTHANDS[18].second));
  // Row 19 holds the same expansion as row 10 under another letter.
  EXPECT_EQ(Str(stringEx::REGEX_SHORTHANDS[10].first), Str(stringEx::REGEX_SHORTHANDS[19].first));
  for (int row = 0; row < 8; ++row) {
    EXPECT_EQ(Str(stringEx::C_ESCAPES[row].first), Str(stringEx::REGEX_SHORTHANDS[20 + row].first));
    EXPECT_EQ(Str(stringEx::C_ESCAPES[row].second),
              Str(stringEx::REGEX_SHORTHANDS[20 + row].second));
  }
  EXPECT_EQ("\n", Str(stringEx::C_ESCAPES[1].first));
  EXPECT_EQ("n", Str(stringEx::C_ESCAPES[1].second));
  // C_ESCAPES row 7 is empty in both halves, and wide shorthand row 27, which repeats it, is empty
  // as well.
  EXPECT_TRUE(stringEx::C_ESCAPES[7].first.empty());
  EXPECT_TRUE(stringEx::C_ESCAPES[7].second.empty());
  EXPECT_EQ(L"[[:digit:]]", WStr(wstringEx::REGEX_SHORTHANDS[4].first));
  // The size of 11 shows that the wide expansion counts only its characters, with no terminator.
  EXPECT_EQ(11u, wstringEx::REGEX_SHORTHANDS[4].first.size());
  EXPECT_EQ(L"d", WStr(wstringEx::REGEX_SHORTHANDS[4].second));
  EXPECT_EQ(L"'", WStr(wstringEx::C_ESCAPES[6].first));
  EXPECT_TRUE(wstringEx::REGEX_SHORTHANDS[27].first.empty());
}

}  // namespace
