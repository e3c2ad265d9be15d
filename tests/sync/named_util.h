// Test helpers for the named between-process objects: unique names that are
// removed from /dev/shm when the test ends (also when it fails), forked
// children that talk to the parent through pipes, scenarios run in a forked
// process with a time bound, and the failure a call throws.
#ifndef KELU_TESTS_SYNC_NAMED_UTIL_H_
#define KELU_TESTS_SYNC_NAMED_UTIL_H_

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "common/proc_state.h"
#include "common/sanitizer.h"
#include "common/text.h"

namespace kelu_test {

// Names unique to this process and test; every name handed out, with its
// ".lock" and ".use" companions, is removed as a shared-memory object and as
// a named semaphore when the object goes, whatever is left.
class ScratchNames {
 public:
  ~ScratchNames() {
    for (const std::string& name : names_) {
      shm_unlink(("/" + name).c_str());
      shm_unlink(("/" + name + ".lock").c_str());
      shm_unlink(("/" + name + ".use").c_str());
      sem_unlink(("/" + name).c_str());
    }
  }
  // "kelu-<pid>-<n>-<tag>", without a leading '/'.
  std::string New(const char* tag) {
    static int counter = 0;
    names_.push_back("kelu-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + "-" +
                     tag);
    return names_.back();
  }

 private:
  std::vector<std::string> names_;
};

// Whether /dev/shm holds the shared-memory object of a name (no leading '/').
inline bool ShmExists(const std::string& name) {
  struct stat status;
  return stat(("/dev/shm/" + name).c_str(), &status) == 0;
}
// Whether /dev/shm holds the named semaphore of a name.
inline bool SemExists(const std::string& name) { return ShmExists("sem." + name); }

// The size of the shared-memory object of a name, or -1.
inline long long ShmSize(const std::string& name) {
  struct stat status;
  return stat(("/dev/shm/" + name).c_str(), &status) == 0 ? status.st_size : -1;
}

// Inside a forked process: becomes the user uid (group uid, no other
// groups); false when it cannot.
inline bool BecomeUser(uid_t uid) {
  return setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0;
}

// A forked child running fn(child) and exiting with its result (99 when fn
// throws, 100 when the child did not exit normally). Child and parent send
// each other single bytes. The child's body should stay simple: it ends with
// _exit, running no exit handlers.
class Child {
 public:
  template <class Fn>
  explicit Child(Fn fn) {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    fflush(nullptr);  // the child must not write out what was buffered here
    pid_ = fork();
    if (pid_ == 0) {
      close(down[1]);
      close(up[0]);
      in_ = down[0];
      out_ = up[1];
      int status = 99;
      try {
        status = fn(*this);
      } catch (...) {
      }
      _exit(status);
    }
    close(down[0]);
    close(up[1]);
    in_ = up[0];
    out_ = down[1];
    if (pid_ == -1) ADD_FAILURE() << "fork";
  }
  ~Child() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
    close(in_);
    close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Sends one byte to the other side.
  void Send(char c) {
    if (write(out_, &c, 1) != 1) ADD_FAILURE() << "write to pipe";
  }
  // The next byte from the other side; 0 when it closed its end.
  char Receive() {
    char c = 0;
    ssize_t n;
    do {
      n = read(in_, &c, 1);
    } while (n == -1 && errno == EINTR);
    return n == 1 ? c : 0;
  }
  // Whether the other side has sent nothing and still holds its end open
  // (a side that ended closed it); never waits.
  bool Silent() const {
    struct pollfd in = {in_, POLLIN, 0};
    int n;
    do {
      n = poll(&in, 1, 0);
    } while (n == -1 && errno == EINTR);
    return n == 0;
  }
  pid_t Pid() const { return pid_; }
  // Parent: ends the child with SIGKILL wherever it is, and reaps it.
  void Kill() {
    if (pid_ > 0 && status_ < 0) kill(pid_, SIGKILL);
    Wait();
  }
  // Parent: the child's exit status (waits for it).
  int Wait() {
    if (status_ >= 0 || pid_ <= 0) return status_;
    int status = 0;
    pid_t got;
    do {
      got = waitpid(pid_, &status, 0);
    } while (got == -1 && errno == EINTR);
    status_ = got == pid_ && WIFEXITED(status) ? WEXITSTATUS(status) : 100;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int status_ = -1;
};

// Whether the process goes to sleep (state 'S') within HangBound(seconds);
// polled, as a loaded machine may keep it running a while.
inline bool FallsAsleep(pid_t pid, double seconds = 5) {
  const Stopwatch clock;
  while (clock.Seconds() < HangBound(seconds)) {
    if (ProcessState(pid) == 'S') return true;
    usleep(1000);
  }
  return false;
}

// Runs fn() in a forked process of a process group of its own and returns
// its result as the exit status (99 when fn throws, 100 when the process did
// not exit normally). When it has not ended within HangBound(seconds) the
// whole group is killed and the answer is -1: a scenario that hangs fails
// instead of stopping the suite. Its body reports through the status, as a
// failed expectation inside it would not reach the test.
template <class Fn>
int Bounded(double seconds, Fn fn) {
  fflush(nullptr);  // the child must not write out what was buffered here
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    int status = 99;
    try {
      status = fn();
    } catch (...) {
    }
    _exit(status);
  }
  if (pid == -1) {
    ADD_FAILURE() << "fork";
    return -2;
  }
  setpgid(pid, pid);  // whichever side runs first
  const Stopwatch clock;
  for (;;) {
    int status = 0;
    const pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
    if (clock.Seconds() > HangBound(seconds)) {
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    usleep(1000);
  }
}

// Inside a child of RaceToCreate: tells the parent whether this child created
// the object, then holds it until every child has answered.
inline void AnswerAndHold(Child& self, bool creator) {
  self.Send(creator ? 'c' : 'o');
  self.Receive();
}

// Starts n children at once, each running body(self), which makes the named
// object and calls AnswerAndHold; returns how many answered that they created
// it. Every child must end with status 0.
template <class Body>
int RaceToCreate(int n, Body body) {
  std::vector<std::unique_ptr<Child>> children;
  for (int i = 0; i < n; ++i) {
    children.emplace_back(new Child([&](Child& self) {
      self.Receive();
      body(self);
      return 0;
    }));
  }
  for (auto& child : children) child->Send('g');
  int creators = 0;
  for (auto& child : children) creators += child->Receive() == 'c' ? 1 : 0;
  for (auto& child : children) child->Send('e');
  for (auto& child : children) EXPECT_EQ(0, child->Wait());
  return creators;
}

// What a call threw: whether it threw E, its code and message.
struct Failure {
  bool thrown = false;
  int code = 0;
  std::string message;
};

template <class E, class Fn>
Failure Catch(Fn fn) {
  Failure failure;
  try {
    fn();
  } catch (const E& e) {
    failure.thrown = true;
    failure.code = e.code;
    failure.message = Str(e.message);
  }
  return failure;
}

}  // namespace kelu_test

#endif  // KELU_TESTS_SYNC_NAMED_UTIL_H_
