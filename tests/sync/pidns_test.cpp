// Processes of different PID namespaces that share /dev/shm (the containers
// of one pod) have the same thread ids, each main process being PID 1: one
// named mutex, or one named event's lock, is never held by two of them at
// once; a process of another namespace than the mutex's is refused.

#include <errno.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <string>

#include "sync/named_util.h"
#include "sync/procevent.h"
#include "sync/procmutex.h"

namespace {

using Kelu::CProcEvent;
using Kelu::CProcMutex;
using kelu_test::ScratchNames;

// What the two processes tell each other, in memory they share.
struct Board {
  int held;       // the first holds the lock
  int tried;      // the second has tried it while the first held it
  int overlap;    // both held it at once
  int refused;    // the second was refused, naming the PID namespace
  int tookLater;  // the second took it once the first let go
};

int Load(const int& word) { return __atomic_load_n(&word, __ATOMIC_SEQ_CST); }
void Store(int& word, int value) { __atomic_store_n(&word, value, __ATOMIC_SEQ_CST); }

// Waits, bounded, until word is set; false when it never was.
bool Await(const int& word) {
  for (int i = 0; i < 20000; ++i) {
    if (Load(word) != 0) return true;
    usleep(1000);
  }
  return false;
}

// Runs body as PID 1 of a new PID namespace: in a forked child that moves its
// children into one, and forks body there. Returns the child's pid.
template <class Body>
pid_t InNewPidNamespace(Body body) {
  fflush(nullptr);
  const pid_t child = fork();
  if (child != 0) return child;
  if (unshare(CLONE_NEWPID) != 0) _exit(10);
  const pid_t init = fork();
  if (init == 0) _exit(getpid() == 1 ? body() : 11);
  int status = 0;
  while (waitpid(init, &status, 0) == -1 && errno == EINTR) {
  }
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 12);
}

int ExitStatus(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// The lock that name's object holds: the mutex itself, or the event's
// companion, made by the event.
struct Lockable {
  const char* what;
  bool event;
};

TEST(NamedPidNamespaces, TwoPid1ProcessesOfDifferentNamespacesNeverHoldOneLockAtOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "a new PID namespace needs root";
  for (const Lockable& kind : {Lockable{"a mutex", false}, Lockable{"an event's lock", true}}) {
    SCOPED_TRACE(kind.what);
    ScratchNames names;
    const std::string name = names.New("pidns");
    const std::string lockName = kind.event ? name + ".lock" : name;
    void* shared =
        mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, shared);
    Board* board = new (shared) Board();
    const int status = kelu_test::Bounded(30, [&] {
      const pid_t first = InNewPidNamespace([&] {
        std::unique_ptr<CProcEvent> event;
        if (kind.event) event.reset(new CProcEvent(false, name.c_str()));
        CProcMutex lock(false, lockName.c_str());
        lock.Lock();
        Store(board->held, 1);
        Await(board->tried);
        lock.Unlock();
        return 0;
      });
      const pid_t second = InNewPidNamespace([&] {
        if (!Await(board->held)) return 20;
        try {
          std::unique_ptr<CProcEvent> event;
          if (kind.event) event.reset(new CProcEvent(false, name.c_str()));
          CProcMutex lock(false, lockName.c_str());
          if (lock.TimedLock(300u)) {
            Store(board->overlap, 1);
            lock.Unlock();
          }
          Store(board->tried, 1);
          if (!lock.TimedLock(20000u)) return 21;
          Store(board->tookLater, 1);
          lock.Unlock();
        } catch (const Kelu::klExp& e) {
          Store(board->tried, 1);
          const std::string text = kelu_test::Str(e.message);
          if (text.find("PID namespace") == std::string::npos) {
            fprintf(stderr, "%s\n", text.c_str());
            return 22;
          }
          Store(board->refused, 1);
        }
        return 0;
      });
      const int a = ExitStatus(first);
      const int b = ExitStatus(second);
      if (a != 0) return 100 + a;
      return b != 0 ? 150 + b : 0;
    });
    EXPECT_EQ(0, status);
    EXPECT_EQ(0, board->overlap) << "both held the lock at once";
    EXPECT_EQ(1, board->refused + board->tookLater);
    munmap(shared, sizeof(Board));
  }
}

// A user of the mutex that moves its children into a new PID namespace
// (unshare) and forks: the child's copy is a user of another namespace, and
// its locks are refused.
TEST(NamedPidNamespaces, AChildForkedIntoANewPidNamespaceCannotLockItsParentsMutex) {
  if (geteuid() != 0) GTEST_SKIP() << "a new PID namespace needs root";
  ScratchNames names;
  const std::string name = names.New("pidns-fork");
  const int status = kelu_test::Bounded(30, [&] {
    CProcMutex mutex(false, name.c_str());
    if (unshare(CLONE_NEWPID) != 0) return 2;
    fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
      try {
        mutex.TryLock();
      } catch (const Kelu::mutexExp& e) {
        const std::string text = kelu_test::Str(e.message);
        _exit(e.code == 4 && text.find("PID namespace") != std::string::npos ? 0 : 3);
      }
      _exit(4);
    }
    const int got = ExitStatus(child);
    // The parent's own namespace did not change: it still locks.
    if (!mutex.TryLock()) return 5;
    mutex.Unlock();
    return got;
  });
  EXPECT_EQ(0, status);
}

}  // namespace
