// Hostile patterns end in a result code with bounded work and memory: deep
// nesting, huge bounds, long classes, many groups and colours.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "regex/regex.h"
#include "regex/regex_test_util.h"
#include "common/sanitizer.h"

namespace Kelu {
namespace {

using rx_test::CompileCode;

std::string Repeat(const std::string& text, int n) {
  std::string out;
  out.reserve(text.size() * n);
  for (int i = 0; i < n; ++i) out += text;
  return out;
}

// The pattern with bytes above 0x7F as \xNN.
std::string Printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    static const char kHex[] = "0123456789ABCDEF";
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

struct HostileCase {
  const char* what;
  std::string pattern;
  int flags;
  int code;
};

std::vector<HostileCase> HostileCases() {
  std::string many_alternatives;
  for (int i = 0; i < 20000; ++i) many_alternatives += i ? "|(a)" : "(a)";
  // Long patterns take memory in proportion to their length: 200,000
  // characters of a literal, or of words, compile (a state and an arc
  // each; 120,000 in the sanitizers' builds).
  const size_t chars = kelu_test::kSanitized ? 120000 : 200000;
  std::string literal = "***=";
  std::mt19937 rng(23);
  while (literal.size() < chars) literal += static_cast<char>('a' + rng() % 26);
  std::string words;
  for (int i = 0; words.size() < chars; ++i) {
    words += (i ? "|word" : "word") + std::to_string(i) + "x";
  }
  return {
      {"100,000 open parentheses", Repeat("(", 100000), RX_ADVANCED, RX_ESPACE},
      {"100,000 basic open groups", Repeat("\\(", 100000), RX_BASIC, RX_ESPACE},
      {"100,000 lookaheads", Repeat("(?=", 100000), RX_ADVANCED, RX_ESPACE},
      {"lookaheads nested 64 deep", Repeat("(?=a", 64) + Repeat(")", 64), RX_ADVANCED, 0},
      {"lookaheads nested 65 deep", Repeat("(?=a", 65) + Repeat(")", 65), RX_ADVANCED, RX_ESPACE},
      {"nesting just under the limit", Repeat("(", 300) + "a" + Repeat(")", 300), RX_EXTENDED, 0},
      {"nested bounds", "((a{255}){255}){255}", RX_ADVANCED, RX_ESPACE},
      // Half a million states (a quarter of that in the sanitizers'
      // builds): well within the bound on the automaton's memory.
      {"bounds in series", Repeat("a{255}", kelu_test::kSanitized ? 500 : 2000), RX_ADVANCED, 0},
      {"bounded group", "(a{255}){255}", RX_ADVANCED, 0},
      {"bound past the limit", "a{99999999999999999999}", RX_ADVANCED, RX_BADCOUNT},
      {"long class", "[" + Repeat("a-z0-9", 100000) + "]", RX_ADVANCED, 0},
      {"long class name", "[[:" + Repeat("a", 100000) + ":]]", RX_ADVANCED, RX_BADCLASS},
      {"long collating name", "[[." + Repeat("a", 100000) + ".]]", RX_ADVANCED, RX_BADCOLL},
      {"many groups in one branch", Repeat("(a)", 5000), RX_ADVANCED, RX_ESPACE},
      {"many capturing alternatives", many_alternatives, RX_ADVANCED, RX_ESPACE},
      {"many comments", Repeat("(?#x)", 100000) + "a", RX_ADVANCED, 0},
      // Constraint moves collapse the run one boundary after another.
      {"many word constraints", Repeat("\\y", 10000), RX_ADVANCED, 0},
      {"many mixed word constraints", Repeat("\\m\\y\\M\\Y", 2500), RX_ADVANCED, 0},
      {"word constraints between optional characters", Repeat("\\ya?", 300), RX_ADVANCED, 0},
      {"many dots", Repeat(".", 30000), RX_ADVANCED, 0},
      {"long literal", literal, RX_EXTENDED, 0},
      {"long alternation of words", words, RX_EXTENDED, 0},
      {"long hexadecimal escape", "\\x" + Repeat("f", 100000), RX_ADVANCED, 0},
  };
}

TEST(RegexHostile, PatternsEndInAResultCode) {
  if (kelu_test::kTsan) GTEST_SKIP() << kelu_test::kTsanOneThreadReason;
  for (const HostileCase& c : HostileCases()) {
    EXPECT_EQ(c.code, CompileCode<char>(c.pattern, c.flags)) << c.what;
    EXPECT_EQ(c.code, CompileCode<wchar_t>(c.pattern, c.flags)) << c.what;
  }
}

TEST(RegexHostile, ConstraintLoopsCompile) {
  if (kelu_test::kTsan) GTEST_SKIP() << kelu_test::kTsanOneThreadReason;
  // Two or three constraints in a repeated group read no character, so
  // moving them round the loop never ends on its own; every such loop of a
  // small pattern compiles, and matches as the loop left out.
  static const char* const kConstraints[] = {"^",   "$",   "\\y", "\\Y",   "\\m",
                                             "\\M", "\\A", "\\Z", "(?=a)", "(?!b)"};
  for (const char* x : kConstraints) {
    for (const char* y : kConstraints) {
      for (const std::string& body :
           {std::string(x) + y, std::string(x) + y + x, std::string(x) + "|" + y}) {
        for (const std::string& pattern :
             {"(" + body + ")*a", "a(?:" + body + ")*", "(b|" + body + ")+a"}) {
          for (int flags : {RX_ADVANCED, RX_ADVANCED | RX_NEWLINE}) {
            EXPECT_EQ(0, CompileCode<char>(pattern, flags)) << pattern;
            EXPECT_EQ(0, CompileCode<wchar_t>(pattern, flags)) << pattern;
          }
        }
      }
    }
  }
  // Loops of many constraints end in a code at once, compiled or refused
  // by the bound on the optimiser's moves.
  const std::string kLoops[] = {"((^|$|\\y|\\Y|\\m|\\M)*)*", "(((^$)*(\\y\\Y)*)*(\\m\\M)*)*a",
                                Repeat("(\\y|\\Y)*", 40), Repeat("(\\ya?|\\Yb?)*", 30),
                                "(\\y|\\Y|^|$|\\m|\\M|(?=x)|(?!y)|\\A|\\Z)*(\\y|\\Y|^|$|\\m|\\M)*"};
  for (const std::string& pattern : kLoops) {
    const kelu_test::CpuStopwatch watch;
    const int code = CompileCode<char>(pattern, RX_ADVANCED);
    EXPECT_TRUE(code == 0 || code == RX_ESPACE) << pattern << " gave " << code;
    EXPECT_LT(watch.Seconds(), 4.0 * kelu_test::kSlowdown) << pattern;
  }
}

// A short pattern of word constraints beside many characters of colours of
// their own (bytes above 0x7F, no word characters in the narrow instance,
// or punctuation) was refused slowly: every colour outside the word class
// gets an arc of each constraint, and the states the constraint moves make
// for one colour were not found again for the next once their lists held
// more than sixteen arcs (22 bytes: a second and 75 MB, then RX_ESPACE).
TEST(RegexHostile, WordConstraintsBesideManyColoursCompileAtOnce) {
  const std::string high = "\xE0\xE1\xE2\xE3\xE4\xE5\xE6\xE7\xE8\xE9\xEA\xEB\xEC\xED";
  const std::string punct = "!\"#%&,-/:;=@~`";
  std::string many;
  for (int c = 0x80; c < 0x80 + 48; ++c) many += static_cast<char>(c);
  struct Case {
    std::string pattern;
    int flags;
  };
  const Case kCases[] = {
      {high + "\\y\\Y\\Y\\m", RX_ADVANCED},
      {"\\y\\Y\\Y\\m" + high, RX_ADVANCED},
      {high.substr(0, 7) + "\\y\\Y\\Y\\m" + high.substr(7), RX_ADVANCED},
      {punct + "\\y\\Y\\Y\\m", RX_ADVANCED},
      {punct + "\\Y\\M\\y\\m", RX_ADVANCED | RX_ICASE},
      {punct + "\\y\\Y\\Y\\m", RX_ADVANCED | RX_NEWLINE},
      {many + "\\y\\Y\\Y\\m\\y\\Y\\Y\\m", RX_ADVANCED},
      {many + "(?=\\Y)\\Y\\y(?!a)\\m", RX_ADVANCED},
      {many + "$\\Y^\\Y\\y", RX_ADVANCED | RX_NEWLINE},
  };
  for (const Case& c : kCases) {
    for (bool wide : {false, true}) {
      const kelu_test::CpuStopwatch watch;
      const int code =
          wide ? CompileCode<wchar_t>(c.pattern, c.flags) : CompileCode<char>(c.pattern, c.flags);
      EXPECT_EQ(0, code) << Printable(c.pattern) << (wide ? " wide" : " narrow");
      // A millisecond in an optimised build.
      EXPECT_LT(watch.Seconds(), 0.5 * kelu_test::kSlowdown) << Printable(c.pattern);
    }
  }
  // They match as written: after the punctuation a non-word character, or
  // none, keeps both sides of \Y alike; a letter there cannot follow \y.
  std::string spans;
  EXPECT_EQ(0, rx_test::Match<char>(punct + "\\Y\\Y!", RX_ADVANCED, "x" + punct + "!", &spans));
  EXPECT_EQ("1-16", spans);
  EXPECT_EQ(RX_NOMATCH, rx_test::Match<char>(punct + "\\Y\\Y!", RX_ADVANCED, punct + "a!", &spans));
  EXPECT_EQ(0, rx_test::Match<wchar_t>(high + "\\y", RX_ADVANCED, high + "-", &spans));
  EXPECT_EQ(RX_NOMATCH, rx_test::Match<char>(high + "\\y", RX_ADVANCED, high + "-", &spans));
  EXPECT_EQ(RX_NOMATCH,
            rx_test::Match<char>(high + "\\y\\Y\\Y\\ma", RX_ADVANCED, high + "a", &spans));
}

TEST(RegexHostile, WideColoursStopAtTheSixteenBitLimit) {
  // Each distinct character alone in its atom takes a colour of its own.
  std::wstring many;
  for (wchar_t c = 0x4E00; c < 0x4E00 + 40000; ++c) many.push_back(c);
  rx_test::Compiled h;
  EXPECT_EQ(RX_ESPACE, rx_test::CompileInto(&h, many, RX_ADVANCED));
  std::wstring fewer(many, 0, 20000);
  EXPECT_EQ(0, rx_test::CompileInto(&h, fewer, RX_ADVANCED));
  EXPECT_EQ(20000u + 4u, rx_test::MapOf<wchar_t>(h)->highest);
  rx_free(&h.handle);
}

TEST(RegexHostile, WidePatternsOfManyColoursCompileAndMatchInNearLinearTime) {
  // Tens of thousands of distinct characters, each a colour of its own: the
  // arcs between states with long lists are found through the NFA's index,
  // and an automaton state does not pay for every colour there is.
  struct Case {
    const char* what;
    int count;
    bool alternation;
  };
  const Case kCases[] = {
      {"alternation of 20,000", 20000, true},
      {"alternation of 30,000", 30000, true},
      {"literal of 30,000", 30000, false},
  };
  for (const Case& c : kCases) {
    std::wstring pattern;
    for (int i = 0; i < c.count; ++i) {
      if (c.alternation && i != 0) pattern += L'|';
      pattern += static_cast<wchar_t>(0x4E00 + i);
    }
    const kelu_test::CpuStopwatch compiling;
    rx_test::Compiled h;
    ASSERT_EQ(0, rx_test::CompileInto(&h, pattern, RX_EXTENDED)) << c.what;
    // Under a second in an optimised build; the bound leaves room for the
    // sanitizers and a busy machine.
    EXPECT_LT(compiling.Seconds(), 8.0 * kelu_test::kSlowdown) << c.what;
    // The alternation's characters, or the literal itself, in a longer text;
    // and the same with each alternative's character (the literal's last)
    // replaced, which the automaton reads to its end without a match.
    std::wstring chars;
    for (int i = 0; i < c.count; ++i) chars += static_cast<wchar_t>(0x4E00 + i);
    const std::wstring found = L"xy" + chars + L"z";
    std::wstring missed = found;
    if (c.alternation) {
      for (size_t i = 2; i < missed.size() - 1; ++i) missed[i] = L'q';
    } else {
      missed[missed.size() - 2] = L'q';
    }
    // Each call within about a second (a fifth of one in an optimised build;
    // seconds when every new state of the automaton cleared a transition per
    // colour).
    // The sanitizers' rounds, many times slower, make the calls once.
    const struct {
      const char* what;
      int eflags;
      bool sanitized;
    } kRuns[] = {{"shared cache", 0, true},
                 {"shared cache again", 0, false},
                 {"small cache", RX_SMALL_CACHE, false}};
    for (const auto& run : kRuns) {
      if (kelu_test::kSanitized && !run.sanitized) continue;
      rx_match m[1];
      const kelu_test::CpuStopwatch finding;
      ASSERT_EQ(0, rx_exec(&h.handle, found.data(), found.size(), nullptr, 1, m, run.eflags))
          << c.what << ", " << run.what;
      EXPECT_LT(finding.Seconds(), 1.0 * kelu_test::kSlowdown) << c.what << ", " << run.what;
      EXPECT_EQ(2, m[0].start) << c.what;
      EXPECT_EQ(c.alternation ? 3 : 2 + c.count, m[0].end) << c.what;
      const kelu_test::CpuStopwatch missing;
      EXPECT_EQ(RX_NOMATCH,
                rx_exec(&h.handle, missed.data(), missed.size(), nullptr, 1, m, run.eflags))
          << c.what << ", " << run.what;
      EXPECT_LT(missing.Seconds(), 1.0 * kelu_test::kSlowdown) << c.what << ", " << run.what;
    }
  }
}

TEST(RegexHostile, WideAnchoredAlternationsCompileInNearLinearTime) {
  // Every branch's anchor crosses the one state where the branches meet,
  // which has an arc for every colour; each crossing used to read them all
  // (10,000 branches: seconds).
  struct Case {
    const char* what;
    bool end_anchor;
    int flags;
  };
  const Case kCases[] = {
      {"^c", false, RX_EXTENDED},
      {"^c$", true, RX_EXTENDED},
      {"^c$ by lines", true, RX_EXTENDED | RX_NEWLINE},
  };
  const int kBranches = kelu_test::kSanitized ? 4000 : 10000;
  const wchar_t last = static_cast<wchar_t>(0x4E00 + kBranches - 1);
  for (const Case& c : kCases) {
    std::wstring pattern;
    for (int i = 0; i < kBranches; ++i) {
      if (i != 0) pattern += L'|';
      pattern += L'^';
      pattern += static_cast<wchar_t>(0x4E00 + i);
      if (c.end_anchor) pattern += L'$';
    }
    const kelu_test::CpuStopwatch watch;
    rx_test::Compiled h;
    ASSERT_EQ(0, rx_test::CompileInto(&h, pattern, c.flags)) << c.what;
    const double secs = watch.Seconds();
    // Well under a second in an optimised build; room for the sanitizers
    // and a busy machine.
    EXPECT_LT(secs, 2.0 * kelu_test::kSlowdown) << c.what;
    // The anchors still hold: a branch's character at the start (alone, or
    // on a line of its own under RX_NEWLINE), not after another character.
    const bool lines = (c.flags & RX_NEWLINE) != 0;
    const struct {
      std::wstring subject;
      const char* expect;
    } kSubjects[] = {
        {std::wstring(1, last), "0-1"},
        {std::wstring(1, last) + L"x", c.end_anchor ? "none" : "0-1"},
        {std::wstring(L"x") + last, "none"},
        {std::wstring(L"-\n") + last + L"\n-", lines ? "2-3" : "none"},
    };
    for (const auto& k : kSubjects) {
      rx_match m[1];
      const int r = rx_exec(&h.handle, k.subject.data(), k.subject.size(), nullptr, 1, m, 0);
      const std::string got =
          r == 0 ? std::to_string(m[0].start) + "-" + std::to_string(m[0].end)
                 : r == RX_NOMATCH ? "none" : "code " + std::to_string(r);
      EXPECT_EQ(k.expect, got) << c.what << " on a subject of " << k.subject.size();
    }
  }
  // Thirty thousand branches (nearly as many colours as there may be)
  // compile and match as fast.
  std::wstring pattern;
  for (int i = 0; i < 30000; ++i) {
    if (i != 0) pattern += L'|';
    pattern += L'^';
    pattern += static_cast<wchar_t>(0x4E00 + i);
  }
  const kelu_test::CpuStopwatch watch;
  rx_test::Compiled h;
  ASSERT_EQ(0, rx_test::CompileInto(&h, pattern, RX_EXTENDED));
  const std::wstring subject(1, static_cast<wchar_t>(0x4E00 + 29999));
  rx_match m[1];
  EXPECT_EQ(0, rx_exec(&h.handle, subject.data(), subject.size(), nullptr, 1, m, 0));
  EXPECT_LT(watch.Seconds(), 4.0 * kelu_test::kSlowdown);
}

TEST(RegexHostile, WideRangesAcrossTheWholeValueSpace) {
  // Ranges of any length cost at most one pass over the blocks of the code
  // points.
  rx_test::Compiled h;
  EXPECT_EQ(0, rx_test::CompileInto(&h, std::wstring(L"[\\u0000-\\U7fffffff]"), RX_ADVANCED));
  rx_free(&h.handle);
  EXPECT_EQ(
      0, rx_test::CompileInto(&h, std::wstring(L"[\\u0000-\\U7fffffff]"), RX_ADVANCED | RX_ICASE));
  rx_free(&h.handle);
  EXPECT_EQ(
      0, rx_test::CompileInto(&h, std::wstring(L"[\\u0041-\\U0001ffff]"), RX_ADVANCED | RX_ICASE));
  rx_free(&h.handle);
  // 0xFFFFFFFF is -1 as a signed wide character: the range is reversed.
  EXPECT_EQ(RX_BADRANGE, rx_test::CompileInto(&h, std::wstring(L"[a-\\Uffffffff]"), RX_ADVANCED));
}

TEST(RegexHostile, RandomAsciiPatternsAgreeInBothInstances) {
  if (kelu_test::kTsan) GTEST_SKIP() << kelu_test::kTsanOneThreadReason;
  // Patterns pieced together from syntax fragments: every compile ends in a
  // known code, and the two instances agree on code, groups and info. (Numeric
  // escapes are left out: the narrow instance keeps 8 signed bits of them.)
  static const char* const kPieces[] = {
      "a",  "b",   "(",     ")",   "(?:", "(?=", "(?!",       "|",     "*",          "+", "?",
      "*?", "{2}", "{1,3}", "{",   "}",   "[",   "]",         "[^",    "-",          "^", "$",
      ".",  "\\d", "\\w",   "\\y", "\\1", "\\2", "[:alpha:]", "[=a=]", "[.hyphen.]", ":", "=",
      ",",  " ",   "#",     "\\",  "\\(", "\\)", "\\{",       "\\}",   "***"};
  static const int kFlags[] = {RX_BASIC,
                               RX_EXTENDED,
                               RX_ADVANCED,
                               RX_ADVANCED | RX_EXPANDED,
                               RX_ADVANCED | RX_ICASE,
                               RX_LITERAL,
                               RX_ADVANCED | RX_NEWLINE,
                               RX_EXTENDED | RX_NOSUB};
  static const std::set<int> kCodes = {0,          RX_BADPAT,   RX_BADCOLL,   RX_BADCLASS,
                                       RX_BADESC,  RX_BADREF,   RX_NOBRACKET, RX_NOPAREN,
                                       RX_NOBRACE, RX_BADCOUNT, RX_BADRANGE,  RX_ESPACE,
                                       RX_BADRPT,  RX_INTERNAL, RX_BADOPT};
  std::mt19937 random(2112);
  for (int round = 0; round < 20000; ++round) {
    std::string pattern;
    const int n = 1 + static_cast<int>(random() % 12);
    for (int i = 0; i < n; ++i) pattern += kPieces[random() % (sizeof kPieces / sizeof kPieces[0])];
    const int flags = kFlags[random() % (sizeof kFlags / sizeof kFlags[0])];
    rx_test::Compiled narrow, wide;
    const int a = rx_test::CompileInto(&narrow, pattern, flags);
    const int b = rx_test::CompileInto(&wide, rx_test::Widen(pattern), flags);
    ASSERT_EQ(1u, kCodes.count(a)) << pattern << " flags " << flags;
    ASSERT_NE(RX_INTERNAL, a) << pattern << " flags " << flags;
    ASSERT_EQ(a, b) << pattern << " flags " << flags;
    if (a == 0) {
      ASSERT_EQ(narrow.handle.group_count, wide.handle.group_count) << pattern;
      ASSERT_EQ(narrow.handle.info, wide.handle.info) << pattern;
    }
  }
}

}  // namespace
}  // namespace Kelu
