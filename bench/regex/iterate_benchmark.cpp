// Many short searches: every non-overlapping match of a pattern in a 1 MiB
// English-like text, each search starting where the last match ended (as
// regex_replace and the listings make them), and 100,000 short file names
// each matched once (yes or no). The library (narrow) beside RE2 (longest
// match), PCRE2 (the interpreter and the JIT), std::regex, the C library's
// regexec and TRE, each where installed and able to run the row. Besides the
// shared text, two rows have texts of their own: one with e-mail addresses
// among the words, one where a name appears often in many mixes of case.
// Counters: matches per iteration (leftmost-first peers may find other
// matches).
#include <benchmark/benchmark.h>
#include <regex.h>
#include <string.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "regex/peers.h"
#include "regex/regex.h"
#include "regex/tre_peer.h"

namespace {

using kelu_bench::Handle;

// The text a row runs over.
enum Corpus { kShared, kMail, kCaseMix };

// One row of the text benchmarks: a pattern in up to three syntaxes, its flags, how many spans to
// ask for, and which peers can run it. Every runner indexes kText with state.range(0).
struct Row {
  const char* name;
  const char* ours;   // advanced syntax
  const char* perl;   // RE2, PCRE2 and std::regex; null: as ours
  // Both GlibcIterate and TreIterate skip a row whose posix form is null, so the lookahead row
  // runs only in the library, PCRE2 and std::regex.
  const char* posix;  // regexec and TRE (extended); null: they cannot run it
  bool icase;
  bool newline;    // ^ and $ at line ends too
  // Passed as the span count to every engine. It is 1 for the whole match only, 2 for one group
  // plus the whole match, and 4 for three groups. The runners keep spans in arrays of 4 (TRE's 8
  // longs are 4 pairs), so a row must not ask for more than 4.
  size_t slots;    // spans asked for
  bool re2;        // no back reference, no lookahead
  bool std_regex;  // no multiline (C++14's std::regex has none)
  Corpus corpus;
};

// The multiline row's perl form adds (?m) because RE2 and std::regex get no newline flag here. The
// backref row spells the word boundary \y in the library's syntax and \b in the others.
const Row kText[] = {
    {"alternation",
     "house|river|morning|silence|letter|window|garden|stone|winter|quiet|"
     "under|before|across|little|every|whose|light|water|paper|mountain",
     nullptr,
     "house|river|morning|silence|letter|window|garden|stone|winter|quiet|"
     "under|before|across|little|every|whose|light|water|paper|mountain",
     false, false, 1, true, true, kShared},
    {"ing", "[a-z]+ing", nullptr, "[a-z]+ing", false, false, 1, true, true, kShared},
    {"captures", "([A-Z][a-z]+) ([A-Z][a-z]+) ([0-9]+)", nullptr,
     "([A-Z][a-z]+) ([A-Z][a-z]+) ([0-9]+)", false, false, 4, true, true, kShared},
    {"icase", "winter", nullptr, "winter", true, false, 1, true, true, kShared},
    {"literal", "Zanzibar", nullptr, "Zanzibar", false, false, 1, true, true, kShared},
    {"multiline", "^(Chapter|Book) [0-9]+", "(?m)^(Chapter|Book) [0-9]+", "^(Chapter|Book) [0-9]+",
     false, true, 1, true, false, kShared},
    {"lookahead", "[a-z]+(?=[0-9])", nullptr, nullptr, false, false, 1, false, true, kShared},
    {"backref", "\\y(\\w+) \\1\\y", "\\b(\\w+) \\1\\b", "\\b(\\w+) \\1\\b", false, false, 2, false,
     true, kShared},
    {"mail_captures", "([a-z]+)@([a-z]+)\\.com", nullptr, "([a-z]+)@([a-z]+)\\.com", false, false,
     3, true, true, kMail},
    {"ing_captures", "([a-z]+) ([a-z]+)ing", nullptr, "([a-z]+) ([a-z]+)ing", false, false, 3, true,
     true, kShared},
    {"icase_mixed", "holmes", nullptr, "holmes", true, false, 1, true, true, kCaseMix},
};
// The row count, which sizes each DenseRange so that there is one run per row.
const int kRows = sizeof(kText) / sizeof(kText[0]);

// Sentences of lower-case words with capitals at their starts; now and then
// a name and a year, a word written in capitals, a code such as "tx42", a
// word twice, a rare word, a chapter heading at a line's start.
// kMail: one word in 50 is an address such as "letter@garden.com" (also
// .org, .net, capitals or digits now and then, so some are no match).
// kCaseMix: one word in 200 is "Holmes", "holmes", "HOLMES" or "hOLMes".
std::string MakeText(Corpus corpus) {
  std::string text;
  static const char* const kWords[] = {
      "the",   "of",     "and",     "to",      "in",      "was",     "he",     "that",  "it",
      "his",   "her",    "with",    "as",      "had",     "for",     "you",    "not",   "be",
      "house", "river",  "morning", "silence", "letter",  "window",  "garden", "stone", "winter",
      "quiet", "long",   "under",   "before",  "across",  "little",  "every",  "whose", "light",
      "water", "paper",  "evening", "singing", "walking", "nothing", "thing",  "king",  "ring",
      "going", "coming", "reading", "talking", "mountain"};
  static const char* const kNames[] = {"Anna", "Boris", "Clara", "Dmitri", "Elena", "Fyodor"};
  const size_t nwords = sizeof(kWords) / sizeof(kWords[0]);
  static const char* const kHolmes[] = {"Holmes", "holmes", "HOLMES", "hOLMes"};
  static const char* const kDomains[] = {".com", ".com", ".com", ".org", ".net"};
  // A fixed seed makes each corpus the same bytes on every run, so match counts can be compared
  // across runs and engines.
  std::mt19937 rng(36);
  bool start = true;
  int chapter = 1;
  text = "Chapter 1\n";
  // The loop stops 64 bytes short of 1 MiB, and no single step appends that much (a long address
  // plus ".\nChapter N\n" stays under 40 bytes). The resize below therefore only pads.
  while (text.size() < (1u << 20) - 64) {
    // r picks a word's variant from a fixed scale. For example: 0 gives a name pair and year (1%),
    // 3 gives a doubled word, 4 gives "Zanzibar" one time in 10 (0.1%), 90–91 gives an address in
    // kMail (2%, one word in 50), and 90 with a coin toss gives a Holmes spelling in kCaseMix
    // (0.5%, one in 200).
    const unsigned r = rng() % 100;
    std::string w = kWords[rng() % nwords];
    if (r == 0) {
      w = std::string(kNames[rng() % 6]) + " " + kNames[rng() % 6] + " " +
          std::to_string(1800 + rng() % 200);
    } else if (r == 1) {
      // Upper-cases by offset. This is correct only because every entry of kWords is lower-case
      // letters.
      for (char& c : w) c = static_cast<char>(c - 'a' + 'A');
    } else if (r == 2) {
      // Appends a number from 0 to 99, which gives codes such as "tx42". The lookahead row
      // [a-z]+(?=[0-9]) finds these.
      w += std::to_string(rng() % 100);
    } else if (r == 3) {
      // The right side is built before the append, so "river" becomes "river river". The backref
      // row looks for exactly this.
      w += " " + w;
    } else if (r == 4 && rng() % 10 == 0) {
      w = "Zanzibar";
    } else if ((corpus == kMail && r >= 90 && r < 92) ||
               (corpus == kCaseMix && r == 90 && rng() % 2 == 0)) {
      if (corpus == kCaseMix) {
        w = kHolmes[rng() % 4];
      } else {
        std::string user = kWords[rng() % nwords];
        if (rng() % 8 == 0) user += std::to_string(rng() % 100);
        // A capital first letter keeps [a-z]+ from starting at the user's first character.
        if (rng() % 16 == 0) user[0] = static_cast<char>(user[0] - 'a' + 'A');
        w = user + "@" + kWords[rng() % nwords] + kDomains[rng() % 5];
      }
    }
    // Capitalises a sentence's first word only when it starts lower-case. Names, "Zanzibar" and
    // words already in capitals are left as they are.
    if (start && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 'a' + 'A');
    start = false;
    text += w;
    // Out of 16 cases, one ends the sentence with a space, one ends it with a newline, one adds a
    // comma, and the rest add a plain space.
    const unsigned e = rng() % 16;
    if (e == 0) {
      text += ". ";
      start = true;
    } else if (e == 1) {
      text += ".\n";
      // One line break in eight is followed by a "Chapter N" or "Book N" heading. This puts
      // matches at a line's start for the multiline row. N counts up from 2, since the text opens
      // with Chapter 1.
      if (rng() % 8 == 0)
        text += (rng() % 2 ? "Chapter " : "Book ") + std::to_string(++chapter) + "\n";
      start = true;
    } else {
      text += e == 2 ? ", " : " ";
    }
  }
  // Pads with spaces to exactly 1,048,576 bytes, so the byte counter is the same for every corpus.
  text.resize(1u << 20, ' ');
  return text;
}

// Builds each corpus on its first request and then reuses it. An empty slot means "not built yet",
// because MakeText never returns an empty text.
const std::string& Text(Corpus corpus = kShared) {
  static std::string texts[3];
  if (texts[corpus].empty()) texts[corpus] = MakeText(corpus);
  return texts[corpus];
}

struct NameRow {
  const char* name;
  const char* pattern;  // the same text for every engine
};

// Name patterns are handed unchanged to every engine. The kNames array inside MakeText is a
// different, local array that hides this one there.
const NameRow kNames[] = {
    {"img", "^IMG_[0-9]+\\.(JPG|jpg)$"},
    {"report", "report_.*\\.txt"},
};
const int kNameRows = sizeof(kNames) / sizeof(kNames[0]);

// Built once on first call and shared, so every engine's name rows see the same list.
const std::vector<std::string>& Names() {
  static const std::vector<std::string> names =
      kelu_bench::FileNames(37, {"txt", "pdf", "JPG", "jpg", "log", "csv", "tar.gz", "md"});
  return names;
}

// Runs find(pos) -> (start, end) or false over the text, each search from
// the end of the last match (one character further after an empty one).
template <class Find>
int64_t EveryMatch(size_t n, Find find) {
  // Each search starts at the end of the previous match. If the match was empty, the next search
  // starts one character later; for example, an empty match at 10 sends the next search to 11, so
  // the loop cannot stall. The condition pos <= n still allows one search at the very end, where
  // an empty match can occur.
  int64_t count = 0;
  size_t pos = 0;
  while (pos <= n) {
    long start = 0, end = 0;
    if (!find(pos, &start, &end)) break;
    ++count;
    // A match [3, 7) resumes at 7. An empty match [10, 10) resumes at 11.
    pos = end > start ? static_cast<size_t>(end) : static_cast<size_t>(end) + 1;
  }
  return count;
}

// Matches come from the last iteration, since each iteration finds the same set. Bytes are counted
// as one full text per iteration.
void Finish(benchmark::State& state, int64_t matches, size_t bytes) {
  state.counters["matches"] = static_cast<double>(matches);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

void FinishNames(benchmark::State& state, int64_t hits) {
  // Hits accumulate across all iterations, so they are divided by the iteration count to give hits
  // per pass over the names. Finish, by contrast, keeps only the last pass.
  state.counters["hits"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(Names().size()));
}

// ---------------------------------------------------------------------------
// The library.
// ---------------------------------------------------------------------------

void KeluIterate(benchmark::State& state) {
  const Row& r = kText[state.range(0)];
  state.SetLabel(r.name);
  const std::string& text = Text(r.corpus);
  Handle re;
  const int flags =
      Kelu::RX_ADVANCED | (r.icase ? Kelu::RX_ICASE : 0) | (r.newline ? Kelu::RX_NEWLINE : 0);
  // A nonzero result means failure. The run is marked skipped with a reason instead of timing
  // nothing.
  if (Kelu::rx_compile(&re.h, r.ours, strlen(r.ours), flags) != 0) {
    state.SkipWithError("compile failed");
    return;
  }
  int64_t matches = 0;
  for (auto _ : state) {
    // The engine sees only the suffix from pos onward, so m[0] is relative to that suffix and pos
    // is added back to make offsets absolute.
    matches = EveryMatch(text.size(), [&](size_t pos, long* b, long* e) {
      Kelu::rx_match m[4];
      if (Kelu::rx_exec(&re.h, text.data() + pos, text.size() - pos, nullptr, r.slots, m,
                        pos > 0 ? Kelu::RX_NOTBOL : 0) != 0) {
        return false;
      }
      *b = static_cast<long>(pos + m[0].start);
      *e = static_cast<long>(pos + m[0].end);
      return true;
    });
  }
  Finish(state, matches, text.size());
}
// Registers one run for each row index from 0 to kRows − 1.
BENCHMARK(KeluIterate)->DenseRange(0, kRows - 1)->Unit(benchmark::kMillisecond);

void KeluNameRows(benchmark::State& state) {
  const NameRow& r = kNames[state.range(0)];
  state.SetLabel(r.name);
  Handle re;
  if (Kelu::rx_compile(&re.h, r.pattern, strlen(r.pattern), Kelu::RX_ADVANCED) != 0) {
    state.SkipWithError("compile failed");
    return;
  }
  int64_t hits = 0;
  for (auto _ : state) {
    for (const std::string& n : Names()) {
      // Zero spans and no match array: only yes or no is asked. A zero result counts as a hit, the
      // same convention as the compile check.
      hits += Kelu::rx_exec(&re.h, n.data(), n.size(), nullptr, 0, nullptr, 0) == 0;
    }
  }
  FinishNames(state, hits);
}
BENCHMARK(KeluNameRows)->DenseRange(0, kNameRows - 1)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// The C library's regexec (leftmost longest) and TRE.
// ---------------------------------------------------------------------------

struct Posix {
  // ok records whether regcomp succeeded. The destructor frees re only in that case.
  regex_t re;
  bool ok;
  Posix(const char* pattern, int flags) { ok = regcomp(&re, pattern, REG_EXTENDED | flags) == 0; }
  ~Posix() {
    if (ok) regfree(&re);
  }
};

void GlibcIterate(benchmark::State& state) {
  const Row& r = kText[state.range(0)];
  state.SetLabel(r.name);
  if (r.posix == nullptr) {
    state.SkipWithError("not in the POSIX syntax");
    return;
  }
  const std::string& text = Text(r.corpus);
  // REG_ICASE and REG_NEWLINE mirror the row's icase and newline flags. Extended syntax is always
  // added by Posix.
  const Posix re(r.posix, (r.icase ? REG_ICASE : 0) | (r.newline ? REG_NEWLINE : 0));
  if (!re.ok) {
    state.SkipWithError("compile failed");
    return;
  }
  int64_t matches = 0;
  for (auto _ : state) {
    matches = EveryMatch(text.size(), [&](size_t pos, long* b, long* e) {
      regmatch_t pm[4];
      // With REG_STARTEND, pm[0] bounds the search inside the whole string. The reported offsets
      // are therefore absolute, and unlike the other runners this lambda adds nothing back.
      pm[0].rm_so = static_cast<regoff_t>(pos);
      pm[0].rm_eo = static_cast<regoff_t>(text.size());
      if (regexec(&re.re, text.c_str(), r.slots, pm, REG_STARTEND | (pos > 0 ? REG_NOTBOL : 0)) !=
          0) {
        return false;
      }
      *b = pm[0].rm_so;
      *e = pm[0].rm_eo;
      return true;
    });
  }
  Finish(state, matches, text.size());
}
// Iterations(1) runs each row exactly once, so its counters come from a single pass.
BENCHMARK(GlibcIterate)->DenseRange(0, kRows - 1)->Unit(benchmark::kMillisecond)->Iterations(1);

void GlibcNameRows(benchmark::State& state) {
  const NameRow& r = kNames[state.range(0)];
  state.SetLabel(r.name);
  // REG_NOSUB: no spans are computed, and regexec below is called with 0 and nullptr.
  const Posix re(r.pattern, REG_NOSUB);
  int64_t hits = 0;
  for (auto _ : state) {
    for (const std::string& n : Names()) hits += regexec(&re.re, n.c_str(), 0, nullptr, 0) == 0;
  }
  FinishNames(state, hits);
}
BENCHMARK(GlibcNameRows)->DenseRange(0, kNameRows - 1)->Unit(benchmark::kMillisecond);

void TreIterate(benchmark::State& state) {
  const Row& r = kText[state.range(0)];
  state.SetLabel(r.name);
  if (!kelu_peer::TreAvailable() || r.posix == nullptr) {
    state.SkipWithError("not installed, or not in the POSIX syntax");
    return;
  }
  const std::string& text = Text(r.corpus);
  const kelu_peer::TrePattern re(r.posix, true, r.icase, r.newline);
  if (!re.ok()) {
    state.SkipWithError("compile failed");
    return;
  }
  int64_t matches = 0;
  for (auto _ : state) {
    matches = EveryMatch(text.size(), [&](size_t pos, long* b, long* e) {
      long spans[8];
      // spans hold pairs of offsets relative to the suffix, with the whole match in spans[0] and
      // spans[1]. pos > 0 is passed where the other runners pass their not-at-start flag.
      if (!re.Find(text.data() + pos, text.size() - pos, pos > 0, r.slots, spans)) return false;
      *b = static_cast<long>(pos) + spans[0];
      *e = static_cast<long>(pos) + spans[1];
      return true;
    });
  }
  Finish(state, matches, text.size());
}
BENCHMARK(TreIterate)->DenseRange(0, kRows - 1)->Unit(benchmark::kMillisecond)->Iterations(1);

void TreNameRows(benchmark::State& state) {
  const NameRow& r = kNames[state.range(0)];
  state.SetLabel(r.name);
  if (!kelu_peer::TreAvailable()) {
    state.SkipWithError("not installed");
    return;
  }
  const kelu_peer::TrePattern re(r.pattern, true, false, false);
  int64_t hits = 0;
  for (auto _ : state) {
    for (const std::string& n : Names()) hits += re.Find(n.data(), n.size(), false, 0, nullptr);
  }
  FinishNames(state, hits);
}
BENCHMARK(TreNameRows)->DenseRange(0, kNameRows - 1)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// std::regex (ECMAScript grammar: leftmost first, not longest).
// ---------------------------------------------------------------------------

void StdIterate(benchmark::State& state) {
  const Row& r = kText[state.range(0)];
  state.SetLabel(r.name);
  if (!r.std_regex) {
    state.SkipWithError("no multiline mode");
    return;
  }
  const std::string& text = Text(r.corpus);
  auto flags = std::regex::ECMAScript;
  if (r.icase) flags |= std::regex::icase;
  // Uses the perl form when the row has one, otherwise the library's own text.
  const std::regex re(r.perl != nullptr ? r.perl : r.ours, flags);
  int64_t matches = 0;
  for (auto _ : state) {
    matches = EveryMatch(text.size(), [&](size_t pos, long* b, long* e) {
      std::cmatch m;
      // match_prev_avail tells regex_search that the character before the suffix is valid. ^ and
      // \b then look at the real preceding character instead of treating the suffix start as the
      // beginning.
      if (!std::regex_search(text.data() + pos, text.data() + text.size(), m, re,
                             pos > 0 ? std::regex_constants::match_prev_avail
                                     : std::regex_constants::match_default)) {
        return false;
      }
      *b = static_cast<long>(pos + m.position(0));
      *e = *b + static_cast<long>(m.length(0));
      return true;
    });
  }
  Finish(state, matches, text.size());
}
BENCHMARK(StdIterate)->DenseRange(0, kRows - 1)->Unit(benchmark::kMillisecond)->Iterations(1);

void StdNameRows(benchmark::State& state) {
  const NameRow& r = kNames[state.range(0)];
  state.SetLabel(r.name);
  const std::regex re(r.pattern);
  int64_t hits = 0;
  for (auto _ : state) {
    for (const std::string& n : Names()) hits += std::regex_search(n, re);
  }
  FinishNames(state, hits);
}
BENCHMARK(StdNameRows)->DenseRange(0, kNameRows - 1)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// RE2 with leftmost-longest matching.
// ---------------------------------------------------------------------------

#ifdef KELU_BENCH_HAVE_RE2
using kelu_bench::LongestOptions;

void Re2Iterate(benchmark::State& state) {
  const Row& r = kText[state.range(0)];
  state.SetLabel(r.name);
  if (!r.re2) {
    state.SkipWithError("not in RE2's syntax");
    return;
  }
  const std::string& text = Text(r.corpus);
  const RE2 re(r.perl != nullptr ? r.perl : r.ours, LongestOptions(r.icase));
  // The number of submatches Match fills, counting the whole match as the first.
  const int groups = static_cast<int>(r.slots);
  int64_t matches = 0;
  for (auto _ : state) {
    matches = EveryMatch(text.size(), [&](size_t pos, long* b, long* e) {
      re2::StringPiece m[4];
      // Match gets the whole text and a start position, so m[0] points into text. Its offset comes
      // from pointer subtraction rather than from adding pos.
      if (!re.Match(text, pos, text.size(), RE2::UNANCHORED, m, groups)) return false;
      *b = static_cast<long>(m[0].data() - text.data());
      *e = *b + static_cast<long>(m[0].size());
      return true;
    });
  }
  Finish(state, matches, text.size());
}
BENCHMARK(Re2Iterate)->DenseRange(0, kRows - 1)->Unit(benchmark::kMillisecond);

void Re2NameRows(benchmark::State& state) {
  const NameRow& r = kNames[state.range(0)];
  state.SetLabel(r.name);
  const RE2 re(r.pattern, LongestOptions(false));
  int64_t hits = 0;
  for (auto _ : state) {
    for (const std::string& n : Names())
      hits += re.Match(n, 0, n.size(), RE2::UNANCHORED, nullptr, 0);
  }
  FinishNames(state, hits);
}
BENCHMARK(Re2NameRows)->DenseRange(0, kNameRows - 1)->Unit(benchmark::kMillisecond);
#endif

// ---------------------------------------------------------------------------
// PCRE2: range 1 of the second argument selects the JIT.
// ---------------------------------------------------------------------------

#ifdef KELU_BENCH_HAVE_PCRE2
using kelu_bench::Pcre;

void Pcre2Iterate(benchmark::State& state) {
  const Row& r = kText[state.range(0)];
  const bool jit = state.range(1) != 0;
  state.SetLabel(std::string(r.name) + (jit ? " jit" : " interpreter"));
  const std::string& text = Text(r.corpus);
  // PCRE2 takes multiline as an option, not from "(?m)".
  const char* pattern = r.newline ? r.ours : r.perl != nullptr ? r.perl : r.ours;
  const Pcre re(pattern, r.icase, r.newline, jit);
  if (re.code == nullptr) {
    state.SkipWithError("compile failed");
    return;
  }
  int64_t matches = 0;
  for (auto _ : state) {
    matches = EveryMatch(text.size(), [&](size_t pos, long* b, long* e) {
      // Match searches the whole text from offset pos. The ovector in re.data is overwritten on
      // each call, so its absolute start and end (ov[0], ov[1]) are read right away.
      if (!re.Match(text.data(), text.size(), pos, jit)) return false;
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(re.data);
      *b = static_cast<long>(ov[0]);
      *e = static_cast<long>(ov[1]);
      return true;
    });
  }
  Finish(state, matches, text.size());
}
// The product of 11 rows and {interpreter, JIT} gives 22 runs.
BENCHMARK(Pcre2Iterate)
    ->ArgsProduct({benchmark::CreateDenseRange(0, kRows - 1, 1), {0, 1}})
    ->Unit(benchmark::kMillisecond);

void Pcre2NameRows(benchmark::State& state) {
  const NameRow& r = kNames[state.range(0)];
  const bool jit = state.range(1) != 0;
  state.SetLabel(std::string(r.name) + (jit ? " jit" : " interpreter"));
  const Pcre re(r.pattern, false, false, jit);
  int64_t hits = 0;
  for (auto _ : state) {
    // Every name is searched from offset 0. A true result from Match counts as a hit.
    for (const std::string& n : Names()) hits += re.Match(n.data(), n.size(), 0, jit);
  }
  FinishNames(state, hits);
}
BENCHMARK(Pcre2NameRows)
    ->ArgsProduct({benchmark::CreateDenseRange(0, kNameRows - 1, 1), {0, 1}})
    ->Unit(benchmark::kMillisecond);
#endif

}  // namespace
