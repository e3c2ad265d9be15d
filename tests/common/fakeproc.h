// A /proc of the test's making under a scratch folder, which the library
// reads for its lifetime (platform/procfs.h): the threads of one process,
// each with the stat file the test gives it, and "self" naming the calling
// process, as a /proc of its own PID namespace does. Swap it in only while
// no other thread reads /proc through the library.
#ifndef KELU_TESTS_COMMON_FAKEPROC_H_
#define KELU_TESTS_COMMON_FAKEPROC_H_

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/procfs.h"

namespace kelu_test {

class FakeProc {
 public:
  explicit FakeProc(pid_t pid) : root_(Kelu::GetProcFsConfig().root) {
    char dir[] = "/tmp/kelu-fakeproc-XXXXXX";
    dir_ = mkdtemp(dir);
    task_ = dir_ + "/" + std::to_string(pid) + "/task";
    mkdir((dir_ + "/" + std::to_string(pid)).c_str(), 0700);
    mkdir(task_.c_str(), 0700);
    if (symlink(std::to_string(getpid()).c_str(), (dir_ + "/self").c_str()) != 0) abort();
    Kelu::GetProcFsConfig().root = dir_.c_str();
  }
  ~FakeProc() {
    Kelu::GetProcFsConfig().root = root_;
    if (std::system(("rm -rf '" + dir_ + "'").c_str()) != 0) abort();
  }
  FakeProc(const FakeProc&) = delete;
  FakeProc& operator=(const FakeProc&) = delete;

  // The root it stands for, without a final "/".
  const std::string& Root() const { return dir_; }
  // Thread tid with the state, flags and signals pending that its stat
  // file shows (a name in parentheses that holds some, as names may).
  void Thread(int tid, char state, unsigned long flags, unsigned long long pending) {
    const std::string dir = task_ + "/" + std::to_string(tid);
    mkdir(dir.c_str(), 0700);
    const std::string line = std::to_string(tid) + " (a (b) c) " + state + " 1 1 1 0 -1 " +
                             std::to_string(flags) + " 0 0 0 0 0 0 0 0 20 0 1 0 100 0 0 0 0 0 0 " +
                             "0 0 " + std::to_string(pending) + " 0 0 0 0 0 0\n";
    FILE* f = fopen((dir + "/stat").c_str(), "w");
    if (f == nullptr) abort();
    fputs(line.c_str(), f);
    fclose(f);
  }
  // The process without its task directory.
  void NoTasks() {
    if (std::system(("rm -rf '" + task_ + "'").c_str()) != 0) abort();
  }

 private:
  const char* root_;
  std::string dir_;
  std::string task_;
};

}  // namespace kelu_test

#endif  // KELU_TESTS_COMMON_FAKEPROC_H_
