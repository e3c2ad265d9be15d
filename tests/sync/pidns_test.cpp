// Processes of different PID namespaces that share /dev/shm (the containers
// of one pod) have the same thread ids, each main process being PID 1: one
// named mutex, or one named event's lock, is never held by two of them at
// once; a process of another namespace than the mutex's is refused while a
// process of that namespace uses it, and takes it over once none does. The
// namespace is told where /proc is missing too.

#include <errno.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/sanitizer.h"
#include "common/seccomp.h"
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

// Waits until word is set, bounded only against a hang (see HangBound);
// false when it never was.
bool Await(const int& word) {
  return kelu_test::PollFor(20, [&word] { return Load(word) != 0; });
}

// Runs body as PID 1 of a new PID namespace: in a forked child that moves its
// children into one, and forks body there. Returns the child's pid. With
// killWhen, the child kills PID 1 (and so the namespace) once *killWhen is
// set, and ends with 12 once the namespace is gone.
template <class Body>
pid_t InNewPidNamespace(Body body, const int* killWhen = nullptr) {
  fflush(nullptr);
  const pid_t child = fork();
  if (child != 0) return child;
  if (unshare(CLONE_NEWPID) != 0) _exit(10);
  const pid_t init = fork();
  if (init == 0) _exit(getpid() == 1 ? body() : 11);
  if (killWhen != nullptr) {
    Await(*killWhen);
    kill(init, SIGKILL);
  }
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

// A Board in memory shared with forked children.
class SharedBoard {
 public:
  SharedBoard() {
    void* shared =
        mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    board_ = shared == MAP_FAILED ? nullptr : new (shared) Board();
  }
  ~SharedBoard() {
    if (board_ != nullptr) munmap(board_, sizeof(Board));
  }
  Board* operator->() const { return board_; }
  bool Ok() const { return board_ != nullptr; }

 private:
  Board* board_;
};

// The message of a library failure, in a child's output.
int Failed(const Kelu::klExp& e, int status) {
  fprintf(stderr, "%s\n", kelu_test::Str(e.message).c_str());
  return status;
}

// Makes what kind stands for under name and holds its lock: the mutex, or
// the event and its lock (the event's companion, taken through a mutex of
// its name).
struct Held {
  Held(const Lockable& kind, const std::string& name) {
    if (kind.event) event.reset(new CProcEvent(false, name.c_str()));
    lock.reset(new CProcMutex(false, (kind.event ? name + ".lock" : name).c_str()));
    lock->Lock();
  }
  std::unique_ptr<CProcEvent> event;
  std::unique_ptr<CProcMutex> lock;
};

// Constructs and locks what kind stands for under name, where its last user
// died holding its lock: the lock is taken over, and the event raised and
// seen raised. 0, or what failed.
int TakeOver(const Lockable& kind, const std::string& name) {
  try {
    if (kind.event) {
      CProcEvent event(false, name.c_str());
      event.Raise();
      return event.TryWait() ? 0 : 3;
    }
    CProcMutex mutex(false, name.c_str());
    if (!mutex.TimedLock(20000u)) return 4;
    const bool tookOver = mutex.TakeOwnerDied();
    mutex.Unlock();
    return tookOver ? 0 : 5;
  } catch (const Kelu::klExp& e) {
    return Failed(e, 2);
  }
}

// A container that crashes while /dev/shm outlives it: the process of a PID
// namespace of its own that made the object dies holding its lock, and its
// namespace goes with it. The next user, of the host or of a new namespace,
// takes the object over as after any death, and the name goes with its last
// user.
TEST(NamedPidNamespaces, AnObjectLeftByAPidNamespaceThatHasGoneIsTakenOverByTheNextUser) {
  if (geteuid() != 0) GTEST_SKIP() << "a new PID namespace needs root";
  for (const Lockable& kind : {Lockable{"a mutex", false}, Lockable{"an event", true}}) {
    for (const bool inNewNamespace : {false, true}) {
      SCOPED_TRACE(std::string(kind.what) +
                   (inNewNamespace ? ", a new namespace takes it" : ", the host takes it"));
      ScratchNames names;
      const std::string name = names.New("pidns-gone");
      SharedBoard board;
      ASSERT_TRUE(board.Ok());
      const int status = kelu_test::Bounded(60, [&] {
        const pid_t gone = InNewPidNamespace(
            [&] {
              Held held(kind, name);
              Store(board->held, 1);
              for (;;) pause();
              return 0;
            },
            &board->held);
        // Its PID 1 killed and reaped, the namespace is gone.
        if (ExitStatus(gone) != 12 || Load(board->held) != 1) return 1;
        if (!inNewNamespace) return TakeOver(kind, name);
        return ExitStatus(InNewPidNamespace([&] { return TakeOver(kind, name); }));
      });
      EXPECT_EQ(0, status);
      EXPECT_FALSE(kelu_test::ShmExists(name));
      EXPECT_FALSE(kelu_test::ShmExists(name + ".lock"));
    }
  }
}

// While a process of the other namespace uses the mutex, a newcomer is
// refused, and the refusal names the mutex; the refused user's use ends as
// any does, so the last user of the other namespace still removes the name.
TEST(NamedPidNamespaces, ANewcomerIsRefusedWhileTheOtherNamespaceUsesTheMutexAndTheRefusalNamesIt) {
  if (geteuid() != 0) GTEST_SKIP() << "a new PID namespace needs root";
  ScratchNames names;
  const std::string name = names.New("pidns-live");
  SharedBoard board;
  ASSERT_TRUE(board.Ok());
  const pid_t other = InNewPidNamespace([&] {
    CProcMutex mutex(false, name.c_str());
    Store(board->held, 1);
    return Await(board->tried) ? 0 : 1;
  });
  ASSERT_TRUE(Await(board->held));
  const kelu_test::Failure refused =
      kelu_test::Catch<Kelu::mutexExp>([&] { CProcMutex mutex(false, name.c_str()); });
  Store(board->tried, 1);
  EXPECT_EQ(0, ExitStatus(other));
  EXPECT_EQ(1, refused.code);
  const std::string head =
      "CProcMutex::CProcMutex - named mutex used from another PID namespace\n"
      "  name               = " +
      name +
      "\n"
      "  its PID namespace  = pid:[";
  EXPECT_EQ(head, refused.message.substr(0, head.size()));
  EXPECT_FALSE(kelu_test::ShmExists(name));
}

// A newcomer refused while the last user of the other namespace lets go at
// the same moment ends its use as any user does: whichever of the two is
// last removes the name.
TEST(NamedPidNamespaces, AUserRefusedWhileTheOtherNamespacesLastUserEndsLeavesNoNameBehind) {
  if (geteuid() != 0) GTEST_SKIP() << "a new PID namespace needs root";
  const int kRounds = 60;
  for (const Lockable& kind : {Lockable{"a mutex", false}, Lockable{"an event", true}}) {
    SCOPED_TRACE(kind.what);
    ScratchNames names;
    const std::string name = names.New("pidns-race");
    SharedBoard board;
    ASSERT_TRUE(board.Ok());
    // The rounds that left a name behind, or 200 + a round whose other
    // namespace failed.
    const int left = kelu_test::Bounded(240, [&] {
      int leftBehind = 0;
      for (int round = 0; round < kRounds; ++round) {
        Store(board->held, 0);
        Store(board->tried, 0);
        const pid_t other = InNewPidNamespace([&] {
          {
            std::unique_ptr<CProcEvent> event;
            std::unique_ptr<CProcMutex> mutex;
            if (kind.event) {
              event.reset(new CProcEvent(false, name.c_str()));
            } else {
              mutex.reset(new CProcMutex(false, name.c_str()));
            }
            Store(board->held, 1);
            if (!Await(board->tried)) return 1;
          }
          return 0;
        });
        if (!Await(board->held)) return 201;
        Store(board->tried, 1);
        try {
          if (kind.event) {
            CProcEvent event(false, name.c_str());
          } else {
            CProcMutex mutex(false, name.c_str());
          }
        } catch (const Kelu::klExp& e) {
          if (kelu_test::Str(e.message).find("PID namespace") == std::string::npos) {
            return Failed(e, 202);
          }
        }
        if (ExitStatus(other) != 0) return 200;
        if (kelu_test::ShmExists(name) || kelu_test::ShmExists(name + ".lock")) {
          ++leftBehind;
          shm_unlink(("/" + name).c_str());
          shm_unlink(("/" + name + ".lock").c_str());
        }
      }
      return leftBehind;
    });
    EXPECT_EQ(0, left) << "of " << kRounds << " rounds";
  }
}

// The value of a message's field line "  <name> = <value>" (padded as its
// layout pads it); empty when it has none.
std::string FieldValue(const std::string& message, const std::string& name) {
  size_t at = 0;
  while ((at = message.find("\n  " + name + " ", at)) != std::string::npos) {
    at += 3 + name.size();
    while (at < message.size() && message[at] == ' ') ++at;
    if (message.compare(at, 2, "= ") != 0) continue;
    const size_t end = message.find('\n', at);
    return message.substr(at + 2, end == std::string::npos ? end : end - at - 2);
  }
  return std::string();
}

// Where /proc is missing (a build chroot, a sandbox without it) in a mount
// namespace of its own; 100 + n where the setting up failed.
int WithoutProc(const std::function<int()>& body,
                const std::vector<kelu_test::Refusal>& refused = {},
                const std::vector<kelu_test::ArgRefusal>& flagged = {}) {
  return kelu_test::RunInForkedChild(
      [&] {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
          return 101;
        }
        if (mount("none", "/proc", "tmpfs", 0, nullptr) != 0) return 102;
        if (access("/proc/self", F_OK) == 0) return 103;
        if ((!refused.empty() || !flagged.empty()) &&
            !kelu_test::InstallRefusals(refused, flagged)) {
          return kelu_test::kNoFilter;
        }
        return body();
      },
      60);
}

// The kernel tells the PID namespace through a descriptor of the process
// where /proc is missing: the same namespace as /proc shows, so a mutex made
// where /proc is read is the same one for a process without it.
TEST(NamedPidNamespaces, MutexesAndEventsWorkWhereProcIsMissing) {
  if (geteuid() != 0) GTEST_SKIP() << "hiding /proc needs root";
  ScratchNames names;
  const std::string theirs = names.New("noproc-theirs");
  const std::string theirEvent = names.New("noproc-their-event");
  const std::string mine = names.New("noproc-mine");
  const std::string myEvent = names.New("noproc-my-event");
  CProcMutex held(true, theirs.c_str());
  CProcEvent raised(true, theirEvent.c_str());
  const int status = WithoutProc([&] {
    try {
      CProcMutex mutex(theirs.c_str());
      if (mutex.TryLock()) return 1;  // held here
      CProcEvent event(theirEvent.c_str());
      if (!event.TryWait()) return 2;
      CProcMutex own(true, mine.c_str());
      if (!own.IsCreator()) return 3;
      own.Unlock();
      CProcEvent ownEvent(false, myEvent.c_str());
      ownEvent.Raise();
      return ownEvent.TryWait() ? 0 : 4;
    } catch (const Kelu::klExp& e) {
      return Failed(e, 5);
    }
  });
  EXPECT_EQ(0, status);
  held.Unlock();
  EXPECT_FALSE(kelu_test::ShmExists(mine));
  EXPECT_FALSE(kelu_test::ShmExists(myEvent));
}

// Where neither /proc nor the process descriptors tell the namespace (a
// kernel that lacks the request or the descriptors, a container profile
// that refuses them), the constructors fail naming both looks.
TEST(NamedPidNamespaces, WhereNeitherProcNorTheDescriptorsTellTheNamespaceTheFailureNamesBoth) {
  if (geteuid() != 0) GTEST_SKIP() << "hiding /proc needs root";
  // The request the kernel answers with the namespace.
  const uint32_t kGetPidNamespace = 0xFF05;
  struct Case {
    const char* what;
    std::vector<kelu_test::Refusal> refused;
    std::vector<kelu_test::ArgRefusal> flagged;
    const char* call;
    int err;
  };
  const Case kCases[] = {
      {"no process descriptors", {{SYS_pidfd_open, ENOSYS}}, {}, "pidfd_open", ENOSYS},
      {"process descriptors refused", {{SYS_pidfd_open, EPERM}}, {}, "pidfd_open", EPERM},
      {"a kernel without the request",
       {},
       {{SYS_ioctl, 1, 0xFFFFFFFF, kGetPidNamespace, ENOTTY}},
       "ioctl(PIDFD_GET_PID_NAMESPACE)",
       ENOTTY},
      {"the request refused as invalid",
       {},
       {{SYS_ioctl, 1, 0xFFFFFFFF, kGetPidNamespace, EINVAL}},
       "ioctl(PIDFD_GET_PID_NAMESPACE)",
       EINVAL},
      {"the request refused by a profile",
       {},
       {{SYS_ioctl, 1, 0xFFFFFFFF, kGetPidNamespace, EPERM}},
       "ioctl(PIDFD_GET_PID_NAMESPACE)",
       EPERM},
      {"ioctl unknown to a profile",
       {},
       {{SYS_ioctl, 1, 0xFFFFFFFF, kGetPidNamespace, ENOSYS}},
       "ioctl(PIDFD_GET_PID_NAMESPACE)",
       ENOSYS},
  };
  for (const Case& c : kCases) {
    for (const Lockable& kind : {Lockable{"a mutex", false}, Lockable{"an event", true}}) {
      SCOPED_TRACE(std::string(kind.what) + ", " + c.what);
      ScratchNames names;
      const std::string name = names.New("noproc-refused");
      int pipe_fds[2];
      ASSERT_EQ(0, pipe(pipe_fds));
      const int status = WithoutProc(
          [&] {
            std::string text;
            try {
              if (kind.event) {
                CProcEvent event(false, name.c_str());
              } else {
                CProcMutex mutex(false, name.c_str());
              }
              return 1;
            } catch (const Kelu::klExp& e) {
              text = kelu_test::Str(e.message);
              if (e.code != 1) return 2;
            }
            return write(pipe_fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size())
                       ? 0
                       : 3;
          },
          c.refused, c.flagged);
      close(pipe_fds[1]);
      std::string message;
      char block[4096];
      ssize_t n;
      while ((n = read(pipe_fds[0], block, sizeof(block))) > 0) message.append(block, n);
      close(pipe_fds[0]);
      ASSERT_EQ(0, status);
      EXPECT_NE(std::string::npos, message.find("failed look at the PID namespace")) << message;
      EXPECT_EQ("/proc/self/ns/pid", FieldValue(message, "path")) << message;
      EXPECT_EQ(std::to_string(ENOENT), FieldValue(message, "path error code")) << message;
      EXPECT_EQ(c.call, FieldValue(message, "failed call")) << message;
      EXPECT_EQ(std::to_string(c.err), FieldValue(message, "error code")) << message;
      EXPECT_FALSE(kelu_test::ShmExists(name));
      EXPECT_FALSE(kelu_test::ShmExists(name + ".lock"));
    }
  }
}

}  // namespace
