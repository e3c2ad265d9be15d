// Matching speed: rx_exec (narrow and wide) on a 1 MiB English-like text
// and on 100,000 short file names, beside RE2 (longest match), PCRE2 (the
// interpreter and the JIT) and std::regex finding the same matches (peers
// when installed). One iteration on the text is one search for the first
// match, which is planted near the text's end, so every engine scans about
// the whole text; one iteration on the names matches every name once.
#include <benchmark/benchmark.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "regex/peers.h"
#include "regex/regex.h"

namespace {

using kelu_bench::Handle;

// One row per text benchmark. Its index in kText is range 0 of KeluText, StdText, Re2Text and
// Pcre2Text, and TextFor keeps one text per index, so all engines search the same bytes for a row.
struct TextCase {
  const char* name;
  const char* ours;  // advanced syntax
  const char* peer;  // Perl-like syntax of the peers; null: same text
  bool icase;
  // Passed as the span count to rx_exec and as the group count to RE2, whose match arrays hold 4.
  // So no row may ask for more than 4. The "captures" row asks for exactly 4: the whole match plus
  // its three groups.
  size_t slots;         // spans asked for
  bool re2;             // RE2 can run it (no back reference, no lookahead)
  // The "anchored" row has no plant. Its match is the "Chapter 1" that every text begins with, so
  // that search stops at the start rather than near the end.
  const char* planted;  // put near the text's end
};

const TextCase kText[] = {
    {"literal", "Quetzalcoatl", nullptr, false, 1, true, "Quetzalcoatl"},
    {"alternation", "Quetzalcoatl|Zanzibar|Xylophone|Yggdrasil|Kilimanjaro", nullptr, false, 1,
     true, "Yggdrasil"},
    {"class_runs", "[[:digit:]]{5,}[[:space:]]+[[:upper:]][[:lower:]]+", "[0-9]{5,}\\s+[A-Z][a-z]+",
     false, 1, true, "123456 Zulu"},
    {"anchored", "^(Chapter|Book) [0-9]+", nullptr, false, 1, true, nullptr},
    {"icase", "quetzalcoatl", nullptr, true, 1, true, "QuetzalCoatl"},
    {"captures", "([A-Z][a-z]+) ([A-Z][a-z]+) ([0-9]+)", nullptr, false, 4, true,
     "Quetzal Coatl 1234"},
    {"backref", "\\y(\\w+) \\1\\y", "\\b(\\w+) \\1\\b", false, 2, false, "hello hello"},
    {"lookahead", "[a-z]+(?=[0-9])", nullptr, false, 1, false, "abc7"},
};
// Bounds the DenseRange of every text benchmark and the size of TextFor's cache.
const int kTextCases = sizeof(kText) / sizeof(kText[0]);

// Sentences of lower-case words (no word twice in a row), capitals at their
// starts, numbers of up to four digits now and then, commas and full stops.
std::string Text(const char* planted) {
  // All words are lower case, and the capitalising step below depends on that.
  static const char* const kWords[] = {
      "the",   "of",    "and",     "to",      "in",     "was",    "he",     "that",  "it",
      "his",   "her",   "with",    "as",      "had",    "for",    "you",    "not",   "be",
      "house", "river", "morning", "silence", "letter", "window", "garden", "stone", "winter",
      "quiet", "long",  "under",   "before",  "across", "little", "every",  "whose", "light"};
  const size_t nwords = sizeof(kWords) / sizeof(kWords[0]);
  // A fixed seed gives the same text on every run, for every engine and for both character widths.
  std::mt19937 rng(42);
  std::string text = "Chapter 1\n";
  // No word index equals nwords, so the first word is never shifted.
  size_t last = nwords;
  bool start = true;
  // The loop can overshoot its bound by one step of at most 13 bytes (a 7-letter word, a blank and
  // 4 digits, then a separator). With the longest plant plus " end." (23 bytes), the text stays
  // under 2^20, so the plant survives the resize below.
  while (text.size() < (1u << 20) - 64) {
    size_t w = rng() % nwords;
    // Stepping to the next index keeps a word from following itself. The "backref" row's
    // repeated-word pattern then finds nothing before its plant.
    if (w == last) w = (w + 1) % nwords;
    last = w;
    std::string word = kWords[w];
    // Turns a lower-case first letter into its capital, as at the start of a sentence.
    if (start) word[0] = static_cast<char>(word[0] - 'a' + 'A');
    start = false;
    text += word;
    // Each draw r in 0..19 picks one extra with chance 1 in 20: 0 adds a number, 1 a comma, 2 a
    // full stop (capitalising the next word), and 3 a line end in place of the blank.
    const unsigned r = rng() % 20;
    if (r == 0) {
      text += ' ';
      text += std::to_string(rng() % 10000);
    }
    if (r == 1) text += ',';
    if (r == 2) {
      text += '.';
      start = true;
    }
    text += r == 3 ? '\n' : ' ';
  }
  if (planted != nullptr) {
    text += planted;
    text += " end.";
  }
  // Pads with blanks to exactly 1,048,576 bytes, so the bytes-per-second figures compare across
  // rows.
  text.resize(1u << 20, ' ');
  return text;
}

// Each row's text is built on first use and kept for the rest of the process. Text never returns
// an empty string, so empty means "not built yet".
const std::string& TextFor(int i) {
  static std::vector<std::string> texts(kTextCases);
  if (texts[i].empty()) texts[i] = Text(kText[i].planted);
  return texts[i];
}

// Built once and shared by every names benchmark, so their hit counts can be compared directly.
const std::vector<std::string>& Names() {
  static const std::vector<std::string> names =
      kelu_bench::FileNames(7, {"txt", "pdf", "JPG", "log", "csv", "tar.gz", "md"});
  return names;
}

// Anchored at both ends: a lower-case stem, an underscore, digits and one of three extensions.
// Names ending in "JPG", "pdf", "tar.gz" or "md" never match.
const char kNamePattern[] = "^[a-z]+_[0-9]+\\.(txt|log|csv)$";

// ---------------------------------------------------------------------------
// The library.
// ---------------------------------------------------------------------------

template <class Char>
std::basic_string<Char> As(const std::string& s) {
  // Each char becomes one Char, so a wide string has the same length as the narrow text it comes
  // from.
  return std::basic_string<Char>(s.begin(), s.end());
}

template <class Char>
void KeluText(benchmark::State& state) {
  const TextCase& c = kText[state.range(0)];
  const std::basic_string<Char> text = As<Char>(TextFor(static_cast<int>(state.range(0))));
  const std::basic_string<Char> pattern = As<Char>(c.ours);
  Handle re;
  if (Kelu::rx_compile(&re.h, pattern.data(), pattern.size(),
                       Kelu::RX_ADVANCED | (c.icase ? Kelu::RX_ICASE : 0)) != 0) {
    state.SkipWithError("compile failed");
    return;
  }
  state.SetLabel(c.name);
  // Sized for the largest slots value in kText.
  Kelu::rx_match m[4];
  for (auto _ : state) {
    // A return of 0 means a match. Any other value marks the run as failed rather than timing a
    // search that found nothing.
    const int r = Kelu::rx_exec(&re.h, text.data(), text.size(), nullptr, c.slots, m, 0);
    if (r != 0) state.SkipWithError("no match");
    benchmark::DoNotOptimize(m[0].end);
  }
  // Counts the whole text for each iteration, since the first match lies near its end.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK_TEMPLATE(KeluText, char)->DenseRange(0, kTextCases - 1)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(KeluText, wchar_t)->DenseRange(0, kTextCases - 1)->Unit(benchmark::kMillisecond);

template <class Char>
void KeluNames(benchmark::State& state) {
  std::vector<std::basic_string<Char>> names;
  // The wide copies are made before timing starts, so only matching is measured.
  for (const std::string& n : Names()) names.push_back(As<Char>(n));
  const std::basic_string<Char> pattern = As<Char>(kNamePattern);
  Handle re;
  if (Kelu::rx_compile(&re.h, pattern.data(), pattern.size(), Kelu::RX_ADVANCED) != 0) {
    state.SkipWithError("compile failed");
    return;
  }
  int64_t hits = 0;
  for (auto _ : state) {
    for (const auto& n : names) {
      // With no spans asked for, the result only says whether the name matched. Each 0 return adds
      // one hit.
      hits += Kelu::rx_exec(&re.h, n.data(), n.size(), nullptr, 0, nullptr, 0) == 0;
    }
  }
  // Dividing by the iteration count gives hits per pass over the names, a figure that should agree
  // across engines.
  state.counters["hits"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(names.size()));
}
BENCHMARK_TEMPLATE(KeluNames, char)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(KeluNames, wchar_t)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// std::regex (ECMAScript grammar: leftmost first, not longest).
// ---------------------------------------------------------------------------

void StdText(benchmark::State& state) {
  const TextCase& c = kText[state.range(0)];
  const std::string& text = TextFor(static_cast<int>(state.range(0)));
  auto flags = std::regex::ECMAScript;
  if (c.icase) flags |= std::regex::icase;
  // Uses the row's peer syntax where one is given, otherwise the advanced pattern text.
  const std::regex re(c.peer != nullptr ? c.peer : c.ours, flags);
  state.SetLabel(c.name);
  for (auto _ : state) {
    std::smatch m;
    if (!std::regex_search(text, m, re)) state.SkipWithError("no match");
    benchmark::DoNotOptimize(m.position(0));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
// Runs exactly two iterations rather than letting the library choose a count.
BENCHMARK(StdText)->DenseRange(0, kTextCases - 1)->Unit(benchmark::kMillisecond)->Iterations(2);

void StdNames(benchmark::State& state) {
  const std::regex re(kNamePattern);
  int64_t hits = 0;
  for (auto _ : state) {
    for (const std::string& n : Names()) hits += std::regex_search(n, re);
  }
  state.counters["hits"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Names().size()));
}
BENCHMARK(StdNames)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// RE2 with leftmost-longest matching.
// ---------------------------------------------------------------------------

#ifdef KELU_BENCH_HAVE_RE2
using kelu_bench::LongestOptions;

void Re2Text(benchmark::State& state) {
  const TextCase& c = kText[state.range(0)];
  state.SetLabel(c.name);
  // Rows whose re2 flag is false (back reference, lookahead) report an error instead of running.
  if (!c.re2) {
    state.SkipWithError("not in RE2's syntax");
    return;
  }
  const std::string& text = TextFor(static_cast<int>(state.range(0)));
  const RE2 re(c.peer != nullptr ? c.peer : c.ours, LongestOptions(c.icase));
  re2::StringPiece m[4];
  // RE2 fills this many entries of m, so slots must not exceed its 4.
  const int groups = static_cast<int>(c.slots);
  for (auto _ : state) {
    if (!re.Match(text, 0, text.size(), RE2::UNANCHORED, m, groups))
      state.SkipWithError("no match");
    benchmark::DoNotOptimize(m[0].data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(Re2Text)->DenseRange(0, kTextCases - 1)->Unit(benchmark::kMillisecond);

void Re2Names(benchmark::State& state) {
  const RE2 re(kNamePattern, LongestOptions(false));
  int64_t hits = 0;
  for (auto _ : state) {
    for (const std::string& n : Names())
      hits += re.Match(n, 0, n.size(), RE2::UNANCHORED, nullptr, 0);
  }
  state.counters["hits"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Names().size()));
}
BENCHMARK(Re2Names)->Unit(benchmark::kMillisecond);
#endif

// ---------------------------------------------------------------------------
// PCRE2: range 1 of the second argument selects the JIT.
// ---------------------------------------------------------------------------

#ifdef KELU_BENCH_HAVE_PCRE2
using kelu_bench::Pcre;

void Pcre2Text(benchmark::State& state) {
  const TextCase& c = kText[state.range(0)];
  // Pcre2Text's ArgsProduct runs every row twice: 0 for the interpreter, 1 for the JIT.
  const bool jit = state.range(1) != 0;
  state.SetLabel(std::string(c.name) + (jit ? " jit" : " interpreter"));
  const std::string& text = TextFor(static_cast<int>(state.range(0)));
  const Pcre re(c.peer != nullptr ? c.peer : c.ours, c.icase, false, jit);
  if (re.code == nullptr) {
    state.SkipWithError("compile failed");
    return;
  }
  for (auto _ : state) {
    if (!re.Match(text, jit)) state.SkipWithError("no match");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(Pcre2Text)
    ->ArgsProduct({benchmark::CreateDenseRange(0, kTextCases - 1, 1), {0, 1}})
    ->Unit(benchmark::kMillisecond);

void Pcre2Names(benchmark::State& state) {
  const bool jit = state.range(0) != 0;
  state.SetLabel(jit ? "jit" : "interpreter");
  const Pcre re(kNamePattern, false, false, jit);
  int64_t hits = 0;
  for (auto _ : state) {
    for (const std::string& n : Names()) hits += re.Match(n, jit);
  }
  state.counters["hits"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Names().size()));
}
// Runs the name matching once with the interpreter (0) and once with the JIT (1).
BENCHMARK(Pcre2Names)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
