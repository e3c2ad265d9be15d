// Replacement of the text classes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "string/bytex.h"
#include "string/stringex.h"
#include "text_test_util.h"
#include "common/sanitizer.h"

namespace {

using Kelu::byteEx;
using Kelu::stringEx;
using Kelu::wstringEx;
using kelu_test::Ascii;
using kelu_test::Text;

template <class S>
class ReplaceEachClass : public ::testing::Test {};
TYPED_TEST_SUITE(ReplaceEachClass, kelu_test::TextTypes);

enum Kind { kSub, kSubNocase, kAny, kAnyNocase, kRuns, kRunsNocase };

template <class S>
int64_t InPlace(S& s, Kind kind, const S& pattern, const S& with, size_t pos, bool all) {
  switch (kind) {
    case kSub:
      return s.replace(pattern, with, pos, all);
    case kSubNocase:
      return s.replace_nocase(pattern, with, pos, all);
    case kAny:
      return s.replace_any_of(pattern, with, pos, all);
    case kAnyNocase:
      return s.replace_any_of_nocase(pattern, with, pos, all);
    case kRuns:
      return s.replace_runs_of(pattern, with, pos, all);
    default:
      return s.replace_runs_of_nocase(pattern, with, pos, all);
  }
}

template <class S>
int64_t Append(const S& s, S& out, Kind kind, const S& pattern, const S& with, size_t pos) {
  switch (kind) {
    case kSub:
      return s.replace_append_to(out, pattern, with, pos);
    case kSubNocase:
      return s.replace_nocase_append_to(out, pattern, with, pos);
    case kAny:
      return s.replace_any_of_append_to(out, pattern, with, pos);
    case kAnyNocase:
      return s.replace_any_of_nocase_append_to(out, pattern, with, pos);
    case kRuns:
      return s.replace_runs_of_append_to(out, pattern, with, pos);
    default:
      return s.replace_runs_of_nocase_append_to(out, pattern, with, pos);
  }
}

// The in-place rules spelled out on std::string: each match spliced into the
// text where it lies, the search resumed behind the inserted text. Texts are
// ASCII, so folding is tolower for both classes.
int64_t SpliceModel(std::string& text, Kind kind, const std::string& pattern,
                    const std::string& with, size_t pos, bool all) {
  if (pos >= text.size() || pattern.empty()) return 0;
  const bool fold = kind == kSubNocase || kind == kAnyNocase || kind == kRunsNocase;
  const auto same = [fold](char a, char b) {
    return fold ? std::tolower(a) == std::tolower(b) : a == b;
  };
  const auto member = [&](char c) {
    return std::any_of(pattern.begin(), pattern.end(), [&](char p) { return same(c, p); });
  };
  int64_t count = 0;
  for (size_t from = pos; from < text.size();) {
    size_t m = from;
    size_t len = 0;
    if (kind == kSub || kind == kSubNocase) {
      len = pattern.size();
      while (m + len <= text.size() && !std::equal(pattern.begin(), pattern.end(),
                                                   text.begin() + m, same)) {
        ++m;
      }
      if (m + len > text.size()) break;
    } else {
      while (m < text.size() && !member(text[m])) ++m;
      if (m == text.size()) break;
      len = 1;
      if (kind == kRuns || kind == kRunsNocase) {
        while (m + len < text.size() && member(text[m + len])) ++len;
      }
    }
    text.replace(m, len, with);
    ++count;
    if (!all) break;
    from = m + with.size();
  }
  return count;
}

// Random short texts over a small alphabet.
struct CaseMaker {
  uint32_t seed;
  uint32_t Next(uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  }
  // min_len to max_len characters of alphabet.
  std::string Word(const char* alphabet, size_t min_len, size_t max_len) {
    std::string s(min_len + Next(static_cast<uint32_t>(max_len - min_len + 1)), ' ');
    const uint32_t n = static_cast<uint32_t>(std::char_traits<char>::length(alphabet));
    for (char& c : s) c = alphabet[Next(n)];
    return s;
  }
};

// Compares apply (an in-place member of class S) and append (its append
// form) with the model on random short texts, for each of the kinds.
template <class S, class Apply, class AppendTo>
void CompareWithModel(const std::vector<Kind>& kinds, Apply apply, AppendTo append) {
  CaseMaker make{20261213};
  for (int round = 0; round < 600; ++round) {
    const Kind kind = kinds[make.Next(static_cast<uint32_t>(kinds.size()))];
    const std::string text = make.Word("aAb-", 0, 10);
    const std::string pattern = make.Word("aAb-", 0, 2);
    const std::string with = make.Word("aAbx", 0, 3);
    const size_t pos = make.Next(4);
    const bool all = make.Next(4) != 0;
    std::string expect = text;
    const int64_t count = SpliceModel(expect, kind, pattern, with, pos, all);
    const std::string what = "kind " + std::to_string(kind) + " '" + pattern + "' -> '" + with +
                             "' from " + std::to_string(pos) + (all ? " all" : "") + " on '" +
                             text + "'";
    S s = Text<S>(text.c_str());
    const S copy = s;
    EXPECT_EQ(count, apply(s, kind, Text<S>(pattern.c_str()), Text<S>(with.c_str()), pos, all))
        << what;
    EXPECT_EQ(expect, Ascii(s)) << what;
    EXPECT_EQ(text, Ascii(copy)) << what << ": a copy sharing the text stays";
    if (!all) continue;
    S out = Text<S>(">");
    EXPECT_EQ(count, append(copy, out, kind, Text<S>(pattern.c_str()), Text<S>(with.c_str()), pos))
        << what;
    const bool nothing = pos >= text.size() || pattern.empty();
    EXPECT_EQ(nothing ? ">" : ">" + expect, Ascii(out)) << what;
  }
}

TYPED_TEST(ReplaceEachClass, InPlaceAgreesWithSplicingEachMatch) {
  using S = TypeParam;
  CompareWithModel<S>({kSub, kSubNocase, kAny, kAnyNocase, kRuns, kRunsNocase}, InPlace<S>,
                      Append<S>);
}

// The byte class has the exact substring and single-element kinds.
int64_t BytesInPlace(byteEx& s, Kind kind, const byteEx& pattern, const byteEx& with, size_t pos,
                     bool all) {
  return kind == kSub ? s.replace(pattern, with, pos, all)
                      : s.replace_any_of(pattern, with, pos, all);
}

int64_t BytesAppend(const byteEx& s, byteEx& out, Kind kind, const byteEx& pattern,
                    const byteEx& with, size_t pos) {
  return kind == kSub ? s.replace_append_to(out, pattern, with, pos)
                      : s.replace_any_of_append_to(out, pattern, with, pos);
}

TEST(Replace, ByteFormsAgreeWithSplicingEachMatch) {
  CompareWithModel<byteEx>({kSub, kAny}, BytesInPlace, BytesAppend);
}

// Each in-place replacement used to move the rest of the text, so replacing
// every match cost time in the square of the text's length.
template <class S, class Apply>
void ReplaceHalfAMillionMatches(const std::vector<Kind>& kinds, Apply apply) {
  const size_t kPairs = 512 * 1024;  // 1 MiB of "ab"
  std::string ab;
  std::string xyb;
  for (size_t i = 0; i < kPairs; ++i) {
    ab += "ab";
    xyb += "xyb";
  }
  const S text = Text<S>(ab.c_str());
  const S expect = Text<S>(xyb.c_str());
  for (Kind kind : kinds) {
    S s = text;
    const bool fold = kind == kSubNocase || kind == kAnyNocase || kind == kRunsNocase;
    const kelu_test::CpuStopwatch watch;
    EXPECT_EQ(static_cast<int64_t>(kPairs),
              apply(s, kind, Text<S>(fold ? "A" : "a"), Text<S>("xy"), 0, true))
        << "kind " << kind;
    const double secs = watch.Seconds();
    EXPECT_TRUE(s == expect) << "kind " << kind;
    // Tens of milliseconds in an optimised build; the bound leaves room for
    // loaded machines and the sanitizers.
    EXPECT_LT(secs, 2.0 * kelu_test::kSlowdown) << "kind " << kind;
  }
}

TYPED_TEST(ReplaceEachClass, EveryMatchOfAMegabyteReplacesInLinearTime) {
  using S = TypeParam;
  // The kinds share one road; one of each pattern, and each matching.
  ReplaceHalfAMillionMatches<S>({kSub, kAnyNocase, kRuns}, InPlace<S>);
}

TEST(Replace, ByteFormsReplaceEveryMatchOfAMegabyteInLinearTime) {
  ReplaceHalfAMillionMatches<byteEx>({kSub, kAny}, BytesInPlace);
}

TYPED_TEST(ReplaceEachClass, InPlaceAndAppendAgree) {
  using S = TypeParam;
  struct Case {
    const char* text;
    Kind kind;
    const char* pattern;
    const char* with;
    size_t pos;
    bool all;
    const char* expect;
    int64_t count;
  };
  const Case cases[] = {
      {"aaa", kSub, "aa", "b", 0, true, "ba", 1},
      {"aabb", kSub, "ab", "", 0, true, "ab",
       1},  // the joint formed by the removal is not searched
      {"aaa", kSub, "a", "b", 0, false, "baa", 1},
      {"abab", kSub, "ab", "ab", 0, true, "abab", 2},
      {"abab", kSub, "b", "bb", 0, true, "abbabb", 2},
      {"a-b-c", kSub, "-", "+", 2, true, "a-b+c", 1},
      {"abc", kSub, "c", "x", 3, true, "abc", 0},
      {"abc", kSub, "", "x", 0, true, "abc", 0},
      {"", kSub, "a", "x", 0, true, "", 0},
      {"Hello HELLO", kSubNocase, "hello", "hi", 0, true, "hi hi", 2},
      {"Hello HELLO", kSub, "hello", "hi", 0, true, "Hello HELLO", 0},
      {"a..b", kAny, ".", "", 0, true, "ab", 2},
      {"a;b/c|d", kAny, ";/|", ",", 0, true, "a,b,c,d", 3},
      {"aXbxc", kAnyNocase, "x", "-", 0, true, "a-b-c", 2},
      {"aXbxc", kAny, "x", "--", 0, true, "aXb--c", 1},
      {"a,,b;;c", kRuns, ",;", "|", 0, true, "a|b|c", 2},
      {"a,,,b", kRuns, ",", "|", 2, true, "a,|b", 1},  // the run starts at pos
      {"a \t  b\t", kRuns, " \t", " ", 0, true, "a b ", 2},
      {"aXxXb", kRunsNocase, "x", "_", 0, true, "a_b", 1},
      {"aXxXb", kRuns, "x", "_", 0, false, "aX_Xb", 1},
  };
  for (const Case& c : cases) {
    const S text = Text<S>(c.text);
    const S pattern = Text<S>(c.pattern);
    const S with = Text<S>(c.with);
    S s = text;
    EXPECT_EQ(c.count, InPlace(s, c.kind, pattern, with, c.pos, c.all)) << c.text;
    EXPECT_EQ(c.expect, Ascii(s)) << c.text;
    if (c.count == 0) {
      EXPECT_EQ(text.data(), s.data()) << c.text << ": unchanged, still shared";
    }
    if (!c.all) continue;
    S out = Text<S>(">");
    const int64_t count = Append(text, out, c.kind, pattern, with, c.pos);
    EXPECT_EQ(c.count, count) << c.text;
    const bool nothing = c.pos >= text.size() || pattern.empty();
    EXPECT_EQ(nothing ? std::string(">") : ">" + std::string(c.expect), Ascii(out)) << c.text;
  }
}

TYPED_TEST(ReplaceEachClass, WithIsTheStringItself) {
  using S = TypeParam;
  // The inserted text is the string before the splice; the search then
  // resumes behind it, past the new end.
  S s = Text<S>("xAx");
  EXPECT_EQ(1, s.replace(Text<S>("A"), s, 0, true));
  EXPECT_EQ("xxAxx", Ascii(s));
  S t = Text<S>("AA");
  EXPECT_EQ(1, t.replace(Text<S>("A"), t, 0, true));
  EXPECT_EQ("AAA", Ascii(t));
  // The pattern may be the string itself too.
  S u = Text<S>("abc");
  EXPECT_EQ(1, u.replace(u, Text<S>("x"), 0, true));
  EXPECT_EQ("x", Ascii(u));
  // A copy sharing the storage stays as it was.
  S v = Text<S>("a-b");
  const S copy = v;
  EXPECT_EQ(1, v.replace_any_of(Text<S>("-"), copy, 0, true));
  EXPECT_EQ("aa-bb", Ascii(v));
  EXPECT_EQ("a-b", Ascii(copy));
}

TYPED_TEST(ReplaceEachClass, AppendReservesOnceWithHeadroom) {
  using S = TypeParam;
  const S text = Text<S>("a,b,c");
  S out;
  text.replace_append_to(out, Text<S>(","), Text<S>(",,,"), 0);
  // size 5, 16 replacements of 2 more elements each, and the terminator.
  EXPECT_EQ(5u + 32u + 1u, out.capacity());
  EXPECT_EQ("a,,,b,,,c", Ascii(out));
}

TEST(Replace, WideFoldsThroughTheUnicodeTables) {
  wstringEx s(L"\x10D\x10C-");  // c with caron, small and capital
  EXPECT_EQ(2, s.replace_nocase(L"\x10C", L"c", 0, true));
  EXPECT_EQ(L"cc-", kelu_test::WStr(s));
  wstringEx t(L"x\x3A3\x3C3y");  // sigma, capital and small
  EXPECT_EQ(1, t.replace_runs_of_nocase(L"\x3C3", L"s", 0, true));
  EXPECT_EQ(L"xsy", kelu_test::WStr(t));
}

TEST(Replace, NarrowBytesAboveAsciiStayExact) {
  stringEx s("\xC4\xE4");
  EXPECT_EQ(0, s.replace_nocase("\xE4\xE4", "x", 0, true));
  EXPECT_EQ(1, s.replace_nocase("\xE4", "x", 0, true));
  EXPECT_EQ("\xC4x", kelu_test::Str(s));
}

}  // namespace
