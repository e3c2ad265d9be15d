// Moves between file systems beside threads that start children. A child
// holds a copy of every descriptor open at its fork until it replaces its
// image: a copy just made, whose write descriptor was open then, is written
// by no one once that child has moved on, and its move must not fail as if
// it were. A real writer keeps the source all the same.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/sanitizer.h"
#include "dir/dir.h"
#include "dir_test_util.h"
#include "process/process.h"
#include "string/klexp.h"

namespace {

using Kelu::CDir;
using Kelu::CProcess;
using Kelu::stringEx;
using kelu_test::S;
using kelu_test::Str;

// The rounds of each case: KELU_TEST_MOVE_ROUNDS where set (3000 by hand),
// else a count that keeps the suite's time low.
int Rounds(int fallback) {
  const char* set = getenv("KELU_TEST_MOVE_ROUNDS");
  const int n = set != nullptr ? atoi(set) : 0;
  return n > 0 ? n : fallback;
}

void StartWithProcess() {
  CProcess child;
  child.Create(S("/bin/true"), stringEx(), {}, -1, false, false);
  child.Wait();
}

// fork and exec, as a program starts a child itself.
void StartWithForkAndExec() {
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/true", "true", static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid < 0) throw std::runtime_error("fork failed");
  int status;
  while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
  }
}

// Threads that start /bin/true one after another until the object goes.
class Starters {
 public:
  Starters(int count, void (*start)()) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, start] {
        while (!stop_.load()) {
          try {
            start();
            starts_.fetch_add(1);
          } catch (const std::exception& e) {
            std::lock_guard<std::mutex> guard(lock_);
            failure_ = e.what();
          } catch (const Kelu::klExp& e) {
            std::lock_guard<std::mutex> guard(lock_);
            failure_ = Str(e.message);
          }
        }
      });
    }
  }
  ~Starters() { Stop(); }
  void Stop() {
    stop_.store(true);
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }
  int Starts() const { return starts_.load(); }
  std::string Failure() {
    std::lock_guard<std::mutex> guard(lock_);
    return failure_;
  }

 private:
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<int> starts_{0};
  std::mutex lock_;
  std::string failure_;
};

class MovesBesideChildStarts : public kelu_test::CrossFsTest {
 protected:
  MovesBesideChildStarts() : CrossFsTest("/dev/shm/kelu_mvkids_XXXXXX") {}
};

// A file copied to tmpfs (written there through a descriptor a child may
// have copied) and moved back, alone or in a tree, round after round.
TEST_F(MovesBesideChildStarts, NoMoveFailsForAWriterThatDoesNotExist) {
  if (kelu_test::kAsan) GTEST_SKIP() << kelu_test::kAsanForkReason;
  const std::string t = tmp_.path();
  const std::string s = shm_.path();
  struct Case {
    const char* how;
    void (*start)();
  };
  struct Move {
    const char* what;
    std::function<void(int)> run;
  };
  const std::vector<Move> moves = {
      {"TransferFile",
       [&](int round) {
         const std::string content = "file " + std::to_string(round);
         CDir::WriteFile(S(t + "/src"), S(content), false, false);
         CDir::DuplicateFile(S(t + "/src"), S(s + "/f"), true, false);
         CDir::TransferFile(S(s + "/f"), S(t + "/back"), true, false, true);
       }},
      {"TransferDir",
       [&](int round) {
         const std::string content = "tree " + std::to_string(round);
         CDir::MakeDir(S(s + "/tree"), false);
         CDir::DuplicateFile(S(t + "/src"), S(s + "/tree/f"), true, false);
         CDir::WriteFile(S(s + "/tree/g"), S(content), false, false);
         CDir::RemoveDir(S(t + "/treeback"), true, true);
         CDir::TransferDir(S(s + "/tree"), S(t + "/treeback"), true);
       }},
  };
  CDir::WriteFile(S(t + "/src"), S("first"), false, false);
  const int rounds = Rounds(kelu_test::kSanitized ? 40 : 150);
  for (const Case& c :
       {Case{"CProcess", StartWithProcess}, Case{"fork and exec", StartWithForkAndExec}}) {
    for (const Move& m : moves) {
      Starters starters(4, c.start);
      int failures = 0;
      std::string first;
      for (int round = 0; round < rounds; ++round) {
        try {
          m.run(round);
        } catch (const Kelu::klExp& e) {
          if (failures++ == 0) first = Str(e.message);
        }
      }
      starters.Stop();
      EXPECT_EQ("", starters.Failure()) << c.how;
      EXPECT_LT(0, starters.Starts()) << c.how;
      EXPECT_EQ(0, failures) << c.how << ", " << m.what << ": of " << rounds << " moves; first:\n"
                             << first;
      struct stat st;
      EXPECT_NE(0, lstat((s + "/f").c_str(), &st)) << "source left behind";
      EXPECT_NE(0, lstat((s + "/tree").c_str(), &st)) << "source left behind";
      rmdir((s + "/tree").c_str());
    }
  }
}

// A writer that holds the file open keeps it where it is: another process
// that opened it, a child that kept its copy across its image, and one that
// holds a copy (close-on-exec) and never replaces its image (after the wait
// for it).
TEST_F(MovesBesideChildStarts, RealWriterKeepsTheSource) {
  if (kelu_test::kAsan) GTEST_SKIP() << kelu_test::kAsanForkReason;
  const std::string t = tmp_.path();
  const std::string s = shm_.path();
  const std::string source = s + "/f";
  struct Case {
    const char* how;
    // Makes a process that writes the file; its pid.
    std::function<pid_t()> writer;
  };
  // The child holds its writer until its standard input ends.
  int gate[2];
  ASSERT_EQ(0, pipe2(gate, O_CLOEXEC));
  int ready[2];
  ASSERT_EQ(0, pipe2(ready, O_CLOEXEC));
  auto forkWith = [&](const std::function<void()>& inChild) -> pid_t {
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      inChild();
      char c = 'r';
      if (write(ready[1], &c, 1) != 1) _exit(2);
      while (read(gate[0], &c, 1) == -1 && errno == EINTR) {
      }
      _exit(0);
    }
    return pid;
  };
  const std::vector<Case> cases = {
      {"another process's open",
       [&] {
         return forkWith([&] {
           if (open(source.c_str(), O_WRONLY) < 0) _exit(3);
         });
       }},
      {"a copy kept across the child's image",
       [&] {
         const int fd = open(source.c_str(), O_WRONLY);  // not close-on-exec
         fflush(nullptr);
         const pid_t pid = fork();
         if (pid == 0) {
           dup2(gate[0], 0);
           dup2(ready[1], 1);
           execl("/bin/sh", "sh", "-c", "printf r; exec cat >/dev/null",
                 static_cast<char*>(nullptr));
           _exit(127);
         }
         close(fd);
         return pid;
       }},
      {"a close-on-exec copy of a child that never replaces its image",
       [&] {
         const int fd = open(source.c_str(), O_WRONLY | O_CLOEXEC);
         const pid_t pid = forkWith([] {});
         close(fd);
         return pid;
       }},
  };
  for (const Case& c : cases) {
    CDir::WriteFile(S(source), S("kept"), false, false);
    const pid_t writer = c.writer();
    ASSERT_GT(writer, 0) << c.how;
    char c1;
    ASSERT_EQ(1, read(ready[0], &c1, 1)) << c.how;
    std::string failure;
    try {
      CDir::TransferFile(S(source), S(t + "/moved"), true, false, true);
    } catch (const Kelu::klExp& e) {
      failure = Str(e.message);
    }
    EXPECT_NE(std::string::npos, failure.find("open for writing by another process"))
        << c.how << ": " << failure;
    struct stat st;
    EXPECT_EQ(0, lstat(source.c_str(), &st)) << c.how << ": the source went";
    // The child's end of the gate: one more byte ends it.
    ASSERT_EQ(0, kill(writer, SIGKILL));
    int status;
    while (waitpid(writer, &status, 0) == -1 && errno == EINTR) {
    }
    unlink((t + "/moved").c_str());
  }
  close(gate[0]);
  close(gate[1]);
  close(ready[0]);
  close(ready[1]);
}

}  // namespace
