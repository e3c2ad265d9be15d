// A system call made a cancellation point: a request made before it, or
// while it blocks, unwinds the thread from there; otherwise its result and
// errno pass through, with the thread's cancellation type as it was, and a
// call made held off runs whole, its request left for later.
#include "platform/cancelpoint.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>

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

}  // namespace
