// Back references over lines of text: every match of each pattern whose
// referenced group is captured once, at the top (optional references and a
// run of word characters before the group among them, these matched line by
// line), over 1, 4 and 16 MiB of lines of words in which matches are rare
// (one planted every 256 KiB), beside PCRE2 (the interpreter and the JIT)
// finding the same matches when installed; and the patterns matched line by
// line over lines in which they have no match at all (a square-free word
// over three letters, random letters, words), where the search walks the
// whole text. Bytes per second should not fall as the text grows.
#include <benchmark/benchmark.h>

#include <string.h>

#include <random>
#include <string>

#include "regex/internal/rx_trail.h"
#include "regex/peers.h"
#include "regex/regex.h"

namespace {

using kelu_bench::Handle;

struct BackrefCase {
  const char* ours;  // advanced syntax
  const char* peer;  // PCRE2's syntax ("(?s)": "." also takes a line end)
  const char* planted;
  int flags;  // besides RX_ADVANCED (RX_NEWLINE: "." stops at a line end, as PCRE2's does)
};

const BackrefCase kCases[] = {
    {"(.)\\1+", "(?s)(.)\\1+", "qq", 0},
    {"(.)\\1{4,}", "(?s)(.)\\1{4,}", "qqqqq", 0},
    {"(..)\\1{2,}", "(?s)(..)\\1{2,}", "qoqoqo", 0},
    {"([a-z])\\1{4,}", "([a-z])\\1{4,}", "zzzzz", 0},
    {"\\m(\\w+)\\s+\\1\\M", "\\b(\\w+)\\s+\\1\\b", "the the", 0},
    {"([\"'])[^\"']*\\1", "([\"'])[^\"']*\\1", "'x'", 0},
    {"<(\\w+)>[^<]*</\\1>", "<(\\w+)>[^<]*</\\1>", "<em>hi</em>", 0},
    {"^(.*)\\1$", "(?s)^(.*)\\1$", nullptr, 0},
    {"(.+)\\1?\\1", "(.+)\\1?\\1", "qoqo", Kelu::RX_NEWLINE},
    {"\\w{2,}(s{0,2}.{2,})\\1{3,}", "\\w{2,}(s{0,2}.{2,})\\1{3,}", "zqsxy!sxy!sxy!sxy!",
     Kelu::RX_NEWLINE},
};
const int kCaseCount = sizeof(kCases) / sizeof(kCases[0]);

// Lines of lower-case words with no letter twice in a row, no word twice in
// a row, single blanks, and the planted text every 256 KiB.
std::string Lines(size_t size, const char* planted) {
  static const char* const kWords[] = {
      "the",   "of",    "and",    "to",      "in",     "was",    "he",     "that",  "it",
      "his",   "her",   "with",   "as",      "had",    "for",    "you",    "not",   "be",
      "house", "river", "morning", "silence", "window", "garden", "stone", "winter", "quiet",
      "long",  "under", "before", "every",   "whose",  "light",  "return", "static", "const",
      "int",   "value", "index",  "pointer", "string", "length", "count",  "result"};
  const size_t nwords = sizeof(kWords) / sizeof(kWords[0]);
  std::mt19937 rng(11);
  std::string text;
  text.reserve(size + 64);
  size_t last = nwords;
  size_t next_plant = 1u << 18;
  size_t column = 0;
  while (text.size() < size) {
    size_t w = rng() % nwords;
    if (w == last) w = (w + 1) % nwords;
    last = w;
    if (planted != nullptr && text.size() >= next_plant) {
      text += planted;
      text += ' ';
      next_plant += 1u << 18;
    }
    text += kWords[w];
    column += 1 + strlen(kWords[w]);
    if (column > 72) {
      text += '\n';
      column = 0;
    } else {
      text += ' ';
    }
  }
  text.resize(size, '\n');
  return text;
}

const std::string& TextFor(int c, int mib) {
  static std::string texts[kCaseCount][17];
  std::string& t = texts[c][mib];
  if (t.empty()) t = Lines(static_cast<size_t>(mib) << 20, kCases[c].planted);
  return t;
}

void Args(benchmark::internal::Benchmark* b) {
  for (int c = 0; c < kCaseCount; ++c) {
    for (int mib : {1, 4, 16}) b->Args({c, mib});
  }
}

// Lines without a match of their pattern: the search looks at every place.
const int kSquareFree = 0;  // a square-free word over a, b and c, 75 a line
const int kLetters = 1;     // random lower-case letters, 75 a line
const int kWords = 2;       // the words of Lines, no plant

struct LinesCase {
  const char* pattern;  // advanced syntax under RX_NEWLINE; PCRE2's alike
  int text;
};

const LinesCase kLinesCases[] = {
    {"(.+)\\1?\\1", kSquareFree},
    {"(.+)\\1*\\1{2}", kSquareFree},
    {"(.+)(\\1)?\\1", kSquareFree},
    {"(.+)(?:\\1|x)", kSquareFree},
    {"\\w{2,}(s{0,2}.{2,})\\1{3,}", kSquareFree},
    {"\\w{2,}(s{0,2}.{2,})\\1{3,}", kLetters},
    {"\\w{2,}(s{0,2}.{2,})\\1{3,}", kWords},
};
const int kLinesCaseCount = sizeof(kLinesCases) / sizeof(kLinesCases[0]);

std::string LinesOf(int text, size_t size) {
  if (text == kWords) return Lines(size, nullptr);
  std::string word;
  if (text == kSquareFree) {
    // a -> abc, b -> ac, c -> b, from a.
    word = "a";
    while (word.size() < size) {
      std::string next;
      next.reserve(word.size() * 2);
      for (char c : word) next += c == 'a' ? "abc" : c == 'b' ? "ac" : "b";
      word.swap(next);
    }
  } else {
    std::mt19937 rng(7);
    word.reserve(size);
    while (word.size() < size) word.push_back(static_cast<char>('a' + rng() % 26));
  }
  std::string text_out;
  text_out.reserve(size + 76);
  for (size_t i = 0; text_out.size() < size; i += 75) {
    text_out.append(word, i, 75);
    text_out += '\n';
  }
  text_out.resize(size);
  return text_out;
}

const std::string& LinesTextFor(int c, int mib) {
  static std::string texts[kLinesCaseCount][17];
  std::string& t = texts[c][mib];
  if (t.empty()) t = LinesOf(kLinesCases[c].text, static_cast<size_t>(mib) << 20);
  return t;
}

void LinesArgs(benchmark::internal::Benchmark* b) {
  for (int c = 0; c < kLinesCaseCount; ++c) {
    for (int mib : {1, 4, 16}) b->Args({c, mib});
  }
}

const char* const kTextNames[] = {"square-free", "letters", "words"};

void KeluBackrefLines(benchmark::State& state) {
  const int ci = static_cast<int>(state.range(0));
  const LinesCase& c = kLinesCases[ci];
  const std::string& text = LinesTextFor(ci, static_cast<int>(state.range(1)));
  Handle re;
  if (Kelu::rx_compile(&re.h, c.pattern, strlen(c.pattern), Kelu::RX_ADVANCED | Kelu::RX_NEWLINE) !=
      0) {
    state.SkipWithError("compile failed");
    return;
  }
  state.SetLabel(std::string(c.pattern) + " on " + kTextNames[c.text]);
  for (auto _ : state) {
    Kelu::rx_match m[2];
    const int r = Kelu::rx_exec(&re.h, text.data(), text.size(), nullptr, 2, m, 0);
    if (r != Kelu::RX_NOMATCH) state.SkipWithError(r == 0 ? "matched" : "gave up");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(KeluBackrefLines)->Apply(LinesArgs)->Unit(benchmark::kMillisecond);

void KeluBackref(benchmark::State& state) {
  const int ci = static_cast<int>(state.range(0));
  const BackrefCase& c = kCases[ci];
  const std::string& text = TextFor(ci, static_cast<int>(state.range(1)));
  Handle re;
  if (Kelu::rx_compile(&re.h, c.ours, strlen(c.ours), Kelu::RX_ADVANCED | c.flags) != 0) {
    state.SkipWithError("compile failed");
    return;
  }
  state.SetLabel(c.ours);
  int64_t found = 0;
  for (auto _ : state) {
    found = 0;
    size_t from = 0;
    Kelu::rx_match m[2];
    for (;;) {
      const int r = Kelu::rx_exec_along(&re.h, text.data(), text.size(), from, nullptr, 2, m, 0,
                                        nullptr);
      if (r != 0) {
        if (r != Kelu::RX_NOMATCH) state.SkipWithError("gave up");
        break;
      }
      ++found;
      from = static_cast<size_t>(m[0].end > m[0].start ? m[0].end : m[0].end + 1);
      if (from > text.size()) break;
    }
  }
  state.counters["matches"] = static_cast<double>(found);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(KeluBackref)->Apply(Args)->Unit(benchmark::kMillisecond);

// Giving up: matches whose work outgrows the budget, on a short subject and
// on 16 MB (the README's figures: about a tenth of a second, and under two
// seconds on 16 MB). The budget's units stand for alike times whatever work
// spends them: row 3, whose dissection reads its parts backwards at each
// split, gives up in no more than 1.4 times row 0's time, where goals spend
// the budget (reading backwards was once counted as cheap as a cached step,
// and row 3 took twice row 0's time).
std::string GivingUpSubject(int which) {
  const size_t big = (size_t{1} << 24) - 1;
  if (which == 0) return std::string(39, 'a') + "b";
  if (which == 2) return std::string(big, 'a') + "b";
  if (which == 3) {
    std::string thueMorse;
    for (int i = 0; i < 250; ++i) thueMorse.push_back(__builtin_popcount(i) % 2 == 0 ? 'a' : 'b');
    return thueMorse;
  }
  const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string s;
  while (s.size() < big + 1) s += letters;
  s.resize(big + 1);
  return s;
}

void KeluGivingUp(benchmark::State& state) {
  static const char* const kPatterns[] = {"^(?:(a*)\\1)*b$", "^((\\w)|\\w)*\\2$",
                                          "^(?:(a*)\\1)*b$", "x?(.+).*(?:\\1|x)(\\1)?"};
  const int which = static_cast<int>(state.range(0));
  const std::string subject = GivingUpSubject(which);
  Handle re;
  if (Kelu::rx_compile(&re.h, kPatterns[which], strlen(kPatterns[which]), Kelu::RX_ADVANCED) !=
      0) {
    state.SkipWithError("compile failed");
    return;
  }
  state.SetLabel(std::string(kPatterns[which]) + " on " + std::to_string(subject.size()));
  for (auto _ : state) {
    Kelu::rx_match m[3];
    if (Kelu::rx_exec(&re.h, subject.data(), subject.size(), nullptr, 3, m, 0) !=
        Kelu::RX_ESPACE) {
      state.SkipWithError("did not give up");
      break;
    }
  }
}
BENCHMARK(KeluGivingUp)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

#ifdef KELU_BENCH_HAVE_PCRE2
using kelu_bench::Pcre;

// Range 2 selects the JIT.
void Pcre2Backref(benchmark::State& state) {
  const int ci = static_cast<int>(state.range(0));
  const BackrefCase& c = kCases[ci];
  const bool jit = state.range(2) != 0;
  const std::string& text = TextFor(ci, static_cast<int>(state.range(1)));
  const Pcre re(c.peer, false, false, jit);
  if (re.code == nullptr) {
    state.SkipWithError("compile failed");
    return;
  }
  state.SetLabel(std::string(c.peer) + (jit ? " jit" : " interpreter"));
  int64_t found = 0;
  for (auto _ : state) {
    found = 0;
    size_t from = 0;
    while (from <= text.size() && re.Match(text.data(), text.size(), from, jit)) {
      const PCRE2_SIZE* v = pcre2_get_ovector_pointer(re.data);
      ++found;
      from = v[1] > v[0] ? v[1] : v[1] + 1;
    }
  }
  state.counters["matches"] = static_cast<double>(found);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(Pcre2Backref)
    ->ArgsProduct({benchmark::CreateDenseRange(0, kCaseCount - 1, 1), {1, 4, 16}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// Range 2 selects the JIT.
void Pcre2BackrefLines(benchmark::State& state) {
  const int ci = static_cast<int>(state.range(0));
  const LinesCase& c = kLinesCases[ci];
  const bool jit = state.range(2) != 0;
  const std::string& text = LinesTextFor(ci, static_cast<int>(state.range(1)));
  const Pcre re(c.pattern, false, false, jit);
  if (re.code == nullptr) {
    state.SkipWithError("compile failed");
    return;
  }
  state.SetLabel(std::string(c.pattern) + " on " + kTextNames[c.text] +
                 (jit ? " jit" : " interpreter"));
  for (auto _ : state) {
    if (re.Match(text.data(), text.size(), 0, jit)) state.SkipWithError("matched");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(Pcre2BackrefLines)
    ->ArgsProduct({benchmark::CreateDenseRange(0, kLinesCaseCount - 1, 1), {1, 4, 16}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
#endif

}  // namespace
