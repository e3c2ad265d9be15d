// Compile time of long patterns, case-blind and case-sensitive: a literal
// of 10,000 to 100,000 letters a-j and a list of 2,500 to 20,000 words,
// against RE2 compiling the same pattern (when installed). A case-blind
// pattern should cost about what its case-sensitive twin does.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "regex/peers.h"

namespace {

// n letters drawn from a-j.
std::string Literal(int n) {
  std::mt19937 rng(74);
  std::string text;
  text.reserve(n);
  for (int i = 0; i < n; ++i) text += static_cast<char>('a' + rng() % 10);
  return text;
}

// n words of 4 to 12 lower-case letters, joined by '|' (a few repeat).
std::string Words(int n) {
  std::mt19937 rng(20000 + n);
  std::string text;
  for (int i = 0; i < n; ++i) {
    if (i > 0) text += '|';
    const int len = 4 + static_cast<int>(rng() % 9);
    for (int j = 0; j < len; ++j) text += static_cast<char>('a' + rng() % 26);
  }
  return text;
}

std::string PatternOf(const benchmark::State& state) {
  return state.range(0) == 0 ? Literal(static_cast<int>(state.range(1)))
                             : Words(static_cast<int>(state.range(1)));
}

void Label(benchmark::State& state) {
  std::string label = state.range(0) == 0 ? "literal " : "words ";
  label += std::to_string(state.range(1));
  label += state.range(2) ? " icase" : " case";
  state.SetLabel(label);
}

// (kind: 0 literal, 1 words; size; case-blind).
void Sizes(benchmark::internal::Benchmark* b) {
  for (int icase = 0; icase < 2; ++icase) {
    for (int n : {10000, 50000, 100000}) b->Args({0, n, icase});
    for (int n : {2500, 5000, 10000, 20000}) b->Args({1, n, icase});
  }
  b->Unit(benchmark::kMillisecond)->Iterations(1);
}

void KeluCompileCases(benchmark::State& state) {
  const std::string text = PatternOf(state);
  const int flags = Kelu::RX_ADVANCED | (state.range(2) ? Kelu::RX_ICASE : 0);
  Label(state);
  for (auto _ : state) {
    kelu_bench::Handle h;
    if (Kelu::rx_compile(&h.h, text.data(), text.size(), flags) != 0) {
      state.SkipWithError("compile failed");
    }
  }
}
BENCHMARK(KeluCompileCases)->Apply(Sizes);

#ifdef KELU_BENCH_HAVE_RE2
void Re2CompileCases(benchmark::State& state) {
  const std::string text = PatternOf(state);
  RE2::Options o = kelu_bench::LongestOptions(state.range(2) != 0);
  o.set_max_mem(int64_t{1} << 30);
  Label(state);
  for (auto _ : state) {
    RE2 re(text, o);
    if (!re.ok()) state.SkipWithError("compile failed");
    benchmark::DoNotOptimize(re.ProgramSize());
  }
}
BENCHMARK(Re2CompileCases)->Apply(Sizes);
#endif

}  // namespace
