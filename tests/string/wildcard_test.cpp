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

// The form a file-name matcher takes: "?" is one UTF-8 character where the
// bytes at its place form a valid sequence (no overlong form, surrogate or
// value past U+10FFFF), else one byte; everything else goes byte for byte.
TEST(Wildcard, TheUtf8FormTakesOneCharacterForAQuestionMark) {
  struct Case {
    const char* text;
    const char* pattern;
    bool utf8;   // the UTF-8 form's answer
    bool bytes;  // the plain form's answer, unchanged
  };
  const Case kCases[] = {
      {"ab", "??", true, true},
      {"\xC3\xA9", "?", true, false},  // 2 bytes
      {"\xC3\xA9", "??", false, true},
      {"\xE6\x97\xA5", "?", true, false},  // 3 bytes
      {"\xE6\x97\xA5", "???", false, true},
      {"\xF0\x9F\x98\x80", "?", true, false},  // 4 bytes
      {"\xF0\x9F\x98\x80", "????", false, true},
      {"a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80", "????", true, false},
      {"a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80", "?????", false, false},
      {"x\xE6\x97\xA5.txt", "x?.txt", true, false},
      {"\xC3\xA9", "*?", true, true},
      {"\xC3\xA9", "*??", false, true},
      {"\xC3\xA9\xC3\xA9", "?*?", true, true},
      {"\xC3\xA9"
       "b",
       "*?b", true, true},
      {"\xC3\xA9"
       "b",
       "*??b", false, true},
      // Bytes of no valid sequence: one byte each.
      {"\xC3x", "??", true, true},     // a lead byte without its follower
      {"\xE6\x97", "??", true, true},  // a cut sequence
      {"\xE6\x97", "?", false, false},
      {"\xFF\xFE", "??", true, true},
      {"\xA9", "?", true, true},       // a lone continuation byte
      {"\xC0\x80", "??", true, true},  // overlong
      {"\xC0\x80", "?", false, false},
      {"\xED\xA0\x80", "???", true, true},       // a surrogate
      {"\xF4\x90\x80\x80", "????", true, true},  // past U+10FFFF
      {"\xF4\x8F\xBF\xBF", "?", true, false},    // U+10FFFF itself
      // Literal bytes still match byte for byte.
      {"\xC3\xA9", "\xC3\xA9", true, true},
      {"\xC3\xA9", "\xC3?", true, true},
      // A run wildcard never gives up part of a character, even to a literal
      // byte that stands inside one.
      {"\xC3\xA9", "*\xA9", false, true},
      {"a\xC2\x9D", "*\x9D", false, true},
      {"\xA9\xC3\xA9", "*\xA9", false, true},
      {"\xC3\xA9\xA9", "*\xA9", true, true},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.utf8, stringEx(c.text).wildcard_match_utf8(c.pattern, 0, '?', '*', false))
        << c.text << " ~ " << c.pattern;
    EXPECT_EQ(c.bytes, Match(c.text, c.pattern)) << c.text << " ~ " << c.pattern;
  }
  EXPECT_TRUE(stringEx("\xC3\xA9.TXT").wildcard_match_utf8("?.txt", 0, '?', '*', true));
  EXPECT_FALSE(stringEx("").wildcard_match_utf8("*", 0, '?', '*', false));
  // Wide text holds one character per element already.
  EXPECT_TRUE(wstringEx(L"\x65E5").wildcard_match_utf8(L"?", 0, L'?', L'*', false));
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

// The length of the character at s[i] as the UTF-8 form reads it: a valid
// sequence's length, else 1. Decoded here, apart from the library's table.
size_t CharLength(const std::string& s, size_t i) {
  const unsigned char lead = static_cast<unsigned char>(s[i]);
  const size_t n = lead < 0x80         ? 1
                   : (lead >> 5) == 6  ? 2
                   : (lead >> 4) == 14 ? 3
                   : (lead >> 3) == 30 ? 4
                                       : 1;
  if (n == 1 || i + n > s.size()) return 1;
  uint32_t value = lead & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    const unsigned char next = static_cast<unsigned char>(s[i + k]);
    if ((next & 0xC0) != 0x80) return 1;
    value = value << 6 | (next & 0x3F);
  }
  static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kLeast[n] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 1;
  return n;
}

std::vector<std::string> Characters(const std::string& s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    const size_t n = CharLength(s, i);
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

// The UTF-8 form's rules over whole characters, without the scan's
// backtracking: "?" one character, "*" any run of them, others literal.
bool CharacterMatch(const std::string& text, const std::string& pattern) {
  if (text.empty()) return false;
  const std::vector<std::string> t = Characters(text);
  const std::vector<std::string> p = Characters(pattern);
  // can[j]: the characters of text so far are matched by the first j of p.
  std::vector<char> can(p.size() + 1, 0), next(p.size() + 1, 0);
  can[0] = 1;
  for (size_t j = 1; j <= p.size(); ++j) can[j] = can[j - 1] && p[j - 1] == "*";
  for (const std::string& ch : t) {
    next[0] = 0;
    for (size_t j = 1; j <= p.size(); ++j) {
      const std::string& q = p[j - 1];
      next[j] = q == "*" ? (next[j - 1] || can[j]) : can[j - 1] && (q == "?" || q == ch);
    }
    can.swap(next);
  }
  return can[p.size()] != 0;
}

TEST(Wildcard, TheUtf8FormAgreesWithMatchingWholeCharactersOnRandomNames) {
  // Names of characters of every length and of bytes of no sequence (which
  // may also join into one); patterns of whole characters and wildcards.
  const char* const kTextPieces[] = {"a",    "b",    "\xC3\xA9", "\xE6\x97\xA5", "\xF0\x9F\x98\x80",
                                     "\xC3", "\xA9", "\xE6\x97", "\xFF",         "\xC0\x80"};
  const char* const kPatternPieces[] = {"a", "b", "\xC3\xA9", "\xE6\x97\xA5", "\xFF", "?", "*"};
  std::mt19937 rng(11);
  for (int round = 0; round < 20000; ++round) {
    std::string text, pattern;
    for (int k = static_cast<int>(rng() % 6); k > 0; --k) text += kTextPieces[rng() % 10];
    for (int k = static_cast<int>(rng() % 6); k > 0; --k) pattern += kPatternPieces[rng() % 7];
    ASSERT_EQ(CharacterMatch(text, pattern),
              stringEx(text.c_str()).wildcard_match_utf8(pattern.c_str(), 0, '?', '*', false))
        << testing::PrintToString(text) << " ~ " << testing::PrintToString(pattern);
  }
}

}  // namespace
