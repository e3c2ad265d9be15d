// rx_exec over long subjects: the leftmost match found without a scan from
// every candidate begin, large automata, and the automata a compiled
// pattern keeps between calls and shares between threads.
#include <gtest/gtest.h>
#include <time.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/sanitizer.h"
#include "regex/internal/rx_cache.h"
#include "regex/internal/rx_trail.h"
#include "regex_test_util.h"

namespace Kelu {
namespace {

using kelu_test::kSanitized;
using rx_test::As;
using rx_test::Compiled;
using rx_test::CompileInto;

const int A = RX_ADVANCED;

template <class Char>
int Exec(const Compiled& c, const std::basic_string<Char>& s, rx_match* m, size_t slots = 1,
         int eflags = 0) {
  return rx_exec(&c.handle, s.data(), s.size(), nullptr, slots, m, eflags);
}

std::string Span(int code, const rx_match& m) {
  return code != 0 ? "code " + std::to_string(code)
                   : std::to_string(m.start) + "-" + std::to_string(m.end);
}

// The leftmost match found begin by begin: the pattern compiled anchored at
// its start and matched against every suffix in turn. Only for
// patterns without anchors or word constraints, whose context does not
// matter.
template <class Char>
std::string BeginByBegin(const Compiled& anchored, const std::basic_string<Char>& s) {
  for (size_t b = 0; b <= s.size(); ++b) {
    rx_match m;
    const int r = rx_exec(&anchored.handle, s.data() + b, s.size() - b, nullptr, 1, &m, 0);
    if (r == 0) return std::to_string(b + m.start) + "-" + std::to_string(b + m.end);
    if (r != RX_NOMATCH) return "code " + std::to_string(r);
  }
  return "code " + std::to_string(RX_NOMATCH);
}

// Patterns of the advanced syntax over a, b and c, with greedy and
// non-greedy quantifiers; subjects of long runs, where many begins fail
// only far from where they start.
class Generator {
 public:
  // lookahead: atoms may be lookahead constraints too; anchors: line and
  // word anchors too, and subjects hold line feeds.
  Generator(unsigned seed, bool lookahead, bool anchors = false)
      : rng_(seed), lookahead_(lookahead), anchors_(anchors) {}
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }

  std::string Pattern(int depth) {
    std::string p;
    const int branches = 1 + Pick(depth == 0 ? 3 : 2);
    for (int b = 0; b < branches; ++b) {
      if (b != 0) p += "|";
      const int pieces = 1 + Pick(3);
      for (int i = 0; i < pieces; ++i) p += Piece(depth);
    }
    return p;
  }

  // Runs of a and b, c now and then.
  std::string Subject() {
    std::string s;
    const int runs = 2 + Pick(6);
    for (int i = 0; i < runs; ++i) {
      s.append(1 + Pick(i == 0 ? 200 : 60), "ababababc"[Pick(9)]);
      if (anchors_ && Pick(3) == 0) s += '\n';
    }
    return s;
  }

 private:
  std::string Piece(int depth) {
    static const char* const kConstraints[] = {"(?=a)", "(?![ab]*c)", "(?=[ab]*c)", "(?!b)"};
    if (lookahead_ && Pick(6) == 0) return kConstraints[Pick(4)];
    static const char* const kAnchors[] = {"^", "$", "\\y", "\\Y"};
    if (anchors_ && Pick(6) == 0) return kAnchors[Pick(4)];
    const int k = Pick(depth < 2 ? 9 : 7);
    static const char* const kAtoms[] = {"a", "b", "c", ".", "[ab]", "[ab]*c", "[ab]+?c"};
    std::string atom = k < 7 ? kAtoms[k] : "(" + Pattern(depth + 1) + ")";
    static const char* const kQuantifiers[] = {"", "", "*", "+", "?", "*?", "+?", "??", "{1,3}"};
    return atom + kQuantifiers[Pick(9)];
  }

  std::mt19937 rng_;
  bool lookahead_;
  bool anchors_;
};

// Whole-match spans agree with the begin-by-begin search, the small cache
// and the wide instance; the subjects' long runs make the begin loop give
// way to one pass of the marked automaton and one of the reversed one (with
// lookahead constraints, to scans that stop where they meet failed ones).
// Returns the number of subjects compared.
int CompareWithBeginByBegin(unsigned seed, bool lookahead, int rounds) {
  Generator gen(seed, lookahead);
  int compared = 0;
  for (int round = 0; round < rounds; ++round) {
    // A third of them prefer the shortest match (the first quantifier is
    // non-greedy and the root is no alternation).
    const std::string pattern = round % 3 == 0 ? "[ab]*?(" + gen.Pattern(1) + ")" : gen.Pattern(0);
    Compiled c, anchored, wide;
    EXPECT_EQ(0, CompileInto(&c, pattern, A)) << pattern;
    // The anchor is the first token: the group keeps it off the first branch alone.
    EXPECT_EQ(0, CompileInto(&anchored, "(?:" + pattern + ")", A | RX_ANCHOR_START)) << pattern;
    EXPECT_EQ(0, CompileInto(&wide, As(pattern, wchar_t()), A)) << pattern;
    if (testing::Test::HasFailure()) return compared;
    for (int k = 0; k < 3; ++k) {
      const std::string s = gen.Subject();
      const std::string where = "/" + pattern + "/ on \"" + s + "\"";
      const std::string expect = BeginByBegin(anchored, s);
      rx_match m, w, small;
      EXPECT_EQ(expect, Span(Exec(c, s, &m), m)) << where;
      EXPECT_EQ(expect, Span(Exec(wide, As(s, wchar_t()), &w), w)) << where;
      EXPECT_EQ(expect, Span(Exec(c, s, &small, 1, RX_SMALL_CACHE), small)) << where;
      if (testing::Test::HasFailure()) return compared;
      ++compared;
    }
  }
  return compared;
}

TEST(RegexSearch, LeftmostMatchOnLongRunsAgreesWithBeginByBegin) {
  const int rounds = kSanitized ? 150 : 400;
  EXPECT_EQ(3 * rounds, CompareWithBeginByBegin(36007, false, rounds));
}

TEST(RegexSearch, LeftmostMatchWithLookaheadsAgreesWithBeginByBegin) {
  const int rounds = kSanitized ? 60 : 200;
  EXPECT_EQ(3 * rounds, CompareWithBeginByBegin(36008, true, rounds));
}

// The arcs of a compact automaton: how many, and how many per colour.
std::string ArcCensus(const rx_compact_nfa& c) {
  std::vector<int> per(static_cast<size_t>(c.colour_count) + 1, 0);
  int all = 0;
  for (int32_t st = 0; st < c.state_count; ++st) {
    for (const rx_compact_arc* a = c.states[st] + 1; a->colour >= 0; ++a) {
      ++all;
      ++per[a->colour < c.colour_count ? a->colour : c.colour_count];
    }
  }
  std::string out = std::to_string(c.state_count) + " states, " + std::to_string(all) + " arcs:";
  for (int n : per) out += " " + std::to_string(n);
  return out;
}

// A pattern whose root is the whole pattern gets its search automaton from
// the root's compact form; the debug dump builds the root apart, and the
// search automaton from the pattern's NFA, as every pattern did before:
// the two automata have the same size and find the same matches.
TEST(RegexSearch, SearchAutomatonMadeFromTheRootsCompactFormAgrees) {
  Generator gen(36011, true, true);
  for (int round = 0; round < (kSanitized ? 40 : 150); ++round) {
    const std::string pattern = gen.Pattern(0);
    for (int flags : {A, A | RX_NEWLINE, A | RX_ICASE}) {
      Compiled c, dumped;
      ASSERT_EQ(0, CompileInto(&c, pattern, flags)) << pattern;
      testing::internal::CaptureStdout();
      const int code = CompileInto(&dumped, pattern, flags | RX_DEBUG_DUMP);
      testing::internal::GetCapturedStdout();
      ASSERT_EQ(0, code) << pattern;
      EXPECT_EQ(ArcCensus(dumped.handle.program->search), ArcCensus(c.handle.program->search))
          << pattern;
      for (int k = 0; k < 3; ++k) {
        const std::string s = gen.Subject();
        rx_match m, d;
        EXPECT_EQ(Span(Exec(dumped, s, &d), d), Span(Exec(c, s, &m), m))
            << "/" << pattern << "/ on \"" << s << "\"";
      }
      if (testing::Test::HasFailure()) return;
    }
  }
}

// word0x|word1x|...: `count` words.
std::string Words(int count) {
  std::string p;
  for (int i = 0; i < count; ++i) p += (i != 0 ? "|word" : "word") + std::to_string(i) + "x";
  return p;
}

// About `bytes` characters of words that begin like those of Words(count)
// and end unlike them: "word<k>" run together, or "word<k>y" apart; then
// `last`.
std::string NearMisses(int count, size_t bytes, bool apart, const std::string& last) {
  std::mt19937 rng(17);
  std::string s;
  while (s.size() < bytes) s += "word" + std::to_string(rng() % count) + (apart ? "y " : "");
  return s + last;
}

// About `bytes` characters of words of Words(count) with blanks between.
std::string WordsApart(int count, size_t bytes) {
  std::mt19937 rng(19);
  std::string s = "word0x";
  while (s.size() < bytes) s += " word" + std::to_string(rng() % count) + "x";
  return s;
}

// Plain patterns answer on long subjects where a scan from every candidate
// begin, or from every split of a concatenation, would take quadratic time;
// so do patterns with lookahead constraints, and patterns of thousands of
// words or characters, whose automata meet thousands of sets (few of them
// at once under the small cache, which empties its automata again and
// again).
TEST(RegexSearch, PlainPatternsAnswerOnLongSubjects) {
  if (kelu_test::kTsan) GTEST_SKIP() << kelu_test::kTsanOneThreadReason;
  struct Case {
    std::string pattern;
    std::string subject;
    std::string expect;  // whole match and groups; empty: a match
    int eflags = 0;
  };
  const std::string a7000(7000, 'a');
  const std::string mib(1 << 20, 'a');
  std::string ab;
  std::mt19937 rng(5);
  for (int i = 0; i < (1 << 20); ++i) ab.push_back("ab"[rng() % 2]);
  // The sanitizers' builds take texts of a quarter the length.
  const size_t text = kSanitized ? 1 << 18 : 1 << 20;
  const std::string words = Words(5000);
  const std::string run_together = NearMisses(5000, text, false, "word4999x");
  const std::string apart = NearMisses(5000, text, true, "word4999x");
  const std::string small = NearMisses(5000, 1 << 13, false, "word4999x");
  const std::string matching = WordsApart(5000, text);
  const size_t last_word = matching.size() - matching.rfind(' ') - 1;
  // Ever more of its prefixes are alive at once as the literal goes on.
  std::string periodic;
  for (size_t i = 0; i < (kSanitized ? 10000 : 30000); ++i) periodic += "ab"[i % 2];
  const std::string dotted = std::string(720, '.') + periodic;
  // Patterns of hundreds of thousands of characters: a literal of letters,
  // and words; the subject holds the literal, or the last word, at its end.
  std::string letters;
  std::mt19937 lrng(29);
  while (letters.size() < 200000) letters += static_cast<char>('a' + lrng() % 26);
  const std::string many_words = Words(20000);
  const std::string near_many = NearMisses(20000, 1 << 16, true, "word19999x");
  const auto ends = [](const std::string& s, size_t len) {
    return std::to_string(s.size() - len) + "-" + std::to_string(s.size());
  };
  const Case cases[] = {
      {"a*c|b", a7000 + "b", "7000-7001"},
      {"a*c|b", mib + "b", "1048576-1048577"},
      {"(a|aa)*c|a*b", mib + "b", "0-1048577 -"},
      {"a*?c|b", mib + "b", "1048576-1048577"},
      {"(a|b)*c|[ab]{3}(a|b){9}$", ab, "1048564-1048576 - 1048575-1048576"},
      {"(?=.*x).", a7000, "code 1"},
      {"(?=.*x).", a7000 + "x", "0-1"},
      {"(?=.*x).", mib, "code 1"},
      {"a(?!a*x)", mib, "0-1"},
      {"(?=a)a*c|b", mib + "b", "1048576-1048577"},
      {"(b|.c*?)([ab]+?c*)", mib, "0-1048576 0-1 1-1048576"},
      {"(a*)(a|b)(a*)", mib + "b", "0-1048577 0-1048576 1048576-1048577 1048577-1048577"},
      {words, run_together, ends(run_together, 9)},
      {words, apart, ends(apart, 9)},
      {words, small, ends(small, 9), RX_SMALL_CACHE},
      // The match ends before the '!'.
      {"(?:" + words + ")(?=!)", run_together + "!", ends(run_together, 9)},
      {"(?:" + words + ")(?=!)", small + "!", ends(small, 9), RX_SMALL_CACHE},
      {"((" + words + ") ?)+", matching,
       ends(matching, matching.size()) + " " + ends(matching, last_word) + " " +
           ends(matching, last_word)},
      {"***=" + periodic, dotted, ends(dotted, periodic.size())},
      {"***=" + letters, letters.substr(0, 100000) + letters, "100000-300000"},
      {many_words, near_many, ends(near_many, 10)},
  };
  for (const Case& c : cases) {
    Compiled h;
    ASSERT_EQ(0, CompileInto(&h, c.pattern, A)) << c.pattern.substr(0, 40);
    rx_match m[4];
    const size_t slots = h.handle.group_count + 1;
    const kelu_test::CpuStopwatch watch;
    const int r = Exec(h, c.subject, m, slots, c.eflags);
    const double secs = watch.Seconds();
    std::string spans = Span(r, m[0]);
    for (size_t g = 1; r == 0 && g < slots; ++g) {
      spans += " " + (m[g].start < 0 ? std::string("-") : Span(0, m[g]));
    }
    if (!c.expect.empty()) {
      EXPECT_EQ(c.expect, spans) << c.pattern.substr(0, 40);
    } else {
      EXPECT_EQ(0, r) << c.pattern.substr(0, 40);
    }
    // A bound for loaded machines and sanitizer builds, not a speed test.
    EXPECT_LT(secs, 10.0 * kelu_test::kSlowdown) << c.pattern.substr(0, 40);
  }
}

// Asking for groups never turns a match into RX_ESPACE, under the small
// cache neither, and costs a small multiple of the match alone: a part whose
// texts all have one length is split off without a scan.
// Automata too large for one generation of the cache ({14}), and sizes the
// small cache meets at every step.
TEST(RegexSearch, GroupsOfLongMatchesAnswer) {
  if (kelu_test::kTsan) GTEST_SKIP() << kelu_test::kTsanOneThreadReason;
  struct Case {
    const char* pattern;
    bool first;    // an empty group first
    int tail;      // characters after the 'a' that ends the repetition
    bool last;     // a group around the last of them
    size_t bytes;  // of the subject
    int eflags;
  };
  const Case kCases[] = {
      {"([ab])*a[ab]{14}", false, 14, false, 1u << 20, 0},
      {"(a|b)*a(a|b){14}", false, 14, true, 1u << 20, 0},
      // The part after the empty group is as large as the whole.
      {"(x?)([ab])*a[ab]{14}", true, 14, false, 1u << 20, 0},
      {"(a|b)*a(a|b){12}", false, 12, true, 1u << 20, RX_SMALL_CACHE},
      {"(a|b)*a(a|b){10}", false, 10, true, 2u << 20, RX_SMALL_CACHE},
      {"(a|b)*a(a|b){8}", false, 8, true, 4u << 20, RX_SMALL_CACHE},
  };
  for (const Case& c : kCases) {
    const size_t n = kSanitized ? c.bytes / 8 : c.bytes;
    std::string s;
    std::mt19937 rng(11);
    for (size_t i = 0; i < n; ++i) s.push_back("ab"[rng() % 2]);
    // The last 'a' with room for the tail after it ends the match.
    size_t at = n - c.tail - 1;
    while (s[at] != 'a') --at;
    const int64_t end = static_cast<int64_t>(at) + c.tail + 1;
    std::string expect = "0-" + std::to_string(end) + (c.first ? " 0-0 " : " ") +
                         Span(0, rx_match{int64_t(at) - 1, int64_t(at)});
    if (c.last) expect += " " + Span(0, rx_match{end - 1, end});
    Compiled h, hw;
    ASSERT_EQ(0, CompileInto(&h, std::string(c.pattern), RX_EXTENDED)) << c.pattern;
    ASSERT_EQ(0, CompileInto(&hw, As(c.pattern, wchar_t()), RX_EXTENDED)) << c.pattern;
    const size_t slots = h.handle.group_count + 1;
    const std::wstring w = kSanitized ? std::wstring() : As(s, wchar_t());
    for (int wide = 0; wide < (kSanitized ? 1 : 2); ++wide) {
      const auto run = [&](size_t count, double* secs) {
        rx_match m[3];
        const kelu_test::CpuStopwatch watch;
        const int r = wide ? Exec(hw, w, m, count, c.eflags) : Exec(h, s, m, count, c.eflags);
        *secs = watch.Seconds();
        std::string spans = Span(r, m[0]);
        for (size_t g = 1; r == 0 && g < count; ++g) {
          spans += " " + (m[g].start < 0 ? std::string("-") : Span(0, m[g]));
        }
        return spans;
      };
      double alone = 0, grouped = 0;
      EXPECT_EQ("0-" + std::to_string(end), run(1, &alone)) << c.pattern << " wide " << wide;
      EXPECT_EQ(expect, run(slots, &grouped)) << c.pattern << " wide " << wide;
      // The groups cost a small multiple of the match alone (processor
      // time); the bound leaves room for the sanitizers.
      EXPECT_LT(grouped, 3 * alone + 0.5 * kelu_test::kSlowdown) << c.pattern << " wide " << wide;
    }
  }
}

// A search anchored at the subject's start that cannot take the first
// character ends at once; what can begin there, empty matches included,
// still matches.
TEST(RegexSearch, AnchoredSearchesLookAtTheFirstCharacterFirst) {
  struct Case {
    const char* pattern;
    int flags;
    const char* subject;
    int eflags;
    const char* expect;
  };
  const Case cases[] = {
      {"^IMG_[0-9]+\\.(JPG|jpg)$", A, "IMG_0042.JPG", 0, "0-12"},
      {"^IMG_[0-9]+\\.(JPG|jpg)$", A, "xIMG_0042.JPG", 0, "code 1"},
      {"^a", A, "a", RX_NOTBOL, "code 1"},
      {"a", A | RX_ANCHOR_START, "ab", RX_NOTBOL, "0-1"},
      {"a", A | RX_ANCHOR_START, "ba", 0, "code 1"},
      {"^(a|)", A, "b", 0, "0-0"},
      {"^$", A, "x", 0, "code 1"},
      {"^$", A, "", 0, "0-0"},
      {"^b", A | RX_NEWLINE, "a\nb", 0, "2-3"},
      {"^\\y", A, "-", 0, "code 1"},
      {"^\\Y", A, "-", 0, "0-0"},
  };
  for (const Case& c : cases) {
    Compiled h, wide;
    ASSERT_EQ(0, CompileInto(&h, std::string(c.pattern), c.flags)) << c.pattern;
    ASSERT_EQ(0, CompileInto(&wide, As(c.pattern, wchar_t()), c.flags)) << c.pattern;
    const std::string subject = c.subject;
    rx_match m;
    EXPECT_EQ(c.expect, Span(Exec(h, subject, &m, 1, c.eflags), m))
        << c.pattern << " on \"" << c.subject << "\"";
    EXPECT_EQ(c.expect, Span(Exec(wide, As(subject, wchar_t()), &m, 1, c.eflags), m))
        << c.pattern << " (wide) on \"" << c.subject << "\"";
  }
}

// An accepted pattern whose automaton has tens of thousands of states, most
// of them in every set the scans meet, answers: each step costs work in
// proportion to the automaton, and no budget for it runs out.
TEST(RegexSearch, HugeAutomataAnswer) {
  if (kelu_test::kTsan) GTEST_SKIP() << kelu_test::kTsanOneThreadReason;
  Compiled h;
  ASSERT_EQ(0, CompileInto(&h, std::string("(a{2,255}){2,255}"), A));
  for (size_t n : {300u, 1000u}) {
    if (kSanitized && n > 300) continue;
    const std::string s(n, 'a');
    rx_match m[2];
    const kelu_test::CpuStopwatch watch;
    const int r = Exec(h, s, m, 2);
    const double secs = watch.Seconds();
    EXPECT_EQ("0-" + std::to_string(n) + " " + std::to_string(n - 2) + "-" + std::to_string(n),
              Span(r, m[0]) + " " + Span(r, m[1]));
    EXPECT_LT(secs, 10.0 * kelu_test::kSlowdown) << n;
  }
}

// An automaton of ten thousand states whose sets are too large to keep
// meets new sets at every step, call after call, and under the small cache,
// which empties its automata every few sets: it answers every time.
TEST(RegexSearch, HugeSetsOnLongSubjectsAnswer) {
  if (kelu_test::kTsan) GTEST_SKIP() << kelu_test::kTsanOneThreadReason;
  Compiled h, hw;
  ASSERT_EQ(0, CompileInto(&h, std::string("(a{100}){100}"), A));
  ASSERT_EQ(0, CompileInto(&hw, std::wstring(L"(a{100}){100}"), A));
  const std::string s(1 << 14, 'a');
  const std::wstring w(kSanitized ? 0 : s.size(), L'a');
  for (int eflags : {0, RX_SMALL_CACHE}) {
    for (int call = 0; call < (kSanitized ? 1 : 2); ++call) {
      for (int wide = 0; wide < (kSanitized ? 1 : 2); ++wide) {
        rx_match m[2];
        const kelu_test::CpuStopwatch watch;
        const int r = wide ? Exec(hw, w, m, 2, eflags) : Exec(h, s, m, 2, eflags);
        const double secs = watch.Seconds();
        EXPECT_EQ("0-10000 9900-10000", Span(r, m[0]) + " " + Span(r, m[1]))
            << "eflags " << eflags << " call " << call << " wide " << wide;
        EXPECT_LT(secs, 10.0 * kelu_test::kSlowdown)
            << "eflags " << eflags << " call " << call << " wide " << wide;
      }
    }
  }
}

// Eighty colours make each set's row of transitions long.
std::string ManyColours() {
  std::string p = "c";
  for (const char* c =
           "ABCDEFGHIJKLMNOPQRSTUVWXYZefghijklmnopqrstuvwxyz0123456789!#%&',-/:;<=>@_`~";
       *c != '\0'; ++c) {
    p += std::string("|") + *c;
  }
  return "(" + p + ")";
}

TEST(RegexCache, AutomataOutgrowingTheCacheGiveTheSameAnswers) {
  Compiled h;
  ASSERT_EQ(0, CompileInto(&h, "(a|b)*a(a|b){15}" + ManyColours(), A));
  std::mt19937 rng(11);
  for (int round = 0; round < 12; ++round) {
    std::string s;
    for (int i = 0; i < 4000; ++i) s.push_back("ab"[rng() % 2]);
    const size_t at = 2000 + rng() % 1000;
    s[at] = 'c';
    rx_match m, small;
    const int r = Exec(h, s, &m);
    EXPECT_EQ(Span(r, m), Span(Exec(h, s, &small, 1, RX_SMALL_CACHE), small));
    const bool matches = s[at - 16] == 'a';
    EXPECT_EQ(matches ? 0 : RX_NOMATCH, r);
  }
  const rx_cache_home* home = h.handle.program->cache;
  const uint64_t word = home->word.load();
  // No call is in the cache now, and it has been replaced at least once.
  EXPECT_EQ(0u, word & 0xFFFFFFFFu);
  EXPECT_GT(word >> 32, 0u);
  EXPECT_EQ(nullptr, home->retired.load());
}

// Matches one handle from 4 threads at once; each thread counts the
// subjects on which it got other answers (whole match and 4 groups) than
// one thread alone with a handle of its own.
template <class Char>
void MatchFromManyThreads(const std::basic_string<Char>& pattern,
                          const std::vector<std::basic_string<Char>>& subjects) {
  Compiled h, alone;
  ASSERT_EQ(0, CompileInto(&h, pattern, A));
  ASSERT_EQ(0, CompileInto(&alone, pattern, A));
  const auto answer = [](const Compiled& c, const std::basic_string<Char>& s) {
    rx_match m[5];
    const int r = Exec(c, s, m, 5);
    std::string e = Span(r, m[0]);
    for (int g = 1; r == 0 && g < 5; ++g) e += " " + Span(0, m[g]);
    return e;
  };
  std::vector<std::string> expect;
  for (const auto& s : subjects) expect.push_back(answer(alone, s));
  std::vector<std::thread> threads;
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 2; ++round) {
        for (size_t i = 0; i < subjects.size(); ++i) {
          const size_t k = (i * 7 + static_cast<size_t>(t) * 13 + round) % subjects.size();
          if (answer(h, subjects[k]) != expect[k]) ++bad[t];
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(0, bad[t]) << "thread " << t;
  // No call is in the cache now, and it has been replaced.
  const uint64_t word = h.handle.program->cache->word.load();
  EXPECT_EQ(0u, word & 0xFFFFFFFFu);
  EXPECT_GT(word >> 32, 0u);
}

// `count` subjects of a and b with now and then one of `rare`.
template <class Char>
std::vector<std::basic_string<Char>> RarelyBroken(const std::basic_string<Char>& rare, int count) {
  std::vector<std::basic_string<Char>> subjects;
  std::mt19937 rng(3);
  for (int i = 0; i < count; ++i) {
    std::basic_string<Char> s;
    const int n = 600 + static_cast<int>(rng() % 600);
    for (int j = 0; j < n; ++j) {
      s.push_back(rng() % 500 == 0 ? rare[rng() % rare.size()]
                                   : static_cast<Char>("ab"[rng() % 2]));
    }
    subjects.push_back(s);
  }
  return subjects;
}

// One handle matched from several threads while its automata grow and the
// cache is replaced under them: every thread gets the answers one thread
// alone gets.
TEST(RegexCache, OneHandleOnManyThreadsWhileItsAutomataGrow) {
  MatchFromManyThreads(std::string("((a|b)*a(a|b){15})(" + ManyColours() + "|d+)"),
                       RarelyBroken(std::string("cdd"), 32));
}

// Thousands of wide characters, each a colour: the automata's transitions
// are kept in blocks of colours, made as they are first used, and each
// leads where its own colour does. The pattern is every character doubled;
// a state of the search automaton steps to another state on each of them.
TEST(RegexCache, TransitionsInBlocksLeadWhereTheirColoursDo) {
  const int kChars = 2000;
  std::wstring pattern;
  for (int i = 0; i < kChars; ++i) {
    if (i != 0) pattern += L'|';
    pattern.append(2, static_cast<wchar_t>(0x4E00 + i));
  }
  Compiled h;
  ASSERT_EQ(0, CompileInto(&h, pattern, A));
  ASSERT_GT(h.handle.program->search.colour_count, RX_ROW_BLOCKS * RX_BLOCK_COLOURS);
  std::mt19937 rng(5);
  for (int round = 0; round < 300; ++round) {
    // Characters from a few blocks of colours, so that states meet again.
    std::wstring s;
    for (int i = 0; i < 200; ++i) s += static_cast<wchar_t>(0x4E00 + rng() % 700);
    std::string expect = Span(RX_NOMATCH, rx_match());
    for (size_t i = 0; i + 1 < s.size(); ++i) {
      if (s[i] == s[i + 1]) {
        expect = std::to_string(i) + "-" + std::to_string(i + 2);
        break;
      }
    }
    rx_match m;
    ASSERT_EQ(expect, Span(Exec(h, s, &m), m)) << "round " << round;
    ASSERT_EQ(expect, Span(Exec(h, s, &m, 1, RX_SMALL_CACHE), m)) << "round " << round;
  }
}

// The same with thousands of wide characters, each a colour: the automata's
// transitions are kept in blocks of colours, made as they are first used.
TEST(RegexCache, OneHandleOnManyThreadsWithTransitionsInBlocks) {
  std::wstring many = L"(c";
  std::wstring rare = L"cdd";
  for (wchar_t c = 0x4E00; c < 0x4E00 + 1500; ++c) {
    many += L'|';
    many += c;
    if (c % 47 == 0) rare += c;
  }
  const std::wstring pattern = L"((a|b)*a(a|b){15})(" + many + L")|d+)";
  Compiled h;
  ASSERT_EQ(0, CompileInto(&h, pattern, A));
  ASSERT_GT(h.handle.program->search.colour_count, RX_ROW_BLOCKS * RX_BLOCK_COLOURS);
  MatchFromManyThreads(pattern, RarelyBroken(rare, 16));
}

// Every match of s, each search of the whole subject from where the last
// one ended (one further after an empty match), as the string classes'
// loops make them, along trail when one is given: each match's spans, then
// the code that ended the loop if not RX_NOMATCH.
template <class Char>
std::string EveryMatch(const Compiled& c, const std::basic_string<Char>& s, size_t slots,
                       int eflags, rx_trail* trail) {
  std::string out;
  size_t pos = 0;
  while (pos < s.size()) {
    rx_match m[4];
    const int r =
        rx_exec_along(&c.handle, s.data(), s.size(), pos, nullptr, slots, m, eflags, trail);
    if (r != 0) {
      if (r != RX_NOMATCH) out += "code " + std::to_string(r);
      break;
    }
    for (size_t g = 0; g < slots; ++g) {
      out += m[g].start < 0 ? std::string("-")
                            : std::to_string(m[g].start) + "-" + std::to_string(m[g].end);
      out += g + 1 < slots ? " " : "; ";
    }
    pos = static_cast<size_t>(m[0].end) + (m[0].end == m[0].start ? 1 : 0);
  }
  return out;
}

// A search from a start inside the subject: matches begin at the start or
// later, and the constraints there read the characters before it; only the
// subject's own start is a beginning, also for RX_NOTBOL.
TEST(RegexTrail, ASearchFromAStartReadsTheCharactersBeforeIt) {
  const struct {
    const char* pattern;
    int flags;
    const char* subject;
    size_t start;
    int eflags;
    const char* match;
  } kCases[] = {
      {"\\mb", A, "ab b", 1, 0, "3-4"},        {"\\M", A, "ab.", 2, 0, "2-2"},
      {"\\yb", A, "ab", 1, 0, "code 1"},       {"\\Yb", A, "ab", 1, 0, "1-2"},
      {"[[:<:]]a", A, "aa a", 1, 0, "3-4"},    {"\\Aa", A, "aa", 1, 0, "code 1"},
      {"^a", A, "aa", 1, 0, "code 1"},         {"^a", A | RX_NEWLINE, "a\na", 1, 0, "2-3"},
      {"^a", A | RX_NEWLINE, "a\na", 2, RX_NOTBOL, "2-3"},
      {"a(?=b)", A, "aab", 1, 0, "1-2"},       {"a$", A, "aa", 1, RX_NOTEOL, "code 1"},
      {"(a)|b", A, "aab", 2, 0, "2-3 -"},      {"x*", A, "ab", 2, 0, "2-2"},
      {"a", A, "a", 2, 0, "code 16"},
  };
  for (const auto& c : kCases) {
    Compiled narrow, wide;
    ASSERT_EQ(0, CompileInto(&narrow, std::string(c.pattern), c.flags)) << c.pattern;
    ASSERT_EQ(0, CompileInto(&wide, As(c.pattern, wchar_t()), c.flags)) << c.pattern;
    const std::string s = c.subject;
    const std::wstring w = As(s, wchar_t());
    const size_t slots = narrow.handle.group_count + 1;
    std::string got[2];
    for (int i = 0; i < 2; ++i) {
      rx_match m[2];
      const int r = i == 0 ? rx_exec_along(&narrow.handle, s.data(), s.size(), c.start, nullptr,
                                           slots, m, c.eflags, nullptr)
                           : rx_exec_along(&wide.handle, w.data(), w.size(), c.start, nullptr,
                                           slots, m, c.eflags, nullptr);
      got[i] = Span(r, m[0]);
      for (size_t g = 1; r == 0 && g < slots; ++g) {
        got[i] += m[g].start < 0 ? " -" : " " + Span(0, m[g]);
      }
    }
    EXPECT_EQ(c.match, got[0]) << c.pattern << " on \"" << c.subject << "\" from " << c.start;
    EXPECT_EQ(c.match, got[1]) << c.pattern << " on \"" << c.subject << "\" from " << c.start;
  }
}

// Searches along a trail find what searches without one find: generated
// patterns (with lookahead constraints, line and word anchors, groups, the
// shortest preference) over subjects of long runs, narrow and wide, with
// and without a line end at the subject's end, each loop run twice along
// one trail.
TEST(RegexTrail, EveryMatchAlongATrailAgreesWithSearchesWithoutOne) {
  if (kelu_test::kTsan) GTEST_SKIP() << kelu_test::kTsanOneThreadReason;
  // Lookahead constraints and anchors apart: together they make automata
  // that take long to build.
  Generator with_lookaheads(36017, true), with_anchors(36018, false, true);
  const int rounds = kSanitized ? 40 : 300;
  int compiled = 0;
  for (int round = 0; round < rounds; ++round) {
    Generator& gen = round % 4 == 0 ? with_lookaheads : with_anchors;
    const std::string pattern = round % 3 == 0 ? "[ab]*?(" + gen.Pattern(1) + ")" : gen.Pattern(0);
    const int flags = A | (round % 2 != 0 ? RX_NEWLINE : 0);
    Compiled c, wide;
    // Constraints next to one another can make too big an automaton.
    const int code = CompileInto(&c, pattern, flags);
    ASSERT_EQ(code, CompileInto(&wide, As(pattern, wchar_t()), flags)) << pattern;
    if (code != 0) continue;
    ++compiled;
    for (int eflags : {0, RX_NOTEOL}) {
      const std::string s = gen.Subject() + gen.Subject();
      const std::wstring w = As(s, wchar_t());
      const std::string where = "/" + pattern + "/ on \"" + s + "\"";
      const std::string expect = EveryMatch(c, s, 4, eflags, nullptr);
      const std::string wide_expect = EveryMatch(wide, w, 4, eflags, nullptr);
      // The second time over, the searches meet what ones that began
      // further on left (and the ends those found).
      rx_trail trail, wide_trail;
      for (int pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(expect, EveryMatch(c, s, 4, eflags, &trail)) << where << " pass " << pass;
        EXPECT_EQ(wide_expect, EveryMatch(wide, w, 4, eflags, &wide_trail))
            << where << " pass " << pass;
      }
      if (HasFailure()) return;
    }
  }
  EXPECT_GT(compiled, rounds * 9 / 10);
}

// A trail is read only by searches of the program, text and line-end flag
// that left it; given to others, it is emptied first.
TEST(RegexTrail, ATrailServesOnlyTheSearchesThatLeftIt) {
  Compiled dot, dollar;
  ASSERT_EQ(0, CompileInto(&dot, std::string(".*c|b"), A));
  ASSERT_EQ(0, CompileInto(&dollar, std::string(".*a$|b"), A));
  std::string s(3050, 'a');
  for (size_t i = 99; i < 3000; i += 100) s[i] = 'b';
  s[2500] = 'c';
  std::string t = s;  // as long, without the c
  t[2500] = 'a';
  const struct {
    const Compiled* c;
    const std::string* text;
    int eflags;
  } steps[] = {
      {&dot, &s, 0},    {&dot, &t, 0},         {&dot, &s, 0},
      {&dollar, &s, 0}, {&dollar, &s, RX_NOTEOL}, {&dollar, &s, 0},
  };
  rx_trail trail;
  for (const auto& step : steps) {
    EXPECT_EQ(EveryMatch(*step.c, *step.text, 1, step.eflags, nullptr),
              EveryMatch(*step.c, *step.text, 1, step.eflags, &trail))
        << (step.c == &dot ? "dot" : "dollar") << (step.text == &s ? " on s" : " on t")
        << " eflags " << step.eflags;
  }
}

// A trail kept while the program's cache is replaced under it (its states
// go with the old generation) is emptied, not read. (The scans of ".*d"
// run to the end and meet the trail; the rest fills the cache.)
TEST(RegexTrail, ATrailOutlivingTheCachesGenerationIsEmptied) {
  const std::string pattern = "(a|b)*a(a|b){15}" + ManyColours() + "|.*d";
  Compiled h, plain;
  ASSERT_EQ(0, CompileInto(&h, pattern, A));
  ASSERT_EQ(0, CompileInto(&plain, pattern, A));
  std::mt19937 rng(12);
  std::string s;
  for (int i = 0; i < 24000; ++i) s.push_back(rng() % 97 == 0 ? 'c' : "ab"[rng() % 2]);
  const uint64_t before = h.handle.program->cache->word.load() >> 32;
  rx_trail trail;
  EXPECT_EQ(EveryMatch(plain, s, 2, 0, nullptr), EveryMatch(h, s, 2, 0, &trail));
  EXPECT_GT(h.handle.program->cache->word.load() >> 32, before);
}

}  // namespace
}  // namespace Kelu
