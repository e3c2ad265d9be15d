// A pipe written and read back on one thread through CPipe (CSysFile::Write,
// then CPipe::Read of the whole length), 1 byte and 64 KiB (a pipe's whole
// room) at a time, against the bare system calls on a pipe of its own.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <vector>

#include "file/pipe.h"

namespace {

void BM_PipeWriteRead(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  Kelu::CPipe in, out;
  Kelu::CPipe::CreatePair(in, out, 0, false);
  std::vector<char> block(size, 'p');
  std::vector<char> back(size);
  for (auto _ : state) {
    out.Write(block.data(), size);
    benchmark::DoNotOptimize(in.Read(back.data(), size, true));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

void BM_BarePipeWriteRead(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  int fds[2];
  if (pipe(fds) != 0) {
    state.SkipWithError("no pipe");
    return;
  }
  std::vector<char> block(size, 'p');
  std::vector<char> back(size);
  for (auto _ : state) {
    if (write(fds[1], block.data(), size) != static_cast<ssize_t>(size)) break;
    for (size_t got = 0; got < size;) {
      const ssize_t n = read(fds[0], back.data() + got, size - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  close(fds[0]);
  close(fds[1]);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

BENCHMARK(BM_PipeWriteRead)->Arg(1)->Arg(64 * 1024);
BENCHMARK(BM_BarePipeWriteRead)->Arg(1)->Arg(64 * 1024);

}  // namespace
