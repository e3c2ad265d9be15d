// Helpers of the directory tests: a scratch directory removed afterwards, a
// scoped working directory, a scoped environment variable, and the code and
// message of a dirExp thrown by a call.
#ifndef KELU_TESTS_DIR_DIR_TEST_UTIL_H_
#define KELU_TESTS_DIR_DIR_TEST_UTIL_H_

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "common/text.h"
#include "dir/dir.h"
#include "string/klexp.h"
#include "string/stringex.h"

namespace kelu_test {

// A fresh directory under /tmp, removed with everything in it at the end.
// path() ends without "/".
class TempDir {
 public:
  TempDir() {
    char templ[] = "/tmp/kelu_dir_XXXXXX";
    const char* made = mkdtemp(templ);
    if (made != nullptr) path_ = made;
  }
  ~TempDir() {
    if (!path_.empty()) {
      nftw(path_.c_str(), Remove, 16, FTW_DEPTH | FTW_PHYS);
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  static int Remove(const char* p, const struct stat*, int, struct FTW*) {
    ::remove(p);
    return 0;
  }
  std::string path_;
};

// Changes the working directory for a scope.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) {
    char buf[4096];
    if (getcwd(buf, sizeof(buf)) != nullptr) old_ = buf;
    ok_ = chdir(dir.c_str()) == 0;
  }
  ~ScopedCwd() {
    if (!old_.empty() && chdir(old_.c_str()) != 0) abort();
  }
  bool ok() const { return ok_; }

 private:
  std::string old_;
  bool ok_ = false;
};

// Sets (or, with a null value, unsets) an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};

// The failure of a call: code -1 and an empty message when nothing was thrown.
struct Thrown {
  int code = -1;
  std::string message;
};

template <class F>
Thrown CatchDirExp(F&& f) {
  Thrown t;
  try {
    f();
  } catch (const Kelu::dirExp& e) {
    t.code = e.code;
    t.message = Str(e.message);
  }
  return t;
}

}  // namespace kelu_test

#endif  // KELU_TESTS_DIR_DIR_TEST_UTIL_H_
