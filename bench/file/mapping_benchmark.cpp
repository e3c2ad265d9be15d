// Reading a 256 MiB file through a CFileMapping view against read(2) into a
// 1 MiB buffer; both sum the file's 64-bit words, so each touches every byte.
// A fresh mapping pays one page fault per page; the scan of a view mapped
// beforehand shows the cost without them.
// The file is written once under the scratch directory (page cache warm) and
// removed at exit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/scratch_dir.h"
#include "file/mapping.h"

namespace {

constexpr size_t kFileSize = size_t(256) << 20;
constexpr size_t kBlock = size_t(1) << 20;

using kelu_bench::ScratchDir;

const std::string& DataFile() {
  static const std::string path = [] {
    if (ScratchDir().empty()) return std::string();
    std::string file = ScratchDir() + "/mapping.bin";
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return std::string();
    std::vector<uint64_t> block(kBlock / 8);
    for (size_t i = 0; i < block.size(); ++i) block[i] = i * 0x9E3779B97F4A7C15ull;
    for (size_t done = 0; done < kFileSize; done += kBlock) {
      if (write(fd, block.data(), kBlock) != static_cast<ssize_t>(kBlock)) {
        close(fd);
        return std::string();
      }
    }
    close(fd);
    static std::string removeAtExit;
    removeAtExit = file;
    atexit([] { unlink(removeAtExit.c_str()); });
    return file;
  }();
  return path;
}

uint64_t Sum(const uint64_t* words, size_t count) {
  uint64_t sum = 0;
  for (size_t i = 0; i < count; ++i) sum += words[i];
  return sum;
}

void BM_MappingRead(benchmark::State& state) {
  if (DataFile().empty()) {
    state.SkipWithError("no scratch file");
    return;
  }
  for (auto _ : state) {
    Kelu::CFileMapping mapping(DataFile().c_str(), Kelu::FILE_MAP_READ);
    Kelu::CFileMapping::CView view = mapping.MapView(0, kFileSize, Kelu::FILE_MAP_READ, nullptr);
    benchmark::DoNotOptimize(Sum(static_cast<const uint64_t*>(view.GetAddress()), kFileSize / 8));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFileSize));
}

// The scan alone: one view mapped (and faulted in) before the timing.
void BM_MappedViewScan(benchmark::State& state) {
  if (DataFile().empty()) {
    state.SkipWithError("no scratch file");
    return;
  }
  Kelu::CFileMapping mapping(DataFile().c_str(), Kelu::FILE_MAP_READ);
  Kelu::CFileMapping::CView view = mapping.MapView(0, kFileSize, Kelu::FILE_MAP_READ, nullptr);
  benchmark::DoNotOptimize(Sum(static_cast<const uint64_t*>(view.GetAddress()), kFileSize / 8));
  for (auto _ : state) {
    benchmark::DoNotOptimize(Sum(static_cast<const uint64_t*>(view.GetAddress()), kFileSize / 8));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFileSize));
}

void BM_ReadIntoBuffer(benchmark::State& state) {
  if (DataFile().empty()) {
    state.SkipWithError("no scratch file");
    return;
  }
  std::vector<uint64_t> buffer(kBlock / 8);
  for (auto _ : state) {
    const int fd = open(DataFile().c_str(), O_RDONLY);
    uint64_t sum = 0;
    ssize_t n;
    while ((n = read(fd, buffer.data(), kBlock)) > 0) sum += Sum(buffer.data(), n / 8);
    close(fd);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFileSize));
}

BENCHMARK(BM_MappingRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MappedViewScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadIntoBuffer)->Unit(benchmark::kMillisecond);

}  // namespace
