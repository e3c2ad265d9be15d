#include <gtest/gtest.h>

#include <random>
#include <string>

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

// The matcher's rules step by step, without any shortcut, as the reference
// for the skipping scan: (pattern, text) with '?', '*' and escape '\\'.
bool ReferenceMatch(const std::string& text, const std::string& pattern, size_t* out) {
  if (text.empty()) return false;
  size_t t = 0, p = 0, star = std::string::npos, mark = 0, held = 0;
  bool wild = false;
  for (;;) {
    const char ch = p < pattern.size() ? pattern[p] : '\0';
    const size_t l = wild ? held : t;
    if (ch == '*') {
      star = ++p;
      mark = t;
      held = l;
      wild = true;
      continue;
    }
    if (t == text.size()) {
      if (ch != '\0') return false;
      *out = wild ? held : t - 1;
      return true;
    }
    bool matched;
    size_t step = 1;
    if (ch == '\\') {
      matched = p + 1 < pattern.size() && pattern[p + 1] == text[t];
      step = 2;
      if (matched) wild = false;
    } else if (ch == '?') {
      matched = true;
      held = l;
      wild = true;
    } else {
      matched = ch != '\0' && ch == text[t];
      if (matched) wild = false;
    }
    if (matched) {
      t += 1;
      p += step;
    } else if (star == std::string::npos) {
      return false;
    } else {
      t = ++mark;
      p = star;
    }
  }
}

TEST(Wildcard, AgreesWithTheStepByStepRulesOnRandomPatterns) {
  std::mt19937 rng(7);
  const char kPatternChars[] = "ab?*\\";
  const char kTextChars[] = "ab*?";
  for (int round = 0; round < 20000; ++round) {
    std::string pattern, text;
    for (int k = static_cast<int>(rng() % 7); k > 0; --k) pattern += kPatternChars[rng() % 5];
    for (int k = static_cast<int>(rng() % 9); k > 0; --k) text += kTextChars[rng() % 4];
    size_t expected_out = 0, out = 12345;
    const bool expected = ReferenceMatch(text, pattern, &expected_out);
    const bool got =
        stringEx(text.c_str()).wildcard_match(pattern.c_str(), &out, 0, '?', '*', '\\', false);
    ASSERT_EQ(expected, got) << text << " ~ " << pattern;
    if (expected) {
      ASSERT_EQ(expected_out, out) << text << " ~ " << pattern;
    }
  }
}

}  // namespace
