// Helpers shared by the file tests: a scratch directory, whole-file reads and
// writes through the C library, and the failure a call throws.
#ifndef KELU_TESTS_FILE_FILE_TEST_UTIL_H_
#define KELU_TESTS_FILE_FILE_TEST_UTIL_H_

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/text.h"
#include "string/klexp.h"
#include "string/stringex.h"

namespace kelu_test {

// A fresh directory removed with its files at the end of the scope.
class ScratchDir {
 public:
  ScratchDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base ? base : "/tmp") + "/kelu-fileXXXXXX";
    path_ = mkdtemp(&pattern[0]) != nullptr ? pattern : std::string();
  }
  ~ScratchDir() {
    if (!path_.empty()) (void)system(("rm -rf '" + path_ + "'").c_str());
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // The absolute path of name inside the directory.
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& content) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
}

inline std::string ReadFile(const std::string& path) {
  std::string content;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return "<missing>";
  char block[4096];
  size_t n;
  while ((n = std::fread(block, 1, sizeof(block), f)) > 0) content.append(block, n);
  std::fclose(f);
  return content;
}

inline bool IsOpenDescriptor(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Runs fn in a forked child and returns the status it exits with (fn's
// result; 100 when the child did not exit normally).
template <class Fn>
int RunInChild(Fn fn) {
  fflush(nullptr);  // the child must not write out what was buffered here
  const pid_t child = fork();
  if (child == 0) _exit(fn());
  int status = 0;
  if (child == -1 || waitpid(child, &status, 0) != child) return 101;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// What a call threw: the class's name as the test expects it, code and text.
struct Failure {
  bool thrown = false;
  int code = 0;
  std::string message;
};

template <class Exp, class Fn>
Failure Catch(Fn fn) {
  Failure failure;
  try {
    fn();
  } catch (const Exp& e) {
    failure.thrown = true;
    failure.code = e.code;
    failure.message = Str(e.message);
  }
  return failure;
}

}  // namespace kelu_test

#endif  // KELU_TESTS_FILE_FILE_TEST_UTIL_H_
