// A forked child's use of the named objects its parent uses: a fork made while
// another thread's fork takes uses for its child, while another thread begins
// or ends a use, or while no descriptor is left. The child is never blocked,
// never keeps a lock of a use it does not have, and is never left using an
// object without being counted as a user.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/fence_holder.h"
#include "common/fresh.h"
#include "common/proc_state.h"
#include "common/sanitizer.h"
#include "common/seam.h"
#include "sync/named_util.h"
#include "sync/posix_named.h"
#include "sync/procmutex.h"
#include "sync/procsem.h"

namespace {

using Kelu::CProcMutex;
using Kelu::CProcSem;
using Kelu::GetNamedPosixCalls;
using kelu_test::Bounded;
using kelu_test::FenceHolder;
using kelu_test::PollFor;
using kelu_test::ScopedSeam;
using kelu_test::ScratchNames;
using kelu_test::ShmExists;
using kelu_test::SleepsOnFutex;
using kelu_test::ThreadId;

// A pause in a system call of the named objects, for the thread whose id is
// g_pauseTid (once): after the call, it reports that it is paused and waits
// until it is released.
std::atomic<pid_t> g_pauseTid(0);
std::atomic<bool> g_paused(false);
std::atomic<bool> g_release(false);

void PauseHere() {
  if (g_pauseTid.load() != ThreadId()) return;
  g_pauseTid = 0;
  g_paused = true;
  PollFor(10, [] { return g_release.load(); });
}

// Pauses once it opened an object by its name.
int PausingShmOpen(const char* name, int flags, mode_t mode) {
  const int fd = shm_open(name, flags, mode);
  if (fd != -1) PauseHere();
  return fd;
}

// Pauses once it made an object without a name, before anything is in it.
int PausingOpen(const char* path, int flags, mode_t mode) {
  const int fd = open(path, flags, mode);
  if (fd != -1) PauseHere();
  return fd;
}

// Pauses once the use byte (0) is taken exclusively.
int PausingFcntl(int fd, int command, struct flock* lock) {
  const int result = fcntl(fd, command, lock);
  if (result == 0 && command == F_OFD_SETLK && lock->l_type == F_WRLCK && lock->l_start == 0) {
    PauseHere();
  }
  return result;
}

// Whether the open file probe of an object can take its use byte shared at
// once: no other open file holds it exclusively.
bool UseByteFree(int probe) {
  struct flock lock = {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  return fcntl(probe, F_OFD_SETLK, &lock) == 0;
}

// One thread's fork waits for a section of the fork fence, after it took the
// uses for its child; another thread's fork then takes uses for its own, and
// is held in the middle of that as the first fork is made. The first child
// runs all the same, and so does the second.
TEST(NamedUseFork, AChildRunsWhileAnotherThreadsForkTakesUses) {
  ScratchNames names;
  const std::string name = names.New("two-forks");
  const int status = Bounded(30, [&] {
    CProcMutex mutex(false, name.c_str());  // a use for each fork to take
    FenceHolder holder;
    if (!holder.WaitIn()) return 1;
    ScopedSeam<int (*)(const char*, int, mode_t)> seam(GetNamedPosixCalls().shm_open,
                                                       PausingShmOpen);
    std::atomic<pid_t> tids[2];
    std::atomic<int> children[2];
    std::vector<std::thread> forkers;
    for (int i = 0; i < 2; ++i) {
      tids[i] = 0;
      children[i] = -2;
      forkers.emplace_back([&, i] {
        tids[i] = ThreadId();
        if (i == 1) g_pauseTid = tids[i].load();
        const pid_t pid = fork();
        if (pid == 0) _exit(0);
        children[i] = kelu_test::WaitBounded(pid, pid, 5);
      });
      // The first waits for the section; the second is paused as it takes a
      // use for its child, or waits for the first fork to be made.
      if (!PollFor(10, [&] { return SleepsOnFutex(tids[i]) || (i == 1 && g_paused); })) return 2;
    }
    holder.Release();
    g_release = true;
    for (std::thread& t : forkers) t.join();
    return children[0] == 0 && children[1] == 0 ? 0 : 3;
  });
  EXPECT_EQ(0, status) << "3: a child did not run";
}

// A thread begins or ends a use and is held at the point named; another
// thread forks meanwhile. Once the parent's use has ended, no lock of it is
// left in the child: a newcomer's open file of the object takes the use byte.
TEST(NamedUseFork, AChildForkedWhileAUseBeginsOrEndsKeepsNoLockOfIt) {
  typedef int (*OpenCall)(const char*, int, mode_t);
  // Where the user is held: a mutex's use begins and made its object without
  // a name, or opened its named object to map it; a semaphore's use ends.
  enum Hold { kMade, kMapping, kEnding };
  struct Case {
    const char* when;
    Hold hold;
  };
  const Case kCases[] = {
      {"a mutex's use begins, held once it made its object, before it named it", kMade},
      {"a mutex's use begins, held as it maps its named object, before the set-up", kMapping},
      {"a semaphore's use ends, held once it took the use byte alone", kEnding},
  };
  for (const Case& c : kCases) {
    ScratchNames names;
    const std::string name = names.New("use-fork");
    const bool begin = c.hold != kEnding;
    const int status = Bounded(30, [&] {
      g_paused = false;
      g_release = false;
      CProcMutex* mutex = nullptr;
      CProcSem* sem = begin ? nullptr : new CProcSem(1, 1, name.c_str());
      const std::string object = "/" + name + (begin ? "" : ".use");
      int probe = begin ? -1 : shm_open(object.c_str(), O_RDWR, 0);
      ScopedSeam<OpenCall> madeSeam(GetNamedPosixCalls().open,
                                    c.hold == kMade ? PausingOpen : GetNamedPosixCalls().open);
      ScopedSeam<OpenCall> mappingSeam(
          GetNamedPosixCalls().shm_open,
          c.hold == kMapping ? PausingShmOpen : GetNamedPosixCalls().shm_open);
      ScopedSeam<int (*)(int, int, struct flock*)> endingSeam(
          GetNamedPosixCalls().fcntl, c.hold == kEnding ? PausingFcntl : GetNamedPosixCalls().fcntl);
      std::thread user([&] {
        g_pauseTid = ThreadId();
        if (begin) {
          mutex = new CProcMutex(false, name.c_str());
        } else {
          delete sem;
        }
      });
      if (!PollFor(10, [] { return g_paused.load(); })) return 1;
      // The child tells when its fork has returned (its handlers ran), then
      // waits for the gate to close.
      int gate[2], ready[2];
      if (pipe(gate) != 0 || pipe(ready) != 0) return 2;
      std::atomic<pid_t> forkerTid(0);
      std::atomic<bool> forked(false);
      pid_t child = -1;
      std::thread forker([&] {
        forkerTid = ThreadId();
        child = fork();
        if (child == 0) {
          close(gate[1]);
          char byte = 'r';
          if (write(ready[1], &byte, 1) != 1) _exit(1);
          while (read(gate[0], &byte, 1) == -1 && errno == EINTR) {
          }
          _exit(0);
        }
        forked = true;
      });
      // The fork is made, or waits for the use to be listed (while the use
      // makes its object without a name, the list's lock is held).
      if (!PollFor(10, [&] { return forked || SleepsOnFutex(forkerTid); })) return 3;
      g_release = true;
      user.join();
      forker.join();
      if (begin) {
        probe = shm_open(object.c_str(), O_RDWR, 0);
        delete mutex;  // the only user: the name goes
      }
      char byte = 0;
      if (read(ready[0], &byte, 1) != 1) return 4;
      const bool free = UseByteFree(probe);
      close(gate[1]);
      if (kelu_test::WaitBounded(child, child, 10) != 0) return 4;
      return free ? 0 : 5;
    });
    EXPECT_EQ(0, status) << c.when << ": 5, the child kept the parent's lock";
  }
}

// The lowest descriptor count at which every descriptor this process has is
// below the limit, for a limit that leaves few free.
rlim_t DescriptorsInUseBound() {
  int highest = 2;
  for (int fd = 0; fd < 4096; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) highest = fd;
  }
  return static_cast<rlim_t>(highest + 1);
}

// A fork made with no descriptor left cannot open a use for the child: the
// child shares its parent's instead, so when the parent lets go first the
// mutex stays, the child holds it alone, a newcomer joins that same mutex,
// and the last of them removes the name.
TEST(NamedUseFork, AChildForkedWithNoDescriptorLeftStillCountsAsAUser) {
  ScratchNames names;
  const std::string name = names.New("fd-full");
  const int status = Bounded(30, [&] {
    CProcMutex* mutex = new CProcMutex(false, name.c_str());
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) return 1;
    struct rlimit before;
    getrlimit(RLIMIT_NOFILE, &before);
    struct rlimit few = before;
    few.rlim_cur = DescriptorsInUseBound() + 8;
    if (setrlimit(RLIMIT_NOFILE, &few) != 0) return 2;
    std::vector<int> fillers;
    for (int fd; (fd = dup(down[0])) != -1;) fillers.push_back(fd);
    if (errno != EMFILE) return 3;
    const pid_t pid = fork();
    if (pid == 0) {
      for (int fd : fillers) close(fd);
      close(down[1]);
      close(up[0]);
      char byte = 0;
      if (read(down[0], &byte, 1) != 1) _exit(10);
      bool locked = false;
      try {
        locked = mutex->TryLock();
        byte = locked ? 'l' : 'n';
      } catch (...) {
        byte = 'e';  // a mutex destroyed under the child
      }
      if (write(up[1], &byte, 1) != 1 || read(down[0], &byte, 1) != 1) _exit(11);
      if (locked) mutex->Unlock();
      delete mutex;
      _exit(0);
    }
    for (int fd : fillers) close(fd);
    setrlimit(RLIMIT_NOFILE, &before);
    if (pid == -1) return 4;
    close(down[0]);
    close(up[1]);
    delete mutex;
    const bool kept = ShmExists(name);
    char byte = 'g';
    if (write(down[1], &byte, 1) != 1 || read(up[0], &byte, 1) != 1) return 5;
    const bool childHolds = byte == 'l';
    bool newcomerLocked = true;
    {
      CProcMutex late(false, name.c_str());
      newcomerLocked = late.TryLock();
      if (newcomerLocked) late.Unlock();
    }
    byte = 'x';
    if (write(down[1], &byte, 1) != 1) return 5;
    if (kelu_test::WaitBounded(pid, pid, 10) != 0) return 6;
    if (!kept) return 7;
    if (!childHolds) return 8;
    if (newcomerLocked) return 9;
    return ShmExists(name) ? 10 : 0;
  });
  EXPECT_EQ(0, status) << "7: the parent removed the name the child used; 9: a newcomer took "
                          "the mutex the child held; 10: the name stayed after the last user";
}

}  // namespace
