// Number text conversion: NumberAppendTo and stringEx::to_long against
// std::to_chars, std::from_chars and strtol over the same values, and
// stringEx::to_double against strtod over the texts the store's forms write.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    // digits cycles through 1 to 19, so the first 19 values take every decimal length once, and
    // the cycle repeats over the 1024 values.
    const int digits = 1 + i % 19;
    int64_t limit = 1;
    for (int d = 0; d < digits; ++d) limit *= 10;
    // The draw is reduced below 10^digits, so the value has at most that many digits; for digits =
    // 3, limit is 1000 and v lies in 0..999.
    const int64_t v = static_cast<int64_t>(rng() % static_cast<uint64_t>(limit));
    // Odd i is negated. Because 19 is odd, i and i + 19 have the same length and opposite signs,
    // so each length appears both positive and negative.
    values.push_back(i % 2 ? -v : v);
  }
  return values;
}

// Each value of Values() is written in the given radix. The seeded generator makes the texts line
// up, entry for entry, with what the formatting benchmarks produce.
std::vector<std::string> Texts(int radix) {
  std::vector<std::string> texts;
  // 72 bytes covers the longest int64 text, base 2: 64 digits plus a sign is 65 bytes.
  char buf[72];
  for (int64_t v : Values()) {
    const auto r = std::to_chars(buf, buf + sizeof(buf), v, radix);
    // r.ptr marks the end of the written digits. std::to_chars writes no terminator, so the string
    // is built from that range.
    texts.emplace_back(buf, r.ptr);
  }
  return texts;
}

void BM_NumberAppendTo(benchmark::State& state) {
  // The benchmark argument is the radix: 10, 16 or 7.
  const int radix = static_cast<int>(state.range(0));
  const std::vector<int64_t> values = Values();
  Kelu::stringEx out;
  for (auto _ : state) {
    for (int64_t v : values) {
      // out lives outside the timed loop and is cleared before each value, so each number is
      // appended to empty text instead of after the previous one.
      out.clear();
      Kelu::NumberAppendTo(v, out, radix);
      benchmark::DoNotOptimize(out.data());
    }
  }
  // The item count is the number of values per iteration, so the reported rate is numbers per
  // second.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(values.size()));
}
BENCHMARK(BM_NumberAppendTo)->Arg(10)->Arg(16)->Arg(7);

void BM_ToChars(benchmark::State& state) {
  const int radix = static_cast<int>(state.range(0));
  const std::vector<int64_t> values = Values();
  char buf[72];
  for (auto _ : state) {
    for (int64_t v : values) {
      // The buffer has room past the longest text, so r.ptr stays in bounds for the terminator
      // written next, which makes a C string as the other formatters produce.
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
  // The texts are converted to stringEx before timing starts, so the loop measures parsing alone.
  for (const std::string& t : Texts(radix)) texts.emplace_back(t.c_str());
  for (auto _ : state) {
    for (const Kelu::stringEx& t : texts) {
      size_t end;
      // The range runs from 0 to npos, the whole text. end receives where parsing stopped and is
      // not read.
      benchmark::DoNotOptimize(t.to_long(0, Kelu::stringEx::npos, radix, &end));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(texts.size()));
}
// Parsing is measured only for radix 10 and 16.
BENCHMARK(BM_ToLong)->Arg(10)->Arg(16);

void BM_FromChars(benchmark::State& state) {
  const int radix = static_cast<int>(state.range(0));
  const std::vector<std::string> texts = Texts(radix);
  for (auto _ : state) {
    for (const std::string& t : texts) {
      int64_t v = 0;
      // std::from_chars is bounded by t.size() and needs no terminator. Both its result and v are
      // kept from being optimised away.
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
      // strtol needs the terminator that c_str() supplies.
      benchmark::DoNotOptimize(strtol(t.c_str(), &end, radix));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(texts.size()));
}
BENCHMARK(BM_Strtol)->Arg(10)->Arg(16);

// Texts of doubles: 0, "%g" of values from 1e-10 to 1e10 (what a store
// mostly holds); 1, "%g" of any finite double (exponents over the whole
// range, subnormals included); 2, "%.17g" of any finite double.
std::vector<std::string> DoubleTexts(int kind) {
  std::mt19937_64 rng(42);
  std::vector<std::string> texts;
  char buf[40];
  // This is a while loop because kinds 1 and 2 drop draws that are not finite, so the number of
  // draws can exceed 1024.
  while (texts.size() < 1024) {
    double v;
    if (kind == 0) {
      // rng() % 2000001 / 1000 gives 0 to 2000 in steps of 0.001. This is scaled by 10^(-10..10);
      // draws 1234567 and 13 give 1234.567 * 10^3 = 1234567.
      v = static_cast<double>(rng() % 2000001) / 1000 *
          std::pow(10.0, static_cast<int>(rng() % 21) - 10);
    } else {
      const uint64_t bits = rng();
      // The 64 random bits are copied into the double's bytes, so every exponent, subnormals
      // included, can occur.
      memcpy(&v, &bits, sizeof v);
      // Draws that decode to infinity or NaN are skipped, so every text names a finite number.
      if (!std::isfinite(v)) continue;
    }
    // "%g" keeps six significant digits, while "%.17g" keeps enough digits to give back the exact
    // double. Even the longest "%.17g" text fits in the 40-byte buffer.
    snprintf(buf, sizeof buf, kind == 2 ? "%.17g" : "%g", v);
    texts.emplace_back(buf);
  }
  return texts;
}

void BM_ToDouble(benchmark::State& state) {
  std::vector<Kelu::stringEx> texts;
  // The benchmark argument selects the kind of text in DoubleTexts: 0, 1 or 2.
  for (const std::string& t : DoubleTexts(static_cast<int>(state.range(0)))) {
    texts.emplace_back(t.c_str());
  }
  for (auto _ : state) {
    for (const Kelu::stringEx& t : texts) {
      size_t end;
      benchmark::DoNotOptimize(t.to_double(0, Kelu::stringEx::npos, &end));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(texts.size()));
}
BENCHMARK(BM_ToDouble)->Arg(0)->Arg(1)->Arg(2);

void BM_Strtod(benchmark::State& state) {
  const std::vector<std::string> texts = DoubleTexts(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (const std::string& t : texts) {
      char* end;
      // strtod parses the same texts from their terminated c_str() as the reference.
      benchmark::DoNotOptimize(strtod(t.c_str(), &end));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(texts.size()));
}
BENCHMARK(BM_Strtod)->Arg(0)->Arg(1)->Arg(2);

}  // namespace
