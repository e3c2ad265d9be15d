// Starting a child and listing processes, beside the system's own means:
// CProcess::Create + Wait of /bin/true against posix_spawn + waitpid, and
// CProcess::EnumAllProc against a plain readdir of /proc.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <vector>

#include "process/process.h"

extern char** environ;

namespace {

void BM_CreateAndWait(benchmark::State& state) {
  const Kelu::stringEx command("/bin/true");
  const Kelu::stringEx none;
  const std::vector<Kelu::stringEx> env;
  for (auto _ : state) {
    Kelu::CProcess child;
    child.Create(command, none, env, -1, false, false);
    child.Wait();
    if (child.GetExitCode() != 0) state.SkipWithError("child failed");
  }
}
BENCHMARK(BM_CreateAndWait)->UseRealTime();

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
