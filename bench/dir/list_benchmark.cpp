// Recursive listing of a tree of 100,000 files: CDir::GetAllFiles (following
// links, and not) and CDir::GetAllFilesRegEx against find(1) (by name, and by
// regular expression) and the recursive directory iterator of
// <experimental/filesystem>.
// Each side produces the path of every file that is not a directory: ours in
// a vector of strings, find on its standard output (sent to /dev/null), the
// iterator in a vector of std::string. find also pays for starting a process
// (about a millisecond). The tree is made once, under KELU_BENCH_DIR (default
// /work), in 1,000 directories three levels deep, and removed at exit. The
// page cache is warm for every side.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <experimental/filesystem>
#include <string>
#include <vector>

#include "dir/dir.h"

namespace {

using Kelu::CDir;
using Kelu::stringEx;
namespace fs = std::experimental::filesystem;

constexpr int kFanOut = 10;         // subdirectories per level, three levels
constexpr int kFilesPerLeaf = 100;  // 1,000 leaves
constexpr size_t kFiles = 100000;

class CTree {
 public:
  CTree() {
    const char* base = getenv("KELU_BENCH_DIR");
    std::string templ = std::string(base != nullptr ? base : "/work") + "/kelu_listbench_XXXXXX";
    if (mkdtemp(&templ[0]) == nullptr) {
      perror("mkdtemp");
      abort();
    }
    root_ = templ;
    for (int a = 0; a < kFanOut; ++a) {
      for (int b = 0; b < kFanOut; ++b) {
        for (int c = 0; c < kFanOut; ++c) {
          const std::string d1 = root_ + "/d" + std::to_string(a);
          const std::string d2 = d1 + "/d" + std::to_string(b);
          const std::string d3 = d2 + "/d" + std::to_string(c);
          mkdir(d1.c_str(), 0755);
          mkdir(d2.c_str(), 0755);
          if (mkdir(d3.c_str(), 0755) != 0) abort();
          for (int f = 0; f < kFilesPerLeaf; ++f) {
            const std::string file = d3 + "/file" + std::to_string(f) + ".dat";
            const int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0644);
            if (fd < 0) abort();
            close(fd);
          }
        }
      }
    }
  }
  ~CTree() { CDir::RemoveDir(stringEx(root_.c_str()), true, true); }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

const std::string& Root() {
  static CTree tree;
  return tree.root();
}

// Name patterns: every file, and one file in nine ("file1*.dat").
const char* const kPatterns[] = {"*", "file1*.dat"};

void BM_GetAllFiles(benchmark::State& state) {
  CDir dir;
  dir.Open(stringEx(Root().c_str()), false, false);
  const char* name = kPatterns[state.range(0)];
  for (auto _ : state) {
    std::vector<stringEx> files;
    stringEx pattern(name);
    dir.GetAllFiles(files, pattern, true, true, true);
    benchmark::DoNotOptimize(files.data());
  }
  state.SetLabel(name);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFiles));
}
BENCHMARK(BM_GetAllFiles)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Find(benchmark::State& state) {
  const char* name = kPatterns[state.range(0)];
  // Every file: find's quickest form, without a name test.
  const std::string command = "find '" + Root() + "' -type f" +
                              (state.range(0) == 0 ? "" : " -name '" + std::string(name) + "'") +
                              " > /dev/null";
  for (auto _ : state) {
    if (system(command.c_str()) != 0) state.SkipWithError("find failed");
  }
  state.SetLabel(name);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFiles));
}
BENCHMARK(BM_Find)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same listing without following links: the walk a service running for
// other users takes.
void BM_GetAllFilesNoLinks(benchmark::State& state) {
  CDir dir;
  dir.Open(stringEx(Root().c_str()), false, false);
  for (auto _ : state) {
    std::vector<stringEx> files;
    stringEx pattern("*");
    dir.GetAllFiles(files, pattern, true, true, true, false);
    if (files.size() != kFiles) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(files.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFiles));
}
BENCHMARK(BM_GetAllFilesNoLinks)->Unit(benchmark::kMillisecond)->UseRealTime();

// One file in nine by a regular expression: the regular-expression listing
// against find -regex (whose expression matches the whole path).
void BM_GetAllFilesRegEx(benchmark::State& state) {
  CDir dir;
  dir.Open(stringEx(Root().c_str()), false, false);
  const stringEx expression("^file1.*\\.dat$");
  for (auto _ : state) {
    std::vector<stringEx> files;
    dir.GetAllFilesRegEx(files, expression, true, true, false, true, 1);
    benchmark::DoNotOptimize(files.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFiles));
}
BENCHMARK(BM_GetAllFilesRegEx)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindRegEx(benchmark::State& state) {
  const std::string command = "find '" + Root() +
                              "' -type f -regextype posix-extended -regex '.*/file1[^/]*\\.dat'"
                              " > /dev/null";
  for (auto _ : state) {
    if (system(command.c_str()) != 0) state.SkipWithError("find failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFiles));
}
BENCHMARK(BM_FindRegEx)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FsRecursiveIterator(benchmark::State& state) {
  const fs::path root(Root());
  for (auto _ : state) {
    std::vector<std::string> files;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
      if (!fs::is_directory(it->status())) files.push_back(it->path().string());
    }
    if (files.size() != kFiles) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(files.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFiles));
}
BENCHMARK(BM_FsRecursiveIterator)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
