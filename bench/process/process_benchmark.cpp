// Starting a child and listing processes, beside the system's own means:
// CProcess::Create + Wait of /bin/true (beside more files open) against
// posix_spawn + waitpid, and
// CProcess::EnumAllProc against a plain readdir of /proc.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "file/sysfile.h"
#include "process/process.h"

extern char** environ;

namespace {

// Arguments: how many more files the process holds open (close-on-exec),
// and whether one more is held under a sharing lock (a CSysFile's, whose
// lock lasts until the last descriptor of the file goes: the child closes
// its copy before its image is replaced).
void BM_CreateAndWait(benchmark::State& state) {
  const Kelu::stringEx command("/bin/true");
  const Kelu::stringEx none;
  const std::vector<Kelu::stringEx> env;
  std::vector<int> open;
  for (int64_t i = 0; i < state.range(0); ++i) {
    open.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
  std::string locked = "/tmp/kelu_bench_lock_XXXXXX";
  Kelu::CSysFile lock;
  if (state.range(1) != 0) {
    const int fd = mkstemp(&locked[0]);
    if (fd >= 0) close(fd);
    lock.Open(Kelu::stringEx(locked.c_str()), Kelu::FILE_ACCESS_READ, Kelu::FILE_OPEN_EXISTING,
              Kelu::FILE_SHARE_EXCLUSIVE, 0666, 0);
  }
  for (auto _ : state) {
    Kelu::CProcess child;
    child.Create(command, none, env, -1, false, false);
    child.Wait();
    if (child.GetExitCode() != 0) state.SkipWithError("child failed");
  }
  for (const int fd : open) close(fd);
  if (state.range(1) != 0) unlink(locked.c_str());
}
BENCHMARK(BM_CreateAndWait)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->UseRealTime();

void BM_PosixSpawnAndWaitpid(benchmark::State& state) {
  // The library's SIGCHLD handler reaps children too; give it its table so
  // both sides run under the same handler.
  { Kelu::CProcess self; }
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
  }
}
BENCHMARK(BM_PosixSpawnAndWaitpid)->UseRealTime();

void BM_EnumAllProc(benchmark::State& state) {
  std::vector<int> pids;
  for (auto _ : state) {
    pids.clear();
    Kelu::CProcess::EnumAllProc(pids);
    benchmark::DoNotOptimize(pids.data());
  }
}
BENCHMARK(BM_EnumAllProc);

void BM_ReaddirProc(benchmark::State& state) {
  std::vector<int> pids;
  for (auto _ : state) {
    pids.clear();
    DIR* dir = opendir("/proc");
    while (struct dirent* e = readdir(dir)) {
      if (e->d_type != DT_DIR) continue;
      const long pid = strtol(e->d_name, nullptr, 10);
      if (pid > 0) pids.push_back(static_cast<int>(pid));
    }
    closedir(dir);
    benchmark::DoNotOptimize(pids.data());
  }
}
BENCHMARK(BM_ReaddirProc);

}  // namespace
