#include <gtest/gtest.h>

#include "string/stringex.h"

namespace {

using Kelu::stringEx;
using Kelu::wstringEx;

bool Match(const stringEx& text, const stringEx& pattern, bool nocase = false) {
  return text.wildcard_match(pattern, 0, '?', '*', nocase);
}

TEST(Wildcard, QuestionMarkAndStar) {
  struct Case {
    const char* text;
    const char* pattern;
    bool match;
  };
  const Case kCases[] = {
      {"a.txt", "*.txt", true},
      {".txt", "*.txt", true},
      {"a.txt.bak", "*.txt", false},
      {"abc", "a?c", true},
      {"ac", "a?c", false},
      {"aXbYc", "a*b*c", true},
      {"abc", "a*b*c", true},
      {"anything", "*", true},
      {"x", "**", true},
      {"abc", "", false},
      {"abcabd", "*abd", true},
      {"abab", "*ab*ab", true},
      {"mississippi", "m*iss*ppi", true},
      {"mississippi", "m*iss*ppx", false},
      {"abc", "abcd", false},
      {"abcd", "abc", false},
      {"ab", "a*?", true},
      {"a", "a*?", false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.match, Match(c.text, c.pattern)) << c.text << " ~ " << c.pattern;
  }
}

TEST(Wildcard, EmptyTextNeverMatches) {
  EXPECT_FALSE(Match("", "*"));
  EXPECT_FALSE(Match("", ""));
  EXPECT_FALSE(stringEx("abc").wildcard_match("*", 3, '?', '*', false));
  EXPECT_TRUE(stringEx("abc").wildcard_match("c", 2, '?', '*', false));
}

TEST(Wildcard, CaseFoldingLeavesHighBytesAndAnyCharRaw) {
  EXPECT_TRUE(Match("a.txt", "*.TXT", true));
  EXPECT_FALSE(Match("a.txt", "*.TXT", false));
  EXPECT_TRUE(Match("\xE9t\xC9", "\xE9?\xC9", true));
  EXPECT_FALSE(Match("\xC9", "\xE9", true));
  EXPECT_TRUE(wstringEx(L"\x03A3.TXT").wildcard_match(L"\x03C3*", 0, L'?', L'*', true));
}

TEST(Wildcard, EscapeMakesTheNextPatternElementLiteral) {
  EXPECT_TRUE(stringEx("a*b").wildcard_match("a\\*b", 0, '?', '*', '\\', false));
  EXPECT_FALSE(stringEx("aXb").wildcard_match("a\\*b", 0, '?', '*', '\\', false));
  EXPECT_FALSE(stringEx("a\\").wildcard_match("a\\", 0, '?', '*', '\\', false));
  EXPECT_FALSE(stringEx("ab").wildcard_match("a\\", 0, '?', '*', '\\', false));
  EXPECT_TRUE(stringEx("a?B").wildcard_match("a\\?\\b", 0, '?', '*', '\\', true));
  // A character that is both the run wildcard and the escape is a wildcard.
  EXPECT_TRUE(stringEx("axyz").wildcard_match("a*", 0, '?', '*', '*', false));
}

TEST(Wildcard, TextEndsAtAnEmbeddedNul) {
  const stringEx text("abc\0def", 7);
  EXPECT_TRUE(Match(text, "abc"));
  EXPECT_FALSE(Match(text, "abc*f"));
  const stringEx pattern("ab\0zz", 5);
  EXPECT_TRUE(Match("ab", pattern));
}

TEST(Wildcard, PositionOfTheTrailingWildcardStretch) {
  struct Case {
    const char* text;
    const char* pattern;
    size_t pos;
    size_t out;
  };
  const Case kCases[] = {
      {"abcdef", "abc*", 0, 3}, {"abc", "abc*", 0, 3}, {"abc", "a*c", 0, 2},   {"abc", "abc", 0, 2},
      {"a", "a*", 0, 1},        {"abc", "a??", 0, 1},  {"xxabc", "a?c", 2, 4}, {"xxab", "*", 2, 2},
  };
  for (const Case& c : kCases) {
    size_t out = 99;
    EXPECT_TRUE(stringEx(c.text).wildcard_match(c.pattern, &out, c.pos, '?', '*', false))
        << c.text << " ~ " << c.pattern;
    EXPECT_EQ(c.out, out) << c.text << " ~ " << c.pattern;
  }
  size_t out = 99;
  EXPECT_FALSE(stringEx("abd").wildcard_match("abc*", &out, 0, '?', '*', false));
  EXPECT_EQ(99u, out);  // written only on success
  EXPECT_TRUE(stringEx("a*x").wildcard_match("a\\*?", &out, 0, '?', '*', '\\', false));
  EXPECT_EQ(2u, out);
  EXPECT_TRUE(wstringEx(L"abc").wildcard_match(L"a*", &out, 0, L'?', L'*', L'\\', false));
  EXPECT_EQ(1u, out);
}

TEST(Wildcard, NulWildcardCharactersDoNotMatchThePatternEnd) {
  EXPECT_FALSE(stringEx("abcdef").wildcard_match("abc", 0, '\0', '*', false));
  EXPECT_FALSE(stringEx("abcdef").wildcard_match("abc", 0, '?', '\0', false));
}

}  // namespace
