// Writing 256 MiB with direct I/O in 1 MiB writes through CSysFile, against
// dd(1) doing the same on the same disk. The files go to a fresh directory
// under KELU_BENCH_DIR (default /work, a disk rather than tmpfs) and are
// deleted after each run.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "common/scratch_dir.h"
#include "file/sysfile.h"

namespace {

constexpr size_t kBlock = 1 << 20;
constexpr int kBlocks = 256;

using kelu_bench::ScratchDir;

void BM_SysFileDirectWrite(benchmark::State& state) {
  const std::string path = ScratchDir() + "/sysfile.bin";
  void* block = nullptr;
  if (ScratchDir().empty() || posix_memalign(&block, 4096, kBlock) != 0) {
    state.SkipWithError("no scratch directory or buffer");
    return;
  }
  std::memset(block, 0, kBlock);
  for (auto _ : state) {
    {
      Kelu::CSysFile file;
      file.Open(Kelu::stringEx(path.c_str()), Kelu::FILE_ACCESS_WRITE, Kelu::FILE_CREATE_ALWAYS,
                Kelu::FILE_SHARE_EXCLUSIVE, 0666, Kelu::FILE_OPTION_DIRECT);
      for (int i = 0; i < kBlocks; ++i) file.Write(block, kBlock);
    }
    state.PauseTiming();
    unlink(path.c_str());
    state.ResumeTiming();
  }
  free(block);
  state.SetBytesProcessed(state.iterations() * kBlocks * static_cast<int64_t>(kBlock));
}

void BM_DdDirectWrite(benchmark::State& state) {
  const std::string path = ScratchDir() + "/dd.bin";
  const std::string command = "dd if=/dev/zero of='" + path +
                              "' bs=1M count=" + std::to_string(kBlocks) +
                              " oflag=direct status=none";
  for (auto _ : state) {
    if (system(command.c_str()) != 0) {
      state.SkipWithError("dd failed");
      break;
    }
    state.PauseTiming();
    unlink(path.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kBlocks * static_cast<int64_t>(kBlock));
}

// Alternating registrations spread any drift of the disk over both sides.
BENCHMARK(BM_SysFileDirectWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_DdDirectWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_SysFileDirectWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_DdDirectWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

}  // namespace
