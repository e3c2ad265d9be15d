// Whole-tree operations on a tree of 100,000 files of 1 KiB (100 directories
// of 1,000 files, two levels deep): CDir::RemoveDir against rm -rf,
// CDir::DuplicateDir against cp -a (each within one file system), and
// CDir::TransferDir against mv, within one file system and across two, both
// ways. The two file systems are a disk (KELU_BENCH_DIR, default /tmp) and a
// tmpfs (KELU_BENCH_TMPFS, default /dev/shm); bench/dir/tree_bench.sh runs
// the rows on a fresh ext4 loop image as the disk. Each iteration times ours
// and the peer's by turns, each on a fresh tree made and forced to the device
// untimed; the peers also pay for starting a shell and the command (about a
// millisecond each). The page cache is warm for every side. Beside them,
// CDir::TransferFile of 1,000 files of 4 KiB, one call each, against one mv
// of the same files, within one file system and across two; and copies of
// 1,000 files of 4 KiB over 1,000 existing files of 8 KiB: CDir::DuplicateFile,
// one call each, against one cp of the same files onto them, and
// CDir::DuplicateDir with overwrite against cp -rT onto the same tree; with
// flush, against the same cp followed by sync.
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
constexpr int kIterations = 4;  // even: each side goes first as often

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

// The operations, ours and the peer's, each on what the preparation made at
// src (and dst) beforehand; what is left is removed untimed.
using TreeOp = std::function<void(const std::string& src, const std::string& dst)>;

// Times ours and the peer's by turns, each after a fresh prepare (which goes
// first alternates from iteration to iteration, so that a change of the
// machine's load meets both): the iteration's time is ours; the counters give
// the peer's mean time and the ratio of ours to the peer's. items is how many
// files one operation handles.
void TimeSideBySide(benchmark::State& state, const std::string& srcBase, const std::string& dstBase,
                    const TreeOp& prepare, int64_t items, const TreeOp& ours, const TreeOp& peer) {
  const CScratch srcDir(srcBase);
  const CScratch dstDir(dstBase);
  const std::string src = srcDir / "tree";
  const std::string dst = dstDir / "copy";
  double oursTotal = 0;
  double peerTotal = 0;
  int64_t round = 0;
  for (auto _ : state) {
    double seconds[2] = {0, 0};  // ours, the peer's
    for (int turn = 0; turn < 2; ++turn) {
      const int which = (turn + round) % 2;
      prepare(src, dst);
      srcDir.Sync();
      dstDir.Sync();
      const auto start = std::chrono::steady_clock::now();
      (which == 0 ? ours : peer)(src, dst);
      const auto end = std::chrono::steady_clock::now();
      seconds[which] = std::chrono::duration<double>(end - start).count();
      CScratch::Run("rm -rf '" + src + "' '" + dst + "'");
    }
    state.SetIterationTime(seconds[0]);
    oursTotal += seconds[0];
    peerTotal += seconds[1];
    ++round;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * items);
  state.counters["peer_ms"] = peerTotal * 1000 / static_cast<double>(round);
  state.counters["ours/peer"] = oursTotal / peerTotal;
}

// The same on a fresh tree at src, with dst named for it.
void TimeTreeSideBySide(benchmark::State& state, const std::string& srcBase,
                        const std::string& dstBase, const TreeOp& ours, const TreeOp& peer) {
  TimeSideBySide(
      state, srcBase, dstBase, [](const std::string& src, const std::string&) { MakeTree(src); },
      kFanOut * kFanOut * kFilesPerLeaf, ours, peer);
}

stringEx S(const std::string& s) { return stringEx(s.c_str()); }

void Shell(const std::string& command, const std::string& src, const std::string& dst) {
  CScratch::Run(command + " '" + src + "'" + (dst.empty() ? "" : " '" + dst + "'"));
}

// range(0): the file system.
void BM_RemoveDir(benchmark::State& state) {
  state.SetLabel(std::string("CDir::RemoveDir vs rm -rf, ") + FsName(state.range(0)));
  const std::string base = Base(state.range(0));
  TimeTreeSideBySide(
      state, base, base,
      [](const std::string& src, const std::string&) { CDir::RemoveDir(S(src), true, true); },
      [](const std::string& src, const std::string&) { Shell("rm -rf", src, ""); });
}
BENCHMARK(BM_RemoveDir)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(kIterations)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_DuplicateDir(benchmark::State& state) {
  state.SetLabel(std::string("CDir::DuplicateDir vs cp -a, ") + FsName(state.range(0)));
  const std::string base = Base(state.range(0));
  TimeTreeSideBySide(
      state, base, base,
      [](const std::string& src, const std::string& dst) {
        CDir::DuplicateDir(S(src), S(dst), false, true, true, false);
      },
      [](const std::string& src, const std::string& dst) { Shell("cp -a", src, dst); });
}
BENCHMARK(BM_DuplicateDir)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(kIterations)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// range(0) and range(1): the file systems moved from and to.
void BM_TransferDir(benchmark::State& state) {
  state.SetLabel(std::string("CDir::TransferDir vs mv, ") + FsName(state.range(0)) + " to " +
                 FsName(state.range(1)));
  TimeTreeSideBySide(
      state, Base(state.range(0)), Base(state.range(1)),
      [](const std::string& src, const std::string& dst) {
        CDir::TransferDir(S(src), S(dst), true);
      },
      [](const std::string& src, const std::string& dst) { Shell("mv", src, dst); });
}
BENCHMARK(BM_TransferDir)
    ->Args({1, 1})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Iterations(kIterations)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void MakeFile(const std::string& path, const std::string& content) {
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
  if (fd < 0 || write(fd, content.data(), content.size()) != ssize_t(content.size())) abort();
  close(fd);
}

constexpr int kFiles = 1000;  // of the rows that take a file at a time

// Directories src and dst, src with kFiles files of 4 KiB; with old, dst
// holds files of the same names with that content.
TreeOp MakeFiles(const std::string& old) {
  return [old](const std::string& src, const std::string& dst) {
    const std::string content(4096, 'x');
    if (mkdir(src.c_str(), 0755) != 0 || mkdir(dst.c_str(), 0755) != 0) abort();
    for (int f = 0; f < kFiles; ++f) {
      const std::string name = "/file" + std::to_string(f);
      MakeFile(src + name, content);
      if (!old.empty()) MakeFile(dst + name, old);
    }
  };
}

// range(0) and range(1): the file systems moved from and to.
void BM_TransferFile(benchmark::State& state) {
  state.SetLabel(std::string("CDir::TransferFile vs mv, ") + FsName(state.range(0)) + " to " +
                 FsName(state.range(1)));
  TimeSideBySide(
      state, Base(state.range(0)), Base(state.range(1)), MakeFiles(""), kFiles,
      [](const std::string& src, const std::string& dst) {
        for (int f = 0; f < kFiles; ++f) {
          const std::string name = "/file" + std::to_string(f);
          CDir::TransferFile(S(src + name), S(dst + name), false, false, true);
        }
      },
      [](const std::string& src, const std::string& dst) {
        CScratch::Run("mv '" + src + "'/* '" + dst + "'");
      });
}
BENCHMARK(BM_TransferFile)
    ->Args({1, 1})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Iterations(kIterations)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A copy of kFiles files over as many existing ones, ours against cp's
// command (followed by sync with flush). range(0): the file system;
// range(1): flush. Each existing file is replaced: by a copy renamed over it
// (ours), or written into (cp).
void TimeOverExisting(
    benchmark::State& state, const char* what,
    const std::function<void(const std::string&, const std::string&, bool)>& ours,
    const std::function<std::string(const std::string&, const std::string&)>& cp) {
  const bool flush = state.range(1) != 0;
  state.SetLabel(std::string(what) + (flush ? " + sync, flush, " : ", ") + FsName(state.range(0)));
  const std::string base = Base(state.range(0));
  TimeSideBySide(
      state, base, base, MakeFiles(std::string(8192, 'o')), kFiles,
      [&](const std::string& src, const std::string& dst) { ours(src, dst, flush); },
      [&](const std::string& src, const std::string& dst) {
        CScratch::Run(flush ? cp(src, dst) + " && sync" : cp(src, dst));
      });
}

// The rows of a copy over existing files: the tmpfs, the disk, the disk
// with flush.
void OverExistingRows(benchmark::internal::Benchmark* rows) {
  rows->Args({0, 0})
      ->Args({1, 0})
      ->Args({1, 1})
      ->Iterations(kIterations)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

// One call for each file against one cp of all.
void BM_DuplicateFileOverExisting(benchmark::State& state) {
  TimeOverExisting(
      state, "CDir::DuplicateFile over an existing file vs cp",
      [](const std::string& src, const std::string& dst, bool flush) {
        for (int f = 0; f < kFiles; ++f) {
          const std::string name = "/file" + std::to_string(f);
          CDir::DuplicateFile(S(src + name), S(dst + name), true, flush);
        }
      },
      [](const std::string& src, const std::string& dst) {
        return "cp '" + src + "'/* '" + dst + "'";
      });
}
BENCHMARK(BM_DuplicateFileOverExisting)->Apply(OverExistingRows);

// The tree in one call against one cp -rT onto it.
void BM_DuplicateDirOverExisting(benchmark::State& state) {
  TimeOverExisting(
      state, "CDir::DuplicateDir over existing files vs cp -rT",
      [](const std::string& src, const std::string& dst, bool flush) {
        CDir::DuplicateDir(S(src), S(dst), true, true, true, flush);
      },
      [](const std::string& src, const std::string& dst) {
        return "cp -rT '" + src + "' '" + dst + "'";
      });
}
BENCHMARK(BM_DuplicateDirOverExisting)->Apply(OverExistingRows);

}  // namespace
