// The peak resident memory a piece of work takes, measured in a child
// process so that what the benchmark's other rows left resident does not
// count.
#ifndef KELU_BENCH_COMMON_CHILD_PEAK_H_
#define KELU_BENCH_COMMON_CHILD_PEAK_H_

#include <malloc.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

namespace kelu_bench {

// The resident and peak resident memory of this process, in bytes.
inline void ResidentMemory(int64_t& resident, int64_t& peak) {
  resident = peak = -1;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0) resident = std::atoll(line.c_str() + 6) * 1024;
    if (line.compare(0, 6, "VmHWM:") == 0) peak = std::atoll(line.c_str() + 6) * 1024;
  }
}

// Runs prepare, then build, in a child process; the result is the child's
// peak resident memory during build less its resident memory before it (the
// peak is reset after prepare), -1 when the child failed.
inline int64_t ChildPeak(const std::function<void()>& prepare, const std::function<void()>& build) {
  int channel[2];
  if (pipe(channel) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    prepare();
    // The free memory the rows before left in the heap would serve build
    // without growing the resident set: hand it back first.
    malloc_trim(0);
    {
      std::ofstream reset("/proc/self/clear_refs");
      reset << "5";  // the peak starts again from what is resident now
    }
    int64_t before;
    int64_t peak;
    ResidentMemory(before, peak);
    build();
    int64_t after;
    ResidentMemory(after, peak);
    const int64_t grown = peak - before;
    const ssize_t written = write(channel[1], &grown, sizeof grown);
    _exit(written == static_cast<ssize_t>(sizeof grown) ? 0 : 1);
  }
  close(channel[1]);
  int64_t grown = -1;
  if (read(channel[0], &grown, sizeof grown) != static_cast<ssize_t>(sizeof grown)) grown = -1;
  close(channel[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? grown : -1;
}

}  // namespace kelu_bench

#endif  // KELU_BENCH_COMMON_CHILD_PEAK_H_
