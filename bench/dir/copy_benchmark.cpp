// CDir::DuplicateFile of 1,000 files of 4 KiB, one call each: to new names
// in an empty directory, and over as many existing files. The time and the
// CPU time are those of the calls alone: the files are made before and
// removed after each iteration untimed. Rows: the tmpfs (KELU_BENCH_TMPFS,
// default /dev/shm) or the disk (KELU_BENCH_DIR, default /tmp); sources of
// mode 0644 (the system applies all of the umask a new copy takes) or 0640
// (the group's bits beyond the others' are given after the copy is made, as
// the umask allows); new names or existing files.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dir/dir.h"

namespace {

using Kelu::CDir;
using Kelu::stringEx;

constexpr int kFiles = 1000;

std::string Base(int64_t where) {
  const char* base = getenv(where == 0 ? "KELU_BENCH_TMPFS" : "KELU_BENCH_DIR");
  return base != nullptr && *base != '\0' ? base : where == 0 ? "/dev/shm" : "/tmp";
}

void Run(const std::string& command) {
  if (system(command.c_str()) != 0) abort();
}

void MakeFile(const std::string& path, const std::string& content, mode_t mode) {
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  if (fd < 0 || write(fd, content.data(), content.size()) != ssize_t(content.size()) ||
      fchmod(fd, mode) != 0) {
    abort();
  }
  close(fd);
}

std::string Name(const std::string& dir, int f) { return dir + "/file" + std::to_string(f); }

// range(0): the tmpfs (0) or the disk (1); range(1): the sources' mode;
// range(2): over existing files (1) or to new names (0).
void BM_DuplicateFileOneByOne(benchmark::State& state) {
  const mode_t mode = static_cast<mode_t>(state.range(1));
  const bool over = state.range(2) != 0;
  char label[96];
  snprintf(label, sizeof label, "%s, sources %04o, %s", state.range(0) == 0 ? "tmpfs" : "disk",
           static_cast<unsigned>(mode), over ? "over existing files" : "to new names");
  state.SetLabel(label);
  std::string root = Base(state.range(0)) + "/kelu_copybench_XXXXXX";
  if (mkdtemp(&root[0]) == nullptr) abort();
  const std::string src = root + "/src";
  const std::string dst = root + "/dst";
  if (mkdir(src.c_str(), 0755) != 0) abort();
  const std::string content(4096, 'x');
  for (int f = 0; f < kFiles; ++f) MakeFile(Name(src, f), content, mode);
  std::vector<stringEx> from;
  std::vector<stringEx> to;
  for (int f = 0; f < kFiles; ++f) {
    from.emplace_back(Name(src, f).c_str());
    to.emplace_back(Name(dst, f).c_str());
  }
  const std::string old(8192, 'o');
  for (auto _ : state) {
    state.PauseTiming();
    if (mkdir(dst.c_str(), 0755) != 0) abort();
    if (over) {
      for (int f = 0; f < kFiles; ++f) MakeFile(Name(dst, f), old, 0644);
    }
    state.ResumeTiming();
    for (int f = 0; f < kFiles; ++f) CDir::DuplicateFile(from[f], to[f], over, false);
    state.PauseTiming();
    Run("rm -rf '" + dst + "'");
    state.ResumeTiming();
  }
  Run("rm -rf '" + root + "'");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kFiles);
}
BENCHMARK(BM_DuplicateFileOneByOne)
    ->Args({0, 0644, 0})
    ->Args({0, 0640, 0})
    ->Args({1, 0644, 0})
    ->Args({1, 0640, 0})
    ->Args({0, 0644, 1})
    ->Args({1, 0644, 1})
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

}  // namespace
