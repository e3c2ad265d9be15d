// A thread that makes a named object while another process, stopped (Ctrl-Z,
// a frozen container), holds one of the locks a beginning use waits for: the
// set-up lock of a use that begins under it (the mutex, the semaphore's
// users' object), the set-up lock of a block being set up (the event), or
// the use byte of a last user removing the names. Cancelled by pthread_cancel
// and by TThread::Kill, the thread ends there; it leaves no descriptor and
// nothing in /dev/shm beyond what the stopped user made, and once that user
// goes on the name is made and used as before. Not cancelled, the thread
// sleeps in the system's own call for the lock, queued there, and is handed
// the lock from it when the user goes on (no series of attempts), whether its
// cancellation is held off or not. A request that acts just after the system
// granted a wait its lock leaves the lock as the wait found it.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>

#include "common/proc_state.h"
#include "common/sanitizer.h"
#include "common/seam.h"
#include "platform/nocancel.h"
#include "sync/internal/namedblock.h"
#include "sync/internal/objectlock.h"
#include "sync/named_util.h"
#include "sync/posix_named.h"
#include "sync/procevent.h"
#include "sync/procmutex.h"
#include "sync/procsem.h"
#include "thread/thread.h"

namespace {

using Kelu::CProcEvent;
using Kelu::CProcMutex;
using Kelu::CProcSem;
using Kelu::GetNamedPosixCalls;
using kelu_test::Bounded;
using kelu_test::Child;
using kelu_test::ScopedSeam;
using kelu_test::ScratchNames;

// Makes the object of a name, and uses it (true when that worked).
struct Kind {
  std::shared_ptr<void> (*make)(const std::string& name);
  bool (*use)(void* object);
};

const Kind kMutex = {[](const std::string& name) -> std::shared_ptr<void> {
                       return std::make_shared<CProcMutex>(false, name.c_str());
                     },
                     [](void* object) {
                       CProcMutex& mutex = *static_cast<CProcMutex*>(object);
                       if (!mutex.TryLock()) return false;
                       mutex.Unlock();
                       return true;
                     }};
const Kind kEvent = {[](const std::string& name) -> std::shared_ptr<void> {
                       return std::make_shared<CProcEvent>(false, name.c_str());
                     },
                     [](void* object) {
                       CProcEvent& event = *static_cast<CProcEvent*>(object);
                       event.Raise();
                       return event.TryWait();
                     }};
const Kind kSemaphore = {[](const std::string& name) -> std::shared_ptr<void> {
                           return std::make_shared<CProcSem>(1, 1, name.c_str());
                         },
                         [](void* object) {
                           CProcSem& sem = *static_cast<CProcSem*>(object);
                           if (!sem.TryP()) return false;
                           sem.V(1);
                           return true;
                         }};

// Doubles of the stopped user's calls: it stops itself at the call on the
// system name g_stopAt (for a link, the path it gives).
std::string g_stopAt;
void StopAt(const char* name) {
  if (g_stopAt != name) return;
  g_stopAt.clear();
  raise(SIGSTOP);
}
int StopOnceNamed(int fromDir, const char* from, int toDir, const char* to, int flags) {
  const int result = linkat(fromDir, from, toDir, to, flags);
  if (result == 0) StopAt(to);
  return result;
}
sem_t* StopOnceMade(const char* name, int flags, mode_t mode, unsigned value) {
  sem_t* sem = sem_open(name, flags, mode, value);
  if (sem != SEM_FAILED && (flags & O_CREAT) != 0) StopAt(name);
  return sem;
}
int StopBeforeRemoval(const char* name) {
  StopAt(name);
  return shm_unlink(name);
}

struct Case {
  const char* wait;
  const Kind* kind;
  bool inEnd;          // the user stops in its destructor, else in its constructor
  void (*stopAt)();    // puts the double in place
  const char* prefix;  // the stop's name: prefix, the object's name
};

const Case kCases[] = {
    {"a mutex's use, for the set-up lock of a maker stopped once the object has its name", &kMutex,
     false, [] { GetNamedPosixCalls().linkat = StopOnceNamed; }, "/dev/shm/"},
    {"a semaphore's use, for the set-up lock of a maker stopped once it made the semaphore",
     &kSemaphore, false, [] { GetNamedPosixCalls().sem_open = StopOnceMade; }, "/"},
    {"an event's block, for the set-up lock of a maker stopped once the object has its name",
     &kEvent, false, [] { GetNamedPosixCalls().linkat = StopOnceNamed; }, "/dev/shm/"},
    {"a mutex's use, for the use byte of a last user stopped before it removes the name", &kMutex,
     true, [] { GetNamedPosixCalls().shm_unlink = StopBeforeRemoval; }, "/"},
    {"an event's use, for the use byte of a last user stopped before it removes the name", &kEvent,
     true, [] { GetNamedPosixCalls().shm_unlink = StopBeforeRemoval; }, "/"},
};

// The entries of /dev/shm whose names hold part.
std::set<std::string> ShmEntries(const std::string& part) {
  std::set<std::string> found;
  DIR* dir = opendir("/dev/shm");
  if (dir == nullptr) return {"(unreadable)"};
  while (struct dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.find(part) != std::string::npos) found.insert(name);
  }
  closedir(dir);
  return found;
}

// Whether thread tid sleeps in the system's wait for a lock (flock, fcntl).
bool WaitsForALock(pid_t tid) {
  return kelu_test::SleepsInCall(tid, SYS_flock) || kelu_test::SleepsInCall(tid, SYS_fcntl);
}

// Pass-through doubles of the lock calls that count those of thread
// g_counted: the calls that wait (flock without LOCK_NB, F_OFD_SETLKW), and
// the attempts without waiting at what a wait is for (the set-up lock, the
// use byte shared) that found it held. (An attempt at the use byte alone
// asks whether other uses are left: it is refused as long as any is.)
std::atomic<pid_t> g_counted{0};
std::atomic<int> g_waitingCalls{0};
std::atomic<int> g_refusedAttempts{0};
void Count(bool waits, bool refused) {
  if (kelu_test::ThreadId() != g_counted) return;
  if (waits) ++g_waitingCalls;
  if (refused) ++g_refusedAttempts;
}
int CountedFLock(int fd, int operation) {
  const int result = flock(fd, operation);
  const int err = errno;
  Count((operation & (LOCK_NB | LOCK_UN)) == 0, result == -1 && err == EWOULDBLOCK);
  errno = err;
  return result;
}
int CountedFcntl(int fd, int command, struct flock* lock) {
  const int result = fcntl(fd, command, lock);
  const int err = errno;
  Count(command == F_OFD_SETLKW, command == F_OFD_SETLK && lock->l_type == F_RDLCK &&
                                     result == -1 && (err == EAGAIN || err == EACCES));
  errno = err;
  return result;
}

struct Maker {
  const Case* c;
  const std::string* name;
  bool heldOff = false;  // makes it with its cancellation held off
  std::atomic<pid_t> tid{0};
  std::shared_ptr<void> made;
};

void* RunMaker(void* arg) {
  Maker& m = *static_cast<Maker*>(arg);
  m.tid = kelu_test::ThreadId();
  g_counted = m.tid.load();
  if (m.heldOff) {
    Kelu::CNoCancelGuard noCancel;
    m.made = m.c->kind->make(*m.name);
  } else {
    m.made = m.c->kind->make(*m.name);
  }
  return nullptr;
}

class CMakingThread : public Kelu::TThread {
 public:
  explicit CMakingThread(Maker& m) : m_(m) {}

 protected:
  int32_t Run() override {
    RunMaker(&m_);
    return 0;
  }

 private:
  Maker& m_;
};

// A process that makes the object of name (or ends its use of it) and stops
// itself at the case's call, holding the lock the case's wait is for. Once
// continued, a maker sends 'm' and waits for a byte before it ends.
struct StoppedUser : Child {
  StoppedUser(const Case& c, const std::string& name)
      : Child([&](Child& self) {
          g_stopAt = c.prefix + name;
          if (!c.inEnd) {
            c.stopAt();
            std::shared_ptr<void> mine = c.kind->make(name);
            self.Send('m');
            self.Receive();
            return 0;
          }
          std::shared_ptr<void> mine = c.kind->make(name);
          c.stopAt();
          mine.reset();
          return 0;
        }) {}
  bool Stopped() {
    return kelu_test::PollFor(10, [&] { return kelu_test::ProcessState(Pid()) == 'T'; });
  }
};

// In a process of its own: 0 when the thread waiting for the stopped user
// ends when cancelled (killed, with kill) and everything is whole after.
int CancelWhileWaiting(const Case& c, const std::string& name, bool kill) {
  StoppedUser stopped(c, name);
  if (!stopped.Stopped()) return 1;
  const int descriptors = kelu_test::OpenDescriptors();
  const std::set<std::string> entries = ShmEntries(name);
  Maker m;
  m.c = &c;
  m.name = &name;
  const auto waiting = [&] {
    return kelu_test::PollFor(10, [&] { return WaitsForALock(m.tid.load()); });
  };
  if (kill) {
    CMakingThread thread(m);
    thread.Start();
    if (!waiting()) return 2;
    thread.Kill(7);
    if (thread.GetState() != 5) return 3;
  } else {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, RunMaker, &m) != 0) return 4;
    if (!waiting()) return 2;
    pthread_cancel(thread);
    void* result = nullptr;
    pthread_join(thread, &result);
    if (result != PTHREAD_CANCELED) return 3;
  }
  if (kelu_test::OpenDescriptors() != descriptors) return 5;
  if (ShmEntries(name) != entries) return 6;
  // Once the user goes on, the name is made (or found) and used again.
  ::kill(stopped.Pid(), SIGCONT);
  if (!c.inEnd && stopped.Receive() != 'm') return 7;
  {
    std::shared_ptr<void> mine = c.kind->make(name);
    if (!c.kind->use(mine.get())) return 8;
    if (!c.inEnd) stopped.Send('x');
    if (stopped.Wait() != 0) return 9;
  }
  return ShmEntries(name).empty() && !kelu_test::SemExists(name) ? 0 : 10;
}

TEST(NamedSetUpCancel, AThreadWaitingForAStoppedUsersLockEndsWhenCancelled) {
  for (const bool kill : {false, true}) {
    for (const Case& c : kCases) {
      ScratchNames names;
      const std::string name = names.New("setup-cancel");
      const int status = Bounded(10, [&] { return CancelWhileWaiting(c, name, kill); });
      EXPECT_EQ(0, status) << c.wait << (kill ? ", TThread::Kill" : ", pthread_cancel");
    }
  }
}

// In a process of its own: 0 when a thread that waits for the stopped user
// sleeps in the system's call for the lock and is handed the lock from there
// once the user goes on (with heldOff, its cancellation held off): each
// attempt that found the lock held was followed by such a wait, not by
// further attempts. The object it made is used after.
int WaitForStoppedUser(const Case& c, const std::string& name, bool heldOff) {
  StoppedUser stopped(c, name);
  if (!stopped.Stopped()) return 1;
  ScopedSeam<int (*)(int, int)> flocks(GetNamedPosixCalls().flock, CountedFLock);
  ScopedSeam<int (*)(int, int, struct flock*)> fcntls(GetNamedPosixCalls().fcntl, CountedFcntl);
  Maker m;
  m.c = &c;
  m.name = &name;
  m.heldOff = heldOff;
  pthread_t thread;
  if (pthread_create(&thread, nullptr, RunMaker, &m) != 0) return 4;
  if (!kelu_test::PollFor(5, [&] { return WaitsForALock(m.tid.load()); })) return 2;
  ::kill(stopped.Pid(), SIGCONT);
  if (!c.inEnd && stopped.Receive() != 'm') return 7;
  pthread_join(thread, nullptr);
  if (m.made == nullptr) return 3;
  if (g_waitingCalls == 0) return 11;
  if (g_refusedAttempts > g_waitingCalls) return 12;
  if (!c.kind->use(m.made.get())) return 8;
  m.made.reset();
  if (!c.inEnd) stopped.Send('x');
  return stopped.Wait() == 0 ? 0 : 9;
}

TEST(NamedSetUpWait, AWaiterIsQueuedInTheSystemsCallAndHandedTheLockFromIt) {
  for (const bool heldOff : {false, true}) {
    for (const Case& c : kCases) {
      ScratchNames names;
      const std::string name = names.New("setup-wait");
      const int status = Bounded(10, [&] { return WaitForStoppedUser(c, name, heldOff); });
      EXPECT_EQ(0, status) << c.wait << (heldOff ? ", cancellation held off" : "");
    }
  }
}

// Doubles of the lock calls of a wait that finds the lock taken and is then
// granted it at the instant a cancellation request lands (as one may land
// between the system's grant and the return to the program): the first
// attempt without waiting fails; the waiting call takes the lock and acts on
// a request made meanwhile.
std::atomic<int> g_failedAttempts{0};
std::atomic<bool> g_granted{false};
void ActOnARequest() {
  pthread_cancel(pthread_self());
  pthread_testcancel();
}
int GrantedThenCancelledFLock(int fd, int operation) {
  if ((operation & LOCK_NB) != 0 && g_failedAttempts++ == 0) {
    errno = EWOULDBLOCK;
    return -1;
  }
  if ((operation & (LOCK_NB | LOCK_UN)) != 0) return flock(fd, operation);
  g_granted = flock(fd, operation | LOCK_NB) == 0;
  ActOnARequest();
  return 0;
}
int GrantedThenCancelledFcntl(int fd, int command, struct flock* lock) {
  if (command == F_OFD_SETLK && g_failedAttempts++ == 0) {
    errno = EAGAIN;
    return -1;
  }
  if (command != F_OFD_SETLKW) return fcntl(fd, command, lock);
  g_granted = fcntl(fd, F_OFD_SETLK, lock) == 0;
  ActOnARequest();
  return 0;
}

struct GrantCase {
  const char* wait;
  bool setUpLock;  // the set-up lock, else the use byte
  short type;      // the use byte's lock the wait asks for
  short held;      // and the one its open file holds before
};

const GrantCase kGrants[] = {
    {"the set-up lock", true, 0, F_UNLCK},
    {"the use byte, shared", false, F_RDLCK, F_UNLCK},
    {"the use byte, shared made exclusive", false, F_WRLCK, F_RDLCK},
};

struct Granted {
  const GrantCase* c;
  int fd;
};

void* AwaitGranted(void* arg) {
  const Granted& g = *static_cast<Granted*>(arg);
  if (g.c->setUpLock) {
    Kelu::sync_internal::TakeSetUpLock(g.fd);
  } else {
    bool waited;
    Kelu::sync_internal::AwaitByteLock(g.fd, Kelu::sync_internal::kUseByte, g.c->type, g.c->held,
                                       &waited);
  }
  return nullptr;
}

// Whether the open file at fd gets the use byte's lock of type at once.
bool ByteFree(int fd, short type) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = Kelu::sync_internal::kUseByte;
  lock.l_len = 1;
  if (fcntl(fd, F_OFD_SETLK, &lock) != 0) return false;
  lock.l_type = F_UNLCK;
  return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

TEST(NamedSetUpCancel, ARequestActingOnceTheLockIsGrantedLeavesItAsTheWaitFoundIt) {
  for (const GrantCase& c : kGrants) {
    SCOPED_TRACE(c.wait);
    ScratchNames names;
    const std::string name = "/" + names.New("setup-granted");
    const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    const int other = shm_open(name.c_str(), O_RDWR, 0);
    ASSERT_NE(-1, fd);
    ASSERT_NE(-1, other);
    if (c.held != F_UNLCK) {
      ASSERT_EQ(0, Kelu::sync_internal::LockByte(fd, Kelu::sync_internal::kUseByte, c.held));
    }
    g_failedAttempts = 0;
    g_granted = false;
    void* result = nullptr;
    {
      ScopedSeam<int (*)(int, int)> flocks(GetNamedPosixCalls().flock, GrantedThenCancelledFLock);
      ScopedSeam<int (*)(int, int, struct flock*)> fcntls(GetNamedPosixCalls().fcntl,
                                                          GrantedThenCancelledFcntl);
      Granted g = {&c, fd};
      pthread_t thread;
      ASSERT_EQ(0, pthread_create(&thread, nullptr, AwaitGranted, &g));
      pthread_join(thread, &result);
    }
    EXPECT_EQ(PTHREAD_CANCELED, result);
    EXPECT_TRUE(g_granted);
    if (c.setUpLock) {
      EXPECT_EQ(0, flock(other, LOCK_EX | LOCK_NB));
    } else {
      // Nothing held beyond what the open file held before.
      EXPECT_TRUE(ByteFree(other, F_RDLCK));
      EXPECT_EQ(c.held == F_UNLCK, ByteFree(other, F_WRLCK));
    }
    close(other);
    close(fd);
  }
}

}  // namespace
