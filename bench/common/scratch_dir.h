// A scratch directory for benchmarks that write files: on a real disk
// (KELU_BENCH_DIR, else /work; never a tmpfs), made on first use and removed
// at exit once the benchmark has deleted what it wrote. Single-threaded use.
#ifndef KELU_BENCH_COMMON_SCRATCH_DIR_H_
#define KELU_BENCH_COMMON_SCRATCH_DIR_H_

#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace kelu_bench {

// The directory's path, or an empty string when it could not be made.
inline const std::string& ScratchDir() {
  static const std::string dir = [] {
    const char* base = getenv("KELU_BENCH_DIR");
    std::string pattern =
        std::string(base != nullptr && *base ? base : "/work") + "/.kelu-benchXXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) return std::string();
    static std::string removeAtExit;
    removeAtExit = pattern;
    atexit([] { rmdir(removeAtExit.c_str()); });
    return pattern;
  }();
  return dir;
}

}  // namespace kelu_bench

#endif  // KELU_BENCH_COMMON_SCRATCH_DIR_H_
