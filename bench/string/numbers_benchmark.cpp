// Integer text conversion: NumberAppendTo and stringEx::to_long against
// std::to_chars, std::from_chars and strtol over the same values.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "string/numbers.h"

namespace {

// Values of every decimal length, signs mixed.
std::vector<int64_t> Values() {
  std::mt19937_64 rng(42);
  std::vector<int64_t> values;
  for (int i = 0; i < 1024; ++i) {
    const int digits = 1 + i % 19;
    int64_t limit = 1;
    for (int d = 0; d < digits; ++d) limit *= 10;
    const int64_t v = static_cast<int64_t>(rng() % static_cast<uint64_t>(limit));
    values.push_back(i % 2 ? -v : v);
  }
  return values;
}

std::vector<std::string> Texts(int radix) {
  std::vector<std::string> texts;
  char buf[72];
  for (int64_t v : Values()) {
    const auto r = std::to_chars(buf, buf + sizeof(buf), v, radix);
    texts.emplace_back(buf, r.ptr);
  }
  return texts;
}

void BM_NumberAppendTo(benchmark::State& state) {
  const int radix = static_cast<int>(state.range(0));
  const std::vector<int64_t> values = Values();
  Kelu::stringEx out;
  for (auto _ : state) {
    for (int64_t v : values) {
      out.clear();
      Kelu::NumberAppendTo(v, out, radix);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(values.size()));
}
BENCHMARK(BM_NumberAppendTo)->Arg(10)->Arg(16)->Arg(7);

void BM_ToChars(benchmark::State& state) {
  const int radix = static_cast<int>(state.range(0));
  const std::vector<int64_t> values = Values();
  char buf[72];
  for (auto _ : state) {
    for (int64_t v : values) {
      const auto r = std::to_chars(buf, buf + sizeof(buf), v, radix);
      *r.ptr = '\0';
      benchmark::DoNotOptimize(buf);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(values.size()));
}
BENCHMARK(BM_ToChars)->Arg(10)->Arg(16)->Arg(7);

void BM_ToLong(benchmark::State& state) {
  const int radix = static_cast<int>(state.range(0));
  std::vector<Kelu::stringEx> texts;
  for (const std::string& t : Texts(radix)) texts.emplace_back(t.c_str());
  for (auto _ : state) {
    for (const Kelu::stringEx& t : texts) {
      size_t end;
      benchmark::DoNotOptimize(t.to_long(0, Kelu::stringEx::npos, radix, &end));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(texts.size()));
}
BENCHMARK(BM_ToLong)->Arg(10)->Arg(16);

void BM_FromChars(benchmark::State& state) {
  const int radix = static_cast<int>(state.range(0));
  const std::vector<std::string> texts = Texts(radix);
  for (auto _ : state) {
    for (const std::string& t : texts) {
      int64_t v = 0;
      benchmark::DoNotOptimize(std::from_chars(t.data(), t.data() + t.size(), v, radix));
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(texts.size()));
}
BENCHMARK(BM_FromChars)->Arg(10)->Arg(16);

void BM_Strtol(benchmark::State& state) {
  const int radix = static_cast<int>(state.range(0));
  const std::vector<std::string> texts = Texts(radix);
  for (auto _ : state) {
    for (const std::string& t : texts) {
      char* end;
      benchmark::DoNotOptimize(strtol(t.c_str(), &end, radix));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(texts.size()));
}
BENCHMARK(BM_Strtol)->Arg(10)->Arg(16);

}  // namespace
