// Replacement of the text classes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "string/stringex.h"
#include "text_test_util.h"

namespace {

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
