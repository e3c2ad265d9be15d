// Writing 256 MiB with direct I/O in 1 MiB writes through CSysFile, against
// dd(1) doing the same on the same disk; and opening and closing a file
// through CSysFile, against the bare system calls. The files go to a fresh
// directory under KELU_BENCH_DIR (default /work, a disk rather than tmpfs)
// and are deleted after each run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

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

// An empty scratch file to open; an empty path (and the benchmark skipped)
// when it cannot be made.
std::string EmptyFile(benchmark::State& state) {
  const std::string path = ScratchDir() + "/open.bin";
  const int fd = ScratchDir().empty() ? -1 : open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd == -1) {
    state.SkipWithError("no scratch file");
    return std::string();
  }
  close(fd);
  return path;
}

// An existing file opened for reading and closed again. With argument 1 the
// process has another thread (started first, and kept as the process's state
// for the rows run after it: run this row alone for each argument), as a
// program where a cancellation can come, whose open looks at the name first.
void BM_SysFileOpenClose(benchmark::State& state) {
  const std::string path = EmptyFile(state);
  if (path.empty()) return;
  if (state.range(0) != 0) std::thread([] {}).join();
  const Kelu::stringEx name(path.c_str());
  for (auto _ : state) {
    Kelu::CSysFile file;
    file.Open(name, Kelu::FILE_ACCESS_READ, Kelu::FILE_OPEN_EXISTING, Kelu::FILE_SHARE_NONE, 0, 0);
    file.Close();
  }
  unlink(path.c_str());
}

// The same under a sharing lock (argument: 1 shared, 2 exclusive), which
// goes with the descriptor.
void BM_SysFileOpenCloseShared(benchmark::State& state) {
  const std::string path = EmptyFile(state);
  if (path.empty()) return;
  const Kelu::stringEx name(path.c_str());
  const int share = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Kelu::CSysFile file;
    file.Open(name, Kelu::FILE_ACCESS_READ, Kelu::FILE_OPEN_EXISTING, share, 0, 0);
    file.Close();
  }
  unlink(path.c_str());
}

void BM_OpenClose(benchmark::State& state) {
  const std::string path = EmptyFile(state);
  if (path.empty()) return;
  for (auto _ : state) close(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  unlink(path.c_str());
}

BENCHMARK(BM_SysFileOpenClose)->Arg(0)->Arg(1);
BENCHMARK(BM_SysFileOpenCloseShared)->Arg(Kelu::FILE_SHARE_SHARED)->Arg(Kelu::FILE_SHARE_EXCLUSIVE);
BENCHMARK(BM_OpenClose);

// Alternating registrations spread any drift of the disk over both sides.
BENCHMARK(BM_SysFileDirectWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_DdDirectWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_SysFileDirectWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_DdDirectWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

}  // namespace
