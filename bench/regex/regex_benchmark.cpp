// Compile time of typical patterns: the library's engine (narrow and wide)
// against RE2 and PCRE2 compiling the same pattern (when installed). The
// library's figures cover the front end that turns the pattern into the
// NFA and the subexpression tree. The FirstMatch rows add a first match
// with groups to the compile of groups3.
#include <benchmark/benchmark.h>

#include <string>

#include "regex/regex.h"

#if defined(KELU_HAVE_RE2) && __has_include(<re2/re2.h>)
// Defined only when the build asks for RE2 and its header is found; it gates every RE2 row below.
#define KELU_BENCH_RE2 1
#include <re2/re2.h>
#endif
#if defined(KELU_HAVE_PCRE2) && __has_include(<pcre2.h>)
#define KELU_BENCH_PCRE2 1
// PCRE2 requires the code unit width before its header is included; 8 selects the byte-string API
// that the std::string patterns use.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#endif

namespace {

// name becomes the row's label; text is the pattern that every engine compiles.
struct Pattern {
  const char* name;
  std::string text;
};

// Joins the twenty words into one alternation, "alpha|bravo|...|tango": the bar goes before every
// word but the first, so there are nineteen bars and no empty branch.
std::string TwentyWords() {
  static const char* const kWords[] = {"alpha",   "bravo",  "charlie", "delta",    "echo",
                                       "foxtrot", "golf",   "hotel",   "india",    "juliett",
                                       "kilo",    "lima",   "mike",    "november", "oscar",
                                       "papa",    "quebec", "romeo",   "sierra",   "tango"};
  std::string text;
  for (const char* w : kWords) {
    if (!text.empty()) text += '|';
    text += w;
  }
  return text;
}

// Must equal the number of entries in PatternAt's table, since each DenseRange(0, kPatterns - 1)
// registers one row per index, 0 to 5.
const int kPatterns = 6;

// The table is a function-local static built on the first call, so TwentyWords runs once and not
// inside any timed loop; i is not checked, and callers pass 0 to kPatterns - 1.
const Pattern& PatternAt(int i) {
  static const Pattern kPatterns[] = {
      {"literal", "hello world"},
      {"alternation20", TwentyWords()},
      {"classes", "[[:alpha:]_][[:alnum:]_]*[[:space:]]*=[[:space:]]*[0-9a-fA-F]+"},
      {"bounded", "[0-9]{3}-[0-9]{4}|[a-z]{2,10}@[a-z]{2,8}\\.(com|org)"},
      {"lookahead", "foo(?=bar)[a-z]+(?!baz)"},
      {"groups3", "([A-Z][a-z]+) ([A-Z][a-z]+) ([0-9]+)"},
  };
  return kPatterns[i];
}

// Each iteration times one compile of the pattern and its release.
void KeluNarrow(benchmark::State& state) {
  const Pattern& p = PatternAt(static_cast<int>(state.range(0)));
  state.SetLabel(p.name);
  for (auto _ : state) {
    Kelu::rx_handle h;
    const int code = Kelu::rx_compile(&h, p.text.data(), p.text.size(), Kelu::RX_ADVANCED);
    if (code != 0) state.SkipWithError("compile failed");
    Kelu::rx_free(&h);
  }
}
BENCHMARK(KeluNarrow)->DenseRange(0, kPatterns - 1);

void KeluWide(benchmark::State& state) {
  const Pattern& p = PatternAt(static_cast<int>(state.range(0)));
  // Widens each char to a wchar_t; every pattern in the table is ASCII, so the wide row compiles
  // the same pattern as the narrow one.
  const std::wstring wide(p.text.begin(), p.text.end());
  state.SetLabel(p.name);
  for (auto _ : state) {
    Kelu::rx_handle h;
    const int code = Kelu::rx_compile(&h, wide.data(), wide.size(), Kelu::RX_ADVANCED);
    if (code != 0) state.SkipWithError("compile failed");
    Kelu::rx_free(&h);
  }
}
BENCHMARK(KeluWide)->DenseRange(0, kPatterns - 1);

// Compile and a first match with groups: the node automata the dissection
// reads are built at that match.
const int kGroups3 = 5;
// groups3 matches "Sherlock Holmes 221" here, so groups one to three are "Sherlock", "Holmes" and
// "221".
const char kGroups3Subject[] = "Sherlock Holmes 221 Baker Street";

void KeluFirstMatch(benchmark::State& state) {
  const Pattern& p = PatternAt(kGroups3);
  const std::string subject = kGroups3Subject;
  state.SetLabel(p.name);
  for (auto _ : state) {
    Kelu::rx_handle h;
    // Four spans: the whole match plus the three groups.
    Kelu::rx_match m[4];
    // The || makes rx_exec run only after a successful compile, and a failure of either step skips
    // the row.
    if (Kelu::rx_compile(&h, p.text.data(), p.text.size(), Kelu::RX_ADVANCED) != 0 ||
        Kelu::rx_exec(&h, subject.data(), subject.size(), nullptr, 4, m, 0) != 0) {
      state.SkipWithError("no match");
    }
    Kelu::rx_free(&h);
  }
}
BENCHMARK(KeluFirstMatch);

#ifdef KELU_BENCH_RE2
void Re2(benchmark::State& state) {
  const Pattern& p = PatternAt(static_cast<int>(state.range(0)));
  state.SetLabel(p.name);
  // RE2 rejects lookaround, so the lookahead row (index 4) is skipped before any timing.
  if (p.text.find("(?=") != std::string::npos) {
    state.SkipWithError("RE2 has no lookahead");
    return;
  }
  for (auto _ : state) {
    // RE2::Quiet keeps a failed compile from logging inside the timed loop.
    RE2 re(p.text, RE2::Quiet);
    if (!re.ok()) state.SkipWithError("compile failed");
    // Using the program size keeps the compiled object from being optimised away.
    benchmark::DoNotOptimize(re.ProgramSize());
  }
}
BENCHMARK(Re2)->DenseRange(0, kPatterns - 1);

void Re2FirstMatch(benchmark::State& state) {
  const Pattern& p = PatternAt(kGroups3);
  const std::string subject = kGroups3Subject;
  state.SetLabel(p.name);
  for (auto _ : state) {
    RE2 re(p.text, RE2::Quiet);
    re2::StringPiece groups[4];
    // Four submatches ask RE2 for the whole match and three groups, as the library's row does.
    if (!re.Match(subject, 0, subject.size(), RE2::UNANCHORED, groups, 4)) {
      state.SkipWithError("no match");
    }
  }
}
BENCHMARK(Re2FirstMatch);
#endif

#ifdef KELU_BENCH_PCRE2
pcre2_code* Pcre2Compile(const std::string& text) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  // The explicit length needs no terminator; option 0 compiles case-sensitively, and the error
  // code and offset are dropped.
  return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, &error, &offset,
                       nullptr);
}

void Pcre2(benchmark::State& state) {
  const Pattern& p = PatternAt(static_cast<int>(state.range(0)));
  state.SetLabel(p.name);
  for (auto _ : state) {
    pcre2_code* code = Pcre2Compile(p.text);
    if (code == nullptr) state.SkipWithError("compile failed");
    pcre2_code_free(code);
  }
}
BENCHMARK(Pcre2)->DenseRange(0, kPatterns - 1);

void Pcre2FirstMatch(benchmark::State& state) {
  const Pattern& p = PatternAt(kGroups3);
  const std::string subject = kGroups3Subject;
  state.SetLabel(p.name);
  for (auto _ : state) {
    pcre2_code* code = Pcre2Compile(p.text);
    // Match data is sized from the pattern's captures, four pairs for groups3; it is skipped when
    // the compile failed.
    pcre2_match_data* data =
        code != nullptr ? pcre2_match_data_create_from_pattern(code, nullptr) : nullptr;
    // A negative result means no match or a matching error; both skip the row.
    if (data == nullptr || pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()),
                                       subject.size(), 0, 0, data, nullptr) < 0) {
      state.SkipWithError("no match");
    }
    pcre2_match_data_free(data);
    pcre2_code_free(code);
  }
}
BENCHMARK(Pcre2FirstMatch);
#endif

}  // namespace
