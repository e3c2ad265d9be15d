// A pipe written and read back on one thread through CPipe (CSysFile::Write,
// then CPipe::Read of the whole length), 1 byte, 100 bytes and 64 KiB (a pipe's whole
// room) at a time, against the bare system calls on a pipe of its own; and
// the same through a FIFO opened by name.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "file/pipe.h"
#include "file/sysfile.h"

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

// A FIFO opened by name through CSysFile, its reading end for reading and
// writing (an open that waits for no writer), its writing end for writing:
// written and read back on one thread as the pipe above.
void BM_FifoWriteRead(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  char dir[] = "/tmp/kelu-fifo-benchXXXXXX";
  if (mkdtemp(dir) == nullptr) {
    state.SkipWithError("no directory");
    return;
  }
  const std::string fifo = std::string(dir) + "/fifo";
  if (mkfifo(fifo.c_str(), 0600) != 0) {
    state.SkipWithError("no FIFO");
    return;
  }
  {
    Kelu::CSysFile in, out;
    in.Open(Kelu::stringEx(fifo.c_str()), Kelu::FILE_ACCESS_READWRITE, Kelu::FILE_OPEN_EXISTING,
            Kelu::FILE_SHARE_NONE, 0, 0);
    out.Open(Kelu::stringEx(fifo.c_str()), Kelu::FILE_ACCESS_WRITE, Kelu::FILE_OPEN_EXISTING,
             Kelu::FILE_SHARE_NONE, 0, 0);
    std::vector<char> block(size, 'f');
    std::vector<char> back(size);
    for (auto _ : state) {
      out.Write(block.data(), size);
      for (size_t got = 0; got < size;) got += in.Read(back.data() + got, size - got);
    }
  }
  unlink(fifo.c_str());
  rmdir(dir);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

BENCHMARK(BM_PipeWriteRead)->Arg(1)->Arg(100)->Arg(64 * 1024);
BENCHMARK(BM_BarePipeWriteRead)->Arg(1)->Arg(100)->Arg(64 * 1024);
BENCHMARK(BM_FifoWriteRead)->Arg(100)->Arg(64 * 1024);

}  // namespace
