// Whole-tree operations on a tree of 100,000 files of 1 KiB (100 directories
// of 1,000 files, two levels deep): CDir::RemoveDir against rm -rf,
// CDir::DuplicateDir against cp -a (each within one file system), and
// CDir::TransferDir against mv, within one file system and across two, both
// ways. The two file systems are a disk (KELU_BENCH_DIR, default /tmp) and a
// tmpfs (KELU_BENCH_TMPFS, default /dev/shm); bench/dir/tree_bench.sh runs
// the rows on a fresh ext4 loop image as the disk. Each iteration builds a
// fresh tree and forces both file systems to the device (not timed), then
// times the operation alone; the peers also pay for starting a shell and the
// command (about a millisecond each). The page cache is warm for every side.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "dir/dir.h"

namespace {

using Kelu::CDir;
using Kelu::stringEx;

constexpr int kFanOut = 10;          // subdirectories per level, two levels
constexpr int kFilesPerLeaf = 1000;  // 100 leaves
constexpr size_t kFileBytes = 1024;
constexpr int kIterations = 3;

// Where a tree is made: 0 the tmpfs, 1 the disk.
std::string Base(int64_t where) {
  const char* base = getenv(where == 0 ? "KELU_BENCH_TMPFS" : "KELU_BENCH_DIR");
  return base != nullptr && *base != '\0' ? base : where == 0 ? "/dev/shm" : "/tmp";
}

const char* FsName(int64_t where) { return where == 0 ? "tmpfs" : "disk"; }

// A fresh directory below base, removed with what is left in it at exit.
class CScratch {
 public:
  explicit CScratch(const std::string& base) {
    std::string templ = base + "/kelu_treebench_XXXXXX";
    if (mkdtemp(&templ[0]) == nullptr) {
      perror("mkdtemp");
      abort();
    }
    root_ = templ;
  }
  ~CScratch() { Run("rm -rf '" + root_ + "'"); }
  std::string operator/(const char* name) const { return root_ + "/" + name; }
  // Forces the file system that holds the directory to the device.
  void Sync() const {
    const int fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || syncfs(fd) != 0) abort();
    close(fd);
  }
  static void Run(const std::string& command) {
    if (system(command.c_str()) != 0) abort();
  }

 private:
  std::string root_;
};

// The tree of kFanOut * kFanOut directories with kFilesPerLeaf files each.
void MakeTree(const std::string& root) {
  const std::string content(kFileBytes, 'x');
  if (mkdir(root.c_str(), 0755) != 0) abort();
  for (int a = 0; a < kFanOut; ++a) {
    const std::string d1 = root + "/d" + std::to_string(a);
    if (mkdir(d1.c_str(), 0755) != 0) abort();
    for (int b = 0; b < kFanOut; ++b) {
      const std::string d2 = d1 + "/d" + std::to_string(b);
      if (mkdir(d2.c_str(), 0755) != 0) abort();
      for (int f = 0; f < kFilesPerLeaf; ++f) {
        const std::string file = d2 + "/file" + std::to_string(f) + ".dat";
        const int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0644);
        if (fd < 0 || write(fd, content.data(), content.size()) != ssize_t(content.size())) {
          abort();
        }
        close(fd);
      }
    }
  }
}

// Times op on a fresh tree at src (dst named for it) per iteration; what is
// left is removed untimed.
void TimeOnTree(benchmark::State& state, const std::string& srcBase, const std::string& dstBase,
                const std::function<void(const std::string&, const std::string&)>& op) {
  const CScratch srcDir(srcBase);
  const CScratch dstDir(dstBase);
  const std::string src = srcDir / "tree";
  const std::string dst = dstDir / "copy";
  for (auto _ : state) {
    MakeTree(src);
    srcDir.Sync();
    dstDir.Sync();
    const auto start = std::chrono::steady_clock::now();
    op(src, dst);
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    CScratch::Run("rm -rf '" + src + "' '" + dst + "'");
  }
  state.SetItemsProcessed(
      static_cast<int64_t>(state.iterations()) * kFanOut * kFanOut * kFilesPerLeaf);
}

stringEx S(const std::string& s) { return stringEx(s.c_str()); }

// range(0): 0 ours, 1 the peer's command; range(1): the file system.
void BM_RemoveDir(benchmark::State& state) {
  const bool peer = state.range(0) != 0;
  state.SetLabel(std::string(peer ? "rm -rf" : "CDir::RemoveDir") + ", " + FsName(state.range(1)));
  const std::string base = Base(state.range(1));
  TimeOnTree(state, base, base, [&](const std::string& src, const std::string&) {
    if (peer) {
      CScratch::Run("rm -rf '" + src + "'");
    } else {
      CDir::RemoveDir(S(src), true, true);
    }
  });
}
BENCHMARK(BM_RemoveDir)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(kIterations)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_DuplicateDir(benchmark::State& state) {
  const bool peer = state.range(0) != 0;
  state.SetLabel(std::string(peer ? "cp -a" : "CDir::DuplicateDir") + ", " + FsName(state.range(1)));
  const std::string base = Base(state.range(1));
  TimeOnTree(state, base, base, [&](const std::string& src, const std::string& dst) {
    if (peer) {
      CScratch::Run("cp -a '" + src + "' '" + dst + "'");
    } else {
      CDir::DuplicateDir(S(src), S(dst), false, true, true, false);
    }
  });
}
BENCHMARK(BM_DuplicateDir)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(kIterations)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// range(1) and range(2): the file systems moved from and to.
void BM_TransferDir(benchmark::State& state) {
  const bool peer = state.range(0) != 0;
  state.SetLabel(std::string(peer ? "mv" : "CDir::TransferDir") + ", " + FsName(state.range(1)) +
                 " to " + FsName(state.range(2)));
  TimeOnTree(state, Base(state.range(1)), Base(state.range(2)),
             [&](const std::string& src, const std::string& dst) {
               if (peer) {
                 CScratch::Run("mv '" + src + "' '" + dst + "'");
               } else {
                 CDir::TransferDir(S(src), S(dst), true);
               }
             });
}
BENCHMARK(BM_TransferDir)
    ->Args({0, 1, 1})
    ->Args({1, 1, 1})
    ->Args({0, 0, 1})
    ->Args({1, 0, 1})
    ->Args({0, 1, 0})
    ->Args({1, 1, 0})
    ->Iterations(kIterations)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
