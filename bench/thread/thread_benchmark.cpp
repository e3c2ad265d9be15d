// A thread's whole life against std::thread: create, start, run an empty body
// and wait for its end (the object deleted each time as well).
#include <benchmark/benchmark.h>
#include <stdint.h>

#include <thread>

#include "thread/thread.h"

namespace {

class CEmpty : public Kelu::TThread {
 protected:
  int32_t Run() override { return 0; }
};

void BM_TThread(benchmark::State& state) {
  for (auto _ : state) {
    CEmpty thread;
    thread.Start();
    thread.Wait();
  }
}

void BM_StdThread(benchmark::State& state) {
  for (auto _ : state) {
    std::thread thread([] {});
    thread.join();
  }
}

BENCHMARK(BM_TThread)->Name("create_start_wait/TThread")->UseRealTime();
BENCHMARK(BM_StdThread)->Name("create_start_wait/StdThread")->UseRealTime();

}  // namespace
