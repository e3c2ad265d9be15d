// Wildcard matching: stringEx::wildcard_match against fnmatch on file names.
#include <benchmark/benchmark.h>
#include <fnmatch.h>

#include <string>
#include <vector>

#include "string/stringex.h"

namespace {

std::vector<std::string> Names() {
  const char* const kStems[] = {"report", "IMG_2041", "notes.final", "a", "very_long_file_name_x"};
  const char* const kExts[] = {".txt", ".TXT", ".jpg", ".tar.gz", ""};
  std::vector<std::string> names;
  for (int i = 0; i < 200; ++i) {
    // The stem changes with each name and the extension every five names; i = 7 gives
    // "notes.final7.TXT". Each pair of stem and extension comes back every 25 names.
    names.push_back(std::string(kStems[i % 5]) + std::to_string(i) + kExts[(i / 5) % 5]);
  }
  return names;
}

// DenseRange(0, 3) passes an index into this array, one run per pattern.
const char* const kPatterns[] = {"*.txt", "IMG_*4?.jpg", "*o*e*.*", "report1??.txt"};

void BM_WildcardMatch(benchmark::State& state) {
  const Kelu::stringEx pattern(kPatterns[state.range(0)]);
  std::vector<Kelu::stringEx> names;
  for (const std::string& n : Names()) names.emplace_back(n.c_str());
  int64_t matches = 0;
  for (auto _ : state) {
    // The last argument is false here and true in the nocase benchmark, the only difference
    // between the two calls.
    for (const Kelu::stringEx& n : names) matches += n.wildcard_match(pattern, 0, '?', '*', false);
  }
  // The match count is kept live so the matching calls are not optimised away.
  benchmark::DoNotOptimize(matches);
  // The rate is names matched per second.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(names.size()));
  state.SetLabel(kPatterns[state.range(0)]);
}
BENCHMARK(BM_WildcardMatch)->DenseRange(0, 3);

void BM_Fnmatch(benchmark::State& state) {
  const char* pattern = kPatterns[state.range(0)];
  const std::vector<std::string> names = Names();
  int64_t matches = 0;
  for (auto _ : state) {
    // fnmatch returns 0 on a match. Flags of 0 compare case-sensitively.
    for (const std::string& n : names) matches += fnmatch(pattern, n.c_str(), 0) == 0;
  }
  benchmark::DoNotOptimize(matches);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(names.size()));
  state.SetLabel(pattern);
}
BENCHMARK(BM_Fnmatch)->DenseRange(0, 3);

// Case-insensitive forms: the nocase matcher against fnmatch's FNM_CASEFOLD.
void BM_WildcardMatchNocase(benchmark::State& state) {
  // This is the same pattern that BM_FnmatchCasefold passes to fnmatch.
  const Kelu::stringEx pattern("*.TXT");
  std::vector<Kelu::stringEx> names;
  for (const std::string& n : Names()) names.emplace_back(n.c_str());
  int64_t matches = 0;
  for (auto _ : state) {
    for (const Kelu::stringEx& n : names) matches += n.wildcard_match(pattern, 0, '?', '*', true);
  }
  benchmark::DoNotOptimize(matches);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(names.size()));
}
BENCHMARK(BM_WildcardMatchNocase);

void BM_FnmatchCasefold(benchmark::State& state) {
  const std::vector<std::string> names = Names();
  int64_t matches = 0;
  for (auto _ : state) {
    // With FNM_CASEFOLD, names ending in ".txt" and ".TXT" both match "*.TXT".
    for (const std::string& n : names) matches += fnmatch("*.TXT", n.c_str(), FNM_CASEFOLD) == 0;
  }
  benchmark::DoNotOptimize(matches);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(names.size()));
}
BENCHMARK(BM_FnmatchCasefold);

}  // namespace
