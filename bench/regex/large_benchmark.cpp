// Large work: every match of a mebibyte replaced (the string classes' two
// replace forms beside RE2's GlobalReplace in longest-match mode and PCRE2's
// global substitute), patterns of tens of thousands of distinct wide
// characters compiled and matched (the library on wchar_t, RE2 and PCRE2 on
// the same text in UTF-8), a long alternation searched through texts of
// mebibytes, a long literal found, and patterns of up to a mebibyte
// compiled, with the peak memory that takes. A peer that refuses a pattern
// is skipped with its reason.
#include <benchmark/benchmark.h>
#include <string.h>

#include <random>
#include <string>

#include "common/child_peak.h"
#include "regex/peers.h"
#include "regex/regex.h"
#include "regex/strregex.h"
#include "string/stringex.h"

namespace {

using kelu_bench::Handle;

// ---------------------------------------------------------------------------
// Replacing every match.
// ---------------------------------------------------------------------------

// x* matches (empty) at every position; .*c|b at every 'b' only, after
// making sure no 'c' follows.
const char* const kReplace[] = {"x*", ".*c|b"};

// A mebibyte of 'a' with a 'b' every 100 characters.
const std::string& ReplaceText() {
  static std::string text;
  if (text.empty()) {
    text.assign(1u << 20, 'a');
    for (size_t i = 99; i < text.size(); i += 100) text[i] = 'b';
  }
  return text;
}

void Replaced(benchmark::State& state, int64_t count) {
  state.counters["replaced"] = static_cast<double>(count);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(ReplaceText().size()));
}

void KeluReplaceInPlace(benchmark::State& state) {
  const char* pattern = kReplace[state.range(0)];
  state.SetLabel(pattern);
  Kelu::stringEx p(pattern);
  const Kelu::CSharedHandle<Kelu::CompiledRegex> re =
      Kelu::stringEx::regex_compile(p, false, false, Kelu::RX_EXTENDED, false);
  int64_t count = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Kelu::stringEx text(ReplaceText().c_str());
    Kelu::stringEx dash("-");
    state.ResumeTiming();
    count = text.regex_replace(re, dash, 0, false, false);
  }
  Replaced(state, count);
}
BENCHMARK(KeluReplaceInPlace)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

void KeluReplaceAppend(benchmark::State& state) {
  const char* pattern = kReplace[state.range(0)];
  state.SetLabel(pattern);
  Kelu::stringEx p(pattern);
  const Kelu::CSharedHandle<Kelu::CompiledRegex> re =
      Kelu::stringEx::regex_compile(p, false, false, Kelu::RX_EXTENDED, false);
  const Kelu::stringEx text(ReplaceText().c_str());
  int64_t count = 0;
  for (auto _ : state) {
    Kelu::stringEx out;
    Kelu::stringEx dash("-");
    count = text.regex_replace_append_to(out, re, dash, 0, false, false);
  }
  Replaced(state, count);
}
BENCHMARK(KeluReplaceAppend)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

#ifdef KELU_BENCH_HAVE_RE2
void Re2GlobalReplace(benchmark::State& state) {
  const char* pattern = kReplace[state.range(0)];
  state.SetLabel(pattern);
  const RE2 re(pattern, kelu_bench::LongestOptions(false));
  int64_t count = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string text = ReplaceText();
    state.ResumeTiming();
    count = RE2::GlobalReplace(&text, re, "-");
  }
  Replaced(state, count);
}
// .*c|b takes RE2 tens of seconds: one iteration a run.
BENCHMARK(Re2GlobalReplace)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(Re2GlobalReplace)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);
#endif

#ifdef KELU_BENCH_HAVE_PCRE2
void Pcre2Substitute(benchmark::State& state) {
  const char* pattern = kReplace[state.range(0)];
  const bool jit = state.range(1) != 0;
  state.SetLabel(std::string(pattern) + (jit ? " jit" : " interpreter"));
  if (state.range(0) == 1) {
    // Backtracking: from every begin .* runs to the end and back.
    state.SkipWithError("quadratic in the text: would not finish");
    return;
  }
  const kelu_bench::Pcre re(pattern, false, false, jit);
  const std::string& text = ReplaceText();
  std::string out(2 * text.size() + 2, '\0');
  int64_t count = 0;
  for (auto _ : state) {
    PCRE2_SIZE size = out.size();
    const int r = pcre2_substitute(re.code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                                   0, PCRE2_SUBSTITUTE_GLOBAL | (jit ? 0 : PCRE2_NO_JIT), re.data,
                                   nullptr, reinterpret_cast<PCRE2_SPTR>("-"), 1,
                                   reinterpret_cast<PCRE2_UCHAR*>(&out[0]), &size);
    if (r < 0) {
      state.SkipWithError("substitute failed");
      return;
    }
    count = r;
  }
  Replaced(state, count);
}
BENCHMARK(Pcre2Substitute)->Args({0, 0})->Args({0, 1})->Args({1, 0})->Unit(benchmark::kMillisecond);
#endif

// ---------------------------------------------------------------------------
// Tens of thousands of distinct wide characters.
// ---------------------------------------------------------------------------

struct WideRow {
  const char* name;
  int count;
  const wchar_t* before;  // around each character; null: a literal
  const wchar_t* after;
  bool newline;
};

const WideRow kWide[] = {
    {"alternation 20000", 20000, L"", L"", false},
    {"alternation 30000", 30000, L"", L"", false},
    {"literal 30000", 30000, nullptr, nullptr, false},
    {"^c 10000", 10000, L"^", L"", false},
    {"^c 30000", 30000, L"^", L"", false},
    {"^c$ 10000 newline", 10000, L"^", L"$", true},
    {"^c$ 30000 newline", 30000, L"^", L"$", true},
};
const int kWideRows = sizeof(kWide) / sizeof(kWide[0]);

std::wstring WidePattern(const WideRow& r) {
  std::wstring p;
  for (int i = 0; i < r.count; ++i) {
    if (r.before != nullptr && i != 0) p += L'|';
    if (r.before != nullptr) p += r.before;
    p += static_cast<wchar_t>(0x4E00 + i);
    if (r.after != nullptr) p += r.after;
  }
  return p;
}

#if defined(KELU_BENCH_HAVE_RE2) || defined(KELU_BENCH_HAVE_PCRE2)
// The UTF-8 form (the characters are all below U+10000).
std::string Utf8(const std::wstring& w) {
  std::string s;
  for (wchar_t c : w) {
    const uint32_t u = static_cast<uint32_t>(c);
    if (u < 0x80) {
      s += static_cast<char>(u);
    } else if (u < 0x800) {
      s += static_cast<char>(0xC0 | (u >> 6));
      s += static_cast<char>(0x80 | (u & 0x3F));
    } else {
      s += static_cast<char>(0xE0 | (u >> 12));
      s += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return s;
}
#endif

void KeluWideCompile(benchmark::State& state) {
  const WideRow& r = kWide[state.range(0)];
  state.SetLabel(r.name);
  const std::wstring p = WidePattern(r);
  const int flags = Kelu::RX_EXTENDED | (r.newline ? Kelu::RX_NEWLINE : 0);
  int code = 0;
  for (auto _ : state) {
    Handle h;
    code = Kelu::rx_compile(&h.h, p.data(), p.size(), flags);
  }
  // RX_ESPACE: the automaton passes its bound on size.
  state.counters["code"] = code;
}
BENCHMARK(KeluWideCompile)->DenseRange(0, kWideRows - 1)->Unit(benchmark::kMillisecond);

// The literal of 30,000 found in a text holding it.
void KeluWideLiteralMatch(benchmark::State& state) {
  const WideRow& r = kWide[2];
  const std::wstring p = WidePattern(r);
  const std::wstring text = L"xy" + p + L"z";
  Handle h;
  if (Kelu::rx_compile(&h.h, p.data(), p.size(), Kelu::RX_EXTENDED) != 0) {
    state.SkipWithError("compile failed");
    return;
  }
  for (auto _ : state) {
    Kelu::rx_match m;
    if (Kelu::rx_exec(&h.h, text.data(), text.size(), nullptr, 1, &m, 0) != 0) {
      state.SkipWithError("no match");
      return;
    }
  }
}
BENCHMARK(KeluWideLiteralMatch)->Unit(benchmark::kMillisecond);

#ifdef KELU_BENCH_HAVE_RE2
RE2::Options LargeOptions(bool newline) {
  RE2::Options o = kelu_bench::LongestOptions(false);
  o.set_max_mem(int64_t{1} << 30);
  o.set_never_nl(false);
  o.set_posix_syntax(true);
  o.set_one_line(!newline);
  return o;
}

void Re2WideCompile(benchmark::State& state) {
  const WideRow& r = kWide[state.range(0)];
  state.SetLabel(r.name);
  const std::string p = Utf8(WidePattern(r));
  for (auto _ : state) {
    RE2 re(p, LargeOptions(r.newline));
    if (!re.ok()) {
      state.SkipWithError(re.error().c_str());
      return;
    }
  }
}
BENCHMARK(Re2WideCompile)->DenseRange(0, kWideRows - 1)->Unit(benchmark::kMillisecond);

void Re2WideLiteralMatch(benchmark::State& state) {
  const std::string p = Utf8(WidePattern(kWide[2]));
  const std::string text = "xy" + p + "z";
  const RE2 re(p, LargeOptions(false));
  for (auto _ : state) {
    re2::StringPiece m;
    if (!re.Match(text, 0, text.size(), RE2::UNANCHORED, &m, 1)) {
      state.SkipWithError("no match");
      return;
    }
  }
}
BENCHMARK(Re2WideLiteralMatch)->Unit(benchmark::kMillisecond);
#endif

#ifdef KELU_BENCH_HAVE_PCRE2
void Pcre2WideCompile(benchmark::State& state) {
  const WideRow& r = kWide[state.range(0)];
  state.SetLabel(r.name);
  const std::string p = Utf8(WidePattern(r));
  for (auto _ : state) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p.data()), p.size(),
                      PCRE2_UTF | (r.newline ? PCRE2_MULTILINE : 0), &error, &offset, nullptr);
    if (code == nullptr) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(error, message, sizeof message);
      state.SkipWithError(reinterpret_cast<const char*>(message));
      return;
    }
    pcre2_code_free(code);
  }
}
BENCHMARK(Pcre2WideCompile)->DenseRange(0, kWideRows - 1)->Unit(benchmark::kMillisecond);
#endif

// ---------------------------------------------------------------------------
// A long alternation through long texts, a long literal.
// ---------------------------------------------------------------------------

const int kWords = 5000;

// word0x|word1x|...|word4999x.
const std::string& WordAlternation() {
  static std::string p;
  if (p.empty()) {
    for (int i = 0; i < kWords; ++i) {
      if (i != 0) p += '|';
      p += "word" + std::to_string(i) + "x";
    }
  }
  return p;
}

// mib mebibytes of words that each begin like many of the alternation's and
// end unlike all of them ("word1234y"), then its last word, the only match.
std::string NearMisses(int64_t mib) {
  std::mt19937 rng(5);
  std::string text;
  text.reserve(static_cast<size_t>(mib << 20) + 16);
  while (static_cast<int64_t>(text.size()) < (mib << 20)) {
    text += "word" + std::to_string(rng() % kWords) + "y ";
  }
  text += "word" + std::to_string(kWords - 1) + "x";
  return text;
}

// Searches text for pattern, whose only match ends the text.
void KeluSearchToTheEnd(benchmark::State& state, const std::string& pattern,
                        const std::string& text) {
  Handle h;
  if (Kelu::rx_compile(&h.h, pattern.data(), pattern.size(), Kelu::RX_EXTENDED) != 0) {
    state.SkipWithError("compile failed");
    return;
  }
  for (auto _ : state) {
    Kelu::rx_match m;
    const int r = Kelu::rx_exec(&h.h, text.data(), text.size(), nullptr, 1, &m, 0);
    if (r != 0 || m.end != static_cast<int64_t>(text.size())) {
      state.SkipWithError(r != 0 ? ("code " + std::to_string(r)).c_str() : "wrong match");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void KeluWordAlternation(benchmark::State& state) {
  KeluSearchToTheEnd(state, WordAlternation(), NearMisses(state.range(0)));
}
BENCHMARK(KeluWordAlternation)->RangeMultiplier(2)->Range(1, 16)->Unit(benchmark::kMillisecond);

// A literal of 30,000 characters at the end of a text of 30 KiB: random
// letters (period 0), or "ab" over and over (period 2), whose many ways to
// overlap itself keep thousands of its prefixes alive at once.
const size_t kLiteral = 30000;

std::string LongLiteral(int64_t period) {
  std::mt19937 rng(9);
  std::string lit;
  for (size_t i = 0; i < kLiteral; ++i) {
    lit += static_cast<char>('a' + (period != 0 ? i % period : rng() % 26));
  }
  return lit;
}

std::string LiteralText(const std::string& lit) {
  return std::string((30u << 10) - lit.size(), '.') + lit;
}

void KeluLongLiteral(benchmark::State& state) {
  const std::string lit = LongLiteral(state.range(0));
  KeluSearchToTheEnd(state, "***=" + lit, LiteralText(lit));
}
BENCHMARK(KeluLongLiteral)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond);

#ifdef KELU_BENCH_HAVE_RE2
void Re2SearchToTheEnd(benchmark::State& state, const RE2& re, const std::string& text) {
  for (auto _ : state) {
    re2::StringPiece m;
    if (!re.Match(text, 0, text.size(), RE2::UNANCHORED, &m, 1) ||
        m.data() + m.size() != text.data() + text.size()) {
      state.SkipWithError("no match at the end");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void Re2WordAlternation(benchmark::State& state) {
  Re2SearchToTheEnd(state, RE2(WordAlternation(), LargeOptions(false)), NearMisses(state.range(0)));
}
BENCHMARK(Re2WordAlternation)->RangeMultiplier(2)->Range(1, 16)->Unit(benchmark::kMillisecond);

void Re2LongLiteral(benchmark::State& state) {
  const std::string lit = LongLiteral(state.range(0));
  RE2::Options o = LargeOptions(false);
  o.set_literal(true);
  Re2SearchToTheEnd(state, RE2(lit, o), LiteralText(lit));
}
BENCHMARK(Re2LongLiteral)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond);
#endif

// ---------------------------------------------------------------------------
// Compiling long patterns: time, and the peak memory one compile takes per
// character of the pattern (in a child process).
// ---------------------------------------------------------------------------

// A literal of chars random letters (the "***=" form), or an alternation
// of words word0x|word1x|... of about chars characters.
std::string LongPattern(bool words, int64_t chars) {
  std::string p;
  if (words) {
    for (int i = 0; static_cast<int64_t>(p.size()) < chars; ++i) {
      if (i != 0) p += '|';
      p += "word" + std::to_string(i) + "x";
    }
    return p;
  }
  std::mt19937 rng(3);
  p = "***=";
  while (static_cast<int64_t>(p.size()) < chars) p += static_cast<char>('a' + rng() % 26);
  return p;
}

void CompiledChars(benchmark::State& state, const std::string& p, int64_t peak) {
  state.SetLabel(state.range(0) ? "words" : "literal");
  state.counters["chars"] = static_cast<double>(p.size());
  state.counters["peak_per_char"] = peak < 0 ? -1 : static_cast<double>(peak) / p.size();
}

void KeluCompileLong(benchmark::State& state) {
  const std::string p = LongPattern(state.range(0) != 0, state.range(1));
  int code = 0;
  for (auto _ : state) {
    Handle h;
    code = Kelu::rx_compile(&h.h, p.data(), p.size(), Kelu::RX_EXTENDED);
  }
  if (code != 0) {
    state.SkipWithError(("code " + std::to_string(code)).c_str());
    return;
  }
  const auto compile = [&p] {
    Handle h;
    Kelu::rx_compile(&h.h, p.data(), p.size(), Kelu::RX_EXTENDED);
  };
  CompiledChars(state, p, kelu_bench::ChildPeak([] {}, compile));
}
BENCHMARK(KeluCompileLong)
    ->ArgsProduct({{0, 1}, {50000, 100000, 1000000}})
    ->Unit(benchmark::kMillisecond);

#ifdef KELU_BENCH_HAVE_RE2
void Re2CompileLong(benchmark::State& state) {
  const bool words = state.range(0) != 0;
  std::string p = LongPattern(words, state.range(1));
  RE2::Options o = LargeOptions(false);
  if (!words) {
    p = p.substr(4);  // RE2's own literal mode
    o.set_literal(true);
  }
  for (auto _ : state) {
    RE2 re(p, o);
    if (!re.ok()) {
      state.SkipWithError(re.error().c_str());
      return;
    }
  }
  CompiledChars(state, p, kelu_bench::ChildPeak([] {}, [&p, &o] { RE2 re(p, o); }));
}
BENCHMARK(Re2CompileLong)
    ->ArgsProduct({{0, 1}, {50000, 100000, 1000000}})
    ->Unit(benchmark::kMillisecond);
#endif

}  // namespace
