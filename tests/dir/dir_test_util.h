// Helpers of the directory tests: a scratch directory removed afterwards, a
// scoped working directory, a scoped environment variable, and the code and
// message of a dirExp thrown by a call.
#ifndef KELU_TESTS_DIR_DIR_TEST_UTIL_H_
#define KELU_TESTS_DIR_DIR_TEST_UTIL_H_

#include <ftw.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "common/fresh.h"
#include "common/text.h"
#include "dir/dir.h"
#include "string/klexp.h"
#include "string/stringex.h"

namespace kelu_test {

// A fresh directory under /tmp (or made from another mkdtemp template),
// removed with everything in it at the end. path() ends without "/".
class TempDir {
 public:
  explicit TempDir(std::string templ = "/tmp/kelu_dir_XXXXXX") {
    const char* made = mkdtemp(&templ[0]);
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

// A test of moves between file systems: tmp_ under /tmp, shm_ made from
// shmTemplate under /dev/shm; skipped where there is no /dev/shm or where
// both lie on one file system.
class CrossFsTest : public ::testing::Test {
 protected:
  explicit CrossFsTest(const char* shmTemplate) : shm_(shmTemplate) {}
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    if (shm_.path().empty()) GTEST_SKIP() << "no /dev/shm to move to";
    struct stat a;
    struct stat b;
    ASSERT_EQ(0, stat(tmp_.path().c_str(), &a));
    ASSERT_EQ(0, stat(shm_.path().c_str(), &b));
    if (a.st_dev == b.st_dev) GTEST_SKIP() << "/tmp and /dev/shm are one file system here";
  }
  TempDir tmp_;
  TempDir shm_;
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

// Runs body in a forked child whose writes stop at bytes of a file (the soft
// RLIMIT_FSIZE, SIGXFSZ ignored: a write beyond fails with EFBIG, as on a
// full disk); the child's status as RunInForkedChild answers, 2 when the
// limit cannot be set.
inline int RunWithFileSizeLimit(rlim_t bytes, const std::function<int()>& body) {
  return RunInForkedChild([&] {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    limit.rlim_cur = bytes;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    return body();
  });
}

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
