// The cost of holding a thread's cancellation off for a scope (CNoCancelGuard,
// around every close, write and wait where no unwinding may pass), against a
// scope without it, and against the system call it is wrapped around most
// (close of a descriptor that is not open: the call alone, no file work).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include "platform/nocancel.h"

namespace {

int64_t scopes = 0;

void BM_EmptyScope(benchmark::State& state) {
  for (auto _ : state) {
    ++scopes;
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(scopes);
}

void BM_NoCancelGuard(benchmark::State& state) {
  for (auto _ : state) {
    Kelu::CNoCancelGuard noCancel;
    ++scopes;
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(scopes);
}

void BM_CloseNotOpen(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(close(-1));
}

void BM_CloseNotOpenGuarded(benchmark::State& state) {
  for (auto _ : state) {
    Kelu::CNoCancelGuard noCancel;
    benchmark::DoNotOptimize(close(-1));
  }
}

BENCHMARK(BM_EmptyScope);
BENCHMARK(BM_NoCancelGuard);
BENCHMARK(BM_CloseNotOpen);
BENCHMARK(BM_CloseNotOpenGuarded);

}  // namespace
