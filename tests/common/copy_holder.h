// Test helpers for the lifetime of whole-file sharing locks: a forked child
// that runs on holding a copy of every descriptor the process had open when
// it was forked (until it is killed at the end of the scope), as a daemon
// does, or a child another thread forks until it replaces its image; and
// what a fresh open of a file with an exclusive sharing lock meets.
//
//   kelu_test::CopyHolder child;     // holds file's descriptor from here on
//   file.Close();
//   EXPECT_EQ(kelu_test::kLocked, kelu_test::SharingOf(path));
#ifndef KELU_TESTS_COMMON_COPY_HOLDER_H_
#define KELU_TESTS_COMMON_COPY_HOLDER_H_

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "common/text.h"
#include "file/sysfile.h"

namespace kelu_test {

class CopyHolder {
 public:
  CopyHolder() {
    fflush(nullptr);  // the child must not write out what was buffered here
    pid_ = fork();
    if (pid_ == 0) {
      for (;;) pause();
    }
  }
  ~CopyHolder() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status;
    while (waitpid(pid_, &status, 0) == -1 && errno == EINTR) {
    }
  }
  CopyHolder(const CopyHolder&) = delete;
  CopyHolder& operator=(const CopyHolder&) = delete;

  bool Started() const { return pid_ > 0; }

 private:
  pid_t pid_;
};

const char kFree[] = "free";
const char kLocked[] = "locked";

// What an open of path for reading with an exclusive sharing lock (a new
// open file description, as another process's open makes) meets: kFree
// when it succeeds, kLocked when it is refused as a sharing conflict, else
// the text of its failure.
inline std::string SharingOf(const std::string& path) {
  try {
    Kelu::CSysFile other;
    other.OpenAsGiven(S(path), Kelu::FILE_ACCESS_READ, Kelu::FILE_OPEN_EXISTING,
                      Kelu::FILE_SHARE_EXCLUSIVE, 0666, 0);
    return kFree;
  } catch (const Kelu::sysfileExp& e) {
    const std::string text = Str(e.message);
    return text.find("sharing mode conflict") != std::string::npos ? kLocked : text;
  }
}

}  // namespace kelu_test

#endif  // KELU_TESTS_COMMON_COPY_HOLDER_H_
