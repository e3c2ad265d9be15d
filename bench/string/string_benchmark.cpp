// stringEx against std::string (copy, append) and std::string_view (find,
// compare) on texts of 8 B, 64 B, 4 KiB and 1 MiB.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <experimental/string_view>
#include <string>
#include <thread>

#include "string/stringex.h"

namespace {

using Kelu::stringEx;
using std_view = std::experimental::string_view;

// size bytes of 'a'..'z' repeated, ending in "0123" so a search scans it all.
std::string Text(size_t size) {
  // 'a' + i % 26 cycles through the alphabet; byte 27 is 'b'.
  std::string s(size, ' ');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i % 26);
  // For size 8 the text is "abcd0123". Texts shorter than 4 bytes keep their letters only.
  if (size >= 4) s.replace(size - 4, 4, "0123");
  return s;
}

// KELU_BENCH_THREADED=1 starts (and joins) a thread before the benchmarks,
// so the string counts take their multi-threaded (atomic) path.
const bool kThreaded = [] {
  // The thread is made and joined once, during static initialisation, before any benchmark runs.
  const char* v = std::getenv("KELU_BENCH_THREADED");
  // Only a value whose first character is '1' turns the mode on; an unset variable leaves it off.
  if (v == nullptr || *v != '1') return false;
  std::thread([] {}).join();
  return true;
}();

const char kNeedle[] = "z0123";  // first element frequent, match only at the end

void Sizes(benchmark::internal::Benchmark* b) {
  // The sizes run from 8 bytes up to 1 << 20 = 1048576 bytes, 1 MiB.
  for (int64_t size : {8, 64, 4096, 1 << 20}) b->Arg(size);
}

void BM_Copy_stringEx(benchmark::State& state) {
  // Only the stringEx copy is labelled with the process mode, since kThreaded is meant to affect
  // stringEx.
  state.SetLabel(kThreaded ? "multi-threaded process" : "single-threaded process");
  const std::string t = Text(state.range(0));
  const stringEx s(t.data(), t.size());
  for (auto _ : state) {
    // The copy is destroyed at the end of each iteration, so its destruction is timed along with
    // construction.
    stringEx copy(s);
    benchmark::DoNotOptimize(copy.data());
  }
}
void BM_Copy_std_string(benchmark::State& state) {
  const std::string s = Text(state.range(0));
  for (auto _ : state) {
    std::string copy(s);
    benchmark::DoNotOptimize(copy.data());
  }
}

// Builds the text from 8-byte pieces: the amortised cost of growth.
void BM_Append_stringEx(benchmark::State& state) {
  const size_t size = state.range(0);
  const char piece[] = "abcdefgh";
  for (auto _ : state) {
    // A fresh string each iteration makes growth start from empty every time.
    stringEx s;
    // n steps by 8, so size / 8 appends: one for 8 bytes and 131072 for 1 MiB. Every size is a
    // multiple of 8.
    for (size_t n = 0; n < size; n += 8) s.append(piece, 8);
    benchmark::DoNotOptimize(s.data());
  }
  // Bytes counted per iteration equal the final length, not the number of append calls.
  state.SetBytesProcessed(state.iterations() * size);
}
void BM_Append_std_string(benchmark::State& state) {
  const size_t size = state.range(0);
  const char piece[] = "abcdefgh";
  for (auto _ : state) {
    std::string s;
    for (size_t n = 0; n < size; n += 8) s.append(piece, 8);
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(state.iterations() * size);
}

void BM_Find_stringEx(benchmark::State& state) {
  const std::string t = Text(state.range(0));
  const stringEx s(t.data(), t.size());
  for (auto _ : state) {
    // The length 5 passes the needle's characters without its terminator.
    benchmark::DoNotOptimize(s.find(kNeedle, 0, 5));
  }
  // The byte rate counts the whole text, as the search scans all of it.
  state.SetBytesProcessed(state.iterations() * t.size());
}
void BM_Find_std_string_view(benchmark::State& state) {
  const std::string t = Text(state.range(0));
  // The view refers to t's bytes, so t must outlive it.
  const std_view s(t);
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.find(kNeedle, 0, 5));
  }
  state.SetBytesProcessed(state.iterations() * t.size());
}
void BM_Find_std_string(benchmark::State& state) {
  const std::string s = Text(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.find(kNeedle, 0, 5));
  }
  state.SetBytesProcessed(state.iterations() * s.size());
}

// Two equal texts in different storage: every element is compared.
void BM_Compare_stringEx(benchmark::State& state) {
  const std::string t = Text(state.range(0));
  const stringEx a(t.data(), t.size());
  const stringEx b(t.data(), t.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(a.compare(b));
  }
  state.SetBytesProcessed(state.iterations() * t.size());
}
void BM_Compare_std_string_view(benchmark::State& state) {
  const std::string t = Text(state.range(0));
  // t2 is a separate copy so the two views do not point at the same bytes.
  const std::string t2 = t;
  const std_view a(t), b(t2);
  for (auto _ : state) {
    benchmark::DoNotOptimize(a.compare(b));
  }
  state.SetBytesProcessed(state.iterations() * t.size());
}
void BM_Compare_std_string(benchmark::State& state) {
  const std::string a = Text(state.range(0));
  const std::string b = a;
  for (auto _ : state) {
    benchmark::DoNotOptimize(a.compare(b));
  }
  state.SetBytesProcessed(state.iterations() * a.size());
}

// Each stringEx benchmark is registered just before its standard peers, so they appear together,
// size by size.
BENCHMARK(BM_Copy_stringEx)->Apply(Sizes);
BENCHMARK(BM_Copy_std_string)->Apply(Sizes);
BENCHMARK(BM_Append_stringEx)->Apply(Sizes);
BENCHMARK(BM_Append_std_string)->Apply(Sizes);
BENCHMARK(BM_Find_stringEx)->Apply(Sizes);
BENCHMARK(BM_Find_std_string_view)->Apply(Sizes);
BENCHMARK(BM_Find_std_string)->Apply(Sizes);
BENCHMARK(BM_Compare_stringEx)->Apply(Sizes);
BENCHMARK(BM_Compare_std_string_view)->Apply(Sizes);
BENCHMARK(BM_Compare_std_string)->Apply(Sizes);

}  // namespace
