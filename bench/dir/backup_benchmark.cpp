// File backups and restores of a 1 MiB file: CDir::BackupFile against cp -a
// of the file to its backup name, and CDir::RestoreFile against cp -a of the
// backup over the file, each peer copy then forced to the device with sync
// (ours force the copy's data, and the restore its names, before they
// return). On a disk (KELU_BENCH_DIR, default /tmp) and a tmpfs
// (KELU_BENCH_TMPFS, default /dev/shm); bench/dir/tree_bench.sh makes them a
// fresh ext4 loop image and a fresh tmpfs. A turn is kBatch calls (the
// peer's in one shell), ours and the peer's by turns.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>

#include "dir/dir.h"

namespace {

using Kelu::CDir;
using Kelu::stringEx;

constexpr int kBatch = 20;
constexpr size_t kFileBytes = 1 << 20;
constexpr int kIterations = 4;  // even: each side goes first as often

std::string Base(int64_t where) {
  const char* base = getenv(where == 0 ? "KELU_BENCH_TMPFS" : "KELU_BENCH_DIR");
  return base != nullptr && *base != '\0' ? base : where == 0 ? "/dev/shm" : "/tmp";
}

const char* FsName(int64_t where) { return where == 0 ? "tmpfs" : "disk"; }

void Run(const std::string& command) {
  if (system(command.c_str()) != 0) abort();
}

stringEx S(const std::string& s) { return stringEx(s.c_str()); }

// The backup name of "data.bin" of the i-th turn's n-th call, in the form
// the backups take (stem "@" stamp "." extension).
std::string BackupName(int i, int n) {
  char name[64];
  snprintf(name, sizeof name, "data@2020%02d%02d_%06d.bin", i % 12 + 1, n % 28 + 1, i * 100 + n);
  return name;
}

// A scratch directory below base with the file "data.bin" and the backup
// directory "bak" (mode 0700: a restore links the backup in place), removed
// at the end.
class CScratch {
 public:
  explicit CScratch(const std::string& base) {
    std::string templ = base + "/kelu_backupbench_XXXXXX";
    if (mkdtemp(&templ[0]) == nullptr) abort();
    root_ = templ;
    std::ofstream(file()) << std::string(kFileBytes, 'x');
    if (mkdir(bak().c_str(), 0700) != 0) abort();
    Run("sync -f '" + root_ + "'");
  }
  ~CScratch() { Run("rm -rf '" + root_ + "'"); }
  std::string file() const { return root_ + "/data.bin"; }
  std::string bak() const { return root_ + "/bak"; }
  // Empties the backup directory and puts n backups there untimed.
  void Refill(int n, int turn) const {
    Run("find '" + bak() + "' -mindepth 1 -delete");
    std::string command;
    for (int i = 0; i < n; ++i) {
      command += "cp '" + file() + "' '" + bak() + "/" + BackupName(turn, i) + "';";
    }
    if (n > 0) Run(command + "sync -f '" + root_ + "'");
  }

 private:
  std::string root_;
};

using Turn = std::function<void(const CScratch& scratch, int turn)>;

// Times ours and the peer's by turns, each after prepare: the iteration's
// time is ours per call; the counters give the peer's mean time per call and
// the ratio of ours to the peer's.
void TimeSideBySide(benchmark::State& state, const Turn& prepare, const Turn& ours,
                    const Turn& peer) {
  const CScratch scratch(Base(state.range(0)));
  double oursTotal = 0;
  double peerTotal = 0;
  int round = 0;
  for (auto _ : state) {
    double seconds[2] = {0, 0};
    for (int side = 0; side < 2; ++side) {
      const int which = (side + round) % 2;
      const int turn = round * 2 + side;
      prepare(scratch, turn);
      const auto start = std::chrono::steady_clock::now();
      (which == 0 ? ours : peer)(scratch, turn);
      const auto end = std::chrono::steady_clock::now();
      seconds[which] = std::chrono::duration<double>(end - start).count() / kBatch;
    }
    state.SetIterationTime(seconds[0]);
    oursTotal += seconds[0];
    peerTotal += seconds[1];
    ++round;
  }
  state.counters["peer_ms"] = peerTotal * 1000 / round;
  state.counters["ours/peer"] = oursTotal / peerTotal;
}

// range(0): the file system (0 the tmpfs, 1 the disk).
void BM_BackupFile(benchmark::State& state) {
  state.SetLabel(std::string("CDir::BackupFile vs cp -a + sync, 1 MiB, ") +
                 FsName(state.range(0)));
  TimeSideBySide(
      state, [](const CScratch& s, int) { s.Refill(0, 0); },
      [](const CScratch& s, int) {
        CDir held;
        held.Open(S(s.bak()), false, false);
        for (int i = 0; i < kBatch; ++i) held.BackupFile(S(s.file()), kBatch, false);
      },
      [](const CScratch& s, int turn) {
        std::string command;
        for (int i = 0; i < kBatch; ++i) {
          const std::string to = s.bak() + "/" + BackupName(turn, i);
          command += "cp -a '" + s.file() + "' '" + to + "' && sync '" + to + "';";
        }
        Run(command);
      });
}
BENCHMARK(BM_BackupFile)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(kIterations)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_RestoreFile(benchmark::State& state) {
  state.SetLabel(std::string("CDir::RestoreFile vs cp -a + sync, 1 MiB, ") +
                 FsName(state.range(0)));
  TimeSideBySide(
      state, [](const CScratch& s, int turn) { s.Refill(kBatch, turn); },
      [](const CScratch& s, int) {
        CDir held;
        held.Open(S(s.bak()), false, false);
        for (int i = 0; i < kBatch; ++i) {
          if (!held.RestoreFile(S(s.file()))) abort();
        }
      },
      [](const CScratch& s, int turn) {
        std::string command;
        for (int i = kBatch - 1; i >= 0; --i) {
          command += "cp -a '" + s.bak() + "/" + BackupName(turn, i) + "' '" + s.file() +
                     "' && sync '" + s.file() + "';";
        }
        Run(command);
      });
}
BENCHMARK(BM_RestoreFile)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(kIterations)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
