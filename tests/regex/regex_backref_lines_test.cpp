// Back references on ordinary lines: patterns whose named groups are
// captured once, at the top, answer on subjects of any length, with the
// match at the start, at the end or nowhere, as a small matcher written
// here for each pattern finds it (leftmost begin, then the longest end);
// and the limits the README states for the patterns that still give up,
// each just below (an answer) and just above (the out-of-space code).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/fresh.h"
#include "common/sanitizer.h"
#include "regex/strregex.h"
#include "regex_test_util.h"
#include "string/stringex.h"

namespace Kelu {
namespace {

using rx_test::As;
using rx_test::Compiled;
using rx_test::CompileInto;

// The whole match and group 1 as "b-e b-e", or "code 1" for none.
struct Found {
  int64_t b, e, gb, ge;
};
std::string Show(const Found* f) {
  if (f == nullptr) return "code 1";
  return std::to_string(f->b) + "-" + std::to_string(f->e) + " " + std::to_string(f->gb) + "-" +
         std::to_string(f->ge);
}

bool IsWord(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool IsSpace(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

// A character repeated after itself: "(.)\1{min-1,}" (letters only where
// letters is set), from the leftmost begin, as long as the run lasts.
std::string Runs(const std::string& s, int64_t min, bool letters) {
  const int64_t n = static_cast<int64_t>(s.size());
  for (int64_t i = 0; i < n; ++i) {
    if (letters && !(s[i] >= 'a' && s[i] <= 'z')) continue;
    int64_t j = i + 1;
    while (j < n && s[j] == s[i]) ++j;
    if (j - i >= min) {
      Found f = {i, j, i, i + 1};
      return Show(&f);
    }
  }
  return Show(nullptr);
}

// "(..)\1{2,}".
std::string Pairs(const std::string& s) {
  const int64_t n = static_cast<int64_t>(s.size());
  for (int64_t i = 0; i + 2 <= n; ++i) {
    int64_t copies = 0;
    while (i + 2 * (copies + 2) <= n && s.compare(i + 2 * (copies + 1), 2, s, i, 2) == 0) ++copies;
    if (copies >= 2) {
      Found f = {i, i + 2 * (copies + 1), i, i + 2};
      return Show(&f);
    }
  }
  return Show(nullptr);
}

// "\m(\w+)\s+\1\M": a word, blanks, the same word ending there.
std::string DoubledWords(const std::string& s) {
  const int64_t n = static_cast<int64_t>(s.size());
  for (int64_t i = 0; i < n; ++i) {
    if (!IsWord(s[i]) || (i > 0 && IsWord(s[i - 1]))) continue;
    int64_t j = i;
    while (j < n && IsWord(s[j])) ++j;
    int64_t t = j;
    while (t < n && IsSpace(s[t])) ++t;
    const int64_t len = j - i;
    if (t == j || t + len > n || s.compare(t, len, s, i, len) != 0) continue;
    if (t + len < n && IsWord(s[t + len])) continue;
    Found f = {i, t + len, i, j};
    return Show(&f);
  }
  return Show(nullptr);
}

// "([\"'])[^\"']*\1": a quote up to the next quote, when that is the same.
std::string Quoted(const std::string& s) {
  const int64_t n = static_cast<int64_t>(s.size());
  for (int64_t i = 0; i < n; ++i) {
    if (s[i] != '"' && s[i] != '\'') continue;
    const size_t j = s.find_first_of("\"'", i + 1);
    if (j != std::string::npos && s[j] == s[i]) {
      Found f = {i, static_cast<int64_t>(j) + 1, i, i + 1};
      return Show(&f);
    }
  }
  return Show(nullptr);
}

// "<(\w+)>[^<]*</\1>".
std::string Element(const std::string& s) {
  const int64_t n = static_cast<int64_t>(s.size());
  for (int64_t i = 0; i < n; ++i) {
    if (s[i] != '<') continue;
    int64_t j = i + 1;
    while (j < n && IsWord(s[j])) ++j;
    if (j == i + 1 || j >= n || s[j] != '>') continue;
    const int64_t len = j - i - 1;
    const size_t k = s.find('<', j);
    if (k == std::string::npos || k + 3 + len > s.size()) continue;
    if (s[k + 1] == '/' && s.compare(k + 2, len, s, i + 1, len) == 0 && s[k + 2 + len] == '>') {
      Found f = {i, static_cast<int64_t>(k) + 3 + len, i + 1, j};
      return Show(&f);
    }
  }
  return Show(nullptr);
}

// "^(.*)\1$".
std::string Halves(const std::string& s) {
  const int64_t n = static_cast<int64_t>(s.size());
  if (n % 2 != 0 || s.compare(0, n / 2, s, n / 2, n / 2) != 0) return Show(nullptr);
  Found f = {0, n, 0, n / 2};
  return Show(&f);
}

// Lines of words in which no character follows itself, no word follows
// itself, quotes never pair and tags never close: a word from each number,
// its letters climbing from a place the number sets (so that neighbouring
// words begin differently).
std::string Lines(int64_t n, const std::string& quotes, bool tags) {
  std::string s;
  int64_t words = 0;
  while (static_cast<int64_t>(s.size()) < n) {
    ++words;
    std::string w;
    for (int64_t v = words, k = words % 26; v > 0; v /= 7, k += 1 + v % 3) {
      const char c = static_cast<char>('a' + k % 26);
      if (w.empty() || w.back() != c) w.push_back(c);
    }
    if (tags && words % 4 == 0) w = "<" + w + ">x</" + w + "z>";
    if (!quotes.empty() && words % 3 == 0) w = quotes[(words / 3) % quotes.size()] + w;
    if (!s.empty()) s += words % 9 == 0 ? '\n' : ' ';
    s += w;
  }
  s.resize(static_cast<size_t>(n));
  return s;
}

struct Row {
  const char* pattern;
  // The base text of n characters, without a match.
  std::function<std::string(int64_t)> base;
  const char* hit;  // a match of its own
  std::function<std::string(const std::string&)> model;
};

// Every pattern of the class, each on subjects of 480 to 100,000
// characters with the match at the start, at the end and nowhere: a search
// dissected every end that the automaton allowed at each begin, and gave up
// with the out-of-space code from about 480 characters on ("(.)\1+" on
// distinct neighbours, the string classes then reporting no match).
TEST(RegexBackrefLines, ChainsAnswerOnLongLinesAsTheModelDoes) {
  if (kelu_test::kTsan) GTEST_SKIP() << kelu_test::kTsanOneThreadReason;
  const auto plain = [](int64_t n) { return Lines(n, "", false); };
  const std::vector<Row> rows = {
      {"(.)\\1+", plain, "qq", [](const std::string& s) { return Runs(s, 2, false); }},
      {"(.)\\1{4,}", plain, "qqqqq", [](const std::string& s) { return Runs(s, 5, false); }},
      {"([a-z])\\1{4,}", plain, "qqqqqq", [](const std::string& s) { return Runs(s, 5, true); }},
      {"(..)\\1{2,}", plain, "qoqoqo", Pairs},
      {"\\m(\\w+)\\s+\\1\\M", plain, "the the", DoubledWords},
      {"([\"'])[^\"']*\\1", [](int64_t n) { return Lines(n, "\"'", false); }, "'x'", Quoted},
      {"<(\\w+)>[^<]*</\\1>", [](int64_t n) { return Lines(n, "", true); }, "<em>hi</em>",
       Element},
  };
  for (const Row& row : rows) {
    Compiled narrow, wide;
    ASSERT_EQ(0, CompileInto(&narrow, std::string(row.pattern), RX_ADVANCED)) << row.pattern;
    ASSERT_EQ(0, CompileInto(&wide, As(row.pattern, wchar_t()), RX_ADVANCED)) << row.pattern;
    for (const int64_t n : {480, 1000, 5000, 100000}) {
      const std::string base = row.base(n);
      ASSERT_EQ("code 1", row.model(base)) << row.pattern << " base of " << n;
      const std::string hit = row.hit;
      const struct {
        const char* where;
        std::string subject;
      } subjects[] = {{"start", hit + " " + base}, {"end", base + " " + hit}, {"nowhere", base}};
      for (const auto& s : subjects) {
        const std::string expect = row.model(s.subject);
        std::string spans;
        const int r = rx_test::Match<char>(row.pattern, RX_ADVANCED, s.subject, &spans, 0, 2);
        EXPECT_EQ(expect, r == 0 ? spans : "code " + std::to_string(r))
            << row.pattern << " on " << n << ", match " << s.where;
        const std::wstring w = As(s.subject, wchar_t());
        rx_match m[2];
        const int rw = rx_exec(&wide.handle, w.data(), w.size(), nullptr, 2, m, 0);
        Found f = {m[0].start, m[0].end, m[1].start, m[1].end};
        EXPECT_EQ(expect, rw == 0 ? Show(&f) : "code " + std::to_string(rw))
            << row.pattern << " (wide) on " << n << ", match " << s.where;
      }
    }
  }
}

// "^(.*)\1$" tries every length of the group, each ending at once unless
// the copy would end the subject: a halved subject, one that differs in its
// last character (the copy compared to its end) and a run of one letter
// closed by another.
TEST(RegexBackrefLines, HalvesAnswerOnLongSubjects) {
  for (const int64_t n : {480, 1000, 5000, 100000}) {
    const std::string half = Lines(n / 2, "", false);
    std::string differs = half + half;
    differs.back() = '#';
    const std::string subjects[] = {half + half, differs, std::string(n - 1, 'a') + "b",
                                    std::string(n, 'a')};
    for (const std::string& s : subjects) {
      std::string spans;
      const int r = rx_test::Match<char>("^(.*)\\1$", RX_ADVANCED, s, &spans, 0, 2);
      EXPECT_EQ(Halves(s), r == 0 ? spans : "code " + std::to_string(r)) << n;
    }
  }
}

// The string classes report the engine's answer: they said "no match".
TEST(RegexBackrefLines, StringSearchFindsTheMatchAfterALongLine) {
  stringEx pattern("(.)\\1+");
  const CSharedHandle<CompiledRegex> re =
      stringEx::regex_compile(pattern, false, false, RX_ADVANCED, true);
  ASSERT_FALSE(re.IsEmpty());
  for (const size_t n : {480, 1000, 5000}) {
    std::string line;
    for (size_t i = 0; i < n; ++i) line.push_back(static_cast<char>('a' + i % 26));
    size_t start = 0, end = 0;
    ASSERT_TRUE(stringEx((line + "qq").c_str()).regex_search(re, start, end, 0, false)) << n;
    EXPECT_EQ(n, start);
    EXPECT_EQ(n + 2, end);
  }
}

bool SameLetter(char a, char b, bool icase) {
  return a == b || (icase && tolower(static_cast<unsigned char>(a)) ==
                                 tolower(static_cast<unsigned char>(b)));
}

// A run of at least pmin word characters (nothing when pmin is 0), a group
// of at least gmin characters, then lo to hi copies of the group (hi -1: no
// most), compared without regard to ASCII case under icase: the leftmost
// begin, the longest end, and for that end the longest run, then the
// longest group, as the dissection splits.
std::string Copies(const std::string& s, int pmin, int gmin, int lo, int hi, bool icase) {
  const int64_t n = static_cast<int64_t>(s.size());
  // Per place g: the longest end of a group begun at g and its copies, with
  // the group's end (the longest group for that end); -1 when none.
  std::vector<std::pair<int64_t, int64_t>> from(static_cast<size_t>(n + 1), {-1, -1});
  for (int64_t g = 0; g <= n; ++g) {
    for (int64_t len = (n - g) / (lo + 1); len >= gmin && len >= 1; --len) {
      int64_t k = 0;
      for (int64_t q = g + len; q + len <= n && (hi < 0 || k < hi); q += len, ++k) {
        bool same = true;
        for (int64_t i = 0; i < len && same; ++i) same = SameLetter(s[g + i], s[q + i], icase);
        if (!same) break;
      }
      if (k >= lo && g + len * (k + 1) > from[g].first) from[g] = {g + len * (k + 1), g + len};
    }
  }
  for (int64_t b = 0; b <= n; ++b) {
    Found best = {-1, -1, -1, -1};
    int64_t run = b;
    while (run < n && IsWord(s[run])) ++run;
    for (int64_t g = pmin == 0 ? b : run; g >= b + pmin; --g) {
      if (from[g].first > best.e) best = Found{b, from[g].first, g, from[g].second};
      if (pmin == 0) break;
    }
    if (best.e >= 0) return Show(&best);
  }
  return Show(nullptr);
}

// "<(\w+)>.*</\1>": the last closing tag of the same name after an opening one.
std::string DotElement(const std::string& s) {
  const int64_t n = static_cast<int64_t>(s.size());
  // Where each name's last closing tag begins.
  std::map<std::string, int64_t> last;
  for (int64_t i = 0; i + 1 < n; ++i) {
    if (s[i] != '<' || s[i + 1] != '/') continue;
    int64_t j = i + 2;
    while (j < n && IsWord(s[j])) ++j;
    if (j > i + 2 && j < n && s[j] == '>') last[s.substr(i + 2, j - i - 2)] = i;
  }
  for (int64_t i = 0; i < n; ++i) {
    if (s[i] != '<') continue;
    int64_t j = i + 1;
    while (j < n && IsWord(s[j])) ++j;
    if (j == i + 1 || j >= n || s[j] != '>') continue;
    const auto k = last.find(s.substr(i + 1, j - i - 1));
    if (k != last.end() && k->second > j) {
      Found f = {i, k->second + (j - i) + 2, i + 1, j};
      return Show(&f);
    }
  }
  return Show(nullptr);
}

// The first n letters of the Thue-Morse word over a and b, which holds no
// text three times in a row.
std::string ThueMorse(int64_t n, char a, char b) {
  std::string s;
  for (int64_t i = 0; i < n; ++i) s.push_back(__builtin_popcountll(i) % 2 == 0 ? a : b);
  return s;
}

// Words of five letters of the Thue-Morse word, single blanks between them.
std::string ThueMorseWords(int64_t n) {
  const std::string letters = ThueMorse(n, 'a', 'b');
  std::string s;
  for (int64_t i = 0; static_cast<int64_t>(s.size()) < n; i += 5) {
    s += letters.substr(static_cast<size_t>(i), 5) + " ";
  }
  s.resize(static_cast<size_t>(n));
  return s;
}

template <class Char>
std::string Ours(const std::string& pattern, int flags, const std::string& subject) {
  std::string spans;
  const int r = rx_test::Match<Char>(pattern, flags, subject, &spans, 0, 2);
  return r == 0 ? spans : "code " + std::to_string(r);
}

// A reference with no minimum ("\1?", "\1*", "\1{0,2}", "(\1)?") took the
// pattern off the walk along its parts: "(.+)\1?\1" gave up on the 68
// characters below, where "(.+)\1{1,2}", the same language, answers. A run
// of word characters before the group cost the walk the run's length times
// the group's at each begin, past its allowance: "\w{2,}(s{0,2}.{2,})\1{3,}"
// gave up on 144 characters. The walk now tries an optional reference both
// ways, and where no reference reads a group captured before a part, the
// places that part has no way from are not tried again.
TEST(RegexBackrefLines, OptionalReferencesAndRunsBeforeTheGroupAnswerAsTheModelDoes) {
  const std::string line = "b iAb bAb AaAB AiiiAii a a b Ab b   b   b  bB bBibBibBi' b B b BBib ";
  const std::string plant = ThueMorseWords(96) + "zqsxy!sxy!sxy!sxy!" + ThueMorseWords(30);
  const struct {
    const char* pattern;
    std::string subject;
    int pmin, gmin, lo, hi;
  } rows[] = {
      {"(.+)\\1{1,2}", line, 0, 1, 1, 2},
      {"(.+)\\1?\\1", line, 0, 1, 1, 2},
      {"(.+)(\\1)?\\1", line, 0, 1, 1, 2},
      {"(.+)\\1{0,2}\\1", line, 0, 1, 1, 3},
      {"(.+)\\1?\\1{2}", line, 0, 1, 2, 3},
      {"(.+)\\1*\\1{2}", line, 0, 1, 2, -1},
      {"\\w+(..+)\\1\\1\\1", ThueMorse(120, 's', 'x'), 1, 2, 3, 3},
      {"\\w+(..+)\\1\\1\\1", ThueMorse(1000, 's', 'x'), 1, 2, 3, 3},
      {"\\w{2,}(s{0,2}.{2,})\\1{3,}", ThueMorseWords(144), 2, 2, 3, -1},
      {"\\w{2,}(s{0,2}.{2,})\\1{3,}", plant, 2, 2, 3, -1},
  };
  for (const auto& row : rows) {
    for (const bool icase : {false, true}) {
      const std::string expect = Copies(row.subject, row.pmin, row.gmin, row.lo, row.hi, icase);
      const int flags = RX_ADVANCED | (icase ? RX_ICASE : 0);
      EXPECT_EQ(expect, Ours<char>(row.pattern, flags, row.subject))
          << row.pattern << (icase ? " (case-blind)" : "") << " on " << row.subject;
      EXPECT_EQ(expect, Ours<wchar_t>(row.pattern, flags, row.subject))
          << row.pattern << (icase ? " (case-blind, wide)" : " (wide)") << " on " << row.subject;
    }
  }
}

// Lines of width characters cut from a square-free word over a, b and c (a
// -> abc, b -> ac, c -> b from a): no line holds two equal pieces side by
// side. count lines, each ended by a line feed.
std::string SquareFreeLines(int64_t count, int64_t width) {
  std::string word = "a";
  while (static_cast<int64_t>(word.size()) < count * width) {
    std::string next;
    next.reserve(word.size() * 2);
    for (char c : word) next += c == 'a' ? "abc" : c == 'b' ? "ac" : "b";
    word.swap(next);
  }
  std::string s;
  s.reserve(static_cast<size_t>(count * (width + 1)));
  for (int64_t i = 0; i < count; ++i) {
    s.append(word, static_cast<size_t>(i * width), static_cast<size_t>(width));
    s += '\n';
  }
  return s;
}

// Each pattern's walk spends more at a place than the budget's rate per
// character of the subject gave: line after line without a match, the
// search gave up with the out-of-space code (from about 70 to 200 KB here,
// the string classes then answering "no match"). A walk that stays within
// its allowance now gives the budget back what it spent, up to a bound, so
// that lines without a match never make it give up: each subject here is
// walked to its end, where a repeat is found. Sized just past where the
// search gave up; a quarter of that under the sanitizers, which count the
// same work but take several times as long for it.
TEST(RegexBackrefLines, ChainsAnswerOnSquareFreeLinesOfAnyLength) {
  if (kelu_test::kTsan) GTEST_SKIP() << kelu_test::kTsanOneThreadReason;
  const struct {
    const char* pattern;
    int64_t lines;
    const char* plant;
  } rows[] = {
      {"(.+)\\1?\\1", 3000, "abab"},
      {"(.+)\\1*\\1{2}", 3000, "ababab"},
      {"(.+)(\\1)?\\1", 3000, "abab"},
      {"(.+)(?:\\1|x)", 1500, "abab"},
      {"\\w{2,}(s{0,2}.{2,})\\1{3,}", 6000, "zqsxy!sxy!sxy!sxy!"},
  };
  for (const auto& row : rows) {
    const int r = kelu_test::RunComputingChild(
        [&row] {
          const int64_t count = kelu_test::kSanitized ? row.lines / 4 : row.lines;
          const std::string lines = SquareFreeLines(count, 75);
          const std::string s = lines + row.plant;
          rx_match m[2];
          Compiled c;
          if (CompileInto(&c, std::string(row.pattern), RX_ADVANCED | RX_NEWLINE) != 0) return 1;
          const int code = rx_exec(&c.handle, s.data(), s.size(), nullptr, 2, m, 0);
          if (code != 0) return code == RX_ESPACE ? 2 : 3;
          const int64_t n = static_cast<int64_t>(lines.size());
          return m[0].start == n && m[0].end == static_cast<int64_t>(s.size()) ? 0 : 4;
        },
        60);
    EXPECT_EQ(0, r) << row.pattern << ": 2, gave up; 3, no match; 4, another match";
  }
}

// Tags whose only pair closes at the end of the line: "<(\w+)>.*</\1>" scanned
// the rest of the line from each opening tag, and gave up from about 20,000
// characters. The walk now takes the ends of ".*" that a scan from an
// earlier place found, and looks only at those before the group's first
// letter: lines of up to about 100,000 characters answer, as the README says.
TEST(RegexBackrefLines, DotStarBeforeAReferenceAnswersOnLongLines) {
  if (kelu_test::kTsan) GTEST_SKIP() << kelu_test::kTsanOneThreadReason;
  for (const int64_t n : {2000, 80000}) {
    const std::string tags = Lines(n - 12, "", true) + "<top>x</top>";
    const std::string expect = DotElement(tags);
    ASSERT_NE("code 1", expect);
    EXPECT_EQ(expect, Ours<char>("<(\\w+)>.*</\\1>", RX_ADVANCED, tags)) << n;
    EXPECT_EQ(expect, Ours<wchar_t>("<(\\w+)>.*</\\1>", RX_ADVANCED, tags)) << n << " (wide)";
  }
}

// Words separated by single blanks.
std::string Words(const char* word, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += (i > 0 ? " " : "") + std::string(word);
  return out;
}

// The limits the README states, each just below (an answer, none of these
// subjects has a match) and just above (the out-of-space code). They hold
// for these subjects; others of the same length may go further or less far.
TEST(RegexBackrefLines, TheReadmeLimitsHold) {
  if (kelu_test::kTsan) GTEST_SKIP() << kelu_test::kTsanOneThreadReason;
  const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  const auto tags = [](int count) {
    std::string s;
    for (int i = 0; i < count; ++i) s += "<a>";
    return s + "</b>";
  };
  const struct {
    const char* pattern;
    std::string below;
    std::string above;
    const char* answer;  // below
  } limits[] = {
      // About 20 characters.
      {"^((\\w)|\\w)*\\2$", letters.substr(0, 16), letters.substr(0, 24), "code 1"},
      // About 33.
      {"^(?:(a*)\\1)*b$", std::string(27, 'a') + "b", std::string(39, 'a') + "b", "code 1"},
      // About 3,150.
      {"(\\w+\\s?)*\\1$", Words("ab", 1000), Words("ab", 1400), "code 1"},
      // About 1,850.
      {"(<(\\w+)>|[^<])*</\\2>", tags(550), tags(800), "code 1"},
      // About 7,100.
      {"(x*){2,}\\1y", std::string(6000, 'x') + "y", std::string(8500, 'x') + "y",
       "0-6001 6000-6000"},
  };
  for (const auto& l : limits) {
    std::string spans;
    int r = rx_test::Match<char>(l.pattern, RX_ADVANCED, l.below, &spans, 0, 2);
    EXPECT_EQ(l.answer, r == 0 ? spans : "code " + std::to_string(r))
        << l.pattern << " on " << l.below.size();
    r = rx_test::Match<char>(l.pattern, RX_ADVANCED, l.above, &spans, 0, 2);
    EXPECT_EQ(RX_ESPACE, r) << l.pattern << " on " << l.above.size();
  }
}

// A match whose work outgrows its budget gives up with the out-of-space code,
// on a short subject and on 16 MB alike, and never runs on without bound
// (the child's deadline stands for that). How long giving up takes is a
// benchmark's matter (bench/regex/backref_benchmark.cpp, KeluGivingUp), not
// a test's: a bound on seconds fails on a loaded machine.
TEST(RegexBackrefLines, GivingUpEndsInTheOutOfSpaceCode) {
  const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  const size_t big = (size_t{1} << 24) - 1;
  const struct {
    const char* pattern;
    std::function<std::string()> subject;
    bool big;        // 16 MB
    bool sanitized;  // run under the address sanitizer too
  } runs[] = {
      {"^(?:(a*)\\1)*b$", [] { return std::string(39, 'a') + "b"; }, false, true},
      {"^((\\w)|\\w)*\\2$",
       [&] {
         std::string s;
         while (s.size() < big + 1) s += letters;
         s.resize(big + 1);
         return s;
       },
       true, true},
      // Its goals and stacks run some thirty times slower under the address
      // sanitizer.
      {"^(?:(a*)\\1)*b$", [&] { return std::string(big, 'a') + "b"; }, true, false},
      // A dissection that reads its parts backwards at each split spends the
      // budget too (the time it takes beside the goals' is a row of
      // bench/regex/backref_benchmark.cpp).
      {"x?(.+).*(?:\\1|x)(\\1)?", [] { return ThueMorse(250, 'a', 'b'); }, false, true},
  };
  for (const auto& run : runs) {
    // Under the race detector, which watches every access, giving up on
    // 16 MB would take minutes.
    const bool skipped = kelu_test::kTsan || (kelu_test::kSanitized && !run.sanitized);
    if (skipped && run.big) continue;
    const int r = kelu_test::RunComputingChild(
        [&run]() {
          Compiled c;
          if (CompileInto(&c, std::string(run.pattern), RX_ADVANCED) != 0) return 1;
          const std::string s = run.subject();
          rx_match m[3];
          return rx_exec(&c.handle, s.data(), s.size(), nullptr, 3, m, 0) == RX_ESPACE ? 0 : 2;
        },
        60);
    EXPECT_EQ(0, r) << run.pattern << ": 1, not compiled; 2, an answer";
  }
}

}  // namespace
}  // namespace Kelu
