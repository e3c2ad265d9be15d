// Named mutexes let go of while a thread holds them (an exception, or a
// cancellation, leaves the critical section before its Unlock): the next user
// gets the mutex and is told its holder left it, no later lock or unlock of
// any mutex crashes, and a view of shared memory that holds a robust mutex
// its thread still holds stays mapped until the mutex is let go of.
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/seccomp.h"
#include "sync/named_util.h"
#include "sync/procmutex.h"
#include "sync/shmem.h"

namespace {

using Kelu::CProcMutex;
using Kelu::CShMem;
using kelu_test::Bounded;
using kelu_test::Child;
using kelu_test::ScratchNames;
using kelu_test::ShmExists;

// Takes the mutex of name twice and leaves by an exception, as a failure
// inside the critical section does.
void LeaveHeld(const std::string& name) {
  try {
    CProcMutex lock(true, name.c_str());
    lock.Lock();
    throw std::runtime_error("the critical section failed");
  } catch (const std::runtime_error&) {
  }
}

// How the next user takes the mutex: 0 when it got it and was told its
// holder left it; 1 when not told, 2 when it did not get it.
struct Taker {
  const char* form;
  std::function<int(const std::string& name)> take;
};

int Told(CProcMutex& mutex) {
  const int told = mutex.TakeOwnerDied() ? 0 : 1;
  mutex.Unlock();
  return told;
}

const Taker kTakers[] = {
    {"Lock",
     [](const std::string& name) {
       CProcMutex mine(name.c_str());
       mine.Lock();
       return Told(mine);
     }},
    {"TimedLock(0xFFFFFFFF)",
     [](const std::string& name) {
       CProcMutex mine(name.c_str());
       mine.TimedLock(0xFFFFFFFFu);
       return Told(mine);
     }},
    {"CProcMutex(true, name)",
     [](const std::string& name) {
       CProcMutex mine(true, name.c_str());
       return Told(mine);
     }},
    {"TryLock",
     [](const std::string& name) {
       CProcMutex mine(name.c_str());
       return mine.TryLock() ? Told(mine) : 2;
     }},
    {"TimedLock(ms)",
     [](const std::string& name) {
       CProcMutex mine(name.c_str());
       return mine.TimedLock(500u) ? Told(mine) : 2;
     }},
};

TEST(AbandonedProcMutex, AMutexLetGoWhileHeldGoesToTheNextUserWhoIsTold) {
  for (const bool holderEnds : {false, true}) {
    for (const Taker& t : kTakers) {
      ScratchNames names;
      const std::string name = names.New("abandoned");
      const int status = Bounded(10, [&] {
        // Keeps a use of the name, so the mutex outlives the holder's object.
        Child keeper([&](Child& self) {
          CProcMutex mine(false, name.c_str());
          self.Send('k');
          self.Receive();
          return 0;
        });
        if (keeper.Receive() != 'k') return 1;
        Child holder([&](Child& self) {
          LeaveHeld(name);
          self.Send('l');
          self.Receive();
          return 0;
        });
        if (holder.Receive() != 'l') return 2;
        if (holderEnds) {
          holder.Send('x');
          if (holder.Wait() != 0) return 3;
        }
        Child next([&](Child&) { return t.take(name); });
        const int taken = next.Wait();
        if (taken != 0) return 10 + taken;
        // Told once: the user after it takes a mutex nobody left.
        Child after([&](Child&) {
          CProcMutex mine(name.c_str());
          if (!mine.TryLock()) return 2;
          const bool told = mine.TakeOwnerDied();
          mine.Unlock();
          return told ? 1 : 0;
        });
        if (after.Wait() != 0) return 4;
        holder.Send('x');
        keeper.Send('x');
        if (holder.Wait() != 0 || keeper.Wait() != 0) return 5;
        return ShmExists(name) ? 6 : 0;
      });
      EXPECT_EQ(0, status) << t.form << (holderEnds ? ", the holder's process ended" : "");
    }
  }
}

// Mutex A held, an inner B left held by an exception: A's unlock and every
// later lock go on, and both names are usable again.
TEST(AbandonedProcMutex, AnInnerMutexLetGoWhileHeldLeavesTheOuterOneWhole) {
  ScratchNames names;
  const std::string outer = names.New("outer");
  const std::string inner = names.New("inner");
  const int status = Bounded(10, [&] {
    CProcMutex a(true, outer.c_str());
    LeaveHeld(inner);
    a.Unlock();
    if (!a.TryLock()) return 1;
    a.Unlock();
    if (ShmExists(inner)) return 2;  // its last user removed it
    Child other([&](Child&) {
      CProcMutex theirs(true, outer.c_str());
      CProcMutex again(true, inner.c_str());
      return theirs.TakeOwnerDied() || again.TakeOwnerDied() ? 1 : 0;
    });
    return other.Wait() == 0 ? 0 : 3;
  });
  EXPECT_EQ(0, status);
}

// One thread holds a mutex through two objects of its name; the one through
// which it took it first goes first. It lets go of its own level alone, and
// keeps its view while the thread still holds the mutex through the other,
// whose unlock then frees it, for a next user who is told nothing. Also
// where the thread's list of robust mutexes cannot be read.
TEST(AbandonedProcMutex, AnObjectLetGoWhileAnotherObjectOfItsThreadHoldsTheMutexLetsGoOfItsOwnLevel) {
  for (const bool refused : {false, true}) {
    ScratchNames names;
    const std::string name = names.New("two-objects");
    const std::string otherName = names.New("taken-after");
    const auto body = [&] {
      CProcMutex* first = new CProcMutex(true, name.c_str());
      CProcMutex other(true, otherName.c_str());
      CProcMutex second(name.c_str());
      second.Lock();
      delete first;
      Child during([&](Child&) {
        CProcMutex theirs(name.c_str());
        return theirs.TryLock() ? 1 : 0;
      });
      if (during.Wait() != 0) return 1;
      other.Unlock();
      second.Unlock();
      Child after([&](Child&) {
        CProcMutex theirs(name.c_str());
        if (!theirs.TryLock()) return 2;
        const bool told = theirs.TakeOwnerDied();
        theirs.Unlock();
        return told ? 1 : 0;
      });
      return after.Wait() == 0 ? 0 : 2;
    };
    const int status =
        refused ? kelu_test::RunRefusing({{SYS_get_robust_list, EPERM}}, body) : Bounded(10, body);
    EXPECT_EQ(0, status) << (refused ? "get_robust_list refused" : "");
  }
}

// Another thread holds the mutex through the object that goes: its view stays
// mapped, that thread's other mutexes work on, and once it ends (holding
// it) the next user takes the mutex over and is told.
TEST(AbandonedProcMutex, AnObjectLetGoWhileAnotherThreadHoldsTheMutexLeavesItToThatThreadsEnd) {
  ScratchNames names;
  const std::string name = names.New("other-thread");
  const std::string otherName = names.New("other-thread-more");
  const int status = Bounded(10, [&] {
    Child keeper([&](Child& self) {
      CProcMutex mine(false, name.c_str());
      self.Send('k');
      if (self.Receive() != 't') return 1;
      if (!mine.TryLock()) return 2;
      const bool told = mine.TakeOwnerDied();
      mine.Unlock();
      return told ? 0 : 3;
    });
    if (keeper.Receive() != 'k') return 1;
    CProcMutex* shared = new CProcMutex(false, name.c_str());
    std::atomic<int> step(0);
    std::thread holder([&] {
      shared->Lock();
      CProcMutex more(true, otherName.c_str());
      step = 1;
      while (step.load() != 2) usleep(1000);
      more.Unlock();
    });  // ends holding the mutex
    while (step.load() != 1) usleep(1000);
    delete shared;
    step = 2;
    holder.join();
    keeper.Send('t');
    return keeper.Wait() == 0 ? 0 : 2;
  });
  EXPECT_EQ(0, status);
}

// An object whose hold ended (its thread ended holding the mutex, or let go
// of it through another object) while the mutex went to its present holder
// through another object: letting go of the object leaves the mutex with
// that holder. Another process's TryLock fails until the holder's Unlock,
// which succeeds. Before, the object's release unlocked the mutex under its
// holder (another process got it) and the holder's Unlock threw "the current
// thread does not own the mutex".
TEST(AbandonedProcMutex, AnObjectLetGoOfAfterItsHoldEndedLeavesTheMutexWithItsPresentHolder) {
  struct Case {
    const char* what;
    // Takes the mutex through object through, ends that hold, and takes
    // the mutex again through present: whether present was told its holder
    // died, as it should be.
    bool (*take)(CProcMutex& through, CProcMutex& present);
    bool told;
    bool underTsan;  // false: the race detector cannot follow an unlock through another view
  };
  const Case kCases[] = {
      {"its thread ended holding it, taken over through another object",
       [](CProcMutex& through, CProcMutex& present) {
         std::thread([&] { through.Lock(); }).join();
         present.Lock();
         return present.TakeOwnerDied();
       },
       true, true},
      {"its thread let go of it through another object, and took it again through that one",
       [](CProcMutex& through, CProcMutex& present) {
         through.Lock();
         present.Unlock();
         present.Lock();
         return present.TakeOwnerDied();
       },
       false, false},
      {"another thread ended holding it, taken over through the object itself and another one",
       [](CProcMutex& through, CProcMutex& present) {
         std::thread([&] { through.Lock(); }).join();
         through.Lock();
         through.Unlock();
         present.Lock();
         return through.TakeOwnerDied();
       },
       true, true},
  };
  for (const Case& c : kCases) {
    if (kelu_test::kTsan && !c.underTsan) continue;
    ScratchNames names;
    const std::string name = names.New("present-holder");
    const int status = Bounded(10, [&] {
      CProcMutex present(false, name.c_str());
      CProcMutex* through = new CProcMutex(name.c_str());
      if (c.take(*through, present) != c.told) return 1;
      delete through;
      Child during([&](Child&) {
        CProcMutex theirs(name.c_str());
        return theirs.TryLock() ? 1 : 0;
      });
      if (during.Wait() != 0) return 2;
      try {
        present.Unlock();
      } catch (const Kelu::mutexExp&) {
        return 3;
      }
      Child after([&](Child&) {
        CProcMutex theirs(name.c_str());
        if (!theirs.TryLock()) return 1;
        const bool told = theirs.TakeOwnerDied();
        theirs.Unlock();
        return told ? 2 : 0;
      });
      return after.Wait() == 0 ? 0 : 4;
    });
    EXPECT_EQ(0, status) << c.what;
  }
}

// A view of shared memory that holds a program's own robust mutex, which the
// thread that lets the view go still holds: the view stays mapped, so the
// thread's later unlocks of other mutexes work, and at its end the system
// hands the mutex on to the next locker, who is told.
TEST(AbandonedProcMutex, AViewHoldingARobustMutexItsThreadHoldsStaysMappedUntilTheThreadEnds) {
  ScratchNames names;
  const std::string name = names.New("view");
  const std::string otherName = names.New("view-more");
  const int status = Bounded(10, [&] {
    CShMem made(name.c_str(), 4096, Kelu::SHMEM_READ_WRITE, nullptr);
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(static_cast<pthread_mutex_t*>(made.GetAddress()), &attr);
    pthread_mutexattr_destroy(&attr);
    std::thread holder([&] {
      CShMem* view = new CShMem(name.c_str(), Kelu::SHMEM_READ_WRITE, nullptr);
      pthread_mutex_lock(static_cast<pthread_mutex_t*>(view->GetAddress()));
      CProcMutex more(true, otherName.c_str());
      delete view;
      more.Unlock();
    });  // ends holding the mutex
    holder.join();
    Child next([&](Child&) {
      CShMem mine(name.c_str(), Kelu::SHMEM_READ_WRITE, nullptr);
      pthread_mutex_t* mutex = static_cast<pthread_mutex_t*>(mine.GetAddress());
      // Its holder is gone: the system has handed it on already.
      if (pthread_mutex_trylock(mutex) != EOWNERDEAD) return 1;
      pthread_mutex_consistent(mutex);
      pthread_mutex_unlock(mutex);
      return 0;
    });
    return next.Wait() == 0 ? 0 : 1;
  });
  EXPECT_EQ(0, status);
}

}  // namespace
