// Writing and reading 64 MiB in 16-byte and 4 KiB pieces through the buffered
// file sink and source (8 KiB buffer) against fwrite/fread with an 8 KiB
// setvbuf buffer, on a real disk (KELU_BENCH_DIR, default /work); and memory
// appends through CByteIO against std::vector<uint8_t>. The files stay in the
// page cache: neither side forces them to the device.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/scratch_dir.h"
#include "data/buffered.h"
#include "data/byteio.h"
#include "file/sysfile.h"

namespace {

using namespace Kelu;

// 64 MiB per iteration; both piece sizes divide it, e.g. 4,194,304 writes of 16 bytes or 16,384 of
// 4 KiB, so done lands on kTotal exactly.
constexpr size_t kTotal = 64u << 20;
// The same 8 KiB serves as the buffered classes' buffer and as setvbuf's, so both sides buffer
// equally.
constexpr size_t kBuffer = 8192;

std::string Path(const char* name) { return kelu_bench::ScratchDir() + "/" + name; }

// Writing creates or truncates the file with mode 0600; reading needs the file to exist already.
CSysFile OpenFile(const std::string& path, bool write) {
  CSysFile file;
  file.Open(stringEx(path.c_str()), write ? FILE_ACCESS_WRITE : FILE_ACCESS_READ,
            write ? FILE_CREATE_ALWAYS : FILE_OPEN_EXISTING, FILE_SHARE_NONE, 0600, 0);
  return file;
}

void BM_BufferedSinkWrite(benchmark::State& state) {
  const size_t piece = static_cast<size_t>(state.range(0));
  const std::string path = Path("buffered.bin");
  std::vector<char> data(piece, 'x');
  for (auto _ : state) {
    // Opened inside the timed loop, so file creation is timed here as fopen is on the stdio side.
    CBufferedSeekableSink<CSysFile> sink(OpenFile(path, true), kBuffer);
    for (size_t done = 0; done < kTotal; done += piece) sink.Write(data.data(), piece);
    // Pushes what is still buffered to the file within the timed loop, as fclose does for stdio.
    sink.FlushBuffer();
  }
  // Removed once after all iterations; each iteration truncates it again on open.
  unlink(path.c_str());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kTotal));
}

void BM_StdioWrite(benchmark::State& state) {
  const size_t piece = static_cast<size_t>(state.range(0));
  const std::string path = Path("stdio.bin");
  std::vector<char> data(piece, 'x');
  std::vector<char> buffer(kBuffer);
  for (auto _ : state) {
    FILE* f = fopen(path.c_str(), "wb");
    // setvbuf has to come after fopen and before the first write; buffer outlives f, which is
    // closed in the same iteration.
    setvbuf(f, buffer.data(), _IOFBF, kBuffer);
    for (size_t done = 0; done < kTotal; done += piece) fwrite(data.data(), 1, piece, f);
    fclose(f);
  }
  unlink(path.c_str());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kTotal));
}

// The file both readers read, written once.
const std::string& InputFile() {
  // Written with stdio in 64 writes of 1 MiB.
  static const std::string path = [] {
    const std::string p = Path("input.bin");
    FILE* f = fopen(p.c_str(), "wb");
    std::vector<char> block(1 << 20, 'y');
    for (size_t done = 0; done < kTotal; done += block.size()) fwrite(block.data(), 1, block.size(), f);
    fclose(f);
    // atexit takes a plain function pointer, so the lambda captures nothing and reads the path
    // from this static string.
    static std::string removeAtExit;
    removeAtExit = p;
    atexit([] { unlink(removeAtExit.c_str()); });
    return p;
  }();
  return path;
}

void BM_BufferedSourceRead(benchmark::State& state) {
  const size_t piece = static_cast<size_t>(state.range(0));
  std::vector<char> data(piece);
  for (auto _ : state) {
    CBufferedSeekableSource<CSysFile> source(OpenFile(InputFile(), false), kBuffer);
    // Reads until Read returns 0, taken as the end of the file.
    size_t total = 0, n;
    while ((n = source.Read(data.data(), piece)) != 0) total += n;
    // A short total marks the row as failed rather than reporting a false rate.
    if (total != kTotal) state.SkipWithError("short file");
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kTotal));
}

void BM_StdioRead(benchmark::State& state) {
  const size_t piece = static_cast<size_t>(state.range(0));
  std::vector<char> data(piece);
  std::vector<char> buffer(kBuffer);
  for (auto _ : state) {
    FILE* f = fopen(InputFile().c_str(), "rb");
    setvbuf(f, buffer.data(), _IOFBF, kBuffer);
    size_t total = 0, n;
    while ((n = fread(data.data(), 1, piece, f)) != 0) total += n;
    fclose(f);
    if (total != kTotal) state.SkipWithError("short file");
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kTotal));
}

void BM_ByteIOAppend(benchmark::State& state) {
  const size_t piece = static_cast<size_t>(state.range(0));
  std::vector<char> data(piece, 'z');
  for (auto _ : state) {
    // A fresh, empty byte string each iteration, so all of its growth to 64 MiB is timed.
    byteEx bytes;
    CByteIO io(&bytes);
    for (size_t done = 0; done < kTotal; done += piece) io.Write(data.data(), piece);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kTotal));
}

void BM_VectorAppend(benchmark::State& state) {
  const size_t piece = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> data(piece, 'z');
  for (auto _ : state) {
    std::vector<uint8_t> bytes;
    for (size_t done = 0; done < kTotal; done += piece) {
      // Grows by the vector's own policy, the baseline for CByteIO's appends.
      bytes.insert(bytes.end(), data.begin(), data.end());
    }
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kTotal));
}

// Each row runs with 16-byte and 4 KiB pieces; the write rows delete their own files, while the
// read rows share the one input file.
BENCHMARK(BM_BufferedSinkWrite)->Arg(16)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdioWrite)->Arg(16)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BufferedSourceRead)->Arg(16)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdioRead)->Arg(16)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ByteIOAppend)->Arg(16)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VectorAppend)->Arg(16)->Arg(4096)->Unit(benchmark::kMillisecond);

}  // namespace
