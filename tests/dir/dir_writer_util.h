// A writer of the move tests that is another process: a forked child that
// holds a file open for writing, or one that opens a file and writes at
// once. Each may be started from inside a library call (a test's double of
// a system call): it first closes every descriptor it inherited, so that
// what the library holds open is held by the library alone.
#ifndef KELU_TESTS_DIR_DIR_WRITER_UTIL_H_
#define KELU_TESTS_DIR_DIR_WRITER_UTIL_H_

#include <fcntl.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "common/fresh.h"

namespace kelu_test {

// In a child just forked: closes every descriptor from 3 on but keep.
inline void CloseInheritedBut(int keep1 = -1, int keep2 = -1) {
  for (int fd = 3; fd < 4096; ++fd) {
    if (fd != keep1 && fd != keep2) close(fd);
  }
}

// A process that opens path for writing (appending) as it starts and holds
// it open until told to write text, or to end.
class OtherWriter {
 public:
  explicit OtherWriter(const std::string& path) {
    int go[2];
    int told[2];
    if (pipe(go) != 0 || pipe(told) != 0) return;
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      CloseInheritedBut(go[0], told[1]);
      const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      const char opened = fd >= 0 ? 'o' : 'x';
      if (write(told[1], &opened, 1) != 1 || fd < 0) _exit(2);
      char what;
      if (read(go[0], &what, 1) != 1) _exit(0);  // told to end
      _exit(write(fd, "+", 1) == 1 ? 0 : 1);
    }
    close(go[0]);
    close(told[1]);
    go_ = go[1];
    char opened = 'x';
    opened_ = pid_ > 0 && read(told[0], &opened, 1) == 1 && opened == 'o';
    close(told[0]);
  }
  ~OtherWriter() {
    if (go_ >= 0) close(go_);
    if (pid_ > 0) WaitBounded(pid_, pid_, 20);
  }
  OtherWriter(const OtherWriter&) = delete;
  OtherWriter& operator=(const OtherWriter&) = delete;

  bool opened() const { return opened_; }
  // Has it write "+" and end; true where the write went through.
  bool Write() {
    const bool told = write(go_, "w", 1) == 1;
    close(go_);
    go_ = -1;
    const int status = WaitBounded(pid_, pid_, 20);
    pid_ = -1;
    return told && status == 0;
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  bool opened_ = false;
};

// A process that opens path for writing (appending, made where missing)
// and writes "+" at once, then ends: 0 where its write went through. Its
// pid.
inline pid_t StartWriter(const std::string& path) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    CloseInheritedBut();
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    _exit(fd >= 0 && write(fd, "+", 1) == 1 ? 0 : 1);
  }
  return pid;
}

}  // namespace kelu_test

#endif  // KELU_TESTS_DIR_DIR_WRITER_UTIL_H_
