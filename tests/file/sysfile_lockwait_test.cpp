// A wait for a byte range another process holds, cut by a cancellation just
// as the system granted the range (the C library's window around its waiting
// lock call, made to happen here by a double of the lock call): the unwinding
// leaves the range as the process held it before the wait, nothing taken that
// the thread did not hold. Where the process file system cannot be read, the
// wait holds cancellation off instead: the thread ends at its next
// cancellation point, holding the range it was granted.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>

#include "common/fresh.h"
#include "common/proc_state.h"
#include "common/sanitizer.h"
#include "common/seam.h"
#include "file/file_test_util.h"
#include "file/posix_file.h"
#include "file/sysfile.h"
#include "platform/procfs.h"

namespace {

using Kelu::CSysFile;
using Kelu::stringEx;
using kelu_test::ScratchDir;

// The lock call with its wait made held off and a pending request acted on
// once the system granted the range: the window, every time.
int GrantThenAct(int fd, int command, struct flock* lock) {
  if (command != F_SETLKW) return fcntl(fd, command, lock);
  int state;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
  const int result = fcntl(fd, F_SETLKW, lock);
  pthread_setcancelstate(state, &state);
  pthread_testcancel();
  return result;
}

// A lock of type on [start, start + length).
struct flock Range(short type, off_t start, off_t length) {
  struct flock range = {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = start;
  range.l_len = length;
  return range;
}

// A child that holds type on [start, start + length) of path until release
// is closed; -1 when it could not lock.
pid_t HoldElsewhere(const std::string& path, short type, off_t start, off_t length, int* release) {
  int ready[2], gate[2];
  if (pipe(ready) != 0 || pipe(gate) != 0) return -1;
  fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    close(gate[1]);
    const int fd = open(path.c_str(), O_RDWR);
    struct flock range = Range(type, start, length);
    if (fd < 0 || fcntl(fd, F_SETLK, &range) != 0) _exit(1);
    if (write(ready[1], "r", 1) != 1) _exit(1);
    char c;
    while (read(gate[0], &c, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  close(ready[1]);
  close(gate[0]);
  char c;
  const bool locked = read(ready[0], &c, 1) == 1;
  close(ready[0]);
  *release = gate[1];
  if (!locked) {
    waitpid(child, nullptr, 0);
    return -1;
  }
  return child;
}

// What another process may take of [start, start + length): "free" (a write
// lock), "shared" (a read lock only) or "held".
std::string TakenElsewhere(const std::string& path, off_t start, off_t length) {
  const int status = kelu_test::RunInForkedChild([&] {
    const int fd = open(path.c_str(), O_RDWR);
    struct flock range = Range(F_WRLCK, start, length);
    if (fcntl(fd, F_SETLK, &range) == 0) return 0;
    range.l_type = F_RDLCK;
    return fcntl(fd, F_SETLK, &range) == 0 ? 1 : 2;
  });
  return status == 0 ? "free" : status == 1 ? "shared" : "held";
}

struct Waiter {
  CSysFile* file;
  off_t start, length;
  std::atomic<pid_t> tid{0};
  std::atomic<bool> returned{false};
};

void* LockOnThread(void* arg) {
  Waiter& w = *static_cast<Waiter*>(arg);
  w.tid = kelu_test::ThreadId();
  w.file->Lock(w.start, w.length, Kelu::FILE_LOCK_EXCLUSIVE);
  w.returned = true;
  pthread_testcancel();
  return nullptr;
}

// Runs a waiter for [start, start + length) exclusively while another
// process holds part of it, cancels it once it waits, lets the holder go,
// and joins it: "" when it unwound (or, with returnedExpected, returned from
// the wait and ended at its next point).
std::string CancelGrantedWait(CSysFile& file, const std::string& path, off_t start, off_t length,
                              short otherType, off_t otherStart, bool returnedExpected) {
  int release = -1;
  const pid_t holder = HoldElsewhere(path, otherType, otherStart, 1, &release);
  if (holder < 0) return "the other process could not lock";
  Waiter w;
  w.file = &file;
  w.start = start;
  w.length = length;
  pthread_t thread;
  if (pthread_create(&thread, nullptr, LockOnThread, &w) != 0) return "no thread";
  if (!kelu_test::PollFor(10, [&] { return w.tid != 0 && kelu_test::ThreadState(w.tid) == 'S'; })) {
    return "the waiter never waited";
  }
  pthread_cancel(thread);
  usleep(20000);
  const bool waitedOn = kelu_test::ThreadState(w.tid) == 'S';
  close(release);
  waitpid(holder, nullptr, 0);
  void* result = nullptr;
  pthread_join(thread, &result);
  if (result != PTHREAD_CANCELED) return "not cancelled";
  if (w.returned != returnedExpected) {
    return w.returned ? "the wait returned" : "the wait unwound";
  }
  if (returnedExpected && !waitedOn) return "the held-off wait ended before the range was free";
  return "";
}

// A scratch file of 16 bytes, open for reading and writing.
struct Scratch {
  Scratch() : path(dir.File("f")) {
    kelu_test::WriteFile(path, std::string(16, '0'));
    file.Open(stringEx(path.c_str()), Kelu::FILE_ACCESS_READWRITE, Kelu::FILE_OPEN_EXISTING,
              Kelu::FILE_SHARE_NONE, 0666, 0);
  }
  ScratchDir dir;
  std::string path;
  CSysFile file;
};

const char kTsanReason[] = "the race detector loses a thread that unwinds out of a call it wraps";

TEST(LockWaitCut, AGrantedRangeTheThreadDidNotHoldIsLetGo) {
  if (kelu_test::kTsan) GTEST_SKIP() << kTsanReason;
  Scratch s;
  kelu_test::ScopedSeam<int (*)(int, int, struct flock*)> window(Kelu::GetFilePosixCalls().setlock,
                                                                GrantThenAct);
  EXPECT_EQ("", CancelGrantedWait(s.file, s.path, 0, 4, F_WRLCK, 2, false));
  EXPECT_EQ("free", TakenElsewhere(s.path, 0, 4));
}

TEST(LockWaitCut, WhatTheProcessHeldOfTheRangeBeforeTheWaitStaysHeld) {
  if (kelu_test::kTsan) GTEST_SKIP() << kTsanReason;
  Scratch s;
  // Read locks of bytes 0-3 and 8 (to the end of the range and beyond) and a
  // write lock of byte 12, then a write lock of bytes 0-11 waited for while
  // another process reads byte 5.
  s.file.Lock(0, 4, Kelu::FILE_LOCK_SHARED);
  s.file.Lock(8, 0, Kelu::FILE_LOCK_SHARED);
  s.file.Lock(12, 1, Kelu::FILE_LOCK_EXCLUSIVE);
  {
    kelu_test::ScopedSeam<int (*)(int, int, struct flock*)> window(
        Kelu::GetFilePosixCalls().setlock, GrantThenAct);
    EXPECT_EQ("", CancelGrantedWait(s.file, s.path, 0, 12, F_RDLCK, 5, false));
  }
  EXPECT_EQ("shared", TakenElsewhere(s.path, 0, 4));
  EXPECT_EQ("free", TakenElsewhere(s.path, 4, 4));
  EXPECT_EQ("shared", TakenElsewhere(s.path, 8, 4));
  EXPECT_EQ("held", TakenElsewhere(s.path, 12, 1));
  EXPECT_EQ("shared", TakenElsewhere(s.path, 13, 100));
}

TEST(LockWaitCut, WithoutTheProcessFileSystemTheWaitIsHeldOff) {
  if (kelu_test::kTsan) GTEST_SKIP() << kTsanReason;
  Scratch s;
  ScratchDir noProc;
  Kelu::ProcFsConfig& config = Kelu::GetProcFsConfig();
  const char* const root = config.root;
  config.root = noProc.path().c_str();
  EXPECT_EQ("", CancelGrantedWait(s.file, s.path, 0, 4, F_WRLCK, 2, true));
  config.root = root;
  EXPECT_EQ("held", TakenElsewhere(s.path, 0, 4));
}

}  // namespace
