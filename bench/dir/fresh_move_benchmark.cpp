// Moves of what was written just before, from a disk (KELU_BENCH_DIR,
// default /tmp) to a tmpfs (KELU_BENCH_TMPFS, default /dev/shm), as a
// program saves a file and moves it into place: CDir::TransferFile of a
// file of 4 KiB written at once before each move, against mv of another
// such file (by turns, which goes first alternating); and CDir::TransferDir
// of a tree of 10,000 files of 1 KiB (10 directories of 1,000) made at once
// before the move, against mv of another such tree (KELU_BENCH_MOVES sets how
// many files are moved, default 300). The iteration's time is
// ours; peer_ms the peer's mean (mv also pays for starting a shell and
// itself), ours/peer the ratio. bench/dir/fresh_move_bench.sh runs the rows
// on fresh ext4 loop images, with nanosecond times and with whole seconds
// (128-byte inodes), and on request by turns with another build's program.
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

std::string Base(const char* variable, const char* otherwise) {
  const char* base = getenv(variable);
  return base != nullptr && *base != '\0' ? base : otherwise;
}

void Run(const std::string& command) {
  if (system(command.c_str()) != 0) abort();
}

// A fresh directory below base, removed with what is left in it at the end.
class CScratch {
 public:
  explicit CScratch(const std::string& base) {
    std::string templ = base + "/kelu_freshbench_XXXXXX";
    if (mkdtemp(&templ[0]) == nullptr) {
      perror("mkdtemp");
      abort();
    }
    root_ = templ;
  }
  ~CScratch() { Run("rm -rf '" + root_ + "'"); }
  std::string operator/(const std::string& name) const { return root_ + "/" + name; }

 private:
  std::string root_;
};

void WriteFile(const std::string& path, size_t bytes) {
  const std::string content(bytes, 'x');
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, content.data(), content.size()) != ssize_t(content.size())) abort();
  close(fd);
}

constexpr int kTreeDirs = 10;
constexpr int kTreeFiles = 1000;  // in each directory

void MakeTree(const std::string& root) {
  if (mkdir(root.c_str(), 0755) != 0) abort();
  for (int d = 0; d < kTreeDirs; ++d) {
    const std::string dir = root + "/d" + std::to_string(d);
    if (mkdir(dir.c_str(), 0755) != 0) abort();
    for (int f = 0; f < kTreeFiles; ++f) WriteFile(dir + "/f" + std::to_string(f), 1024);
  }
}

stringEx S(const std::string& s) { return stringEx(s.c_str()); }

// The moves of a file each run makes: KELU_BENCH_MOVES, default 300 (a build
// that waits a second a move wants fewer).
int64_t Moves() {
  const char* moves = getenv("KELU_BENCH_MOVES");
  const long n = moves != nullptr ? atol(moves) : 0;
  return n > 0 ? n : 300;
}

double Seconds(const std::function<void()>& op) {
  const auto start = std::chrono::steady_clock::now();
  op();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each iteration makes what make makes at src, times ours moving it to dst,
// and does the same for the peer, by turns; what is left is removed untimed
// (by remove).
void TimeFreshMoves(benchmark::State& state, const std::function<void(const std::string&)>& make,
                    const std::function<void(const std::string&, const std::string&)>& ours,
                    const std::function<void(const std::string&, const std::string&)>& peer,
                    const std::function<void(const std::string&)>& remove, int64_t items) {
  const CScratch disk(Base("KELU_BENCH_DIR", "/tmp"));
  const CScratch tmpfs(Base("KELU_BENCH_TMPFS", "/dev/shm"));
  double oursTotal = 0;
  double peerTotal = 0;
  int64_t round = 0;
  for (auto _ : state) {
    double seconds[2] = {0, 0};
    for (int turn = 0; turn < 2; ++turn) {
      const int which = static_cast<int>((turn + round) % 2);
      const std::string name = "m" + std::to_string(round) + "_" + std::to_string(which);
      const std::string src = disk / name;
      const std::string dst = tmpfs / name;
      make(src);
      seconds[which] = Seconds([&] { (which == 0 ? ours : peer)(src, dst); });
      remove(dst);
      remove(src);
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

void BM_TransferFreshFile(benchmark::State& state) {
  state.SetLabel("CDir::TransferFile of a file written at once before, vs mv, disk to tmpfs");
  TimeFreshMoves(
      state, [](const std::string& src) { WriteFile(src, 4096); },
      [](const std::string& src, const std::string& dst) {
        CDir::TransferFile(S(src), S(dst), false, false, true);
      },
      [](const std::string& src, const std::string& dst) { Run("mv '" + src + "' '" + dst + "'"); },
      [](const std::string& path) { unlink(path.c_str()); }, 1);
}
BENCHMARK(BM_TransferFreshFile)
    ->Iterations(Moves())
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_TransferFreshDir(benchmark::State& state) {
  state.SetLabel("CDir::TransferDir of 10,000 files made at once before, vs mv, disk to tmpfs");
  TimeFreshMoves(
      state, MakeTree,
      [](const std::string& src, const std::string& dst) {
        CDir::TransferDir(S(src), S(dst), true);
      },
      [](const std::string& src, const std::string& dst) { Run("mv '" + src + "' '" + dst + "'"); },
      [](const std::string& path) { Run("rm -rf '" + path + "'"); }, kTreeDirs * kTreeFiles);
}
BENCHMARK(BM_TransferFreshDir)->Iterations(6)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
