// Views of shared memory let go of while a thread's list of robust mutexes
// reaches them (a named mutex or a program's own robust mutex held in them):
// each stays mapped while the list reaches it, and is unmapped once nothing
// does, so a long-lived thread's maps stay flat round after round; a thread
// that ends holding such a mutex leaves no map behind once it is joined, and
// the next user gets the mutex.
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/proc_state.h"
#include "common/seccomp.h"
#include "sync/named_util.h"
#include "sync/procmutex.h"
#include "sync/shmem.h"

namespace {

using Kelu::CProcMutex;
using Kelu::CShMem;
using Kelu::SHMEM_READ_WRITE;
using kelu_test::Bounded;
using kelu_test::Child;
using kelu_test::ScratchNames;

// The views of shared-memory objects this process has mapped (the lines of
// /proc/self/maps of /dev/shm files; the others come and go with the heap).
int SharedViews() {
  std::ifstream maps("/proc/self/maps");
  int views = 0;
  for (std::string line; std::getline(maps, line);) {
    if (line.find(" /dev/shm/") != std::string::npos) ++views;
  }
  return views;
}

// Rounds of each shape: enough to show a view kept each round (a trial by
// hand sets KELU_VIEW_ROUNDS=100000).
int Rounds() {
  const char* rounds = getenv("KELU_VIEW_ROUNDS");
  return rounds != nullptr ? atoi(rounds) : 1000;
}

pthread_mutex_t* MutexIn(const CShMem& view) {
  return static_cast<pthread_mutex_t*>(view.GetAddress());
}

// A program's own robust mutex, shared between processes, at the view's start.
void InitRobustMutex(const CShMem& view) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(MutexIn(view), &attr);
  pthread_mutexattr_destroy(&attr);
}

// Whether process pid sleeps in a futex wait (a lock's).
bool SleepsInALock(pid_t pid) {
  if (kelu_test::ProcessState(pid) != 'S') return false;
  std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  return static_cast<bool>(syscall >> number) && number == SYS_futex;
}

// Locks it, taking it over from a holder that ended holding it.
int LockRobust(pthread_mutex_t* mutex) {
  int err = pthread_mutex_lock(mutex);
  if (err == EOWNERDEAD) err = pthread_mutex_consistent(mutex);
  return err;
}

// Takes the named mutex twice and leaves by an exception.
void LeaveHeld(const std::string& name) {
  try {
    CProcMutex lock(true, name.c_str());
    lock.Lock();
    throw std::runtime_error("the critical section failed");
  } catch (const std::runtime_error&) {
  }
}

// What a round works on: a named mutex's name, which a keeper's use keeps
// for the whole run (so every round meets the same mutex), another name,
// and a view that holds a program's robust mutex, mapped for the whole run.
struct RoundNames {
  std::string mutex;
  std::string other;
  CShMem& programs;
  const std::string& programsName;
};

struct Shape {
  const char* what;
  void (*round)(const RoundNames& run);
  // Unlocks a mutex through another address than it locked it by, which the
  // race detector cannot follow.
  bool aliased;
};

const Shape kShapes[] = {
    {"two named mutexes of one name, the first let go of while the second holds it",
     [](const RoundNames& run) {
       CProcMutex* first = new CProcMutex(true, run.mutex.c_str());
       CProcMutex second(run.mutex.c_str());
       second.Lock();
       delete first;
       second.Unlock();
     },
     false},
    {"a program's robust mutex held in a view let go of, then unlocked through another",
     [](const RoundNames& run) {
       try {
         CShMem view(run.programsName.c_str(), SHMEM_READ_WRITE, nullptr);
         if (LockRobust(MutexIn(view)) != 0) return;
         throw std::runtime_error("the critical section failed");
       } catch (const std::runtime_error&) {
         pthread_mutex_unlock(MutexIn(run.programs));
       }
     },
     true},
    {"a named mutex let go of while held, inside another",
     [](const RoundNames& run) {
       CProcMutex outer(true, run.other.c_str());
       LeaveHeld(run.mutex);
       outer.Unlock();
     },
     false},
    {"a named mutex let go of while another thread holds it, which ends",
     [](const RoundNames& run) {
       CProcMutex* shared = new CProcMutex(false, run.mutex.c_str());
       std::atomic<int> step(0);
       std::thread holder([&] {
         shared->Lock();
         step = 1;
         while (step.load() != 2) usleep(100);
       });  // ends holding it
       while (step.load() != 1) usleep(100);
       delete shared;
       step = 2;
       holder.join();
     },
     false},
};

// Each shape, round after round on one thread: the views mapped are as many
// after the rounds as before, and the next user in another process gets
// each mutex. Also where the thread's list cannot be had from the system.
TEST(DeferredViews, RoundsOfViewsLetGoOfWhileTheirThreadsListReachesThemLeaveTheMapsFlat) {
  for (const bool refused : {false, true}) {
    for (const Shape& shape : kShapes) {
      if (kelu_test::kTsan && shape.aliased) continue;
      ScratchNames names;
      const std::string mutexName = names.New("views");
      const std::string otherName = names.New("views-other");
      const std::string programsName = names.New("views-program");
      const auto body = [&] {
        CProcMutex keeper(false, mutexName.c_str());
        CShMem programs(programsName.c_str(), 4096, SHMEM_READ_WRITE, nullptr);
        InitRobustMutex(programs);
        const RoundNames run{mutexName, otherName, programs, programsName};
        shape.round(run);  // whatever a first round leaves for good
        const int before = SharedViews();
        const int rounds = Rounds();
        for (int i = 0; i < rounds; ++i) shape.round(run);
        const int after = SharedViews();
        if (after != before) {
          fprintf(stderr, "%d views mapped before %d rounds, %d after\n", before, rounds, after);
          return 1;
        }
        Child next([&](Child&) {
          CProcMutex theirs(mutexName.c_str());
          if (!theirs.TryLock()) return 1;
          theirs.Unlock();
          CShMem view(programsName.c_str(), SHMEM_READ_WRITE, nullptr);
          const int err = pthread_mutex_trylock(MutexIn(view));
          if (err != 0) return 2;
          pthread_mutex_unlock(MutexIn(view));
          return 0;
        });
        const int taken = next.Wait();
        return taken == 0 ? 0 : 10 + taken;
      };
      const int status = refused ? kelu_test::RunRefusing({{SYS_get_robust_list, EPERM}}, body)
                                 : Bounded(60, body);
      EXPECT_EQ(0, status) << shape.what << (refused ? ", get_robust_list refused" : "");
    }
  }
}

// Threads that each end holding a program's robust mutex in a view they let
// go of: while the thread runs the view stays (its later robust locks and
// unlocks, and the named objects it makes and lets go of meanwhile, work),
// and once it is joined the maps are back to what they were, with no other
// call of the library; a locker that sleeps in the mutex meanwhile is woken
// and told its holder is gone, as is the next one.
TEST(DeferredViews, AThreadThatEndsHoldingAMutexInAViewItLetGoOfLeavesNoMapOnceJoined) {
  for (const bool refused : {false, true}) {
    ScratchNames names;
    const std::string name = names.New("ending");
    const std::string otherName = names.New("ending-other");
    const std::string madeName = names.New("ending-made");
    const auto body = [&] {
      CShMem made(name.c_str(), 4096, SHMEM_READ_WRITE, nullptr);
      InitRobustMutex(made);
      const int before = SharedViews();
      // A locker of another process that sleeps in the mutex as the first
      // holder ends (forked before any thread is).
      Child waiter([&](Child& self) {
        CShMem mine(name.c_str(), SHMEM_READ_WRITE, nullptr);
        if (self.Receive() != 'l') return 1;
        const int err = pthread_mutex_lock(MutexIn(mine));
        if (err != EOWNERDEAD) return 2;
        pthread_mutex_consistent(MutexIn(mine));
        pthread_mutex_unlock(MutexIn(mine));
        return 0;
      });
      for (int i = 0; i < 20; ++i) {
        std::atomic<int> failed(0);
        std::atomic<bool> locked(false);
        std::atomic<bool> go(false);
        std::thread holder([&] {
          CShMem* view = new CShMem(name.c_str(), SHMEM_READ_WRITE, nullptr);
          if (LockRobust(MutexIn(*view)) != 0) failed = 1;
          locked = true;
          while (!go.load()) usleep(100);
          delete view;
          // Named objects made and let go of, and robust mutexes locked and
          // unlocked, beside the mutex still held in the view.
          CProcMutex more(true, otherName.c_str());
          { CShMem scratch(madeName.c_str(), 4096, SHMEM_READ_WRITE, nullptr); }
          more.Unlock();
          more.Lock();
          more.Unlock();
          // made's, the view's and more's
          if (SharedViews() != before + 2) failed = 2;
        });  // ends holding the mutex
        while (!locked.load()) usleep(100);
        if (i == 0) {
          waiter.Send('l');
          if (!kelu_test::PollFor(10, [&] { return SleepsInALock(waiter.Pid()); })) failed = 3;
        }
        go = true;
        holder.join();
        if (failed.load() != 0) return 1 + failed.load();
        if (SharedViews() != before) {
          fprintf(stderr, "round %d: %d views mapped before, %d after the join\n", i, before,
                  SharedViews());
          return 5;
        }
      }
      if (waiter.Wait() != 0) return 6;
      Child next([&](Child&) {
        CShMem mine(name.c_str(), SHMEM_READ_WRITE, nullptr);
        if (pthread_mutex_trylock(MutexIn(mine)) != EOWNERDEAD) return 1;
        pthread_mutex_consistent(MutexIn(mine));
        pthread_mutex_unlock(MutexIn(mine));
        return 0;
      });
      return next.Wait() == 0 ? 0 : 7;
    };
    const int status =
        refused ? kelu_test::RunRefusing({{SYS_get_robust_list, EPERM}}, body) : Bounded(60, body);
    EXPECT_EQ(0, status) << (refused ? "get_robust_list refused" : "");
  }
}

// A view kept for a thread of the parent is the child's memory, which no
// list of the child reaches: the child lets it go at its next use of a view,
// while the parent keeps it until its thread lets go of the mutex.
TEST(DeferredViews, AForkedChildLetsGoOfTheViewsItsParentKeeps) {
  ScratchNames names;
  const std::string name = names.New("forked");
  const std::string otherName = names.New("forked-other");
  const int status = Bounded(20, [&] {
    CShMem made(name.c_str(), 4096, SHMEM_READ_WRITE, nullptr);
    InitRobustMutex(made);
    const int before = SharedViews();
    CShMem* view = new CShMem(name.c_str(), SHMEM_READ_WRITE, nullptr);
    if (LockRobust(MutexIn(*view)) != 0) return 1;
    delete view;
    if (SharedViews() != before + 1) return 2;  // kept: the list reaches it
    Child child([&](Child&) {
      { CShMem scratch(otherName.c_str(), 4096, SHMEM_READ_WRITE, nullptr); }
      return SharedViews() == before ? 0 : 1;
    });
    if (child.Wait() != 0) return 3;
    if (SharedViews() != before + 1) return 4;
    if (kelu_test::kTsan) return 0;  // the unlock through another address
    pthread_mutex_unlock(MutexIn(made));
    { CShMem scratch(otherName.c_str(), 4096, SHMEM_READ_WRITE, nullptr); }
    return SharedViews() == before ? 0 : 5;
  });
  EXPECT_EQ(0, status);
}

}  // namespace
