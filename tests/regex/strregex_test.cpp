// The string classes' regular-expression operations: compiling with
// shorthands and directors, the search loop, ranges, replacement templates,
// the replace loops, and the per-thread pattern cache (also across threads).
#include "regex/strregex.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "regex/internal/rx_trail.h"
#include "regex/regex.h"
#include "string/text_test_util.h"
#include "platform/clocale.h"
#include "common/fresh.h"
#include "common/locales.h"
#include "common/sanitizer.h"

using Kelu::CompiledRegex;
using Kelu::CRange;
using Kelu::CSharedHandle;
using Kelu::RangeList;
using kelu_test::Ascii;
using kelu_test::Text;

namespace {

const size_t kNone = static_cast<size_t>(-1);

template <class S>
class StrRegex : public ::testing::Test {
 protected:
  void TearDown() override { S::regex_cache_clear(); }

  static S T(const char* text) { return Text<S>(text); }

  // regex_find by pattern with the library's usual arguments (n 0, pos 0,
  // newline, RX_EXTENDED, not_bol) unless given.
  static bool Find(RangeList& out, const char* text, const char* pattern, bool expand = true,
                   size_t n = 0, size_t pos = 0, bool newline = true, bool not_bol = true) {
    S p = T(pattern);
    return T(text).regex_find(out, p, n, pos, false, newline, Kelu::RX_EXTENDED, 0, false, expand,
                              not_bol);
  }

  static CSharedHandle<CompiledRegex> Compile(const char* pattern, bool newline = false,
                                              bool expand = true) {
    S p = T(pattern);
    return S::regex_compile(p, false, newline, Kelu::RX_EXTENDED, expand);
  }

  // In-place and appending replacement with a compiled pattern; both must
  // agree on text and count.
  static std::string ReplaceAll(const char* text, const char* pattern, const char* with,
                                int64_t* count, bool newline = false) {
    CSharedHandle<CompiledRegex> re = Compile(pattern, newline);
    S in_place = T(text);
    S tmpl = T(with);
    const int64_t n1 = in_place.regex_replace(re, tmpl, 0, false, true);
    S out = T("<");
    S tmpl2 = T(with);
    const int64_t n2 = T(text).regex_replace_append_to(out, re, tmpl2, 0, false, true);
    EXPECT_EQ(n1, n2) << pattern;
    *count = n1;
    const std::string appended = Ascii(out);
    EXPECT_EQ("<" + Ascii(in_place), appended) << pattern;
    return Ascii(in_place);
  }
};
TYPED_TEST_SUITE(StrRegex, kelu_test::TextTypes);

std::vector<CRange> Ranges(std::initializer_list<CRange> list) { return list; }

TYPED_TEST(StrRegex, FindReportsTheMatchAndItsGroups) {
  using S = TypeParam;
  RangeList m;
  ASSERT_TRUE(this->Find(m, "tel 12-34", "(\\d+)-(\\d+)"));
  EXPECT_EQ(Ranges({{4, 5}, {4, 2}, {7, 2}}), m);

  // n counts the matches passed over; pos is where the first search starts.
  ASSERT_TRUE(this->Find(m, "a1 b22 c333", "[a-z]\\d+", true, 1));
  EXPECT_EQ(Ranges({{3, 3}}), m);
  ASSERT_TRUE(this->Find(m, "a1 b22 c333", "[a-z]\\d+", true, 0, 4));
  EXPECT_EQ(Ranges({{7, 4}}), m);
  EXPECT_FALSE(this->Find(m, "a1 b22 c333", "[a-z]\\d+", true, 3));
  EXPECT_TRUE(m.empty());

  // A group without part in the match: length 0, start one before the
  // search's start (wrapping at 0).
  ASSERT_TRUE(this->Find(m, "xb", "(a)|b"));
  EXPECT_EQ(Ranges({{1, 1}, {kNone, 0}}), m);
  ASSERT_TRUE(this->Find(m, "xxb", "(a)|b", true, 0, 1));
  EXPECT_EQ(Ranges({{2, 1}, {0, 0}}), m);

  // Groups past nine are not reported; RX_NOSUB is not passed on.
  ASSERT_TRUE(this->Find(m, "abcdefghijk", "(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)"));
  ASSERT_EQ(10u, m.size());
  EXPECT_EQ(CRange(8, 1), m[9]);
  S p = this->T("(b)");
  ASSERT_TRUE(this->T("abc").regex_find(m, p, 0, 0, false, false,
                                        Kelu::RX_EXTENDED | Kelu::RX_NOSUB, 0, false, false,
                                        true));
  EXPECT_EQ(Ranges({{1, 1}, {1, 1}}), m);
}

TYPED_TEST(StrRegex, EmptyTextsPatternsAndPositions) {
  using S = TypeParam;
  RangeList m;
  m.push_back(CRange(1, 1));
  // An empty text never matches by pattern, even a pattern matching "".
  EXPECT_FALSE(this->Find(m, "", "x*"));
  EXPECT_TRUE(m.empty());
  EXPECT_FALSE(this->Find(m, "abc", "b", true, 0, 3));
  EXPECT_FALSE(this->Find(m, "abc", "b", true, 0, 10));
  // The compiled-pattern match runs the engine on the empty text.
  EXPECT_TRUE(this->T("").regex_match(this->Compile("x*"), 0, false));
  EXPECT_FALSE(this->T("").regex_match(this->Compile("x"), 0, false));

  // An empty pattern: an empty handle, no match, no replacement.
  S empty;
  EXPECT_TRUE(S::regex_compile(empty, false, false, Kelu::RX_EXTENDED, true).IsEmpty());
  EXPECT_FALSE(this->Find(m, "abc", ""));
  S text = this->T("abc");
  S tmpl = this->T("\\t");
  EXPECT_EQ(0, text.regex_replace(S(), tmpl, false, false, Kelu::RX_EXTENDED, 0, false, true));
  EXPECT_EQ("abc", Ascii(text));
  EXPECT_EQ("\\t", Ascii(tmpl));
  S out;
  EXPECT_EQ(0, text.regex_replace_append_to(out, S(), tmpl, false, false, Kelu::RX_EXTENDED, 0,
                                            false, true));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ("\\t", Ascii(tmpl));
  // A pattern that does not compile: the same.
  EXPECT_EQ(0, text.regex_replace(this->T("a("), tmpl, false, false, Kelu::RX_EXTENDED, 0, false,
                                  true));
  EXPECT_EQ("\\t", Ascii(tmpl));

  // The compiled-pattern replace restores the template even with an empty
  // handle.
  EXPECT_EQ(0, text.regex_replace(CSharedHandle<CompiledRegex>(), tmpl, 0, false, true));
  EXPECT_EQ("\t", Ascii(tmpl));
  EXPECT_EQ("abc", Ascii(text));
  // Nothing is replaced in an empty text.
  int64_t count = -1;
  EXPECT_EQ("", this->ReplaceAll("", "x*", "-", &count));
  EXPECT_EQ(0, count);
}

TYPED_TEST(StrRegex, SearchAndMatchByCompiledPattern) {
  const CSharedHandle<CompiledRegex> re = this->Compile("b+");
  size_t start = 7, end = 7;
  ASSERT_TRUE(this->T("abbbc").regex_search(re, start, end, 0, false));
  EXPECT_EQ(1u, start);
  EXPECT_EQ(4u, end);
  start = end = 7;
  EXPECT_FALSE(this->T("ac").regex_search(re, start, end, 0, false));
  EXPECT_EQ(7u, start);
  EXPECT_EQ(7u, end);
  EXPECT_FALSE(this->T("ab").regex_match(CSharedHandle<CompiledRegex>(), 0, false));
  // not_eol and the caller's exec flags reach the engine.
  const CSharedHandle<CompiledRegex> anchored = this->Compile("^a|c$");
  EXPECT_TRUE(this->T("xac").regex_match(anchored, 0, false));
  EXPECT_FALSE(this->T("xac").regex_match(anchored, 0, true));
  EXPECT_TRUE(this->T("ax").regex_match(anchored, 0, false));
  EXPECT_FALSE(this->T("ax").regex_match(anchored, Kelu::RX_NOTBOL, false));

  // A program of the other class finds nothing.
  Kelu::stringEx narrow("a");
  Kelu::wstringEx wide(L"a");
  CSharedHandle<CompiledRegex> n =
      Kelu::stringEx::regex_compile(narrow, false, false, Kelu::RX_EXTENDED, false);
  CSharedHandle<CompiledRegex> w =
      Kelu::wstringEx::regex_compile(wide, false, false, Kelu::RX_EXTENDED, false);
  RangeList m;
  EXPECT_FALSE(Kelu::wstringEx(L"a").regex_find(m, n, 0, 0, 0, false, true));
  EXPECT_FALSE(Kelu::stringEx("a").regex_match(w, 0, false));
  EXPECT_TRUE(Kelu::stringEx("a").regex_match(n, 0, false));
}

TYPED_TEST(StrRegex, ShorthandsAndDirectors) {
  using S = TypeParam;
  RangeList m;
  // \d is a digit; a doubled backslash before d is a backslash and a d.
  ASSERT_TRUE(this->Find(m, "ab\\d7", "\\d"));
  EXPECT_EQ(Ranges({{4, 1}}), m);
  ASSERT_TRUE(this->Find(m, "ab\\d7", "\\\\d"));
  EXPECT_EQ(Ranges({{2, 2}}), m);
  // \w is a word character.
  S p = this->T("\\w+");
  ASSERT_TRUE(this->T("..ab_1..").regex_find(m, p, 0, 0, false, false, Kelu::RX_EXTENDED, 0,
                                             false, true, true));
  EXPECT_EQ(Ranges({{2, 4}}), m);
  EXPECT_EQ("[[:alnum:]_]+", Ascii(p));
  // A director pattern is never expanded.
  p = this->T("***=\\d");
  ASSERT_TRUE(this->T("7\\d").regex_find(m, p, 0, 0, false, false, Kelu::RX_EXTENDED, 0, false,
                                         true, true));
  EXPECT_EQ(Ranges({{1, 2}}), m);
  EXPECT_EQ("***=\\d", Ascii(p));

  // Director line mode decides RX_NEWLINE in regex_compile, whatever newline
  // says; other directors add nothing; cflags' own newline bits pass.
  struct Case {
    const char* pattern;
    bool newline;
    uint8_t cflags;
    bool line_mode;
  } cases[] = {
      {"***:(?n)^b", false, 0, true},    {"***:(?wi)^b", false, 0, true},
      {"***:(?im)^b", false, 0, true},   {"***:(?i)^b", true, 0, false},
      {"***:(?zn)^b", true, 0, false},   {"***:^b", true, 0, false},
      {"***:(?n^b", true, 0, false},     {"^b", true, 0, true},
      {"***:(?i)^b", true, Kelu::RX_NEWLINE_ANCHOR, true},
  };
  for (const Case& c : cases) {
    S pattern = this->T(c.pattern);
    CSharedHandle<CompiledRegex> re =
        S::regex_compile(pattern, false, c.newline, Kelu::RX_EXTENDED | c.cflags, true);
    if (std::string(c.pattern) == "***:(?zn)^b" || std::string(c.pattern) == "***:(?n^b") {
      EXPECT_TRUE(re.IsEmpty()) << c.pattern;  // bad options
      continue;
    }
    ASSERT_FALSE(re.IsEmpty()) << c.pattern;
    EXPECT_EQ(c.line_mode, (re->flags & Kelu::RX_NEWLINE_ANCHOR) != 0) << c.pattern;
    EXPECT_EQ(c.line_mode, this->T("a\nb").regex_match(re, 0, false)) << c.pattern;
  }
}

TYPED_TEST(StrRegex, LineModeOfAResumedSearch) {
  using S = TypeParam;
  // not_bol: from pos above 0, ^ holds after a newline in line mode only;
  // without not_bol the first search takes pos as a line beginning; later
  // searches (n) follow the line mode. A director pattern's line mode is
  // the director's in every search, whatever newline says: the pattern form
  // of regex_find compiled with the caller's switch, so that "***:(?i)^b"
  // found the b after a newline, from pos 2 or from the start.
  struct Case {
    const char* text;
    const char* pattern;
    size_t n;
    size_t pos;
    bool newline;
    bool not_bol;
    size_t found;  // kNone: no match
  } cases[] = {
      {"a\nb", "^b", 0, 2, true, true, 2},
      {"a\nb", "^b", 0, 2, false, true, kNone},
      {"axb", "^b", 0, 2, true, true, kNone},
      {"axb", "^b", 0, 2, false, false, 2},
      {"x\nx x", "^x", 1, 0, true, true, 2},
      {"x\nx x", "^x", 2, 0, true, true, kNone},
      {"x\nx x", "^x", 1, 0, false, true, kNone},
      // Directors without line mode.
      {"a\nb", "***:(?i)^b", 0, 2, true, true, kNone},
      {"a\nb", "***:(?i)^b", 0, 2, false, true, kNone},
      {"a\nb", "***:(?i)^b", 0, 1, true, true, kNone},
      {"a\nb", "***:(?i)^b", 0, 0, true, true, kNone},
      {"a\nb", "***:(?s)^b", 0, 2, true, true, kNone},
      {"a\nb", "***:(?p)^b", 0, 2, true, true, kNone},
      {"a\nb", "***:^b", 0, 2, true, true, kNone},
      {"a\nb", "***:(?i)a$", 0, 0, true, true, kNone},
      {"a\nb", "***:(?i)a.b", 0, 0, true, true, 0},
      {"b\nb", "***:(?i)^b", 1, 0, true, true, kNone},
      {"axb", "***:(?i)^b", 0, 2, true, false, 2},
      // Directors with line mode.
      {"a\nb", "***:(?n)^b", 0, 2, false, true, 2},
      {"a\nb", "***:(?n)^b", 0, 2, true, true, 2},
      {"a\nb", "***:(?m)^b", 0, 2, false, true, 2},
      {"a\nb", "***:(?w)^b", 0, 2, false, true, 2},
      {"a\nb", "***:(?in)^b", 0, 1, false, true, 2},
      {"a\nb", "***:(?n)^b", 0, 0, false, true, 2},
      {"a\nb", "***:(?n)a$", 0, 0, false, true, 0},
      {"a\nb", "***:(?n)a.b", 0, 0, false, true, kNone},
      {"b\nb", "***:(?n)^b", 1, 0, false, true, 2},
      {"axb", "***:(?n)^b", 0, 2, false, true, kNone},
  };
  for (const Case& c : cases) {
    const std::string where = std::string(c.pattern) + " on \"" + c.text + "\" n " +
                              std::to_string(c.n) + " pos " + std::to_string(c.pos) +
                              (c.newline ? " newline" : "") + (c.not_bol ? " not_bol" : "");
    const S text = this->T(c.text);
    RangeList m;
    // By pattern, through the thread's cache, twice (the second a cache hit)...
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(c.found != kNone,
                this->Find(m, c.text, c.pattern, false, c.n, c.pos, c.newline, c.not_bol))
          << where;
      if (c.found != kNone && !m.empty()) {
        EXPECT_EQ(c.found, m[0].pos) << where;
      }
      EXPECT_EQ(c.found != kNone,
                text.regex_match(this->T(c.pattern), c.n, c.pos, false, c.newline,
                                 Kelu::RX_EXTENDED, 0, false, false, c.not_bol))
          << where;
    }
    // ... and compiled.
    const CSharedHandle<CompiledRegex> re = this->Compile(c.pattern, c.newline, false);
    ASSERT_FALSE(re.IsEmpty()) << where;
    EXPECT_EQ(c.found != kNone, text.regex_find(m, re, c.n, c.pos, 0, false, c.not_bol)) << where;
    if (c.found != kNone && !m.empty()) {
      EXPECT_EQ(c.found, m[0].pos) << where;
    }
    if (c.n == 0 && c.pos == 0) {
      EXPECT_EQ(c.found != kNone, text.regex_match(re, 0, false)) << where;
      size_t start = kNone;
      size_t end = kNone;
      EXPECT_EQ(c.found != kNone, text.regex_search(re, start, end, 0, false)) << where;
      if (c.found != kNone) {
        EXPECT_EQ(c.found, start) << where;
      }
    }
  }
}

TYPED_TEST(StrRegex, ReplacementTemplates) {
  struct Case {
    const char* text;
    const char* pattern;
    const char* with;
    const char* result;
    int64_t count;
  } cases[] = {
      {"ab", "x*", "-", "-a-b", 2},  // before each character, not after the last
      {"a1b22", "\\d+", "<\\0>", "a<1>b<22>", 2},
      {"k=v; x=y", "(\\w+)=(\\w+)", "\\2=\\1", "v=k; y=x", 2},
      {"ab", "(a)|b", "[\\1]", "[a][]", 2},    // a group without part gives nothing
      {"ab", "(a)", "\\5|\\12", "\\5|a2b", 1},  // (checked below without expansion)
      {"ab", "a", "x\\", "xb", 1},             // a trailing backslash is dropped
      {"ab", "a", "\\\\\\q", "\\qb", 1},       // two backslashes give one; \q gives q
      {"ab", "a", "\\t\\n", "\t\nb", 1},       // C escapes restored with expand
      {"aaa", "a", "aa", "aaaaaa", 3},         // inserted text is not searched again
      {"abc", "", "x", "abc", 0},
  };
  for (const Case& c : cases) {
    if (std::string(c.with) == "\\5|\\12") continue;
    int64_t count = -1;
    EXPECT_EQ(c.result, this->ReplaceAll(c.text, c.pattern, c.with, &count)) << c.pattern;
    EXPECT_EQ(c.count, count) << c.pattern;
  }
  // References: above nsub removed; only one digit is read.
  RangeList m;
  ASSERT_TRUE(this->Find(m, "ab", "(a)"));
  EXPECT_EQ("|a2", Ascii(this->T("ab").expand_backrefs(m, this->T("\\5|\\12"))));
  // Inserted group texts are not scanned for backslashes.
  ASSERT_TRUE(this->Find(m, "\\1x", "(..)"));
  EXPECT_EQ("<\\1>", Ascii(this->T("\\1x").expand_backrefs(m, this->T("<\\1>"))));
}

TYPED_TEST(StrRegex, FindAndReplaceAgreeOnEveryMatch) {
  using S = TypeParam;
  // The matches regex_find reports for n = 0, 1, ... are those the replace
  // forms replace, the empty one at the end after a match that reached it
  // included ("axx" with x*: before the a, the xx, and the end after them).
  // Patterns without start anchors, whose searches read the same context in
  // every loop.
  struct Case {
    const char* text;
    const char* pattern;
    const char* result;
  } cases[] = {
      {"axx", "x*", "<>a<xx><>"}, {"ax", "x*", "<>a<x><>"},       {"xx", "x*", "<xx><>"},
      {"a", "x*", "<>a"},         {"abc", "c*", "<>a<>b<c><>"},   {"ab", "b*$", "a<b><>"},
      {"ab", "a|b*", "<a><b><>"}, {"a b", "\\w*", "<a><> <b><>"}, {"ab", "b?$", "a<b><>"},
  };
  for (const Case& c : cases) {
    const CSharedHandle<CompiledRegex> re = this->Compile(c.pattern);
    const S text = this->T(c.text);
    std::string found;
    size_t copied = 0;
    RangeList m;
    for (size_t n = 0; text.regex_find(m, re, n, 0, 0, false, true); ++n) {
      found += Ascii(S(text.substr(copied, m[0].pos - copied))) + "<" +
               Ascii(S(text.substr(m[0].pos, m[0].len))) + ">";
      copied = m[0].pos + m[0].len;
    }
    found += Ascii(S(text.substr(copied)));
    EXPECT_EQ(c.result, found) << c.pattern << " on " << c.text;
    int64_t count = -1;
    EXPECT_EQ(c.result, this->ReplaceAll(c.text, c.pattern, "<\\0>", &count))
        << c.pattern << " on " << c.text;
  }
  int64_t count = -1;
  EXPECT_EQ("-a--", this->ReplaceAll("axx", "x*", "-", &count));
  EXPECT_EQ(3, count);
}

// The text with each match regex_find reports (n = 0, 1, ...) marked "<...>",
// and their number.
template <class S>
std::string MarkFound(const S& text, const CSharedHandle<CompiledRegex>& re, size_t* count) {
  std::string marked;
  size_t copied = 0;
  RangeList m;
  *count = 0;
  for (size_t n = 0; n <= text.size() + 1 && text.regex_find(m, re, n, 0, 0, false, true); ++n) {
    if (m[0].pos < copied) return marked + " / match " + std::to_string(n) + " before the last";
    marked += Ascii(S(text.substr(copied, m[0].pos - copied))) + "<" +
              Ascii(S(text.substr(m[0].pos, m[0].len))) + ">";
    copied = m[0].pos + m[0].len;
    ++*count;
  }
  return marked + Ascii(S(text.substr(copied)));
}

TYPED_TEST(StrRegex, FindReportsTheEmptyMatchAtTheEndOnce) {
  // A pattern that matches empty only at the end found it from an earlier
  // search start, and again from the end: "$" on "axx" gave (3, 0) twice.
  // So did an empty match found past its search start anywhere else.
  struct Case {
    const char* text;
    const char* pattern;
    const char* marked;
  } cases[] = {
      {"axx", "$", "axx<>"},          {"a", "x*$", "a<>"},
      {"axx", "a|$", "<a>xx<>"},      {"ab", "(b|x)*$", "a<b><>"},
      {"a b", "***:\\m", "<>a <>b"},  {"a\nb", "***:(?n)^", "<>a\n<>b"},
  };
  for (const Case& c : cases) {
    size_t count = 0;
    EXPECT_EQ(c.marked, MarkFound(this->T(c.text), this->Compile(c.pattern), &count))
        << c.pattern << " on " << c.text;
  }
  RangeList m;
  ASSERT_TRUE(this->Find(m, "axx", "$"));
  EXPECT_EQ(Ranges({{3, 0}}), m);
  EXPECT_FALSE(this->Find(m, "axx", "$", true, 1));
  EXPECT_TRUE(m.empty());
}

TYPED_TEST(StrRegex, FindAndReplaceReportTheSameSpans) {
  using S = TypeParam;
  // For patterns that can match empty only at the end, at some places,
  // anywhere, or never, over texts around them: the spans regex_find reports
  // one after another are the spans both replace forms replace, in and out
  // of line mode.
  static const char* const kPatterns[] = {
      // empty only at the end
      "$", "x*$", "a|$", "(b|x*)$", "***:\\Z", "b?\\n?$",
      // empty at some places
      "***:\\m", "***:\\M", "***:\\y", "***:\\Y", "^", "^|b", "***:(?=b)", "***:x*(?=a)",
      // empty anywhere
      "x*", "a*", "b?", "a|x*", "(ab)*", "\\n*",
      // never empty
      "a", "x+", "[ab]", "b|ax", "a\\n?"};
  static const char* const kTexts[] = {"",   "a",   "x",      "axx",     "xa",
                                       "ab", "a b", "ab\nba", "xax\nxb", "b\n\nab"};
  for (const char* pattern : kPatterns) {
    for (const bool newline : {false, true}) {
      const CSharedHandle<CompiledRegex> re = this->Compile(pattern, newline);
      ASSERT_FALSE(re.IsEmpty()) << pattern;
      for (const char* text : kTexts) {
        const std::string where =
            std::string(pattern) + (newline ? " by lines" : "") + " on \"" + text + "\"";
        size_t found = 0;
        const std::string marked = MarkFound(this->T(text), re, &found);
        S in_place = this->T(text);
        S tmpl = this->T("<\\0>");
        EXPECT_EQ(static_cast<int64_t>(found), in_place.regex_replace(re, tmpl, 0, false, false))
            << where;
        EXPECT_EQ(marked, Ascii(in_place)) << where;
        S appended;
        EXPECT_EQ(static_cast<int64_t>(found),
                  this->T(text).regex_replace_append_to(appended, re, tmpl, 0, false, false))
            << where;
        EXPECT_EQ(marked, Ascii(appended)) << where;
      }
    }
  }
}

TYPED_TEST(StrRegex, EverySearchReadsTheWholeText) {
  using S = TypeParam;
  // Each search after the first of a find-all (regex_find's n), of both
  // replace forms, and a search from pos (below) ran the engine on the text
  // from its start, so that the constraints there answered as if the text
  // began there, and the replace forms read the text they had built. Now
  // every search reads the text as it was, whole: ^, \A and the word
  // constraints see the characters before its start; only the text's start
  // is its beginning (a line's unless eflags hold RX_NOTBOL). The answers
  // are Python's re.sub (\m as \b before a word character, \M as \b after
  // one, \Y as \B), but where a match is empty at the end just after
  // another empty one, which the library does not report (none below).
  struct Case {
    const char* text;
    const char* pattern;
    const char* with;
    bool newline;
    uint8_t eflags;
    const char* result;
    int64_t count;
  } cases[] = {
      {"foofoo", "***:\\mfoo", "<\\0>", false, 0, "<foo>foo", 1},
      {"hello world", "***:\\m[a-z]", "<\\0>", false, 0, "<h>ello <w>orld", 2},
      {"2024 12 31", "***:\\m\\d", "<\\0>", false, 0, "<2>024 <1>2 <3>1", 3},
      {"aaa", "***:\\Ya", "<\\0>", false, 0, "a<a><a>", 2},
      {"aaa", "***:\\Aa", "<\\0>", false, 0, "<a>aa", 1},
      {"aa\na", "***:(?n)\\Aa", "<\\0>", false, 0, "<a>a\na", 1},
      {"a.b.c.", "***:\\y", "<\\0>", false, 0, "<>a<>.<>b<>.<>c<>.", 6},
      {"aa a", "***:[[:<:]]a", "<\\0>", false, 0, "<a>a <a>", 2},
      {"xa b", "***:a|[[:>:]]", "<\\0>", false, 0, "x<a><> b<>", 3},
      {"ba", "***:a|\\M", "<\\0>", false, 0, "b<a><>", 2},
      // Anchors read the text, not what replaced the matches before them.
      {"aaa", "^a", "", false, 0, "aa", 1},
      {"aaa", "^a", "X", false, 0, "Xaa", 1},
      {"aa", "^a", "\n", true, 0, "\na", 1},
      {"aa", "^a", "\n", false, 0, "\na", 1},
      {"x\nyb", "y|^b", "", true, 0, "x\nb", 1},
      {"a\na a", "^a", "X", true, 0, "X\nX a", 2},
      {"a\nb", "^", ">", true, 0, ">a\n>b", 2},  // empty matches step over a character
      {"ab\n", "$", "<", true, 0, "ab<\n", 1},   // the end is not searched after them
      {"aaa", "^a", "X", false, Kelu::RX_NOTBOL, "aaa", 0},  // the caller's flags every time
      {"a\na", "^a", "X", true, Kelu::RX_NOTBOL, "a\nX", 1},
      {"abab", "(a)(b)", "\\2\\1", false, 0, "baba", 2},
      {"abc", "b*", "-", false, 0, "-a--c", 3},
      {"", "x*", "-", false, 0, "", 0},
      // A director's line mode, whatever newline says.
      {"b\nb", "***:(?i)^b", "<\\0>", true, 0, "<b>\nb", 1},
      {"b\nb", "***:(?n)^b", "<\\0>", false, 0, "<b>\n<b>", 2},
      {"a\nb", "***:(?i)a.b", "<\\0>", true, 0, "<a\nb>", 1},
      {"a\nab", "***:(?w)a$|^a", "<\\0>", false, 0, "<a>\n<a>b", 2},
  };
  for (const Case& c : cases) {
    const S tmpl = this->T(c.with);
    const S original = this->T(c.text);
    const std::string where = std::string(c.pattern) + " on \"" + c.text + "\"";
    // In place and appended, by pattern and compiled.
    S by_pattern = original;
    S with1 = tmpl;
    EXPECT_EQ(c.count, by_pattern.regex_replace(this->T(c.pattern), with1, false, c.newline,
                                                Kelu::RX_EXTENDED, c.eflags, false, true))
        << where;
    EXPECT_EQ(c.result, Ascii(by_pattern)) << where;
    const CSharedHandle<CompiledRegex> re = this->Compile(c.pattern, c.newline);
    S compiled = original;
    S with2 = tmpl;
    EXPECT_EQ(c.count, compiled.regex_replace(re, with2, c.eflags, false, true)) << where;
    EXPECT_EQ(c.result, Ascii(compiled)) << where;
    S out = this->T(">");
    S with3 = tmpl;
    EXPECT_EQ(c.count, original.regex_replace_append_to(out, this->T(c.pattern), with3, false,
                                                        c.newline, Kelu::RX_EXTENDED, c.eflags,
                                                        false, true))
        << where;
    EXPECT_EQ(">" + std::string(c.result), Ascii(out)) << where;
    out = this->T(">");
    S with4 = tmpl;
    EXPECT_EQ(c.count, original.regex_replace_append_to(out, re, with4, c.eflags, false, true))
        << where;
    EXPECT_EQ(">" + std::string(c.result), Ascii(out)) << where;
    // The matches of regex_find's n = 0, 1, ... are the same.
    if (std::string(c.with) != "<\\0>") continue;
    size_t found = 0;
    EXPECT_EQ(c.result, MarkFound(original, re, &found)) << where;
  }

  // A search from pos > 0 (with not_bol) sees what stands before pos; after
  // n matches, what stands before the end of the last.
  struct Find {
    const char* text;
    const char* pattern;
    size_t n;
    size_t pos;
    size_t found;  // kNone: no match
  } finds[] = {
      {"foofoo", "***:\\mfoo", 1, 0, kNone}, {"foofoo", "***:\\mfoo", 0, 3, kNone},
      {"aaa", "***:\\Aa", 1, 0, kNone},      {"aaa", "***:\\Aa", 0, 1, kNone},
      {"a-b", "***:\\Y-", 0, 1, kNone},      {"ab", "***:\\yb", 0, 1, kNone},
      {"ab", "***:\\Yb", 0, 1, 1},           {"ab c", "***:[[:>:]]", 0, 2, 2},
      {"ab c", "***:\\M", 0, 2, 2},          {"ab.", "***:b|\\M", 1, 0, 2},
  };
  for (const Find& f : finds) {
    RangeList m;
    const std::string where = std::string(f.pattern) + " on \"" + f.text + "\" n " +
                              std::to_string(f.n) + " pos " + std::to_string(f.pos);
    EXPECT_EQ(f.found != kNone, this->Find(m, f.text, f.pattern, false, f.n, f.pos)) << where;
    if (f.found != kNone && !m.empty()) {
      EXPECT_EQ(f.found, m[0].pos) << where;
    }
    EXPECT_EQ(f.found != kNone,
              this->T(f.text).regex_find(m, this->Compile(f.pattern), f.n, f.pos, 0, false, true))
        << where;
  }
}

TYPED_TEST(StrRegex, ReplacementAgreesWithTheRulesWrittenOut) {
  using S = TypeParam;
  // Against a literal transcription of the rules: the matches regex_find
  // reports from the start, each search from where the last match ended
  // (one further after an empty one), are replaced by the template's text
  // for them; a match that reached the end is followed by a search there,
  // which regex_find (asked from the end) leaves out: the engine's own, over
  // the whole text.
  const auto rewrite = [](const S& text, S& out, const CSharedHandle<CompiledRegex>& re,
                          const S& with) {
    RangeList m;
    size_t copied = 0;
    size_t pos = 0;
    size_t last = 0;
    int64_t count = 0;
    for (;;) {
      if (pos < text.size()) {
        if (!text.regex_find(m, re, 0, pos, 0, false, true)) break;
      } else {
        Kelu::rx_match slots[10];
        if (pos != text.size() || last == 0 ||
            rx_exec_along(&re->handle, text.c_str(), text.size(), pos, nullptr, 10, slots, 0,
                          nullptr) != 0) {
          break;
        }
        m.clear();
        for (size_t j = 0; j <= re->handle.group_count && j < 10; ++j) {
          m.push_back(slots[j].start < 0 ? CRange(pos - 1, 0)
                                         : CRange(static_cast<size_t>(slots[j].start),
                                                  static_cast<size_t>(slots[j].end - slots[j].start)));
        }
      }
      out.append(text, copied, m[0].pos - copied);
      out.append(text.expand_backrefs(m, with));
      copied = m[0].pos + m[0].len;
      pos = copied + (m[0].len == 0 ? 1 : 0);
      last = m[0].len;
      ++count;
    }
    out.append(text, copied, text.size() - copied);
    return count;
  };
  static const char* const kPatterns[] = {"a",   "^a", "a$",   "b*",    "^",   "$", "(a)(b)?",
                                          "\\n", "^$", "a|^b", "[ab]+", "\\<", "x*"};
  static const char* const kTemplates[] = {"", "-", "\n", "<\\0>", "\\2\\1", "ab\n"};
  uint32_t seed = 20261213;
  const auto next = [&seed](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  for (int round = 0; round < 300; ++round) {
    std::string chars;
    for (uint32_t i = next(9); i > 0; --i) chars += "ab\n"[next(3)];
    const bool newline = next(2) == 0;
    S pattern = this->T(kPatterns[next(sizeof kPatterns / sizeof kPatterns[0])]);
    const S with = this->T(kTemplates[next(sizeof kTemplates / sizeof kTemplates[0])]);
    const CSharedHandle<CompiledRegex> re =
        S::regex_compile(pattern, false, newline, Kelu::RX_EXTENDED, true);
    ASSERT_FALSE(re.IsEmpty()) << Ascii(pattern);
    S expected;
    const int64_t n = rewrite(this->T(chars.c_str()), expected, re, with);
    S text = this->T(chars.c_str());
    S tmpl = with;
    EXPECT_EQ(n, text.regex_replace(re, tmpl, 0, false, false)) << Ascii(pattern);
    EXPECT_EQ(Ascii(expected), Ascii(text)) << Ascii(pattern) << " on " << chars;
    S out;
    EXPECT_EQ(n, this->T(chars.c_str()).regex_replace_append_to(out, re, tmpl, 0, false, false))
        << Ascii(pattern);
    EXPECT_EQ(Ascii(expected), Ascii(out)) << Ascii(pattern) << " on " << chars;
  }
}

TYPED_TEST(StrRegex, ReplacingManyMatchesTakesLinearTime) {
  using S = TypeParam;
  using C = typename S::value_type;
  // Each replacement that changes the length used to move the rest of the
  // text: 8 MiB narrow (2 MiB wide) with a match every 100 characters took
  // seconds, now milliseconds.
  const size_t kSize = sizeof(C) == 1 ? 8u << 20 : 2u << 20;
  const size_t kEvery = 100;
  S text(kSize, static_cast<C>('a'));
  for (size_t i = kEvery - 1; i < kSize; i += kEvery) text[i] = static_cast<C>('b');
  const kelu_test::CpuStopwatch watch;
  S by_pattern = text;
  S xy = this->T("XY");
  const int64_t n =
      by_pattern.regex_replace(this->T("b"), xy, false, false, Kelu::RX_EXTENDED, 0, false, false);
  const double secs = watch.Seconds();
  EXPECT_EQ(static_cast<int64_t>(kSize / kEvery), n);
  std::basic_string<C> expected;
  for (size_t i = 0; i < kSize / kEvery; ++i) {
    expected.append(kEvery - 1, static_cast<C>('a'));
    expected.append({static_cast<C>('X'), static_cast<C>('Y')});
  }
  expected.append(kSize % kEvery, static_cast<C>('a'));
  EXPECT_TRUE(expected == std::basic_string<C>(by_pattern.data(), by_pattern.size()));
  // Well under a second in an optimised build; room for the sanitizers.
  EXPECT_LT(secs, 3.0 * kelu_test::kSlowdown);
}

TYPED_TEST(StrRegex, EveryMatchOfPatternsThatReadToTheEndTakesLinearTime) {
  using S = TypeParam;
  using C = typename S::value_type;
  // A 'b' every 100 characters of a mebibyte and no 'c': each search, from
  // where the last match ended, has to make sure no ".*c" ends further on.
  // It used to read the rest of the text each time (seconds); now it stops
  // where it meets what the search before it read. (A quarter of it under
  // the sanitizers.)
  const size_t kSize = kelu_test::kSanitized ? 1u << 18 : 1u << 20;
  const size_t kEvery = 100;
  const size_t kMatches = kSize / kEvery;
  S text(kSize, static_cast<C>('a'));
  for (size_t i = kEvery - 1; i < kSize; i += kEvery) text[i] = static_cast<C>('b');
  std::basic_string<C> expected;
  for (size_t i = 0; i < kMatches; ++i) {
    expected.append(kEvery - 1, static_cast<C>('a'));
    expected.push_back(static_cast<C>('-'));
  }
  expected.append(kSize % kEvery, static_cast<C>('a'));
  struct Case {
    const char* pattern;
    uint8_t cflags;
  };
  const Case kCases[] = {
      {".*c|b", Kelu::RX_EXTENDED},
      {"[ab]*c|b", Kelu::RX_EXTENDED},  // no character search over the runs
      {".*?c|b", Kelu::RX_ADVANCED},    // the shortest match
  };
  for (const Case& c : kCases) {
    const kelu_test::CpuStopwatch watch;
    S in_place = text;
    S dash = this->T("-");
    EXPECT_EQ(static_cast<int64_t>(kMatches),
              in_place.regex_replace(this->T(c.pattern), dash, false, false, c.cflags, 0, false,
                                     false))
        << c.pattern;
    EXPECT_TRUE(expected == std::basic_string<C>(in_place.data(), in_place.size())) << c.pattern;
    S out;
    EXPECT_EQ(static_cast<int64_t>(kMatches),
              text.regex_replace_append_to(out, this->T(c.pattern), dash, false, false, c.cflags, 0,
                                           false, false))
        << c.pattern;
    EXPECT_TRUE(expected == std::basic_string<C>(out.data(), out.size())) << c.pattern;
    // The last match through the find loop.
    S pattern = this->T(c.pattern);
    RangeList m;
    ASSERT_TRUE(text.regex_find(m, pattern, kMatches - 1, 0, false, false, c.cflags, 0, false,
                                false, true))
        << c.pattern;
    EXPECT_EQ(kMatches * kEvery - 1, m[0].pos) << c.pattern;
    // Well under a second in an optimised build; room for the sanitizers.
    EXPECT_LT(watch.Seconds(), 3.0 * kelu_test::kSlowdown) << c.pattern;
  }
}

TYPED_TEST(StrRegex, TemplateChangesStayOnTheTemplatesOwnCopy) {
  using S = TypeParam;
  using C = typename S::value_type;
  // A template viewing foreign storage: restored on a copy of its own.
  C storage[] = {'<', '\\', 't', '\\', '0', '>', 0};
  S view(S::ATTACH, storage, 6);
  S text = this->T("ab");
  EXPECT_EQ(1, text.regex_replace(this->T("b"), view, false, false, Kelu::RX_EXTENDED, 0, false,
                                  true));
  EXPECT_EQ("a<\tb>", Ascii(text));
  EXPECT_EQ("<\t\\0>", Ascii(view));
  EXPECT_EQ("<\\t\\0>", Ascii(S(S::ATTACH, storage, 6)));
  // A shared template: the other holder keeps its text.
  S first = this->T("\\n");
  S second(first);
  S out;
  EXPECT_EQ(1, this->T("a").regex_replace_append_to(out, this->T("a"), second, false, false,
                                                    Kelu::RX_EXTENDED, 0, false, true));
  EXPECT_EQ("\n", Ascii(out));
  EXPECT_EQ("\n", Ascii(second));
  EXPECT_EQ("\\n", Ascii(first));
  // The template may be the text itself.
  S self = this->T("ab");
  EXPECT_EQ(1, self.regex_replace(this->T("b"), self, false, false, Kelu::RX_EXTENDED, 0, false,
                                  false));
  EXPECT_EQ("aab", Ascii(self));
}

TYPED_TEST(StrRegex, ThePatternCacheCompilesOncePerPattern) {
  using S = TypeParam;
  RangeList m;
  // A compiling call hands the expanded text back; a hit leaves the pattern.
  S p = this->T("\\d");
  ASSERT_TRUE(this->T("x5").regex_find(m, p, 0, 0, false, true, Kelu::RX_EXTENDED, 0, false, true,
                                       true));
  EXPECT_EQ("[[:digit:]]", Ascii(p));
  p = this->T("\\d");
  ASSERT_TRUE(this->T("y6").regex_find(m, p, 0, 0, false, true, Kelu::RX_EXTENDED, 0, false, true,
                                       true));
  EXPECT_EQ("\\d", Ascii(p));
  EXPECT_EQ(Ranges({{1, 1}}), m);
  // Other flags or expansion switch: a miss.
  p = this->T("\\d");
  ASSERT_TRUE(this->T("y6").regex_find(m, p, 0, 0, true, true, Kelu::RX_EXTENDED, 0, false, true,
                                       true));
  EXPECT_EQ("[[:digit:]]", Ascii(p));
  // The pattern form of regex_match expands only its own copy.
  p = this->T("\\d");
  EXPECT_TRUE(this->T("7").regex_match(p, 0, 0, false, false, Kelu::RX_EXTENDED, 0, false, true,
                                       true));
  EXPECT_EQ("\\d", Ascii(p));

  // regex_cache_clear frees the entry: the next call compiles again.
  S::regex_cache_clear();
  p = this->T("\\d");
  ASSERT_TRUE(this->T("x5").regex_find(m, p, 0, 0, false, false, Kelu::RX_EXTENDED, 0, false,
                                       true, true));
  EXPECT_EQ("[[:digit:]]", Ascii(p));
  // An empty pattern frees it too, whatever the other arguments.
  S empty;
  EXPECT_FALSE(this->T("x5").regex_find(m, empty, 3, 9, true, true, 0, 0, true, true, false));
  p = this->T("\\d");
  ASSERT_TRUE(this->T("x5").regex_find(m, p, 0, 0, false, false, Kelu::RX_EXTENDED, 0, false,
                                       true, true));
  EXPECT_EQ("[[:digit:]]", Ascii(p));

  // A failed compilation leaves the entry empty: the same pattern compiles
  // (and fails) again, and then a good one works.
  for (int i = 0; i < 2; ++i) {
    p = this->T("(\\d");
    EXPECT_FALSE(this->T("(5").regex_find(m, p, 0, 0, false, false, Kelu::RX_EXTENDED, 0, false,
                                          true, true));
    EXPECT_EQ("([[:digit:]]", Ascii(p));
  }
  EXPECT_TRUE(this->Find(m, "(5", "\\(\\d"));

  // The classes' entries are separate: clearing the other class's keeps
  // this one's.
  p = this->T("\\d");
  ASSERT_TRUE(this->T("x5").regex_find(m, p, 0, 0, false, false, Kelu::RX_EXTENDED, 0, false,
                                       true, true));
  Kelu::stringEx::regex_cache_clear();
  Kelu::wstringEx::regex_cache_clear();
  S::regex_cache_clear();
}

// Each thread compiles its own pattern into its own entry and keeps finding
// with it, while another thread uses another pattern; a compiled pattern is
// shared by both.
TYPED_TEST(StrRegex, EachThreadHasItsOwnCacheEntry) {
  using S = TypeParam;
  const CSharedHandle<CompiledRegex> shared = this->Compile("[[:alpha:]]+");
  std::atomic<int> failures(0);
  auto work = [&](const char* pattern, const char* text, size_t pos, size_t len) {
    for (int i = 0; i < 200; ++i) {
      S p = Text<S>(pattern);
      RangeList m;
      if (!Text<S>(text).regex_find(m, p, 0, 0, false, true, Kelu::RX_EXTENDED, 0, false, true,
                                    true) ||
          m.size() != 1 || m[0] != CRange(pos, len)) {
        ++failures;
      }
      // The first call in the thread compiles (expanded text handed back),
      // later ones hit.
      const bool expanded = Ascii(p) != pattern;
      if (expanded != (i == 0)) ++failures;
      RangeList w;
      if (!Text<S>("12 ab 3").regex_find(w, shared, 0, 0, 0, false, true) ||
          w[0] != CRange(3, 2)) {
        ++failures;
      }
    }
    S::regex_cache_clear();
  };
  // The main thread's entry holds the first pattern already: the threads
  // still compile their own.
  RangeList m;
  ASSERT_TRUE(this->Find(m, "ab12", "\\d+"));
  std::thread one(work, "\\d+", "ab12", 2, 2);
  std::thread two(work, "\\s", "ab 12", 2, 1);
  one.join();
  two.join();
  EXPECT_EQ(0, failures.load());
  // Threads that end without clearing their entries do not leak them.
  std::thread three([] {
    S p = Text<S>("a");
    RangeList r;
    Text<S>("a").regex_find(r, p, 0, 0, false, false, Kelu::RX_EXTENDED, 0, false, false, true);
  });
  three.join();
}

// The first match of pattern (shorthands expanded) in subject, as
// "start-end", or "none".
template <class S>
std::string FirstMatch(const S& pattern, const S& subject, bool nocase) {
  S p(pattern);
  RangeList m;
  if (!subject.regex_find(m, p, 0, 0, nocase, false, Kelu::RX_ADVANCED, 0, false, true, true)) {
    return "none";
  }
  return std::to_string(m[0].pos) + "-" + std::to_string(m[0].pos + m[0].len);
}

struct WideCase {
  const wchar_t* pattern;
  const wchar_t* subject;
  bool nocase;
  const char* match;
};

void ExpectWideMatches(const std::vector<WideCase>& cases) {
  for (const WideCase& c : cases) {
    EXPECT_EQ(c.match, FirstMatch(Kelu::wstringEx(c.pattern), Kelu::wstringEx(c.subject), c.nocase))
        << std::hex << "pattern U+" << static_cast<uint32_t>(c.pattern[0]) << ", subject U+"
        << static_cast<uint32_t>(c.subject[0]);
  }
  Kelu::wstringEx::regex_cache_clear();
}

// Case-blind wide matching takes every character that folds as the
// pattern's does, in both directions, in brackets, ranges, negated classes
// and back references. The answers are PCRE2's (UTF, caseless); Python's re
// gives the same but for the back reference (it finds nothing) and the
// Turkish letters (it takes dotless i and capital I with dot for i).
TEST(StrRegexWide, CaseBlindMatchingKnowsEveryCaseOfALetter) {
  ExpectWideMatches({
      {L"\u039B\u038C\u0393\u039F\u03A3", L"\u03BB\u03CC\u03B3\u03BF\u03C2", true, "0-5"},
      {L"\u03C3", L"\u03C2", true, "0-1"},  // sigma, final sigma
      {L"\u03A3", L"\u03C2", true, "0-1"},  // capital sigma, final sigma
      {L"\u03C2", L"\u03C3", true, "0-1"},
      {L"k", L"\u212A", true, "0-1"},  // Kelvin sign
      {L"K", L"\u212A", true, "0-1"},
      {L"\u00E5", L"\u212B", true, "0-1"},  // Angstrom sign
      {L"\u00B5", L"\u03BC", true, "0-1"},  // micro sign, mu
      {L"\u03BC", L"\u00B5", true, "0-1"},
      {L"\u017F", L"s", true, "0-1"},  // long s
      {L"s", L"\u017F", true, "0-1"},
      {L"\u03B8+", L"\u03D1\u03F4\u0398", true, "0-3"},  // theta: its symbols, capital
      {L"\u03B9+", L"\u0345\u1FBE\u0399", true, "0-3"},
      {L"[\u03C3]", L"\u03C2", true, "0-1"},
      {L"[\u0391-\u03A9]+", L"\u03BB\u03BF\u03B3\u03BF\u03C2", true, "0-5"},
      {L"[^\u03C3]", L"\u03C2x", true, "1-2"},
      {L"(\u03C3)\\1", L"\u03C3\u03C2", true, "0-2"},
      // The Turkish letters fold to themselves only.
      {L"\u0131", L"I", true, "none"},
      {L"\u0130", L"i", true, "none"},
  });
}

// Beyond the BMP every character takes its own case and class, never that of
// the character of plane 0 with the same low 16 bits. The answers are
// Python's re (PCRE2 with UCP for the bracket classes).
TEST(StrRegexWide, CharactersBeyondTheBmpTakeTheirOwnCaseAndClass) {
  ExpectWideMatches({
      {L"\U00020041", L"\U00020061", true, "none"},  // CJK ideographs
      {L"\U00020100", L"\U00020101", true, "none"},
      {L"\U00010400", L"\U00010450\U00010428", true, "1-2"},  // Deseret, Shavian
      {L"\U00010428", L"\U00010448\U00010400", true, "1-2"},
      {L"\\w+", L"ab\U00020000cd", false, "0-5"},
      {L"\\w", L"\U0001D400", false, "0-1"},  // mathematical bold A
      {L"[[:alpha:]]+", L"\U00010400\U00010428", false, "0-2"},
      {L"[[:upper:]]", L"a\U00010400", false, "1-2"},
      {L"[[:lower:]]", L"A\U00010428", false, "1-2"},
      {L"[[:lower:]]", L"\U00010400", true, "0-1"},
      {L"\\d+", L"\U0001D7CE\U0001D7CF", false, "0-2"},
      {L"[[:graph:]]", L"\U00010420", false, "0-1"},
  });
}

// A narrow program compiled through the thread's cache is used only under
// the locale it was compiled in: each pattern runs under C and then
// de_DE.ISO-8859-1, and the other way round. The answers are Python's re with
// re.LOCALE (for \w) and PCRE2 with the locale's tables.
TEST(StrRegexLocale, CachedProgramsFollowTheLocale) {
  const std::string folder = kelu_test::LocaleFolder(std::string());
  if (folder.empty() || !kelu_test::BuildLocale("de_DE", "ISO-8859-1", folder)) {
    GTEST_SKIP() << "localedef or the sources of de_DE/ISO-8859-1 are missing";
  }
  const kelu_test::FreshEnv env{
      true, {"LC_"}, {{"LOCPATH", folder}, {"LSAN_OPTIONS", kelu_test::LocaleLeakOptions(folder)}}};
  std::string output;
  EXPECT_EQ(0, kelu_test::RunTestWithEnv("StrRegexLocale.DISABLED_SwitchingLocales", env, &output))
      << output;
}

TEST(StrRegexLocale, DISABLED_SwitchingLocales) {
  struct Case {
    const char* pattern;
    bool nocase;
    const char* subject;
    const char* in_c;
    const char* in_de;
  };
  const Case kCases[] = {
      {"[[:alpha:]]+", false, "\xE9t\xE9", "1-2", "0-3"},
      {"\\w+", false, "\xE9t\xE9", "1-2", "0-3"},
      {"[[:lower:]]+", false, "\xC9t\xE9", "1-2", "1-3"},
      {"[[:upper:]]+", false, "a\xC9\x42", "2-3", "1-3"},
      {"[[:punct:]]", false, "\xA7!", "1-2", "0-1"},
      {"[[:lower:]]+", true, "\xC9T\xE9", "1-2", "0-3"},  // case-blind: the letters
  };
  const char* const kGerman = "de_DE.ISO-8859-1";
  for (const Case& c : kCases) {
    const Kelu::stringEx pattern(c.pattern);
    const Kelu::stringEx subject(c.subject);
    // The first search of each order compiles, the second finds the entry.
    for (const char* first : {"C", kGerman}) {
      Kelu::stringEx::regex_cache_clear();
      for (const char* locale : {first, first == kGerman ? "C" : kGerman}) {
        ASSERT_NE(nullptr, setlocale(LC_CTYPE, locale)) << locale;
        EXPECT_EQ(locale == kGerman ? c.in_de : c.in_c, FirstMatch(pattern, subject, c.nocase))
            << c.pattern << " under " << locale << " after " << first;
      }
    }
  }
  // A thread that takes the C locale for itself (the store's searches do)
  // while the process's is German gets the C locale's answers, and then the
  // German ones again.
  ASSERT_NE(nullptr, setlocale(LC_CTYPE, kGerman));
  const Kelu::stringEx alpha("[[:alpha:]]+");
  const Kelu::stringEx word("\xE9t\xE9");
  EXPECT_EQ("0-3", FirstMatch(alpha, word, false));
  {
    const Kelu::CCLocaleScope c_locale;
    EXPECT_EQ("1-2", FirstMatch(alpha, word, false));
  }
  EXPECT_EQ("0-3", FirstMatch(alpha, word, false));
}

}  // namespace
