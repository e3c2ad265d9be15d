// Test helper for openings by name that take only a regular file: one is
// run in a forked child with a time bound (a FIFO without a peer would keep
// it waiting), optionally while the file component's open swaps the file at
// a chosen path for such a FIFO just before the system opens it, after the
// opening looked at the name.
//
//   EXPECT_EQ(0, kelu_test::RefusedInChild<Kelu::sysfileExp>(
//                    [&] { reader.Open(path, ...); }, false,
//                    "CCsvParser::Open - not a regular file\n  file path = ..."));
#ifndef KELU_TESTS_COMMON_NOT_REGULAR_H_
#define KELU_TESTS_COMMON_NOT_REGULAR_H_

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "common/fresh.h"
#include "common/seam.h"
#include "file/posix_file.h"

namespace kelu_test {

// The file an open swaps for a FIFO without a peer.
inline std::string& SwappedAtOpen() {
  static std::string path;
  return path;
}
inline int SwapForFifoAtOpen(const char* path, int flags, mode_t mode) {
  if (SwappedAtOpen() == path && (unlink(path) != 0 || mkfifo(path, 0600) != 0)) return -1;
  return ::open(path, flags, mode);
}

// Runs open in a forked child (with swap while opens swap SwappedAtOpen()):
// 0 when it threw E with code 4 and exactly the message expected, 1 when it
// opened, 2 for another failure (shown on standard error), kTimedOut when
// it still waited at the bound.
template <class E>
int RefusedInChild(const std::function<void()>& open, bool swap, const std::string& expected) {
  return RunInForkedChild([&] {
    using Open = int (*)(const char*, int, mode_t);
    Open& entry = Kelu::GetFilePosixCalls().open;
    ScopedSeam<Open> seam(entry, swap ? SwapForFifoAtOpen : entry);
    try {
      open();
    } catch (const E& e) {
      const std::string message(e.message.c_str(), e.message.size());
      if (e.code == 4 && message == expected) return 0;
      fprintf(stderr, "code %d: %s\n", e.code, message.c_str());
      return 2;
    } catch (...) {
      fprintf(stderr, "another exception\n");
      return 2;
    }
    return 1;
  });
}

}  // namespace kelu_test

#endif  // KELU_TESTS_COMMON_NOT_REGULAR_H_
