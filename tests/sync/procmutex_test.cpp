#include "sync/procmutex.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/fakeproc.h"
#include "common/sanitizer.h"
#include "common/seam.h"
#include "sync/internal/deadline.h"
#include "sync/named_util.h"
#include "sync/posix_named.h"
#include "sync/posix_sync.h"
#include "sync/shmem.h"

namespace {

using Kelu::CProcMutex;
using Kelu::CShMem;
using Kelu::GetNamedPosixCalls;
using Kelu::GetSyncPosixCalls;
using Kelu::mutexExp;
using kelu_test::Bounded;
using kelu_test::Catch;
using kelu_test::Child;
using kelu_test::Failure;
using kelu_test::ScopedSeam;
using kelu_test::ScratchNames;
using kelu_test::ShmExists;
using kelu_test::ShmSize;
using kelu_test::Stopwatch;

// What a child process gets from f on the mutex of that name: 1 true, 0 false.
template <class F>
int InChild(const std::string& name, F f) {
  Child child([&](Child&) {
    CProcMutex mine(name.c_str());
    return f(mine) ? 1 : 0;
  });
  return child.Wait();
}

TEST(ProcMutex, ACreatorHoldingTheMutexShutsOutOtherProcessesUntilItsLastUnlock) {
  ScratchNames names;
  const std::string name = names.New("mutex");
  CProcMutex mutex(true, name.c_str());
  EXPECT_TRUE(mutex.IsCreator());
  EXPECT_TRUE(mutex.TryLock());  // recursive: a second level
  EXPECT_EQ(0, InChild(name, [](CProcMutex& m) { return m.TryLock(); }));
  EXPECT_EQ(0, InChild(name, [](CProcMutex& m) { return m.TimedLock(0u); }));
  EXPECT_EQ(0, InChild(name, [](CProcMutex& m) { return m.TimedLock(20u); }));
  mutex.Unlock();
  EXPECT_EQ(0, InChild(name, [](CProcMutex& m) { return m.TryLock(); }));
  mutex.Unlock();
  EXPECT_EQ(1, InChild(name, [](CProcMutex& m) {
              const bool taken = m.TimedLock(0xFFFFFFFFu) && m.TryLock();
              m.Unlock();
              m.Unlock();
              return taken;
            }));
}

TEST(ProcMutex, LockNowHoldsTheMutexAlsoWhenItWasOpened) {
  ScratchNames names;
  const std::string name = names.New("locknow");
  CProcMutex creator(false, name.c_str());
  Child holder([&](Child& self) {
    CProcMutex mine(true, name.c_str());  // exists: opened, and held all the same
    self.Send(mine.IsCreator() ? 'c' : 'h');
    self.Receive();
    mine.Unlock();
    return 0;
  });
  ASSERT_EQ('h', holder.Receive());
  EXPECT_FALSE(creator.TryLock());
  holder.Send('u');
  EXPECT_EQ(0, holder.Wait());
  EXPECT_TRUE(creator.TryLock());
  creator.Unlock();
}

TEST(ProcMutex, TheLastUserRemovesTheNameAndALaterOpenerFails) {
  ScratchNames names;
  const std::string name = names.New("owner");
  CProcMutex* creator = new CProcMutex(false, name.c_str());
  {
    CProcMutex second(false, ("/" + name).c_str());
    EXPECT_FALSE(second.IsCreator());
    const std::wstring wide(name.begin(), name.end());
    CProcMutex opener(wide.c_str());
    EXPECT_FALSE(opener.IsCreator());
    EXPECT_EQ(second.GetHandle() != nullptr, true);
  }
  EXPECT_TRUE(ShmExists(name));
  delete creator;
  EXPECT_FALSE(ShmExists(name));
  const Failure open = Catch<mutexExp>([&] { CProcMutex late(name.c_str()); });
  EXPECT_EQ(1, open.code);
  EXPECT_EQ("CProcMutex::CProcMutex - failed open shared memory\n"
            "  name = " + name + "\n"
            "@ OpenSharedMemoryObject - failed create shared memory object\n"
            "  smo name    = /" + name + "\n"
            "  flag        = 0x2\n"
            "  access mode = 0666\n"
            "  error code  = 2\n"
            "  error desc  = the shared memory object does not exist",
            open.message);
  const Failure empty = Catch<mutexExp>([] { CProcMutex none(false, ""); });
  EXPECT_EQ(1, empty.code);
  EXPECT_EQ(0u, empty.message.find("CProcMutex::CProcMutex - failed create shared memory\n"
                                   "  name = \n"
                                   "@ CreateSharedMemoryObject - failed create shared memory "
                                   "object\n"))
      << empty.message;
  EXPECT_NE(std::string::npos, empty.message.find("error desc  = unsupport name"));
}

TEST(ProcMutex, TheMutexLastsUntilItsLastUserLeavesWhoeverCreatedIt) {
  ScratchNames names;
  const std::string name = names.New("last-out");
  const int status = Bounded(20, [&] {
    Child creator([&](Child& self) {
      {
        CProcMutex mine(false, name.c_str());
        self.Send(mine.IsCreator() ? 'c' : 'o');
        self.Receive();
      }
      return 0;  // let go of cleanly, then gone
    });
    if (creator.Receive() != 'c') return 1;
    Child holder([&](Child& self) {
      CProcMutex mine(name.c_str());
      mine.Lock();
      self.Send('h');
      self.Receive();
      mine.Unlock();  // still the mutex it took
      self.Send('u');
      self.Receive();
      return 0;
    });
    if (holder.Receive() != 'h') return 2;
    creator.Send('x');
    if (creator.Wait() != 0) return 3;
    if (!ShmExists(name)) return 4;
    {
      // A process that comes now joins the mutex the holder still has.
      CProcMutex late(false, name.c_str());
      if (late.IsCreator()) return 5;
      if (late.TryLock()) return 6;
      holder.Send('u');
      if (holder.Receive() != 'u') return 7;
      if (!late.TryLock()) return 8;
      late.Unlock();
      holder.Send('x');
      if (holder.Wait() != 0) return 9;
      if (!ShmExists(name)) return 10;
    }
    return ShmExists(name) ? 11 : 0;
  });
  EXPECT_EQ(0, status);
}

// The other user of a name, told to let go at the moment this process, ending
// its use, looks whether it is the last (its second try at an exclusive lock:
// the mutex's destruction tries first): each then finds the other's use.
Child* g_leavingToo = nullptr;
int g_exclusiveTries = 0;
int LeaveTogether(int fd, int command, struct flock* lock) {
  const int result = fcntl(fd, command, lock);
  const int err = errno;
  if (g_leavingToo != nullptr && command == F_OFD_SETLK && lock->l_type == F_WRLCK &&
      ++g_exclusiveTries == 2) {
    Child* other = g_leavingToo;
    g_leavingToo = nullptr;
    other->Send('e');
    other->Wait();
  }
  errno = err;
  return result;
}

// Two users that let go at the same moment each find the other's use when
// they look whether they are the last; the name still goes with them.
TEST(ProcMutex, TwoUsersLeavingAtOnceStillRemoveTheName) {
  ScratchNames names;
  const std::string name = names.New("both-out");
  const int status = Bounded(20, [&] {
    std::unique_ptr<CProcMutex> mine(new CProcMutex(false, name.c_str()));
    Child other([&](Child& self) {
      CProcMutex theirs(name.c_str());
      self.Send('o');
      self.Receive();
      return 0;
    });
    if (other.Receive() != 'o') return 1;
    g_leavingToo = &other;
    {
      ScopedSeam<int (*)(int, int, struct flock*)> seam(GetNamedPosixCalls().fcntl,
                                                         LeaveTogether);
      mine.reset();
    }
    if (g_leavingToo != nullptr) return 2;
    return ShmExists(name) ? 3 : 0;
  });
  EXPECT_EQ(0, status);
}

TEST(ProcMutex, AForkedChildThatDestroysItsCopyLeavesTheParentsUseAlone) {
  ScratchNames names;
  const std::string name = names.New("forked-copy");
  CProcMutex* mutex = new CProcMutex(false, name.c_str());
  Child child([&](Child&) {
    delete mutex;  // the copy of the parent's object
    return 0;
  });
  ASSERT_EQ(0, child.Wait());
  EXPECT_TRUE(ShmExists(name));
  {
    CProcMutex other(name.c_str());  // comes and goes: the parent still has it
    EXPECT_TRUE(other.TryLock());
    EXPECT_EQ(0, InChild(name, [](CProcMutex& m) { return m.TryLock(); }));
    other.Unlock();
  }
  EXPECT_TRUE(ShmExists(name));
  EXPECT_TRUE(mutex->TryLock());
  mutex->Unlock();
  delete mutex;
  EXPECT_FALSE(ShmExists(name));
}

// A forked child counts as a user of its own: its copy stays usable after its
// parent let go, and a process that comes meanwhile joins the same mutex.
TEST(ProcMutex, AForkedChildKeepsItsCopyWhenItsParentLetsGoFirst) {
  ScratchNames names;
  const std::string name = names.New("forked-keeps");
  const int status = Bounded(20, [&] {
    CProcMutex* mutex = new CProcMutex(false, name.c_str());
    Child child([&](Child& self) {
      self.Receive();
      if (!mutex->TryLock()) return 1;
      self.Send('l');
      self.Receive();
      mutex->Unlock();
      delete mutex;
      return 0;
    });
    delete mutex;
    if (!ShmExists(name)) return 1;
    child.Send('g');
    if (child.Receive() != 'l') return 2;
    {
      CProcMutex late(false, name.c_str());
      if (late.IsCreator() || late.TryLock()) return 3;
    }
    child.Send('x');
    if (child.Wait() != 0) return 4;
    return ShmExists(name) ? 5 : 0;
  });
  EXPECT_EQ(0, status);
}

// A pthread_mutex_init that lets the creator lag behind its openers.
int SlowInit(pthread_mutex_t* mutex, const pthread_mutexattr_t* attr) {
  usleep(200 * 1000);
  return pthread_mutex_init(mutex, attr);
}

TEST(ProcMutex, AnOpenerWaitsUntilTheCreatorHasInitialisedTheMutex) {
  ScratchNames names;
  const std::string name = names.New("late");
  Child creator([&](Child& self) {
    ScopedSeam<int (*)(pthread_mutex_t*, const pthread_mutexattr_t*)> slow(
        GetSyncPosixCalls().pthread_mutex_init, SlowInit);
    self.Send('s');
    CProcMutex mine(false, name.c_str());
    self.Send(mine.IsCreator() ? 'c' : 'o');
    self.Receive();
    return 0;
  });
  ASSERT_EQ('s', creator.Receive());
  // The object has its size, and the creator's set-up lock, from the moment
  // it has its name.
  const Stopwatch clock;
  while (ShmSize(name) <= 0) {
    ASSERT_LT(clock.Seconds(), kelu_test::HangBound(10));
    usleep(100);
  }
  {
    // Both constructors wait for the creator's mutex: a recursive one.
    CProcMutex opener(name.c_str());
    CProcMutex second(true, name.c_str());
    EXPECT_FALSE(second.IsCreator());
    EXPECT_TRUE(opener.TryLock());
    opener.Unlock();
    second.Unlock();
  }
  EXPECT_EQ('c', creator.Receive());
  creator.Send('e');
  EXPECT_EQ(0, creator.Wait());
}

TEST(ProcMutex, AnObjectNobodyInitialisesIsRefusedAfterAWhile) {
  ScratchNames names;
  const std::string name = names.New("never");
  CShMem stray(name.c_str(), 256, Kelu::SHMEM_READ_WRITE, nullptr);  // all zero
  const Failure create = Catch<mutexExp>([&] { CProcMutex mutex(true, name.c_str()); });
  EXPECT_EQ(1, create.code);
  EXPECT_EQ("CProcMutex::CProcMutex - named mutex not initialised by its creator\n"
            "  name = " + name,
            create.message);
  EXPECT_TRUE(ShmExists(name));
}

TEST(ProcMutex, OfProcessesCreatingOneNameAtOnceOneInitialisesAndAllExclude) {
  ScratchNames names;
  const std::string name = names.New("race");
  const std::string counterName = names.New("counter");
  CShMem counter(counterName.c_str(), sizeof(long), Kelu::SHMEM_READ_WRITE, nullptr);
  const int kChildren = 4;
  const int kRounds = 200;
  const int creators = kelu_test::RaceToCreate(kChildren, [&](Child& self) {
    CProcMutex mutex(false, name.c_str());
    volatile long* shared = static_cast<volatile long*>(counter.GetAddress());
    for (int round = 0; round < kRounds; ++round) {
      mutex.Lock();
      const long seen = *shared;
      if (round % 16 == 0) usleep(10);
      *shared = seen + 1;
      mutex.Unlock();
    }
    kelu_test::AnswerAndHold(self, mutex.IsCreator());
  });
  EXPECT_EQ(1, creators);
  EXPECT_EQ(kChildren * kRounds, *static_cast<long*>(counter.GetAddress()));
  EXPECT_FALSE(ShmExists(name));
}

// The ways to take the mutex, each of which must take it over from a holder
// that died holding it.
struct LockForm {
  const char* form;
  std::function<bool(CProcMutex&)> take;
};
const LockForm kLockForms[] = {
    {"Lock", [](CProcMutex& m) { return m.Lock(); }},
    {"TryLock", [](CProcMutex& m) { return m.TryLock(); }},
    {"TimedLock(ms)", [](CProcMutex& m) { return m.TimedLock(2000u); }},
    {"TimedLock(deadline)",
     [](CProcMutex& m) { return m.TimedLock(Kelu::sync_internal::DeadlineAfter(2000)); }},
};

// A child that opens the mutex, takes it and waits to be killed holding it.
int HoldUntilKilled(const std::string& name, Child& self) {
  CProcMutex mine(name.c_str());
  mine.Lock();
  self.Send('h');
  self.Receive();
  return 0;
}

TEST(ProcMutex, AHolderKilledHoldingTheMutexLeavesItToTheNextLockerWhoIsTold) {
  for (const LockForm& c : kLockForms) {
    ScratchNames names;
    const std::string name = names.New("dead-holder");
    const int status = Bounded(10, [&] {
      CProcMutex mutex(false, name.c_str());
      {
        Child holder([&](Child& self) { return HoldUntilKilled(name, self); });
        if (holder.Receive() != 'h') return 1;
        holder.Kill();
      }
      if (!c.take(mutex)) return 2;
      if (!mutex.TakeOwnerDied()) return 3;
      if (mutex.TakeOwnerDied()) return 4;  // asking clears the record
      if (InChild(name, [](CProcMutex& m) { return m.TryLock(); }) != 0) return 5;
      mutex.Unlock();
      if (InChild(name, [](CProcMutex& m) {
            const bool taken = m.TryLock() && !m.TakeOwnerDied();
            m.Unlock();
            return taken;
          }) != 1) {
        return 6;
      }
      return 0;  // and the creator's destructor does not throw
    });
    EXPECT_EQ(0, status) << c.form;
  }
}

// A holder's file, as a save holds its store's: an exclusive lock of file
// on a descriptor of its own, left open (false where it cannot be had).
bool HoldFileLocked(const std::string& file) {
  const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  return fd >= 0 && flock(fd, LOCK_EX) == 0;
}

// What another open of file finds of its lock.
enum FileLock { kFileFree, kFileLocked, kFileUnknown };
FileLock FileLockOf(const std::string& file) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kFileUnknown;
  FileLock found = kFileFree;
  if (flock(fd, LOCK_SH | LOCK_NB) != 0) found = errno == EWOULDBLOCK ? kFileLocked : kFileUnknown;
  close(fd);
  return found;
}

// Takes the mutex in form c, waiting for it while its holder dies (TryLock
// tries again until it takes it).
bool TakeWhileItsHolderDies(const LockForm& c, CProcMutex& mutex) {
  if (c.take(mutex)) return true;
  if (std::string(c.form) != "TryLock") return false;
  const Stopwatch clock;
  while (clock.Seconds() < kelu_test::HangBound(5)) {
    if (mutex.TryLock()) return true;
    usleep(100);
  }
  return false;
}

// A holder killed holding the mutex and a file's lock (as a save does): the
// next locker, waiting for the mutex as the holder dies, gets it only once
// the dead process has closed its files, whichever way it takes it. Before,
// the system handed it on as it let go of the dead process's memory, before
// its files, and the file was still locked in most rounds.
TEST(ProcMutex, AHolderKilledHoldingTheMutexHasLetGoOfItsFilesWhenTheNextLockerGetsIt) {
  ScratchNames names;
  char dir[] = "/tmp/kelu-deadholder-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string file = std::string(dir) + "/held";
  for (const LockForm& c : kLockForms) {
    const std::string name = names.New("dead-holder-files");
    const int status = Bounded(30, [&] {
      CProcMutex mutex(false, name.c_str());
      for (int round = 0; round < 10; ++round) {
        Child holder([&](Child& self) {
          if (!HoldFileLocked(file)) return 1;
          CProcMutex mine(name.c_str());
          mine.Lock();
          self.Send('h');
          self.Receive();
          return 0;
        });
        if (holder.Receive() != 'h') return 1;
        kill(holder.Pid(), SIGKILL);
        if (!TakeWhileItsHolderDies(c, mutex)) return 2;
        if (!mutex.TakeOwnerDied()) return 3;
        const bool free = FileLockOf(file) == kFileFree;
        mutex.Unlock();
        if (!free) return 10 + round;
        holder.Kill();
      }
      return 0;
    });
    EXPECT_EQ(0, status) << c.form;
  }
  unlink(file.c_str());
  rmdir(dir);
}

// A thread that ends holding the mutex while its process lives on and keeps
// a file locked: the next locker of another process gets the mutex at once,
// whichever way it takes it, is told, and finds the file still locked.
TEST(ProcMutex, AHolderThreadEndingInALivingProcessLeavesTheMutexAtOnce) {
  ScratchNames names;
  char dir[] = "/tmp/kelu-deadthread-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string file = std::string(dir) + "/held";
  for (const LockForm& c : kLockForms) {
    const std::string name = names.New("dead-thread");
    const int status = Bounded(10, [&] {
      CProcMutex mutex(false, name.c_str());
      Child holder([&](Child& self) {
        if (!HoldFileLocked(file)) return 1;
        CProcMutex mine(name.c_str());
        std::thread([&] { mine.Lock(); }).join();
        self.Send('h');
        self.Receive();
        return 0;
      });
      if (holder.Receive() != 'h') return 1;
      if (!c.take(mutex)) return 2;
      if (!mutex.TakeOwnerDied()) return 3;
      const bool locked = FileLockOf(file) == kFileLocked;
      mutex.Unlock();
      holder.Send('x');
      if (holder.Wait() != 0) return 4;
      return locked ? 0 : 5;
    });
    EXPECT_EQ(0, status) << c.form;
  }
  unlink(file.c_str());
  rmdir(dir);
}

// A dead holder whose process takes its time to end (a /proc of the test's
// shows every thread of the process on its way out, while the process in
// fact goes on holding a file's lock until it is told to end): TryLock and a
// TimedLock that runs out answer false, and so does each later one, and a
// Lock cancelled as it waits leaves the mutex as it found it; a Lock gets it
// once the process has ended, with the file free, and is told.
TEST(ProcMutex, ADeadHoldersProcessStillEndingKeepsTheMutexUntilItHasEnded) {
  ScratchNames names;
  const std::string name = names.New("slow-end");
  char dir[] = "/tmp/kelu-slowend-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  const std::string file = std::string(dir) + "/held";
  const int status = Bounded(20, [&] {
    CProcMutex mutex(false, name.c_str());
    Child holder([&](Child& self) {
      if (!HoldFileLocked(file)) return 1;
      CProcMutex mine(name.c_str());
      std::thread([&] { mine.Lock(); }).join();  // its thread ends holding it
      self.Send('h');
      self.Receive();
      return 0;
    });
    if (holder.Receive() != 'h') return 1;
    kelu_test::FakeProc proc(holder.Pid());
    proc.Thread(holder.Pid(), 'S', 0x4, 0);
    if (mutex.TryLock() || mutex.TryLock()) return 2;
    if (mutex.TimedLock(50u)) return 3;
    // The race detector does not see the unlock of a thread that unwinds as
    // it is cancelled.
    if (!kelu_test::kTsan) {
      std::thread cancelled([&] { mutex.Lock(); });
      usleep(20000);
      pthread_cancel(cancelled.native_handle());
      cancelled.join();
      if (mutex.TryLock()) return 4;
    }
    int found = -1;
    std::thread locker([&] {
      mutex.Lock();
      const bool free = FileLockOf(file) == kFileFree;
      found = !mutex.TakeOwnerDied() ? 1 : free ? 0 : 2;
      mutex.Unlock();
    });
    usleep(20000);
    holder.Send('x');
    if (holder.Wait() != 0) return 5;
    locker.join();
    return found == 0 ? 0 : 10 + found;
  });
  EXPECT_EQ(0, status);
  unlink(file.c_str());
  rmdir(dir);
}

TEST(ProcMutex, ACreatorKilledHoldingTheMutexLeavesANameTheNextProcessCanUse) {
  ScratchNames names;
  const std::string name = names.New("dead-creator");
  const int status = Bounded(10, [&] {
    {
      Child creator([&](Child& self) {
        CProcMutex mine(true, name.c_str());
        self.Send(mine.IsCreator() ? 'c' : 'o');
        self.Receive();
        return 0;
      });
      if (creator.Receive() != 'c') return 1;
      creator.Kill();
    }
    CProcMutex next(true, name.c_str());  // opens the name and holds the mutex
    if (next.IsCreator()) return 2;
    if (!next.TakeOwnerDied()) return 3;
    if (InChild(name, [](CProcMutex& m) { return m.TryLock(); }) != 0) return 4;
    next.Unlock();
    return 0;
  });
  EXPECT_EQ(0, status);
}

// Doubles that stop a creator in the middle of its construction: they tell
// the parent and wait to be killed.
Child* stopped = nullptr;
[[noreturn]] void StopHere() {
  stopped->Send('s');
  for (;;) pause();
}
int StopInAllocate(int, off_t, off_t) { StopHere(); }
int StopOnceNamed(int fromDir, const char* from, int toDir, const char* to, int flags) {
  if (linkat(fromDir, from, toDir, to, flags) == 0) StopHere();
  return -1;
}
int StopInMutexInit(pthread_mutex_t*, const pthread_mutexattr_t*) { StopHere(); }

// A child that starts creating the mutex of that name and is stopped by the
// double that hook puts in place.
template <class Hook>
void KillCreatorMidway(const std::string& name, Hook hook) {
  Child creator([&](Child& self) {
    stopped = &self;
    hook();
    CProcMutex mine(false, name.c_str());
    return 0;
  });
  if (creator.Receive() != 's') ADD_FAILURE() << "the creator did not stop";
  creator.Kill();
}

TEST(ProcMutex, ACreatorKilledInItsConstructorLeavesANameTheNextProcessCanUse) {
  struct Case {
    const char* where;
    std::function<void()> hook;
    bool named;  // whether the object has its name by then
  };
  const Case kCases[] = {
      {"sizing the object", [] { GetNamedPosixCalls().posix_fallocate = StopInAllocate; }, false},
      {"once the object has its name", [] { GetNamedPosixCalls().linkat = StopOnceNamed; }, true},
      {"initialising the mutex",
       [] { GetSyncPosixCalls().pthread_mutex_init = StopInMutexInit; }, true},
  };
  for (const Case& c : kCases) {
    ScratchNames names;
    const std::string name = names.New("midway");
    const int status = Bounded(10, [&] {
      KillCreatorMidway(name, c.hook);
      if (!c.named) {
        // A creator killed before the object had its name leaves none.
        if (ShmExists(name)) return 4;
        if (Catch<mutexExp>([&] { CProcMutex opener(name.c_str()); }).code != 1) return 5;
      } else {
        // The opening constructor takes the set-up over too.
        CProcMutex opener(name.c_str());
        if (!opener.TryLock()) return 1;
        opener.Unlock();
      }
      CProcMutex next(true, name.c_str());
      if (InChild(name, [](CProcMutex& m) { return m.TryLock(); }) != 0) return 2;
      next.Unlock();
      if (InChild(name, [](CProcMutex& m) {
            const bool taken = m.TimedLock(1000u);
            m.Unlock();
            return taken;
          }) != 1) {
        return 3;
      }
      return 0;
    });
    EXPECT_EQ(0, status) << c.where;
  }
}

// Where the system lets no caller link a descriptor of its own
// (AT_EMPTY_PATH), as it does for one without the capability on older
// kernels, a maker names its object through the descriptor's /proc name.
int RefuseLinkingADescriptor(int fromDir, const char* from, int toDir, const char* to,
                             int flags) {
  if ((flags & AT_EMPTY_PATH) != 0) {
    errno = ENOENT;
    return -1;
  }
  return linkat(fromDir, from, toDir, to, flags);
}

TEST(ProcMutex, AMakerThatMayNotLinkADescriptorStillNamesItsObject) {
  ScratchNames names;
  const std::string name = names.New("proc-link");
  ScopedSeam<int (*)(int, const char*, int, const char*, int)> seam(GetNamedPosixCalls().linkat,
                                                                    RefuseLinkingADescriptor);
  CProcMutex mutex(true, name.c_str());
  EXPECT_TRUE(mutex.IsCreator());
  EXPECT_EQ(static_cast<long long>(sizeof(pthread_mutex_t) + 40), ShmSize(name));
  EXPECT_EQ(0, InChild(name, [](CProcMutex& m) { return m.TryLock(); }));
  mutex.Unlock();
}

int injected = 0;
int FailSetPShared(pthread_mutexattr_t*, int) { return injected; }
int FailDestroy(pthread_mutex_t* mutex) {
  pthread_mutex_destroy(mutex);
  return injected;
}

int FailUnmap(void*, size_t) {
  errno = EINVAL;
  return -1;
}

TEST(ProcMutex, SetUpAndDestructionFailuresGiveTheirMessages) {
  ScratchNames names;
  const std::string name = names.New("fail");
  {
    injected = EINVAL;
    ScopedSeam<int (*)(pthread_mutexattr_t*, int)> seam(
        GetNamedPosixCalls().pthread_mutexattr_setpshared, FailSetPShared);
    const Failure setup = Catch<mutexExp>([&] { CProcMutex mutex(false, name.c_str()); });
    EXPECT_EQ(1, setup.code);
    EXPECT_EQ("CreateNamedMutex - failed create mutex (set shared)\n"
              "  error code = 22\n"
              "  error desc = the process-shared attribute is invalid",
              setup.message);
    EXPECT_FALSE(ShmExists(name));  // no half-made mutex stays under the name
  }
  CProcMutex* mutex = new CProcMutex(false, name.c_str());
  Failure destroy;
  {
    injected = EBUSY;
    ScopedSeam<int (*)(pthread_mutex_t*)> seam(GetSyncPosixCalls().pthread_mutex_destroy,
                                               FailDestroy);
    destroy = Catch<mutexExp>([&] { delete mutex; });
  }
  EXPECT_EQ(3, destroy.code);
  EXPECT_EQ("CProcMutex::~CProcMutex - failed close mutex\n"
            "  error code = 16\n"
            "  error desc = attempt to destroy a locked mutex",
            destroy.message);
  EXPECT_FALSE(ShmExists(name));

  // A failure of the shared memory underneath is the mutex's own; in a
  // process of its own, as a failure that escapes ends it.
  const int status = Bounded(10, [&] {
    CProcMutex* mapped = new CProcMutex(false, name.c_str());
    Failure unmap;
    {
      ScopedSeam<int (*)(void*, size_t)> seam(GetNamedPosixCalls().munmap, FailUnmap);
      unmap = Catch<mutexExp>([&] { delete mapped; });
    }
    if (!unmap.thrown || unmap.code != 3) return 1;
    const std::string head =
        "CProcMutex::~CProcMutex - failed close mutex\n"
        "@ CShMem::~CShMem - failed unmap shared memory object\n";
    if (unmap.message.compare(0, head.size(), head) != 0) return 2;
    return ShmExists(name) ? 3 : 0;
  });
  EXPECT_EQ(0, status);

#if !defined(KELU_TEST_TSAN)
  // Unlocking a mutex one does not hold is misuse the race detector reports.
  CProcMutex owned(false, name.c_str());
  const Failure unlock = Catch<mutexExp>([&] { owned.Unlock(); });
  EXPECT_EQ(5, unlock.code);
  EXPECT_EQ("CProcMutex::Unlock - failed unlock mutex\n"
            "  error code = 1\n"
            "  error desc = the current thread does not own the mutex",
            unlock.message);
#endif
}

}  // namespace
