// Test helper: the append-only flag of a directory (chattr +a), under which
// names can be made in it but not renamed or removed.
//
//   if (!kelu_test::SetAppendOnly(dir, true)) GTEST_SKIP() << "no such flag here";
#ifndef KELU_TESTS_COMMON_FSFLAGS_H_
#define KELU_TESTS_COMMON_FSFLAGS_H_

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

namespace kelu_test {

// Sets (on) or clears the flag on dir; false where it cannot (not root, a
// file system without it).
inline bool SetAppendOnly(const std::string& dir, bool on) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_APPEND_FL) : (flags & ~FS_APPEND_FL);
  done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return done;
}

}  // namespace kelu_test

#endif  // KELU_TESTS_COMMON_FSFLAGS_H_
