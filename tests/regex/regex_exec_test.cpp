// rx_exec: whole matches, sub-match dissection, back references, lookahead
// constraints, exec flags and newline modes, in both instances; a
// differential test of whole-match spans against the C library's regexec.
#include <gtest/gtest.h>
#include <regex.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <clocale>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "regex_test_util.h"
#include "tre_peer.h"
#include "common/sanitizer.h"

namespace Kelu {
namespace {

using rx_test::As;
using rx_test::Compiled;
using rx_test::CompileInto;
using rx_test::Match;

struct Case {
  const char* pattern;
  int flags;
  const char* subject;
  int eflags;
  int code;           // expected result (100 + code: compile error)
  const char* spans;  // expected spans on a match
};

const int A = RX_ADVANCED;
const int E = RX_EXTENDED;
const int B = RX_BASIC;
const int NL = RX_NEWLINE;

const Case kCases[] = {
    // Whole match: leftmost, then longest (shortest where the root prefers it).
    {"b+|ab", A, "xabb", 0, 0, "1-3"},
    {"a+?", A, "aaa", 0, 0, "0-1"},
    {"a+", A, "baaa", 0, 0, "1-4"},
    {"x*", A, "abc", 0, 0, "0-0"},
    {"", A, "abc", 0, 0, "0-0"},
    {"", A, "", 0, 0, "0-0"},
    {"a|ab|abc", E, "abcd", 0, 0, "0-3"},
    {"a", A, "b", 0, RX_NOMATCH, ""},
    {"a^b", A, "a^b", 0, RX_NOMATCH, ""},
    // Dissection.
    {"(a|ab)(c|bcd)", A, "abcd", 0, 0, "0-4 0-1 1-4"},
    {"(a*)(a*)", A, "aaa", 0, 0, "0-3 0-3 3-3"},
    // The left part takes the longest split after which the rest still
    // reaches the end: "ab", then "c", then "d".
    {"(a|ab)(c|bcd)(d*)", A, "abcd", 0, 0, "0-4 0-2 2-3 3-4"},
    // The first quantifier makes the root prefer the shortest match: the
    // empty one, and both groups empty.
    {"(a*?)(a*)", A, "aaa", 0, 0, "0-0 0-0 0-0"},
    // The last iteration was "b": group 2 did not take part in it.
    {"((a)|b)+", A, "ab", 0, 0, "0-2 1-2 -"},
    {"(a)|(b)", A, "b", 0, 0, "0-1 - 0-1"},
    {"(a)*", E, "aaa", 0, 0, "0-3 2-3"},
    {"(?:a(b))c", A, "abc", 0, 0, "0-3 1-2"},
    {"\\(a\\)\\(b*\\)", B, "abbb", 0, 0, "0-4 0-1 1-4"},
    // Constraints in a loop that reads no character: one pass holds at a
    // place as well as many, so a repetition of them takes at most one.
    {"(^$)*a", A, "ab", 0, 0, "0-1 -"},
    {"a(^$)*", A, "ab", 0, 0, "0-1 -"},
    {"(?:^$)+", A, "ab", 0, RX_NOMATCH, ""},
    {"(?:^$)+", A, "", 0, 0, "0-0"},
    {"($^)*b", A, "ab", 0, 0, "1-2 -"},
    {"(a|^$)*b", A, "ab", 0, 0, "0-2 0-1"},
    {"(^$)*", E, "ab", 0, 0, "0-0 -"},
    {"\\(^$\\)*", B, "ab", 0, 0, "0-0 -"},
    {"((?=a)|^)*a", A, "ba", 0, 0, "1-2 1-1"},
    {"(?:\\y|\\Y)*b", A, "a b", 0, 0, "2-3"},
    {"(?:^$\n)*x", A | NL, "a\n\nx", 0, 0, "2-4"},
    // Back references.
    {"(a+)\\1", A, "aaaa", 0, 0, "0-4 0-2"},
    {"(a)\\1", A | RX_ICASE, "aA", 0, 0, "0-2 0-1"},
    {"(a*)b\\1", A, "b", 0, 0, "0-1 0-0"},
    {"(a)?b\\1", A, "ba", 0, RX_NOMATCH, ""},
    {"(a|b)\\1", A, "abba", 0, 0, "1-3 1-2"},
    {"\\(ab*\\)c\\1", B, "xabbcabb", 0, 0, "1-8 1-4"},
    {"(x)(y)\\2\\1", A, "xyyx", 0, 0, "0-4 0-1 1-2"},
    {"(b)\\1{2}", A, "abbbb", 0, 0, "1-4 1-2"},
    // A part whose texts all have one length fixes its split; word
    // boundaries and lookahead constraints read no character of their own.
    {"\\y(\\w+) \\1\\y", A, "cat the the dog", 0, 0, "4-11 4-7"},
    {"\\y(\\w+) \\1\\y", A, "the theory", 0, RX_NOMATCH, ""},
    {"(x(?=y))(y+)\\2", A, "xyyyy", 0, 0, "0-5 0-1 1-3"},
    {"(a+)(?=a)\\1", A, "aaaa", 0, 0, "0-4 0-2"},
    {"(a+)(?=ab)\\1b", A, "aaab", 0, 0, "1-4 1-2"},
    {"(a+)\\1b", A, "aaaab", 0, 0, "0-5 0-2"},
    {"(?:(a)\\1){2}b", A, "aaaab", 0, 0, "0-5 2-3"},
    // A starred reference matches copies of its group's text only, also
    // when its zero-repetition bypass is taken.
    {"\\(.\\)\\1*", B, "abc", 0, 0, "0-1 0-1"},
    {"\\(.\\)\\1*", B, "aab", 0, 0, "0-2 0-1"},
    {"(x)?b\\1*", A, "bx", 0, 0, "0-1 -"},
    // The left side of a concatenation is asked for its other ways to cover
    // the same span before the split moves.
    {"(a*)*b\\1", A, "aba", 0, 0, "0-3 0-1"},
    {"(?:(b{1,2})b?)?\\1a+", A, "bbbacca", 0, 0, "0-4 0-1"},
    {"\\(.\\{1,2\\}\\)*\\1", B, "dcdc", 0, 0, "0-4 0-2"},
    // A begin whose candidates all fail, the empty one too, passes the
    // search on to the next begin.
    {"(?:(a*)z)?\\1", A, "aza", 0, 0, "0-3 0-1"},
    {"(?:(a*)z)?\\1", A, "xaza", 0, 0, "1-4 1-2"},
    // References inside a repeated group are checked in every iteration.
    {"(?:(.)\\1)+", A, "abcc", 0, 0, "2-4 2-3"},
    {"^((a|b)\\2)*$", A, "abaa", 0, RX_NOMATCH, ""},
    {"^((a|b)\\2)*$", A, "aabb", 0, 0, "0-4 2-4 2-3"},
    // A group's anchors hold where the group matched, not at its reference.
    {"(^a?)b\\1", A, "b", 0, 0, "0-1 0-0"},
    {"\\(^a*\\)b\\1", B, "b", 0, 0, "0-1 0-0"},
    {"(^a)b\\1", A, "aba", 0, 0, "0-3 0-1"},
    {"(a$)\n\\1", A | NL, "a\nab", 0, 0, "0-3 0-1"},
    // An abandoned alternative leaves no capture behind.
    {"(a|b)\\1|\\1b", A, "ab", 0, RX_NOMATCH, ""},
    // Lookahead constraints.
    {"a(?=b)", A, "ab", 0, 0, "0-1"},
    {"a(?=b)", A, "ac", 0, RX_NOMATCH, ""},
    {"a(?!b)", A, "ab", 0, RX_NOMATCH, ""},
    {"a(?!b)", A, "abac", 0, 0, "2-3"},
    {"\\w+(?=:)", A, "ab cd:", 0, 0, "3-5"},
    {"a(?=b(?=c))", A, "abdabc", 0, 0, "3-4"},
    // Anchors and exec flags.
    {"^a", A, "a", RX_NOTBOL, RX_NOMATCH, ""},
    {"\\Aa", A, "a", RX_NOTBOL, 0, "0-1"},
    {"a$", A, "a", RX_NOTEOL, RX_NOMATCH, ""},
    {"a\\Z", A, "a", RX_NOTEOL, 0, "0-1"},
    {"a$", A, "ab", 0, RX_NOMATCH, ""},
    {"^a", A, "ba", 0, RX_NOMATCH, ""},
    {"a", A | RX_ANCHOR_START, "ab", 0, 0, "0-1"},
    {"a", A | RX_ANCHOR_START, "ba", 0, RX_NOMATCH, ""},
    // The anchor stands before the first token, in the first alternative.
    {"a|b", A | RX_ANCHOR_START, "xb", 0, 0, "1-2"},
    {"(?:a|b)", A | RX_ANCHOR_START, "xb", 0, RX_NOMATCH, ""},
    {"\\yb", A, "a b", 0, 0, "2-3"},
    {"\\Yb", A, "a b ab", 0, 0, "5-6"},
    {"\\mab\\M", A, "xab ab", 0, 0, "4-6"},
    // Newline modes.
    {"^b", A | NL, "a\nb", 0, 0, "2-3"},
    {"a$", A | NL, "a\nb", 0, 0, "0-1"},
    {"^b", A, "a\nb", 0, RX_NOMATCH, ""},
    {"\\Ab", A | NL, "a\nb", 0, RX_NOMATCH, ""},
    {"a.b", A | NL, "a\nb", 0, RX_NOMATCH, ""},
    {"a.b", A, "a\nb", 0, 0, "0-3"},
    {"a[^x]b", A | RX_NEWLINE_STOP, "a\nb", 0, RX_NOMATCH, ""},
    {"^b", A | RX_NEWLINE_ANCHOR, "a\nb", 0, 0, "2-3"},
    // Case, literal, directors, embedded options.
    {"abc", A | RX_ICASE, "xABC", 0, 0, "1-4"},
    {"(?i)abc", A, "ABC", 0, 0, "0-3"},
    {"***=a.b", A, "axb a.b", 0, 0, "4-7"},
    {"(?q)a.b", A, "axb a.b", 0, 0, "4-7"},
    {"a.b", RX_LITERAL, "axb a.b", 0, 0, "4-7"},
    {"a{2,3}", A, "aaaa", 0, 0, "0-3"},
    {"a\\{2\\}", B, "aaaa", 0, 0, "0-2"},
    {"[[:digit:]]+", E, "ab123c", 0, 0, "2-5"},
};

template <class Char>
void RunCases() {
  for (const Case& c : kCases) {
    std::string spans;
    const int code = Match<Char>(c.pattern, c.flags, c.subject, &spans, c.eflags);
    EXPECT_EQ(c.code, code) << "/" << c.pattern << "/ on \"" << c.subject << "\" (Char size "
                            << sizeof(Char) << ")";
    if (code == 0 && c.code == 0) {
      EXPECT_EQ(c.spans, spans) << "/" << c.pattern << "/ on \"" << c.subject << "\"";
    }
  }
}

TEST(RegexExec, CasesNarrow) { RunCases<char>(); }
TEST(RegexExec, CasesWide) { RunCases<wchar_t>(); }

// A run of a character that keeps the search where it is, long or short, is
// left at the first character of the pattern's, however many such
// characters there are (one to six) and at whatever offset the first lies.
template <class Char>
void LeaveRunsAtTheirFirstExit() {
  const std::string exits = "QZXYKJ";
  for (size_t count = 1; count <= exits.size(); ++count) {
    std::string pattern;
    for (size_t i = 0; i < count; ++i) pattern += (i == 0 ? "" : "|") + exits.substr(i, 1);
    for (size_t at = 0; at < 70; ++at) {
      const std::string subject = std::string(at, 'a') + exits[at % count] + "a" + exits[0];
      std::string spans;
      EXPECT_EQ(0, Match<Char>(pattern.c_str(), A, subject, &spans)) << pattern << " at " << at;
      EXPECT_EQ(std::to_string(at) + "-" + std::to_string(at + 1), spans)
          << pattern << " at " << at << " (Char size " << sizeof(Char) << ")";
    }
  }
}

TEST(RegexExec, RunsAreLeftAtTheirFirstExitNarrow) { LeaveRunsAtTheirFirstExit<char>(); }
TEST(RegexExec, RunsAreLeftAtTheirFirstExitWide) { LeaveRunsAtTheirFirstExit<wchar_t>(); }

TEST(RegexExec, SmallCacheGivesTheSameResults) {
  for (const Case& c : kCases) {
    std::string a, b;
    EXPECT_EQ(Match<char>(c.pattern, c.flags, c.subject, &a, c.eflags),
              Match<char>(c.pattern, c.flags, c.subject, &b, c.eflags | RX_SMALL_CACHE))
        << c.pattern;
    EXPECT_EQ(a, b) << c.pattern;
  }
  // Long subjects with many distinct sets: the cache is emptied many times.
  std::string subject;
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) subject.push_back("abcd"[rng() % 4]);
  subject += "dcbaabcd";
  for (const char* p : {"(a|b|c)*d(c|b)a+b?cd", "((ab|cd)+|(ba|dc))+dcbaabcd", "(a|b)\\1c"}) {
    std::string a, b;
    EXPECT_EQ(Match<char>(p, A, subject, &a), Match<char>(p, A, subject, &b, RX_SMALL_CACHE)) << p;
    EXPECT_EQ(a, b) << p;
  }
}

TEST(RegexExec, Slots) {
  std::string spans;
  // Extra slots are unset; fewer slots report only those.
  EXPECT_EQ(0, Match<char>("(a)(b)", A, "ab", &spans, 0, 5));
  EXPECT_EQ("0-2 0-1 1-2", spans);
  Compiled c;
  ASSERT_EQ(0, CompileInto(&c, std::string("(a)(b)"), A));
  rx_match m[5];
  for (rx_match& x : m) x.start = x.end = -7;
  ASSERT_EQ(0, rx_exec(&c.handle, "ab", 2, nullptr, 5, m, 0));
  EXPECT_EQ(-1, m[3].start);
  EXPECT_EQ(-1, m[4].end);
  for (rx_match& x : m) x.start = x.end = -7;
  ASSERT_EQ(0, rx_exec(&c.handle, "ab", 2, nullptr, 2, m, 0));
  EXPECT_EQ(0, m[1].start);
  EXPECT_EQ(-7, m[2].start);
  // Count 0: only match or no match; nothing written.
  EXPECT_EQ(0, rx_exec(&c.handle, "xab", 3, nullptr, 0, nullptr, 0));
  EXPECT_EQ(RX_NOMATCH, rx_exec(&c.handle, "xa", 2, nullptr, 0, nullptr, 0));
  // No match: the slots are not written (both roads).
  for (const char* p : {"(a)(b)", "(a)(b)\\2"}) {
    Compiled d;
    ASSERT_EQ(0, CompileInto(&d, std::string(p), A));
    for (rx_match& x : m) x.start = x.end = -7;
    EXPECT_EQ(RX_NOMATCH, rx_exec(&d.handle, "ba", 2, nullptr, 5, m, 0));
    EXPECT_EQ(-7, m[0].start);
  }
  // RX_NOSUB: nothing written even with 10 slots.
  for (int flags : {A | RX_NOSUB, B | RX_NOSUB}) {
    Compiled d;
    ASSERT_EQ(0, CompileInto(&d, std::string(flags & 1 ? "(a)(b)" : "\\(a\\)\\(b\\)"), flags));
    for (rx_match& x : m) x.start = x.end = -7;
    EXPECT_EQ(0, rx_exec(&d.handle, "ab", 2, nullptr, 5, m, 0));
    EXPECT_EQ(-7, m[0].start);
  }
  // Back-reference road with the caller's count above the group count.
  EXPECT_EQ(0, Match<wchar_t>("(a)\\1", A, "xaa", &spans, 0, 4));
  EXPECT_EQ("1-3 1-2", spans);
}

TEST(RegexExec, ArgumentChecks) {
  Compiled c;
  ASSERT_EQ(0, CompileInto(&c, std::string("a"), A));
  rx_match m[1];
  EXPECT_EQ(RX_INVARG, rx_exec(nullptr, "a", 1, nullptr, 1, m, 0));
  EXPECT_EQ(RX_INVARG, rx_exec(&c.handle, static_cast<const char*>(nullptr), 0, nullptr, 1, m, 0));
  EXPECT_EQ(RX_MIXED, rx_exec(&c.handle, L"a", 1, nullptr, 1, m, 0));
  rx_handle none;
  none.magic = 0;
  EXPECT_EQ(RX_INVARG, rx_exec(&none, "a", 1, nullptr, 1, m, 0));
  Compiled d;
  ASSERT_EQ(0, CompileInto(&d, std::string("b*"), A | RX_WANT_DETAILS));
  EXPECT_EQ(RX_INVARG, rx_exec(&d.handle, "a", 1, nullptr, 1, m, 0));
  rx_details details;
  details.extension.start = details.extension.end = -7;
  EXPECT_EQ(0, rx_exec(&d.handle, "ab", 2, &details, 1, m, 0));
  EXPECT_EQ(2, details.extension.end);
  EXPECT_GE(details.extension.start, 0);
  EXPECT_LE(details.extension.start, 2);
  Compiled e;
  ASSERT_EQ(0, CompileInto(&e, std::string("a^b"), A));
  EXPECT_TRUE(e.handle.info & RX_INFO_IMPOSSIBLE);
  EXPECT_EQ(RX_NOMATCH, rx_exec(&e.handle, "a^b", 3, nullptr, 1, m, 0));
}

TEST(RegexExec, AnalysisBits) {
  const struct {
    const char* pattern;
    int64_t bits;
  } cases[] = {{"x*", RX_INFO_EMPTY_MATCH}, {"", RX_INFO_EMPTY_MATCH}, {"x", 0},
               {"a^b", RX_INFO_IMPOSSIBLE}, {"^$", RX_INFO_EMPTY_MATCH}, {"a|b*", RX_INFO_EMPTY_MATCH}};
  for (const auto& c : cases) {
    Compiled h;
    ASSERT_EQ(0, CompileInto(&h, std::string(c.pattern), A)) << c.pattern;
    EXPECT_EQ(c.bits, h.handle.info & (RX_INFO_EMPTY_MATCH | RX_INFO_IMPOSSIBLE)) << c.pattern;
  }
}

TEST(RegexExec, DebugDumpShowsEveryAutomaton) {
  Compiled c;
  testing::internal::CaptureStdout();
  ASSERT_EQ(0, CompileInto(&c, std::string("(a)b(?=c)"), A | RX_DEBUG_DUMP));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, out.find("========= TREE NODE 1 =========="));
  EXPECT_NE(std::string::npos, out.find("========= LA1 =========="));
  EXPECT_NE(std::string::npos, out.find("========= SEARCH =========="));
  EXPECT_NE(std::string::npos, out.find("\nempties:\n"));
}

// ---------------------------------------------------------------------------
// Differential test against the C library's POSIX matcher (whole-match
// spans, leftmost-longest), on generated patterns of the common subset.
// ---------------------------------------------------------------------------

class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }

  // Anchors stand only at the ends of top-level branches: the C library's
  // matcher lets a "$" followed by more of the branch match at the
  // subject's end, and a "^" inside a repeated group match after the start.
  std::string Extended(int depth) {
    std::string out;
    if (depth == 0 && Pick(6) == 0) out += "^";
    const int pieces = 1 + Pick(3);
    for (int i = 0; i < pieces; ++i) out += ExtendedPiece(depth);
    if (depth == 0 && Pick(6) == 0) out += "$";
    if (depth < 2 && Pick(5) == 0) out += "|" + Extended(depth == 0 ? 0 : depth + 1);
    return out;
  }

  std::string Basic(int depth) {
    std::string out;
    if (depth == 0 && Pick(6) == 0) out += "^";
    const int pieces = 1 + Pick(3);
    for (int i = 0; i < pieces; ++i) {
      std::string atom;
      const int k = Pick(depth < 2 ? 7 : 5);
      if (k <= 1) {
        atom = std::string(1, "abc"[Pick(3)]);
      } else if (k == 2) {
        atom = ".";
      } else if (k == 3) {
        atom = Pick(2) ? "[ab]" : "[^a]";
      } else if (k == 4) {
        atom = "a";
      } else {
        atom = "\\(" + Basic(depth + 1) + "\\)";
      }
      const int q = Pick(6);
      if (q == 0) atom += "*";
      if (q == 1) atom += "\\{" + std::to_string(Pick(2)) + "," + std::to_string(1 + Pick(2)) + "\\}";
      out += atom;
    }
    if (depth == 0 && Pick(6) == 0) out += "$";
    return out;
  }

  std::string Subject() {
    std::string s;
    const int n = Pick(12);
    for (int i = 0; i < n; ++i) s.push_back("abcx"[Pick(Pick(4) == 0 ? 4 : 3)]);
    return s;
  }

  // Short pieces between runs of 30 to 120 of one character.
  std::string LongSubject() {
    std::string s;
    const int runs = 1 + Pick(3);
    for (int i = 0; i < runs; ++i) {
      if (Pick(2) == 0) s += Subject();
      s.append(30 + Pick(91), "abcx"[Pick(4)]);
    }
    if (Pick(2) == 0) s += Subject();
    return s;
  }

 private:
  std::string ExtendedPiece(int depth) {
    std::string atom;
    const int k = Pick(depth < 2 ? 8 : 5);
    if (k <= 1) {
      atom = std::string(1, "abc"[Pick(3)]);
    } else if (k == 2) {
      atom = ".";
    } else if (k == 3) {
      atom = Pick(2) ? "[ab]" : "[^b]";
    } else if (k == 4) {
      atom = "b";
    } else {
      atom = "(" + Extended(depth + 1) + ")";
    }
    switch (Pick(8)) {
      case 0: atom += "*"; break;
      case 1: atom += "+"; break;
      case 2: atom += "?"; break;
      case 3: atom += "{" + std::to_string(Pick(2)) + "," + std::to_string(1 + Pick(2)) + "}"; break;
      default: break;
    }
    return atom;
  }

  std::mt19937 rng_;
};

// The C library's matcher, compiled once per pattern.
class PosixMatcher {
 public:
  PosixMatcher(const std::string& pattern, int cflags) {
    ok_ = regcomp(&re_, pattern.c_str(), cflags) == 0;
  }
  ~PosixMatcher() {
    if (ok_) regfree(&re_);
  }
  PosixMatcher(const PosixMatcher&) = delete;
  PosixMatcher& operator=(const PosixMatcher&) = delete;
  bool ok() const { return ok_; }
  // regexec's result on subject with the span and flags given (pm[0]), and
  // the spans of nmatch - 1 groups.
  int Exec(const std::string& subject, regmatch_t* pm, int eflags, size_t nmatch = 1) const {
    return regexec(&re_, subject.c_str(), nmatch, pm, eflags);
  }
  // 0 and the whole match's span, or RX_NOMATCH.
  int Match(const std::string& subject, rx_match* m) const {
    regmatch_t pm;
    if (regexec(&re_, subject.c_str(), 1, &pm, 0) != 0) return RX_NOMATCH;
    m->start = pm.rm_so;
    m->end = pm.rm_eo;
    return 0;
  }

 private:
  regex_t re_;
  bool ok_ = false;
};

template <class Char>
int OurMatch(const Compiled& c, const std::string& subject, rx_match* m, int eflags = 0) {
  const std::basic_string<Char> s = As(subject, Char());
  m->start = m->end = -7;
  return rx_exec(&c.handle, s.data(), s.size(), nullptr, 1, m, eflags);
}

std::string Span(int code, const rx_match& m) {
  return code != 0 ? "code " + std::to_string(code)
                   : std::to_string(m.start) + "-" + std::to_string(m.end);
}

// Whole-match spans of generated basic and extended patterns (with and
// without case folding) agree with the C library's leftmost-longest matcher
// in the C locale, and with TRE's where it is installed; the wide instance
// and the small DFA cache agree too.
// Returns the number of subjects compared.
int CompareWithPosixMatcher(unsigned seed, int rounds, std::string (Generator::*subjects)()) {
  const std::string saved = setlocale(LC_ALL, nullptr);
  setlocale(LC_ALL, "C");
  Generator gen(seed);
  int compared = 0;
  for (int round = 0; round < rounds; ++round) {
    const bool extended = round % 3 != 0;
    const bool icase = round % 5 == 0;
    const std::string pattern = extended ? gen.Extended(0) : gen.Basic(0);
    PosixMatcher posix(pattern, (extended ? REG_EXTENDED : 0) | (icase ? REG_ICASE : 0));
    if (!posix.ok()) continue;
    const kelu_peer::TrePattern tre(pattern, extended, icase, false);
    Compiled narrow, wide;
    const int flags = (extended ? E : B) | (icase ? RX_ICASE : 0);
    EXPECT_EQ(0, CompileInto(&narrow, pattern, flags)) << pattern;
    EXPECT_EQ(0, CompileInto(&wide, As(pattern, wchar_t()), flags)) << pattern;
    if (testing::Test::HasFailure()) break;
    for (int k = 0; k < 6; ++k) {
      std::string subject = (gen.*subjects)();
      if (icase && k % 2 == 1) {
        for (char& ch : subject) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
      }
      const std::string where = "/" + pattern + "/" + (icase ? "i" : "") + " on \"" + subject + "\"";
      rx_match p, m, w, small;
      const std::string expect = Span(posix.Match(subject, &p), p);
      EXPECT_EQ(expect, Span(OurMatch<char>(narrow, subject, &m), m)) << where;
      EXPECT_EQ(expect, Span(OurMatch<wchar_t>(wide, subject, &w), w)) << where;
      EXPECT_EQ(expect, Span(OurMatch<char>(narrow, subject, &small, RX_SMALL_CACHE), small))
          << where;
      // TRE misses the leftmost-longest match of some patterns with groups
      // (about one in a thousand here, mostly bounded repetitions of groups);
      // it is compared where it is right, on patterns without groups.
      if (tre.ok() && pattern.find('(') == std::string::npos) {
        long span[2] = {-1, -1};
        const bool found = tre.Find(subject.data(), subject.size(), false, 1, span);
        rx_match t;
        t.start = span[0];
        t.end = span[1];
        EXPECT_EQ(expect, Span(found ? 0 : RX_NOMATCH, t)) << where << " (TRE)";
      }
      if (testing::Test::HasFailure()) break;
      ++compared;
    }
    if (testing::Test::HasFailure()) break;
  }
  setlocale(LC_ALL, saved.c_str());
  return compared;
}

TEST(RegexExec, AgreesWithPosixMatcherOnGeneratedPatterns) {
  EXPECT_GT(CompareWithPosixMatcher(20261212, 3000, &Generator::Subject), 10000);
}

// Subjects with long runs of one character, which the scans leave by a
// search for the few characters that change the automaton's state (alone,
// among others, at the subject's ends, after a case change).
TEST(RegexExec, AgreesWithPosixMatcherOnLongRuns) {
  EXPECT_GT(CompareWithPosixMatcher(20261213, 1500, &Generator::LongSubject), 5000);
}

// The spans of every slot as Match shows them, from the C library's matcher
// (extended syntax, C locale).
std::string PosixSpans(const std::string& pattern, const std::string& subject) {
  PosixMatcher posix(pattern, REG_EXTENDED);
  if (!posix.ok()) return "no compile";
  regmatch_t pm[10];
  if (posix.Exec(subject, pm, 0, 10) != 0) return "no match";
  // Every parenthesis of these patterns opens a group.
  const size_t groups = static_cast<size_t>(std::count(pattern.begin(), pattern.end(), '('));
  std::string spans;
  for (size_t i = 0; i <= groups && i < 10; ++i) {
    if (!spans.empty()) spans += ' ';
    spans += pm[i].rm_so < 0 ? std::string("-")
                             : std::to_string(pm[i].rm_so) + "-" + std::to_string(pm[i].rm_eo);
  }
  return spans;
}

// A repeated group whose longest earlier iterations took the whole span
// reported an empty last iteration after them: "(a*)+" on "a" gave group 1
// at 1-1, "(a*)+b" on "aab" at 2-2, where POSIX, the C library and TRE give
// 0-1 and 0-2. An iteration that reads nothing never helps, so the last one
// takes what it can; it is empty only where iterations are owed ("(a*){2}")
// or nothing else lets the match hold.
TEST(RegexExec, AnEmptyLastIterationIsNeverReportedAfterANonEmptyOne) {
  const std::string saved = setlocale(LC_ALL, nullptr);
  setlocale(LC_ALL, "C");
  // As the C library reports them.
  static const char* const kLikePosix[][2] = {
      {"(a*)+", "a"},        {"(a*)+b", "aab"},      {"(a*)+", "aaa"},
      {"(a*)*", "aa"},       {"(a*)+$", "aa"},       {"x(a*)+y", "xaay"},
      {"((a*)+)", "a"},      {"(a*)+(b*)+", "aabb"}, {"(a*b*)+", "aab"},
      {"(a?)+", "aa"},       {"(a|b*)+", "ab"},      {"(a*|b)+", "ab"},
      {"(b|a*)+", "aab"},    {"(a|ab|)+", "aab"},    {"((a*)b?)+", "aab"},
      {"(a*)+(a)", "aaa"},   {"(a*){1,2}", "aa"},    {"(a*){2}", "a"},
      {"(a*)+", "b"},        {"(a*)*", ""},          {"(a|(b)*)+", "abb"},
  };
  for (const auto& c : kLikePosix) {
    const std::string expect = PosixSpans(c[0], c[1]);
    const std::string where = std::string("/") + c[0] + "/ on \"" + c[1] + "\"";
    std::string narrow, wide, small;
    EXPECT_EQ(0, Match<char>(c[0], E, c[1], &narrow)) << where;
    EXPECT_EQ(0, Match<wchar_t>(c[0], E, c[1], &wide)) << where;
    EXPECT_EQ(0, Match<char>(c[0], E, c[1], &small, RX_SMALL_CACHE)) << where;
    EXPECT_EQ(expect, narrow) << where;
    EXPECT_EQ(expect, wide) << where;
    EXPECT_EQ(expect, small) << where;
  }
  setlocale(LC_ALL, saved.c_str());
  // With references (the C library's own answers there are no guide): the
  // last iteration takes what it can while the match holds (where the group
  // holds a reference, the least it can), and is empty where only that lets
  // the reference match.
  // And where the dissection keeps its shortest last iteration against
  // POSIX's longest first ones (the C library: 0-2, 2-3, 0-3).
  // With a minimum of two or more, the last iteration is empty only where the
  // count cannot be met by iterations that each consume something, or a
  // reference needs it; else it is the shortest after the longest earlier
  // ones. These gave the empty one at the end ("(a*){2,}" on "aaa" 3-3, as
  // TRE; "(a?){2,}" 3-3, where the C library gives 2-3).
  const Case kOurs[] = {
      {"(a*)+b\\1*", A, "aab", 0, 0, "0-3 0-2"},
      {"(a*)+b\\1", A, "aabaa", 0, 0, "0-5 0-2"},
      {"(a*)+x(b)\\2", A, "aaxbb", 0, 0, "0-5 0-2 3-4"},
      {"(a*)+\\1", A, "aa", 0, 0, "0-2 2-2"},
      {"(a|b*)+\\1", A, "abb", 0, 0, "0-3 3-3"},
      {"(x)(a*|\\1)+", A, "xaa", 0, 0, "0-3 0-1 2-3"},
      {"(a{1,3})+", E, "aa", 0, 0, "0-2 1-2"},
      {"(aa|b|ab|a*)+", E, "aab", 0, 0, "0-3 1-3"},
      {"(ab*|b)+", E, "abb", 0, 0, "0-3 2-3"},
      // A group that can match empty, where the earlier iterations could
      // take the whole span: the longest last iteration that ends it (one
      // character where that is all an iteration takes), the shortest
      // non-empty one where the group holds a reference.
      {"(a+)*", E, "aa", 0, 0, "0-2 1-2"},
      {"(a?)*", E, "aa", 0, 0, "0-2 1-2"},
      {"(a|)*", E, "aa", 0, 0, "0-2 1-2"},
      {"(a*|b)*", E, "aa", 0, 0, "0-2 0-2"},
      {"(a{0,2})*", E, "aaa", 0, 0, "0-3 1-3"},
      {"(x)(a*\\1?)*", A, "xaa", 0, 0, "0-3 0-1 2-3"},
      {"(a*){2,}", E, "aaa", 0, 0, "0-3 2-3"},
      {"(a?){2,}", E, "aaa", 0, 0, "0-3 2-3"},
      {"x(a?){2,}", E, "xaaa", 0, 0, "0-4 3-4"},
      {"(a*){2,}", E, "aa", 0, 0, "0-2 1-2"},
      {"(a*){2,3}", E, "aaaa", 0, 0, "0-4 3-4"},
      {"(b?([a-b]?)){3}", E, "bbb", 0, 0, "0-3 2-3 3-3"},
      {"(a?){3,}", E, "aaa", 0, 0, "0-3 2-3"},
      {"(a*(?=a|$)){3}", A, "aaa", 0, 0, "0-3 2-3"},
      {"(a*){2,}b\\1*", A, "aaab", 0, 0, "0-4 2-3"},
      // Owed iterations that only empty ones can make up come last.
      {"(a*){3,}", E, "aa", 0, 0, "0-2 2-2"},
      {"(a?){3}", E, "aa", 0, 0, "0-2 2-2"},
      {"(a*){2,}b\\1", A, "aaab", 0, 0, "0-4 3-3"},
      {"(a*(?=[ab]))+", A, "aab", 0, 0, "0-2 0-2"},
  };
  for (const Case& c : kOurs) {
    const std::string where = std::string("/") + c.pattern + "/ on \"" + c.subject + "\"";
    std::string narrow, wide, small;
    EXPECT_EQ(0, Match<char>(c.pattern, c.flags, c.subject, &narrow)) << where;
    EXPECT_EQ(0, Match<wchar_t>(c.pattern, c.flags, c.subject, &wide)) << where;
    EXPECT_EQ(0, Match<char>(c.pattern, c.flags, c.subject, &small, RX_SMALL_CACHE)) << where;
    EXPECT_EQ(c.spans, narrow) << where;
    EXPECT_EQ(c.spans, wide) << where;
    EXPECT_EQ(c.spans, small) << where;
  }
  // Over a span of 256 and more the split is looked for the same way.
  const std::string many(300, 'a');
  std::string spans;
  EXPECT_EQ(0, Match<char>("(a*)+b", E, many + "b", &spans));
  EXPECT_EQ("0-301 0-300", spans);
  EXPECT_EQ(0, Match<char>("(a*)+(?=b)", A, many + "b", &spans));
  EXPECT_EQ("0-300 0-300", spans);
}

// Every match of each pattern in rounds (with and without case folding in
// turn, a round of each pattern at a time) over subjects of pieces between
// runs of filler (of one of its characters, or mixed), searched
// for from the end of the last (not at a line's start), as the string
// classes' loops do: the C library's matcher, the narrow and wide instances
// and the small cache give the same spans, groups' spans included. Returns
// how many subjects were compared.
int CompareEveryMatch(uint32_t seed, int rounds, const std::vector<const char*>& patterns,
                      const std::vector<const char*>& pieces, const char* filler, bool mixed,
                      size_t groups) {
  const std::string saved = setlocale(LC_ALL, nullptr);
  setlocale(LC_ALL, "C");
  std::mt19937 rng(seed);
  int compared = 0;
  const size_t fillers = strlen(filler);
  const size_t slots = groups + 1;
  for (size_t round = 0; round < static_cast<size_t>(rounds); ++round) {
    const std::string pattern = patterns[round % patterns.size()];
    const bool icase = (round / patterns.size()) % 2 == 0;
    std::string subject;
    const int count = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < count; ++i) {
      if (rng() % 3 != 0) {
        const size_t run = 20 + rng() % 60;
        if (!mixed) subject.append(run, filler[rng() % fillers]);
        for (size_t j = 0; mixed && j < run; ++j) subject += filler[rng() % fillers];
      }
      subject += pieces[rng() % pieces.size()];
      if (rng() % 4 == 0) subject += pieces[rng() % pieces.size()];
    }
    PosixMatcher posix(pattern, REG_EXTENDED | (icase ? REG_ICASE : 0));
    EXPECT_TRUE(posix.ok()) << pattern;
    Compiled narrow, wide;
    const int flags = E | (icase ? RX_ICASE : 0);
    EXPECT_EQ(0, CompileInto(&narrow, pattern, flags)) << pattern;
    EXPECT_EQ(0, CompileInto(&wide, As(pattern, wchar_t()), flags)) << pattern;
    if (testing::Test::HasFailure()) break;
    const std::wstring wsubject = As(subject, wchar_t());
    std::string expect, got, got_wide, got_small;
    const auto spans = [](size_t pos, const auto* m, size_t n, std::string* out) {
      for (size_t i = 0; i < n; ++i) {
        *out += m[i].start < 0 ? "-" : std::to_string(pos + m[i].start) + "-" +
                                           std::to_string(pos + m[i].end);
        *out += i + 1 < n ? "," : " ";
      }
    };
    for (size_t pos = 0; pos <= subject.size();) {
      regmatch_t pm[8];
      pm[0].rm_so = static_cast<regoff_t>(pos);
      pm[0].rm_eo = static_cast<regoff_t>(subject.size());
      if (posix.Exec(subject, pm, REG_STARTEND | (pos > 0 ? REG_NOTBOL : 0), slots) != 0) break;
      struct { int64_t start, end; } m[8];
      for (size_t i = 0; i < slots; ++i) {
        m[i].start = pm[i].rm_so < 0 ? -1 : pm[i].rm_so;
        m[i].end = pm[i].rm_eo;
      }
      spans(0, m, slots, &expect);
      pos = static_cast<size_t>(pm[0].rm_eo > pm[0].rm_so ? pm[0].rm_eo : pm[0].rm_eo + 1);
    }
    const auto every = [&](const auto& text, int eflags, std::string* out) {
      for (size_t pos = 0; pos <= text.size();) {
        rx_match m[8];
        if (rx_exec(&(sizeof(text[0]) == 1 ? narrow : wide).handle, text.data() + pos,
                    text.size() - pos, nullptr, slots, m, eflags | (pos > 0 ? RX_NOTBOL : 0)) != 0) {
          break;
        }
        spans(pos, m, slots, out);
        pos += static_cast<size_t>(m[0].end > m[0].start ? m[0].end : m[0].end + 1);
      }
    };
    every(subject, 0, &got);
    every(wsubject, 0, &got_wide);
    every(subject, RX_SMALL_CACHE, &got_small);
    const std::string where = "/" + pattern + "/" + (icase ? "i" : "") + " on \"" + subject + "\"";
    EXPECT_EQ(expect, got) << where;
    EXPECT_EQ(expect, got_wide) << where;
    EXPECT_EQ(expect, got_small) << where;
    if (testing::Test::HasFailure()) break;
    ++compared;
  }
  setlocale(LC_ALL, saved.c_str());
  return compared;
}

// Short words and alternations over subjects where runs of filler long
// enough to be skipped lie between words that begin like the pattern's in
// many mixes of case: the scans leave such runs by a search for a character
// that leaves the set and the one after it.
TEST(RegexExec, EveryMatchAgreesWithPosixMatcherAcrossCaseMixes) {
  EXPECT_EQ(400, CompareEveryMatch(20261214, 400,
                                   {"holmes", "ho", "hol|ome", "h[a-z]*s", "(h|s)o", "oh+", "hh|sh",
                                    "h.l", "[hs]o+", "es", "h", "holmes|hoe"},
                                   {"holmes", "Holmes", "HOLMES", "hOLMes", "hh", "ho", "hol", "h",
                                    "H", "o", "ohh", "sh", "hoe", "Hh"},
                                   "x .s", false, 0));
}

// Patterns that need a character rare in the subject ('@'), over words and
// the marks between them: the search passes the words by a search for that
// character, as the automaton's sets there are left on it alone, and works
// out from the character before it where the scan stands and from the
// characters before that where the last set that had read nothing of a
// match was (the leftmost begin is found from there); a character that
// ends a match anywhere ("x|@m") is never passed over. Groups' spans agree
// too.
TEST(RegexExec, EveryMatchAgreesWithPosixMatcherAcrossWordsBeforeARareCharacter) {
  EXPECT_EQ(400, CompareEveryMatch(20261215, 400,
                                      {"([a-z]+)@([a-z]+)\\.com", "[a-z]*@", "(ab|b)+@(c|o)",
                                       "@[a-z]+", "[^ ]+@", "([a-z]+ )+@", "x[a-z]*@m", "(co|m)+@",
                                       "x|@m"},
                                      {"@", "ab@co.com", "b@c.com", "x@m", "@@", "bab@", " @ ",
                                       "Ab@Com.COM", "m@o.co", "x@", "@com", "c.com"},
                                      "abcomx ..", true, 2));
}

// A small cache empties its automaton whenever it is full, also while the
// search passes words by a search for '@': a set kept from before that must
// never be read again, or a match is lost.
TEST(RegexExec, ASmallCacheFindsEveryMatchAcrossWordsBeforeARareCharacter) {
  const std::string subject =
      "Ab@Com.COM @ o.m.b .bmb o  .c.xxx.m.cacbobxa@netmccb. .cbobm.axbo.o..moxcax@axmxcm "
      "b.bx.mocammocb ac.m.a oc..a b.mo ..axo.cc. caxaa  amxab@co.comox .xbb.bcbxmbobbbx b.oc "
      "bbcbbo.xaom c..c ..x.bxxb.mccxb@c.com .mxmb.bax.mca  o o.ab  obboco. caa.c m..x ca "
      "..moxb..macxc.com @ ..oxbx..xa.cc.aamab..a ao. mob.acc.o. b.oc m@o.co";
  Compiled c;
  ASSERT_EQ(0, CompileInto(&c, std::string("[a-z.]*(co|om|ab)[a-z]*@"), E | RX_ICASE));
  for (const int eflags : {0, static_cast<int>(RX_SMALL_CACHE)}) {
    std::string every;
    for (size_t pos = 0; pos <= subject.size();) {
      rx_match m[1];
      if (rx_exec(&c.handle, subject.data() + pos, subject.size() - pos, nullptr, 1, m,
                  eflags | (pos > 0 ? RX_NOTBOL : 0)) != 0) {
        break;
      }
      every += std::to_string(pos + m[0].start) + "-" + std::to_string(pos + m[0].end) + " ";
      pos += static_cast<size_t>(m[0].end > m[0].start ? m[0].end : m[0].end + 1);
    }
    EXPECT_EQ("0-3 133-139 ", every) << (eflags != 0 ? "small cache" : "default cache");
  }
}

// ---------------------------------------------------------------------------
// Hostile inputs end in a code.
// ---------------------------------------------------------------------------

// Patterns whose matching is quadratic or worse on a 10 KiB subject: back
// references after complicated atoms, nested lookaheads, a simple-road begin
// loop whose every begin scans to the end. Each ends in a result code within
// the call's work budget (well under a second on an idle machine); one
// without back references never gives up for want of work.
TEST(RegexExec, HostileInputsEndInACode) {
  if (kelu_test::kTsan) GTEST_SKIP() << kelu_test::kTsanOneThreadReason;
  std::string text(10 * 1024, 'a');
  text[5000] = 'b';
  // Lookaheads nested as deep as a pattern may nest them, a* in each.
  std::string nested;
  for (int i = 0; i < RX_MAX_LOOKAHEAD_DEPTH; ++i) nested += "(?=a*";
  nested += "b" + std::string(RX_MAX_LOOKAHEAD_DEPTH, ')');
  const std::string patterns[] = {
      "((a|aa|a*)*(a|b)*(a+|b+)*)*c\\1",
      "(a*)*(a|aa)*(a*)\\3\\2\\1x",
      "((a+)(a+)(a+))\\4\\3\\2\\1$",
      "((a+)(a+)(a+))\\4\\3\\2\\1",
      "(.*)(.*)(.*)(.*)\\1\\2\\3\\4c",
      "(a*)*(b|\\1)",
      "a(?=a*(?=a*(?=a*(?=a*c))))",
      "(?=(a|aa)*(?!b)(?=(a*)*c))",
      "(?=a*(a*)*c)",
      "((((a*)*)*)*)*c",
      "(a|b)*c|ab",
      nested,
  };
  for (const std::string& p : patterns) {
    for (int wide = 0; wide < 2; ++wide) {
      Compiled c;
      const int code = wide ? CompileInto(&c, As(p, wchar_t()), A) : CompileInto(&c, p, A);
      ASSERT_EQ(0, code) << p;
      rx_match m[10];
      const kelu_test::CpuStopwatch watch;
      const int r = wide ? OurMatch<wchar_t>(c, text, m) : OurMatch<char>(c, text, m);
      const double secs = watch.Seconds();
      if (c.handle.info & RX_INFO_BACKREF) {
        EXPECT_TRUE(r == 0 || r == RX_NOMATCH || r == RX_ESPACE) << p << " gave " << r;
      } else {
        EXPECT_TRUE(r == 0 || r == RX_NOMATCH) << p << " gave " << r;
      }
      // A bound for loaded machines and sanitizer builds, not a speed test.
      EXPECT_LT(secs, 10.0 * kelu_test::kSlowdown) << p;
    }
  }
  // A pattern a DFA serves answers on any length.
  std::string big(4 << 20, 'a');
  big += "b";
  for (const char* p : {"(a|b)*b", "a*(?=b)", "(a+)b"}) {
    Compiled c;
    ASSERT_EQ(0, CompileInto(&c, std::string(p), A)) << p;
    rx_match m[1];
    EXPECT_EQ(0, OurMatch<char>(c, big, m)) << p;
  }
}

TEST(RegexExec, OneHandleOnManyThreads) {
  Compiled c;
  ASSERT_EQ(0, CompileInto(&c, std::string("(\\w+)@(\\w+)\\.(com|org)"), A));
  Compiled b;
  ASSERT_EQ(0, CompileInto(&b, std::string("(a+)b\\1"), A));
  std::vector<std::thread> threads;
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        const std::string s = "mail " + std::string(static_cast<size_t>(i % 7 + 1), 'x') + "@host.org";
        rx_match m[4];
        if (rx_exec(&c.handle, s.data(), s.size(), nullptr, 4, m, 0) != 0 || m[0].start != 5 ||
            m[3].end != static_cast<int64_t>(s.size())) {
          ++bad[t];
        }
        const std::string r = std::string(static_cast<size_t>(i % 5), 'c') + "aabaa";
        if (rx_exec(&b.handle, r.data(), r.size(), nullptr, 2, m, 0) != 0 ||
            m[1].end - m[1].start != 2) {
          ++bad[t];
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(0, bad[t]);
}

// The automata a dissection reads are built by the first match that needs
// them: threads that all dissect with one freshly compiled program race to
// build them, and every answer must be the one a program used on one
// thread gives (the small cache included).
template <class Char>
void DissectFromManyThreadsAtOnce() {
  const char* const kPatterns[] = {
      "([A-Z][a-z]+) ([A-Z][a-z]+) ([0-9]+)",
      "(a|ab)(c|bcd)(d*)",
      "((x+)(y|yz)|(xy)(z*))+(w?)",
      "([a-z]+)@([a-z]+)\\.(com|org|net)",
      "(b*)(a(?:bb){150})(a*)",
  };
  const std::vector<std::string> kSubjects = {
      "Sherlock Holmes 221 Baker Street", "x Mary Watson 1887",
      "abcd",                            "abcdddd",
      "xyzxyyzwxy",                      "xxyzxyzzw",
      "mail jo@host.org or an@box.com",  "to me@here.net.",
      "b" + std::string(300, 'a') + "ab" + std::string(300, 'b') + "aa",
      std::string(40, 'b') + "a" + std::string(300, 'b'),
  };
  const int kThreads = 12;
  for (const char* pattern : kPatterns) {
    Compiled alone;
    ASSERT_EQ(0, CompileInto(&alone, As(pattern, Char()), A)) << pattern;
    const auto answer = [](const Compiled& c, const std::basic_string<Char>& s, int eflags) {
      rx_match m[8];
      const int r = rx_exec(&c.handle, s.data(), s.size(), nullptr, 8, m, eflags);
      std::string e = std::to_string(r);
      for (int g = 0; r == 0 && g < 8; ++g) {
        e += " " + std::to_string(m[g].start) + "-" + std::to_string(m[g].end);
      }
      return e;
    };
    std::vector<std::basic_string<Char>> subjects;
    std::vector<std::string> expect;
    for (const std::string& s : kSubjects) {
      subjects.push_back(As(s, Char()));
      expect.push_back(answer(alone, subjects.back(), 0));
    }
    for (int round = 0; round < 8; ++round) {
      Compiled shared;
      ASSERT_EQ(0, CompileInto(&shared, As(pattern, Char()), A)) << pattern;
      std::atomic<int> ready(0);
      std::vector<int> bad(kThreads, 0);
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          ready.fetch_add(1);
          while (ready.load() < kThreads) std::this_thread::yield();
          const int eflags = t % 3 == 0 ? RX_SMALL_CACHE : 0;
          for (size_t i = 0; i < subjects.size(); ++i) {
            const size_t k = (i + static_cast<size_t>(t) * 5 + static_cast<size_t>(round)) %
                             subjects.size();
            if (answer(shared, subjects[k], eflags) != expect[k]) ++bad[t];
          }
        });
      }
      for (std::thread& t : threads) t.join();
      for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(0, bad[t]) << pattern << " round " << round << " thread " << t;
      }
    }
  }
}

// The copy of the pattern's automaton that the later builds need goes with
// the last of them, and a program whose matches report no groups keeps
// none.
TEST(RegexExec, TheAutomatonKeptForTheDissectionGoesWhenItIsDone) {
  const std::string pattern = "\\(a*\\)\\(b*\\)c";
  const std::string subject = "xaabbc";
  Compiled plain;
  ASSERT_EQ(0, CompileInto(&plain, pattern, B));
  const rx_node_source* source = plain.handle.program->source;
  ASSERT_NE(nullptr, source);
  EXPECT_NE(nullptr, source->core.nfa);
  rx_match m[3];
  ASSERT_EQ(0, rx_exec(&plain.handle, subject.data(), subject.size(), nullptr, 3, m, 0));
  EXPECT_EQ(1, m[1].start);
  EXPECT_EQ(3, m[1].end);
  EXPECT_EQ(5, m[2].end);
  EXPECT_EQ(nullptr, source->core.nfa);
  Compiled nosub;
  ASSERT_EQ(0, CompileInto(&nosub, pattern, B | RX_NOSUB));
  EXPECT_EQ(nullptr, nosub.handle.program->source);
  ASSERT_EQ(0, rx_exec(&nosub.handle, subject.data(), subject.size(), nullptr, 3, m, 0));
}

TEST(RegexExec, ThreadsDissectingWithAFreshProgramAgree) {
  DissectFromManyThreadsAtOnce<char>();
  DissectFromManyThreadsAtOnce<wchar_t>();
}

}  // namespace
}  // namespace Kelu
