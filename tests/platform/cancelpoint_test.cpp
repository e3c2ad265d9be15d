// A system call made a cancellation point: a request made before it, or
// while it blocks, unwinds the thread from there; otherwise its result and
// errno pass through, with the thread's cancellation type as it was, and a
// call made held off runs whole, its request left for later. An open so made
// leaves no descriptor behind, and a request whose signal comes after the
// call acts nowhere cancellation is held off.
#include "platform/cancelpoint.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "common/fresh.h"
#include "common/proc_state.h"
#include "common/sanitizer.h"
#include "platform/nocancel.h"

namespace {

// A file opened twice: two open files, so a flock of one blocks the other.
class TwoOpenFiles {
 public:
  TwoOpenFiles() {
    char path[] = "/tmp/kelu-cancelpoint-XXXXXX";
    first_ = mkstemp(path);
    second_ = open(path, O_RDWR);
    unlink(path);
  }
  ~TwoOpenFiles() {
    close(first_);
    close(second_);
  }
  int First() const { return first_; }
  int Second() const { return second_; }

 private:
  int first_;
  int second_;
};

std::atomic<pid_t> g_tid{0};
std::atomic<bool> g_called{false};
std::atomic<bool> g_returned{false};

int RecordedFLock(int fd, int operation) {
  g_called = true;
  return flock(fd, operation);
}

struct Call {
  int fd;
  bool cancelFirst;  // makes the request before the call
};

void* FLockAsPoint(void* arg) {
  const Call& run = *static_cast<Call*>(arg);
  g_tid = kelu_test::ThreadId();
  if (run.cancelFirst) pthread_cancel(pthread_self());
  Kelu::AsCancellationPoint(RecordedFLock, run.fd, LOCK_EX);
  g_returned = true;
  return nullptr;
}

TEST(CancellationPoint, ARequestBeforeTheCallOrWhileItBlocksUnwindsTheThreadFromThere) {
  for (const bool cancelFirst : {true, false}) {
    SCOPED_TRACE(cancelFirst ? "request made first" : "request made while it blocks");
    TwoOpenFiles files;
    ASSERT_EQ(0, flock(files.First(), LOCK_EX));
    g_tid = 0;
    g_called = g_returned = false;
    Call run = {files.Second(), cancelFirst};
    pthread_t thread;
    ASSERT_EQ(0, pthread_create(&thread, nullptr, FLockAsPoint, &run));
    if (!cancelFirst) {
      EXPECT_TRUE(
          kelu_test::PollFor(5, [] { return kelu_test::SleepsInCall(g_tid.load(), SYS_flock); }));
      pthread_cancel(thread);
    }
    EXPECT_TRUE(kelu_test::PollFor(
        5, [] { return g_tid.load() != 0 && kelu_test::ThreadState(g_tid.load()) == 0; }));
    // A wait that the request did not cut goes on once the lock is free.
    flock(files.First(), LOCK_UN);
    void* result = nullptr;
    pthread_join(thread, &result);
    EXPECT_EQ(PTHREAD_CANCELED, result);
    EXPECT_FALSE(g_returned);
    EXPECT_EQ(!cancelFirst, g_called.load());
  }
}

TEST(CancellationPoint, TheCallsResultPassesAndTheThreadsCancellationIsAsBefore) {
  TwoOpenFiles files;
  ASSERT_EQ(0, flock(files.First(), LOCK_EX));
  errno = 0;
  EXPECT_EQ(-1, Kelu::AsCancellationPoint(flock, files.Second(), LOCK_EX | LOCK_NB));
  EXPECT_EQ(EWOULDBLOCK, errno);
  int type = -1;
  pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &type);
  EXPECT_EQ(PTHREAD_CANCEL_DEFERRED, type);
  EXPECT_EQ(0, Kelu::AsCancellationPoint(flock, files.First(), LOCK_UN));
}

void* HeldOff(void* arg) {
  const int fd = *static_cast<int*>(arg);
  {
    Kelu::CNoCancelGuard noCancel;
    pthread_cancel(pthread_self());
    if (Kelu::AsCancellationPoint(flock, fd, LOCK_EX) == 0) g_returned = true;
  }
  pthread_testcancel();  // the request held off acts here
  return nullptr;
}

TEST(CancellationPoint, HeldOffTheCallRunsWholeAndTheRequestActsLater) {
  TwoOpenFiles files;
  g_returned = false;
  int fd = files.Second();
  pthread_t thread;
  ASSERT_EQ(0, pthread_create(&thread, nullptr, HeldOff, &fd));
  void* result = nullptr;
  pthread_join(thread, &result);
  EXPECT_TRUE(g_returned);
  EXPECT_EQ(PTHREAD_CANCELED, result);
  EXPECT_NE(0, flock(files.First(), LOCK_EX | LOCK_NB));  // the call took it
}

std::atomic<int> g_fd{-1};

void* OpenAsPoint(void* arg) {
  const char* path = static_cast<const char*>(arg);
  g_tid = kelu_test::ThreadId();
  g_fd = Kelu::OpenAtAsCancellationPoint(AT_FDCWD, path, O_RDONLY | O_CLOEXEC, 0);
  g_returned = true;
  return nullptr;
}

TEST(CancellationPoint, AnOpenCutBeforeOrWhileItWaitsUnwindsWithNothingOpened) {
  for (const bool cancelFirst : {true, false}) {
    SCOPED_TRACE(cancelFirst ? "request made first" : "request made while it waits");
    char dir[] = "/tmp/kelu-cancelpoint-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string fifo = std::string(dir) + "/fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const int descriptors = kelu_test::OpenDescriptors();
    g_tid = 0;
    g_returned = false;
    pthread_t thread;
    ASSERT_EQ(0, pthread_create(&thread, nullptr, OpenAsPoint, const_cast<char*>(fifo.c_str())));
    if (cancelFirst) {
      pthread_cancel(thread);
    } else {
      EXPECT_TRUE(
          kelu_test::PollFor(5, [] { return kelu_test::SleepsInCall(g_tid.load(), SYS_openat); }));
      pthread_cancel(thread);
    }
    void* result = nullptr;
    pthread_join(thread, &result);
    EXPECT_EQ(PTHREAD_CANCELED, result);
    EXPECT_FALSE(g_returned);
    EXPECT_EQ(descriptors, kelu_test::OpenDescriptors());
    // No reader was left: a writer that does not wait finds none.
    const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    EXPECT_EQ(-1, writer);
    EXPECT_EQ(ENXIO, errno);
    unlink(fifo.c_str());
    rmdir(dir);
  }
}

TEST(CancellationPoint, AnOpensResultPassesAndTheThreadsCancellationIsAsBefore) {
  const int fd = Kelu::OpenAtAsCancellationPoint(AT_FDCWD, "/dev/null", O_RDONLY | O_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(FD_CLOEXEC, fcntl(fd, F_GETFD));
  close(fd);
  errno = 0;
  EXPECT_EQ(-1, Kelu::OpenAtAsCancellationPoint(AT_FDCWD, "/nonexistent/kelu", O_RDONLY, 0));
  EXPECT_EQ(ENOENT, errno);
  int type = -1;
  pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &type);
  EXPECT_EQ(PTHREAD_CANCEL_DEFERRED, type);
}

// A call of the C library's that is a cancellation point, made held off
// where nothing may unwind.
void HeldOffClose(int fd) KL_NOTHROW {
  Kelu::CNoCancelGuard noCancel;
  close(fd);
}

struct Looping {
  bool opens;  // OpenAtAsCancellationPoint, else flock through AsCancellationPoint
  int fd;
  std::atomic<int> rounds{0};
};

void* CallInALoop(void* arg) {
  Looping& l = *static_cast<Looping*>(arg);
  for (;;) {
    if (l.opens) {
      HeldOffClose(Kelu::OpenAtAsCancellationPoint(AT_FDCWD, "/dev/null", O_RDONLY, 0));
    } else {
      Kelu::AsCancellationPoint(flock, l.fd, LOCK_SH | LOCK_NB);
      HeldOffClose(-1);
    }
    ++l.rounds;
    pthread_testcancel();
  }
  return nullptr;
}

// A request made while the call runs sends its signal, which may come only
// after the call switched back: it must not act in the held-off close that
// follows (the process would end), and no descriptor is left.
TEST(CancellationPoint, ARequestWhoseSignalComesLateActsNowhereCancellationIsHeldOff) {
  for (const bool opens : {true, false}) {
    SCOPED_TRACE(opens ? "open" : "flock");
    EXPECT_EQ(0, kelu_test::RunInForkedChild(
                     [opens] {
                       TwoOpenFiles files;
                       const int descriptors = kelu_test::OpenDescriptors();
                       for (int round = 0; round < 300; ++round) {
                         Looping l;
                         l.opens = opens;
                         l.fd = files.First();
                         pthread_t thread;
                         if (pthread_create(&thread, nullptr, CallInALoop, &l) != 0) return 2;
                         while (l.rounds < 1 + round % 7) {
                         }
                         pthread_cancel(thread);
                         void* result = nullptr;
                         pthread_join(thread, &result);
                         if (result != PTHREAD_CANCELED) return 3;
                       }
                       return kelu_test::OpenDescriptors() == descriptors ? 0 : 4;
                     },
                     60));
  }
}

}  // namespace
