/*
 * Tests the cross-process event CProcEvent, which lives in a named shared-memory object beside a
 * companion named mutex called after it with ".lock", using real child processes made by Child.
 * The tests check how creators and openers agree on the initial state and on who sets the event
 * up. They check that a Raise wakes waiters in another process, and that the event lasts until its
 * last user leaves, when both names go. They also check that it keeps working when processes die
 * in its constructor, while holding its lock, or anywhere inside Raise. Seams swap POSIX calls
 * reached through GetNamedPosixCalls and GetSyncPosixCalls to inject failures or stop points.
 * Bounded runs a body in a process of its own and returns its status, where each nonzero value
 * names the step that failed.
 */
#include "sync/procevent.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/sanitizer.h"
#include "common/seam.h"
#include "common/text.h"
#include "platform/futex.h"
#include "sync/named_util.h"
#include "sync/posix_named.h"
#include "sync/posix_sync.h"
#include "sync/procmutex.h"

namespace {

using Kelu::CProcEvent;
using Kelu::CProcMutex;
using Kelu::eventExp;
using Kelu::GetNamedPosixCalls;
using kelu_test::Bounded;
using kelu_test::Catch;
using kelu_test::Child;
using kelu_test::Failure;
using kelu_test::ScopedSeam;
using kelu_test::ScratchNames;
using kelu_test::ShmExists;
using kelu_test::Stopwatch;
using Clock = std::chrono::steady_clock;

TEST(ProcEvent, TheCreatorsInitialStateIsSeenByOpenersAndKeptByLaterCreators) {
  ScratchNames names;
  const std::string name = names.New("event");
  // Made on the heap so that deleting it mid-test shows when the last user leaves.
  CProcEvent* creator = new CProcEvent(true, name.c_str());
  EXPECT_TRUE(creator->IsCreator());
  EXPECT_TRUE(ShmExists(name));
  EXPECT_TRUE(ShmExists(name + ".lock"));  // the companion mutex
  // A wait does not use up the raised state: the child's three waits below all succeed, and only
  // an explicit Reset clears it.
  EXPECT_TRUE(creator->TryWait());
  Child opener([&](Child&) {
    CProcEvent mine(name.c_str());
    return mine.TryWait() && mine.TimedWait(0u) && mine.Wait() ? 0 : 1;
  });
  EXPECT_EQ(0, opener.Wait());
  {
    // An existing event keeps its state whatever the second creator asks.
    CProcEvent second(false, ("/" + name).c_str());
    EXPECT_FALSE(second.IsCreator());
    EXPECT_TRUE(second.TryWait());
    second.Reset();
  }
  EXPECT_TRUE(ShmExists(name));
  EXPECT_TRUE(ShmExists(name + ".lock"));
  // The Reset made through second is seen here because both map the same object.
  EXPECT_FALSE(creator->TimedWait(0u));
  delete creator;
  // Deleting the only remaining user removes both the event's name and its companion's.
  EXPECT_FALSE(ShmExists(name));
  EXPECT_FALSE(ShmExists(name + ".lock"));

  // With the names gone, the name-only constructor opens without creating and throws eventExp. The
  // message stacks the event's context over the shared-memory call's, and that call's name carries
  // a leading slash.
  const Failure open = Catch<eventExp>([&] { CProcEvent late(name.c_str()); });
  EXPECT_EQ(1, open.code);
  EXPECT_EQ("CProcEvent::CProcEvent - failed open named event\n"
            "  name = " + name + "\n"
            "@ OpenSharedMemoryObject - failed create shared memory object\n"
            "  smo name    = /" + name + "\n"
            "  flag        = 0x2\n"
            "  access mode = 0666\n"
            "  error code  = 2\n"
            "  error desc  = the shared memory object does not exist",
            open.message);
}

TEST(ProcEvent, AWideNameHasAWideCompanion) {
  ScratchNames names;
  const std::string name = names.New("wide");
  // Widened char by char, so it names the same text as name.
  const std::wstring wide(name.begin(), name.end());
  CProcEvent creator(false, wide.c_str());
  // The companion is named after the narrow text. A Raise through a narrow-name opener is then
  // seen by the wide-name creator.
  EXPECT_TRUE(ShmExists(name + ".lock"));
  CProcEvent opener(name.c_str());
  opener.Raise();
  EXPECT_TRUE(creator.TryWait());
}

TEST(ProcEvent, ARaiseInOneProcessWakesWaitersInAnotherAndResetIsSeenByBoth) {
  ScratchNames names;
  const std::string name = names.New("xproc");
  CProcEvent event(false, name.c_str());
  Child waiter([&](Child& self) {
    CProcEvent mine(name.c_str());
    // 'w' tells the parent the child has opened the event and is about to wait.
    self.Send('w');
    if (!mine.Wait()) return 1;
    self.Send('r');
    self.Receive();  // the parent has reset it
    return mine.TimedWait(0u) ? 2 : 0;
  });
  ASSERT_EQ('w', waiter.Receive());
  const Clock::time_point start = Clock::now();
  // Nothing has raised it yet, so a 30 ms wait times out. It must take at least 29 ms, which
  // leaves one millisecond for the truncated count.
  EXPECT_FALSE(event.TimedWait(30u));
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(),
            29);
  event.Raise();
  ASSERT_EQ('r', waiter.Receive());
  // Reset only after the waiter reported it woke. Its TimedWait(0u) after 'x' must then see the
  // cleared state and return 0.
  event.Reset();
  waiter.Send('x');
  EXPECT_EQ(0, waiter.Wait());
  EXPECT_FALSE(event.TryWait());

  Child raiser([&](Child& self) {
    CProcEvent mine(name.c_str());
    self.Receive();
    mine.Raise();
    return 0;
  });
  // The 20 ms delay lets the parent enter its wait before the raiser is told to raise.
  std::thread go([&] {
    usleep(20 * 1000);
    raiser.Send('g');
  });
  // The limit is far beyond the 20 ms delay, so only the other process's Raise can end this wait.
  EXPECT_TRUE(event.TimedWait(0xFFFFFFFEu));
  go.join();
  EXPECT_EQ(0, raiser.Wait());
}

TEST(ProcEvent, AWaitGivesUpOneLevelOfItsOuterMutexWhileItSleeps) {
  ScratchNames names;
  const std::string name = names.New("outer");
  const std::string outerName = names.New("outer-mutex");
  CProcEvent event(false, name.c_str());
  CProcMutex outer(false, outerName.c_str());
  std::atomic<bool> otherTook(false);
  outer.Lock();
  std::thread other([&] {
    // Takes the outer mutex once the waiter has let it go.
    while (!outer.TryLock()) usleep(1000);
    otherTook = true;
    event.Raise();
    outer.Unlock();
  });
  // With a zero limit there is no sleep, so the outer mutex is never given up and the other thread
  // keeps polling.
  EXPECT_FALSE(event.TimedWait(outer, 0u));  // no wait: the outer lock is untouched
  // While it sleeps, the wait releases outer. The thread then takes it, raises and unlocks, and
  // the wait takes outer back before returning true.
  EXPECT_TRUE(event.Wait(outer));
  other.join();
  EXPECT_TRUE(otherTook);
  // The waiter holds the outer mutex again.
  std::thread check([&] { EXPECT_FALSE(outer.TryLock()); });
  check.join();
  outer.Unlock();
}

// A child that opens the event and waits in it until it is killed.
int WaitUntilKilled(const std::string& name, bool timed, Child& self) {
  CProcEvent mine(name.c_str());
  self.Send('w');
  // 600000 ms is ten minutes, so neither kind of wait ends on its own before the kill.
  if (timed) return mine.TimedWait(600000u) ? 0 : 1;
  return mine.Wait() ? 0 : 1;
}

TEST(ProcEvent, AWaiterKilledInsideItsWaitLeavesTheEventWorking) {
  // Each pass kills a waiter asleep in one of the two kinds of wait.
  for (const bool timed : {false, true}) {
    ScratchNames names;
    const std::string name = names.New("dead-waiter");
    const int status = Bounded(20, [&] {
      CProcEvent owner(false, name.c_str());
      {
        Child waiter([&](Child& self) { return WaitUntilKilled(name, timed, self); });
        if (waiter.Receive() != 'w') return 1;
        // Kill only once the child is asleep, so the kill lands inside the wait rather than before
        // it.
        if (!kelu_test::FallsAsleep(waiter.Pid())) return 2;
        waiter.Kill();
      }
      // Both calls must still complete after a waiter died inside them.
      owner.Raise();
      owner.Reset();
      Child live([&](Child& self) {
        CProcEvent mine(name.c_str());
        const Stopwatch clock;
        if (mine.TimedWait(300u)) return 1;  // nobody raised it: the limit ends it
        const double took = clock.Seconds();
        // The 300 ms limit must hold: no sooner than 0.29 s, and no later than 0.3 s plus the
        // HangBound(1) slack.
        if (took < 0.29 || took > 0.3 + kelu_test::HangBound(1)) return 2;
        self.Send('a');
        return mine.TimedWait(3000u) ? 0 : 3;
      });
      if (live.Receive() != 'a') return 3;
      if (!kelu_test::FallsAsleep(live.Pid())) return 4;
      // This Raise is what ends the child's second, 3000 ms wait.
      owner.Raise();
      if (live.Wait() != 0) return 10 + live.Wait();
      owner.Reset();
      // The owner sees its own Reset. The test also relies on the owner's destructor returning
      // when the lambda ends.
      return owner.TryWait() ? 5 : 0;  // and the owner's destructor returns
    });
    EXPECT_EQ(0, status) << (timed ? "TimedWait" : "Wait");
  }
}

// Whether a Raise of event wakes a process that waits on the event of that
// name: 0, or the number of the step that failed.
int RaiseWakesAnotherProcess(CProcEvent& event, const std::string& name) {
  Child waiter([&](Child& self) {
    CProcEvent mine(name.c_str());
    self.Send('w');
    return mine.TimedWait(5000u) ? 0 : 1;
  });
  // Steps are numbered from 11, so a caller that passes the result on can tell them from its own
  // codes.
  if (waiter.Receive() != 'w') return 11;
  if (!kelu_test::FallsAsleep(waiter.Pid())) return 12;
  event.Raise();
  // The raiser sees its own Raise as well as the waiter does.
  if (!event.TryWait()) return 13;
  return waiter.Wait() == 0 ? 0 : 14;
}

TEST(ProcEvent, AProcessKilledHoldingTheEventsLockLeavesTheEventWorking) {
  ScratchNames names;
  const std::string name = names.New("dead-lock");
  const int status = Bounded(10, [&] {
    CProcEvent owner(false, name.c_str());
    {
      Child holder([&](Child& self) {
        // Opens the companion mutex directly by its name and dies holding it. The owner's next
        // Raise must get past a holder that died.
        CProcMutex lock((name + ".lock").c_str());
        lock.Lock();
        self.Send('h');
        self.Receive();
        return 0;
      });
      if (holder.Receive() != 'h') return 1;
      holder.Kill();
    }
    return RaiseWakesAnotherProcess(owner, name);
  });
  EXPECT_EQ(0, status);
}

// Doubles that stop a creator in its constructor: they tell the parent and
// wait to be killed.
Child* stopped = nullptr;
[[noreturn]] void StopHere() {
  stopped->Send('s');
  // Never returns, so the parent can kill the child at exactly this point.
  for (;;) pause();
}
// Replaces posix_fallocate, so the creator stops before the event's object has its size.
int StopInAllocate(int, off_t, off_t) { StopHere(); }
int StopOnceNamed(int fromDir, const char* from, int toDir, const char* to, int flags) {
  // Stops only after a successful real linkat, once the event's object carries its name. A failed
  // link returns -1 as linkat does.
  if (linkat(fromDir, from, toDir, to, flags) == 0) StopHere();
  return -1;
}
int StopAtCompanion(const char* name, int flags, mode_t mode) {
  const std::string text(name);
  // The size check keeps the compare in range. For "/ev.lock", size 8, it compares characters 3 to
  // 7 with ".lock".
  if (text.size() > 5 && text.compare(text.size() - 5, 5, ".lock") == 0) StopHere();
  return shm_open(name, flags, mode);
}
// Stops while the event's lock is being initialised, after both objects exist.
int StopInMutexInit(pthread_mutex_t*, const pthread_mutexattr_t*) { StopHere(); }

TEST(ProcEvent, ACreatorKilledInItsConstructorLeavesANameTheNextCreatorOrOpenerSetsUp) {
  struct Case {
    const char* where;
    std::function<void()> stop;
    bool named;  // whether the event's object has its name by then
  };
  const Case kCases[] = {
      {"sizing the event", [] { GetNamedPosixCalls().posix_fallocate = StopInAllocate; }, false},
      {"once the event has its name", [] { GetNamedPosixCalls().linkat = StopOnceNamed; }, true},
      {"between the event and its lock", [] { GetNamedPosixCalls().shm_open = StopAtCompanion; },
       true},
      {"initialising the event's lock",
       [] { Kelu::GetSyncPosixCalls().pthread_mutex_init = StopInMutexInit; }, true},
  };
  // Each case is followed once by a creator and once by an opener.
  for (const Case& c : kCases) {
    // The next process creates, or only opens: either takes the set-up over,
    // or, where the creator left no name, a creator makes the event anew.
    for (const bool opening : {false, true}) {
      ScratchNames names;
      const std::string name = names.New("midway");
      const int status = Bounded(10, [&] {
        {
          Child creator([&](Child& self) {
            // Set in the child, so the parent's stopped is untouched.
            stopped = &self;
            c.stop();
            CProcEvent mine(false, name.c_str());
            return 0;
          });
          if (creator.Receive() != 's') return 1;
          creator.Kill();
        }
        // A creator that died before naming its object leaves nothing, so an opener must fail with
        // code 1. A creator goes on to make the event anew.
        if (!c.named) {
          if (ShmExists(name)) return 5;
          if (opening) {
            return Catch<eventExp>([&] { CProcEvent late(name.c_str()); }).code == 1 ? 0 : 6;
          }
        }
        {
          // Held by unique_ptr so it is gone before the final name check.
          std::unique_ptr<CProcEvent> next(opening ? new CProcEvent(name.c_str())
                                                   : new CProcEvent(true, name.c_str()));
          // An opener reports IsCreator as well when it takes over the set-up left behind.
          if (!next->IsCreator()) return 2;             // it set the event up
          // The creator asked for a raised event, so TryWait must be true. An opener that took
          // over sets it up unraised, so TryWait must be false.
          if (next->TryWait() == opening) return 3;     // with the state asked for
          // Cleared so that the helper's waiter really sleeps before the Raise.
          next->Reset();
          const int woken = RaiseWakesAnotherProcess(*next, name);
          if (woken != 0) return woken;
        }
        // The last to leave removes both names.
        return ShmExists(name) || ShmExists(name + ".lock") ? 4 : 0;
      });
      EXPECT_EQ(0, status) << c.where << (opening ? ", then opened" : ", then created");
    }
  }
}

// A double that holds a creator back before it makes the event's lock, until
// the parent lets it go on.
int PauseAtCompanion(const char* name, int flags, mode_t mode) {
  const std::string text(name);
  // Pauses only while stopped is set. Clearing it below lets every later shm_open, including one
  // by the joiner's copy, go straight through.
  if (text.size() > 5 && text.compare(text.size() - 5, 5, ".lock") == 0 && stopped != nullptr) {
    stopped->Send('s');
    stopped->Receive();
    stopped = nullptr;
  }
  return shm_open(name, flags, mode);
}

// Whether the shared-memory object of name exists within a generous while.
bool Appears(const std::string& name) {
  const Stopwatch clock;
  while (!ShmExists(name)) {
    // Polls every millisecond and gives up after HangBound(5) seconds.
    if (clock.Seconds() > kelu_test::HangBound(5)) return false;
    usleep(1000);
  }
  return true;
}

TEST(ProcEvent, ALockMadeByAProcessThatLeftKeepsTheEventWorking) {
  ScratchNames names;
  const std::string name = names.New("joiner-made");
  const int status = Bounded(20, [&] {
    Child creator([&](Child& self) {
      stopped = &self;
      // Armed before construction, so the creator names the event and then waits before making its
      // lock.
      GetNamedPosixCalls().shm_open = PauseAtCompanion;
      CProcEvent mine(false, name.c_str());
      self.Send('c');
      self.Receive();  // the joiner has left
      mine.Raise();
      if (!mine.TryWait()) return 1;
      mine.Reset();
      if (mine.TimedWait(0u)) return 2;
      return 0;
    });
    if (creator.Receive() != 's') return 1;
    Child joiner([&](Child& self) {
      // Arrives while the creator is paused, makes the missing lock and uses the event.
      CProcEvent mine(false, name.c_str());
      mine.Raise();
      mine.Reset();
      self.Send('j');
      self.Receive();
      return 0;
    });
    // The creator goes on once the joiner has made the event's lock.
    if (!Appears(name + ".lock")) return 2;
    creator.Send('g');
    if (joiner.Receive() != 'j') return 3;
    if (creator.Receive() != 'c') return 4;
    // The joiner leaves first. The creator must then go on using a lock whose maker has left.
    joiner.Send('x');
    if (joiner.Wait() != 0) return 5;
    creator.Send('x');
    const int ended = creator.Wait();
    if (ended != 0) return ended == 255 ? 6 : 7;
    // After both have left, neither name remains.
    return ShmExists(name) || ShmExists(name + ".lock") ? 8 : 0;
  });
  EXPECT_EQ(0, status);
}

TEST(ProcEvent, TheEventLastsUntilItsLastUserLeavesWhoeverCreatedIt) {
  ScratchNames names;
  const std::string name = names.New("last-out");
  const int status = Bounded(20, [&] {
    CProcEvent* creator = new CProcEvent(false, name.c_str());
    Child user([&](Child& self) {
      CProcEvent mine(name.c_str());
      self.Send('o');
      if (!mine.Wait()) return 1;
      mine.Reset();
      self.Send('r');
      self.Receive();
      return 0;
    });
    // The user must be asleep in Wait before the creator leaves.
    if (user.Receive() != 'o' || !kelu_test::FallsAsleep(user.Pid())) return 1;
    delete creator;
    // The creator's delete leaves both names, since the user still has the event.
    if (!ShmExists(name) || !ShmExists(name + ".lock")) return 2;
    {
      // A process that comes now joins the event the user still has.
      CProcEvent late(true, name.c_str());
      // Asking for a raised state does not change an existing event. It is still unraised, since
      // nothing has raised it.
      if (late.IsCreator() || late.TryWait()) return 3;
      // This Raise wakes the user, which resets before replying 'r'.
      late.Raise();
      if (user.Receive() != 'r') return 4;
      if (late.TryWait()) return 5;  // the user's Reset
      user.Send('x');
      if (user.Wait() != 0) return 6;
      // The names stay while late still holds the event, even after the user ended.
      if (!ShmExists(name) || !ShmExists(name + ".lock")) return 7;
    }
    return ShmExists(name) || ShmExists(name + ".lock") ? 8 : 0;
  });
  EXPECT_EQ(0, status);
}

TEST(ProcEvent, AForkedChildThatDestroysItsCopyLeavesTheParentsUseAlone) {
  ScratchNames names;
  const std::string name = names.New("forked-copy");
  CProcEvent* event = new CProcEvent(false, name.c_str());
  Child child([&](Child&) {
    // Runs in the forked child. Deleting the copy must not remove the names or count as the parent
    // leaving.
    delete event;  // the copy of the parent's object
    return 0;
  });
  ASSERT_EQ(0, child.Wait());
  EXPECT_TRUE(ShmExists(name));
  EXPECT_TRUE(ShmExists(name + ".lock"));
  {
    // Comes and goes without removing the names, because the parent's use still counts.
    CProcEvent other(name.c_str());  // comes and goes: the parent still has it
  }
  EXPECT_TRUE(ShmExists(name));
  event->Raise();
  EXPECT_TRUE(event->TryWait());
  delete event;
  // The parent's delete is the last use, so both names go.
  EXPECT_FALSE(ShmExists(name));
  EXPECT_FALSE(ShmExists(name + ".lock"));
}

// A forked child counts as a user of its own: its copy stays usable after its
// parent let go, and a process that comes meanwhile joins the same event.
TEST(ProcEvent, AForkedChildKeepsItsCopyWhenItsParentLetsGoFirst) {
  ScratchNames names;
  const std::string name = names.New("forked-keeps");
  const int status = kelu_test::Bounded(20, [&] {
    CProcEvent* event = new CProcEvent(false, name.c_str());
    Child child([&](Child& self) {
      self.Receive();
      // The child raises through its copy after the parent deleted its own.
      event->Raise();
      if (!event->TryWait()) return 1;
      self.Send('r');
      self.Receive();
      delete event;
      return 0;
    });
    // The parent leaves first, yet the names must stay for the child.
    delete event;
    if (!ShmExists(name) || !ShmExists(name + ".lock")) return 1;
    child.Send('g');
    if (child.Receive() != 'r') return 2;
    {
      CProcEvent late(name.c_str());
      // The late opener sees the child's Raise, so they share one event.
      if (!late.TryWait()) return 3;
    }
    child.Send('x');
    if (child.Wait() != 0) return 4;
    return ShmExists(name) || ShmExists(name + ".lock") ? 5 : 0;
  });
  EXPECT_EQ(0, status);
}

TEST(ProcEvent, ProcessesOpeningAndClosingOneEventAtOnceNeverBreakIt) {
  // Each round uses a fresh name and a random number of processes.
  const int kRounds = kelu_test::kSanitized ? 10 : 25;
  std::minstd_rand random(7);
  for (int round = 0; round < kRounds; ++round) {
    ScratchNames names;
    const std::string name = names.New("churn");
    // Between 2 and 6 processes per round.
    const int users = 2 + static_cast<int>(random() % 5);
    const unsigned seed = random();
    const int status = Bounded(30, [&] {
      std::vector<std::unique_ptr<Child>> children;
      for (int i = 0; i < users; ++i) {
        // Each child gets its own seed, so their timings and choices differ.
        const unsigned mine = seed + static_cast<unsigned>(i);
        children.emplace_back(new Child([&, mine](Child& self) {
          std::minstd_rand pick(mine);
          self.Receive();
          // A stagger of up to 0.5 ms spreads the constructors and destructors over one another.
          usleep(pick() % 500);
          // About a third of the children only open, and may find no event.
          const bool opening = pick() % 3 == 0;
          std::unique_ptr<CProcEvent> event;
          try {
            event.reset(opening ? new CProcEvent(name.c_str()) : new CProcEvent(false, name.c_str()));
          } catch (const eventExp& e) {
            // Only an event that is not there may fail to open.
            return opening && kelu_test::Str(e.message).find("does not exist") != std::string::npos ? 0 : 1;
          }
          // Results are ignored here. Each call only has to neither throw nor hang.
          for (int step = 0; step < 4; ++step) {
            event->Raise();
            usleep(pick() % 300);
            event->TryWait();
            event->Reset();
            event->TimedWait(1u);
          }
          return 0;
        }));
      }
      for (auto& child : children) child->Send('g');
      for (size_t i = 0; i < children.size(); ++i) {
        const int ended = children[i]->Wait();
        // The code carries the index of the child that failed.
        if (ended != 0) return ended == 255 ? 10 + static_cast<int>(i) : 20 + static_cast<int>(i);
      }
      // After every child has left, neither name may remain.
      return ShmExists(name) || ShmExists(name + ".lock") ? 2 : 0;
    });
    ASSERT_EQ(0, status) << "round " << round << ", " << users << " processes";
  }
}

// Fails at once with EINVAL without locking anything.
int FailLock(pthread_mutex_t*) { return EINVAL; }
int FailUnmap(void*, size_t) {
  // Fails as munmap does, through errno and -1.
  errno = EINVAL;
  return -1;
}

TEST(ProcEvent, AFailureOfItsLockIsTheEventsOwnFailure) {
  const std::string lockFailure =
      "\n@ CProcMutex::Lock - failed lock mutex\n"
      "  error code = 22\n"
      "  error desc = mutex object does not correctly initialized";
  // A timed wait takes the lock by its deadline.
  const std::string timedLockFailure =
      "\n@ TimedLock - failed lock mutex\n"
      "  error code = 22\n"
      "  error desc = mutex object does not correctly initialized";
  struct Case {
    const char* call;
    std::function<void(CProcEvent&, CProcMutex&)> run;
    int code;
    std::string message;
  };
  // Each case names the call, the code eventExp must carry, and the message. The lock's own
  // failure is stacked under the event's context.
  const Case kCases[] = {
      {"Raise", [](CProcEvent& e, CProcMutex&) { e.Raise(); }, 7,
       "RaiseEvent - failed raise event" + lockFailure},
      {"Reset", [](CProcEvent& e, CProcMutex&) { e.Reset(); }, 7,
       "ResetEvent - failed reset event" + lockFailure},
      {"TryWait", [](CProcEvent& e, CProcMutex&) { e.TryWait(); }, 4,
       "WaitEvent - failed wait event" + lockFailure},
      {"Wait", [](CProcEvent& e, CProcMutex&) { e.Wait(); }, 4,
       "WaitEvent - failed wait event" + lockFailure},
      {"TimedWait", [](CProcEvent& e, CProcMutex&) { e.TimedWait(10u); }, 4,
       "TimedWaitEvent - failed wait event" + timedLockFailure},
      {"Wait(outer)", [](CProcEvent& e, CProcMutex& outer) { e.Wait(outer); }, 4,
       "WaitEvent - failed wait event" + lockFailure},
  };
  for (const Case& c : kCases) {
    ScratchNames names;
    const std::string name = names.New("lock-fails");
    const std::string outerName = names.New("lock-fails-outer");
    // In a process of its own: a failure that escapes ends it.
    const int status = Bounded(10, [&] {
      CProcEvent event(false, name.c_str());
      CProcMutex outer(false, outerName.c_str());
      // Held for the Wait(outer) case, which needs its caller to own the outer mutex.
      outer.Lock();
      Failure failure;
      {
        // Every lock of the named mutex tries it first.
        ScopedSeam<int (*)(pthread_mutex_t*)> seam(
            Kelu::GetSyncPosixCalls().pthread_mutex_trylock, FailLock);
        // The seam puts the real trylock back as it goes out of scope, before the event is used
        // again.
        failure = Catch<eventExp>([&] { c.run(event, outer); });
      }
      if (!failure.thrown) return 1;
      if (failure.code != c.code) return 2;
      if (failure.message != c.message) return 3;
      outer.Unlock();
      // The event works on.
      event.Raise();
      // Once the seam is gone, Raise and TryWait succeed. The failed call left no lock held and no
      // state stuck.
      return event.TryWait() ? 0 : 4;
    });
    EXPECT_EQ(0, status) << c.call;
  }

  ScratchNames names;
  const std::string name = names.New("close-fails");
  const int status = Bounded(10, [&] {
    CProcEvent* event = new CProcEvent(false, name.c_str());
    Failure failure;
    {
      ScopedSeam<int (*)(void*, size_t)> seam(GetNamedPosixCalls().munmap, FailUnmap);
      // The destructor throws when munmap fails underneath it.
      failure = Catch<eventExp>([&] { delete event; });
    }
    if (!failure.thrown || failure.code != 3) return 1;
    const std::string head =
        "CProcEvent::~CProcEvent - failed close named event\n"
        "@ CProcMutex::~CProcMutex - failed close mutex\n"
        "@ CShMem::~CShMem - failed unmap shared memory object\n";
    // Only the head is compared, since the lines after it carry the system's error details.
    return failure.message.compare(0, head.size(), head) == 0 ? 0 : 2;
  });
  EXPECT_EQ(0, status);
}

// Counts the sleeps begun on an event's futex word.
std::atomic<int> sleepsBegun(0);
int CountingWait(const uint32_t* word, uint32_t expected, const struct timespec* deadline) {
  sleepsBegun.fetch_add(1);
  // Counts, then sleeps as the real call would.
  return Kelu::FutexWait(word, expected, deadline);
}

// Passes the event and outer mutex to the thread started through pthread_create.
struct CancelFixture {
  CProcEvent* event;
  CProcMutex* outer;
};

void* WaitHoldingTheOuterMutex(void* arg) {
  CancelFixture& f = *static_cast<CancelFixture*>(arg);
  f.outer->Lock();
  struct Release {
    CProcMutex& outer;
    ~Release() { outer.Unlock(); }
  } release{*f.outer};
  f.event->Wait(*f.outer);
  return nullptr;
}

TEST(ProcEvent, ACancelledWaitUnwindsAndTakesItsOuterMutexBack) {
  ScratchNames names;
  const std::string name = names.New("cancel");
  const std::string outerName = names.New("cancel-outer");
  CProcEvent event(false, name.c_str());
  CProcMutex outer(false, outerName.c_str());
  ScopedSeam<int (*)(const uint32_t*, uint32_t, const struct timespec*)> counting(
      GetNamedPosixCalls().futex_wait, CountingWait);
  sleepsBegun = 0;
  CancelFixture f{&event, &outer};
  pthread_t thread;
  ASSERT_EQ(0, pthread_create(&thread, nullptr, WaitHoldingTheOuterMutex, &f));
  while (sleepsBegun.load() == 0) std::this_thread::yield();
  ASSERT_EQ(0, pthread_cancel(thread));
  void* result = nullptr;
  ASSERT_EQ(0, pthread_join(thread, &result));
  // The thread ended through cancellation, not by Wait returning.
  EXPECT_EQ(PTHREAD_CANCELED, result);
  // Taken back on the way out and released by its holder, not left behind.
  EXPECT_TRUE(outer.TryLock());
  EXPECT_FALSE(outer.TakeOwnerDied());
  outer.Unlock();
  // A cancelled wait did not raise the event.
  EXPECT_FALSE(event.TryWait());
}

// Doubles that kill the calling process at one call of Raise.
int KillAtLock(pthread_mutex_t*) {
  // SIGKILL cannot be caught, so Raise never gets past this call.
  raise(SIGKILL);
  return 0;
}
int KillAtUnlock(pthread_mutex_t*) {
  raise(SIGKILL);
  return 0;
}
int KillAtWake(uint32_t*) {
  raise(SIGKILL);
  return 0;
}
int KillAfterWake(uint32_t* word) {
  // Waiters are woken, but the raiser dies still holding the event's lock.
  Kelu::FutexWakeAll(word);
  raise(SIGKILL);
  return 0;
}

// A child that opens the event and waits for a Raise without limit; it is
// asleep when this returns (null when it did not get there).
std::unique_ptr<Child> SleepingWaiter(const std::string& name) {
  std::unique_ptr<Child> waiter(new Child([&](Child& self) {
    CProcEvent mine(name.c_str());
    self.Send('w');
    return mine.Wait() ? 0 : 1;
  }));
  // Null when the handshake or the sleep check fails. Callers treat null as a failed step.
  if (waiter->Receive() != 'w' || !kelu_test::FallsAsleep(waiter->Pid())) return nullptr;
  return waiter;
}

// Whether the child ends within HangBound(seconds) with status 0.
bool EndsWell(Child& child, double seconds) {
  const Stopwatch clock;
  while (clock.Seconds() < kelu_test::HangBound(seconds)) {
    // A zombie has exited. Wait then reaps it and gives its status.
    if (kelu_test::ProcessState(child.Pid()) == 'Z') return child.Wait() == 0;
    usleep(1000);
  }
  return false;
}

TEST(ProcEvent, ARaiserKilledAnywhereInRaiseLeavesNoWaiterAsleepAfterTheNextRaise) {
  struct Case {
    const char* where;
    std::function<void()> kill;
  };
  // Each case kills the raiser at one point of Raise: taking the lock, before or after waking, or
  // releasing the lock.
  const Case kCases[] = {
      {"taking the event's lock",
       [] { Kelu::GetSyncPosixCalls().pthread_mutex_trylock = KillAtLock; }},
      {"before the wake", [] { GetNamedPosixCalls().futex_wake = KillAtWake; }},
      {"after the wake", [] { GetNamedPosixCalls().futex_wake = KillAfterWake; }},
      {"giving the event's lock back",
       [] { Kelu::GetSyncPosixCalls().pthread_mutex_unlock = KillAtUnlock; }},
  };
  for (const Case& c : kCases) {
    ScratchNames names;
    const std::string name = names.New("dead-raiser");
    const int status = Bounded(30, [&] {
      CProcEvent owner(false, name.c_str());
      std::vector<std::unique_ptr<Child>> waiters;
      // Both waiters are asleep before the raiser dies.
      for (int i = 0; i < 2; ++i) {
        waiters.push_back(SleepingWaiter(name));
        if (!waiters.back()) return 1;
      }
      {
        Child raiser([&](Child&) {
          CProcEvent mine(name.c_str());
          // Armed after the event is opened, so only the Raise meets the kill.
          c.kill();
          mine.Raise();
          return 0;
        });
        if (raiser.Wait() != 100) return 2;  // killed inside Raise
      }
      // This Raise must wake both waiters, whatever state the dead raiser left.
      owner.Raise();
      for (size_t i = 0; i < waiters.size(); ++i) {
        if (!EndsWell(*waiters[i], 5)) return 10 + static_cast<int>(i);
      }
      // And a waiter that falls asleep after the death is woken too.
      owner.Reset();
      std::unique_ptr<Child> later = SleepingWaiter(name);
      if (!later) return 3;
      owner.Raise();
      return EndsWell(*later, 5) ? 0 : 4;
    });
    EXPECT_EQ(0, status) << c.where;
  }
}

// A sleep of a locker of the event's lock (on the mutex's lock word) that,
// once woken to take the mutex, tells the parent and waits to be killed
// instead: a locker killed as the mutex is handed to it.
int WokenAndStopped(const uint32_t* word, uint32_t expected, const struct timespec* deadline) {
  // Returns the real result unless the sleeper was woken. 0 means woken, to take the mutex, and
  // then the process stops there.
  const int err = Kelu::FutexWait(word, expected, deadline);
  if (err == 0) StopHere();
  return err;
}

TEST(ProcEvent, ARaiserKilledAsItIsHandedTheEventsLockLeavesNoWaiterAsleep) {
  ScratchNames names;
  const std::string name = names.New("handed-lock");
  const int status = Bounded(30, [&] {
    CProcEvent owner(false, name.c_str());
    // Holds the event's lock, and gives it back on the parent's word.
    Child holder([&](Child& self) {
      CProcMutex lock((name + ".lock").c_str());
      lock.Lock();
      self.Send('h');
      if (self.Receive() != 'c') return 1;
      lock.Unlock();  // hands the lock to the first sleeper, the raiser
      lock.Lock();    // and takes it back, as the raiser never does
      self.Send('c');
      if (self.Receive() != 'u') return 2;
      lock.Unlock();
      return 0;
    });
    if (holder.Receive() != 'h') return 1;
    Child raiser([&](Child& self) {
      CProcEvent mine(name.c_str());
      stopped = &self;
      // Armed after construction, so only the lock sleep inside Raise is caught.
      GetNamedPosixCalls().futex_wait = WokenAndStopped;
      self.Send('r');
      mine.Raise();
      return 0;
    });
    // The raiser is asleep on the lock the holder keeps.
    if (raiser.Receive() != 'r' || !kelu_test::FallsAsleep(raiser.Pid())) return 2;
    // This waiter queues on the lock behind the raiser.
    std::unique_ptr<Child> waiter = SleepingWaiter(name);  // asleep on the lock after it
    if (!waiter) return 3;
    // The holder's unlock wakes the raiser, which reports 's' and stops before taking the lock.
    holder.Send('c');
    if (raiser.Receive() != 's') return 4;
    raiser.Kill();
    // The holder has the lock again, after the raiser died at the hand-over.
    if (holder.Receive() != 'c') return 5;
    holder.Send('u');
    if (holder.Wait() != 0) return 6;
    // The waiter must still wake at this Raise despite the dead raiser.
    owner.Raise();
    return EndsWell(*waiter, 5) ? 0 : 7;
  });
  EXPECT_EQ(0, status);
}

// Raise as a raiser of the random rounds does it: the wake and the unlock
// come late, so that kills land inside.
thread_local std::minstd_rand delays;
int LateWake(uint32_t* word) {
  // Delays the wake by 200 to 1699 microseconds.
  usleep(200 + delays() % 1500);
  return Kelu::FutexWakeAll(word);
}
int LateUnlock(pthread_mutex_t* mutex) {
  // Delays the unlock by up to 299 microseconds.
  usleep(delays() % 300);
  return pthread_mutex_unlock(mutex);
}

TEST(ProcEvent, WaitersWakeAtTheNextRaiseWhereverRaisersWereKilled) {
  const int kRounds = kelu_test::kSanitized ? 6 : 12;
  std::minstd_rand random(20240517);
  for (int round = 0; round < kRounds; ++round) {
    ScratchNames names;
    const std::string name = names.New("kill-round");
    const unsigned seed = random();
    const int status = Bounded(30, [&] {
      std::minstd_rand pick(seed);
      // A shared anonymous mapping, so the flag the parent sets is seen by the forked waiters.
      void* shared = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
      if (shared == MAP_FAILED) return 1;
      std::atomic<int>* done = new (shared) std::atomic<int>(0);
      CProcEvent owner(false, name.c_str());
      std::vector<std::unique_ptr<Child>> waiters, raisers;
      for (int i = 0; i < 3; ++i) {
        waiters.emplace_back(new Child([&](Child& self) {
          CProcEvent mine(name.c_str());
          self.Send('w');
          while (mine.Wait() && done->load() == 0) usleep(pick() % 300);
          return done->load() != 0 ? 0 : 1;
        }));
      }
      for (int i = 0; i < 2; ++i) {
        // Drawn before the fork, so each raiser gets a different seed.
        const unsigned raiserSeed = pick();
        raisers.emplace_back(new Child([&](Child& self) {
          CProcEvent mine(name.c_str());
          delays.seed(raiserSeed);
          GetNamedPosixCalls().futex_wake = LateWake;
          Kelu::GetSyncPosixCalls().pthread_mutex_unlock = LateUnlock;
          self.Send('r');
          for (;;) {  // until killed
            mine.Raise();
            usleep(delays() % 300);
            mine.Reset();
            usleep(delays() % 300);
          }
          return 0;
        }));
      }
      for (auto& waiter : waiters) {
        if (waiter->Receive() != 'w') return 2;
      }
      for (auto& raiser : raisers) {
        if (raiser->Receive() != 'r') return 3;
      }
      for (auto& raiser : raisers) {
        // Each raiser runs for 2 to 22 ms before its kill, at a random point of Raise or Reset.
        usleep(2000 + pick() % 20000);
        raiser->Kill();
      }
      // Set before the final Raise, so each waiter that wakes leaves its loop.
      done->store(1);
      owner.Raise();
      for (size_t i = 0; i < waiters.size(); ++i) {
        if (!EndsWell(*waiters[i], 5)) return 10 + static_cast<int>(i);
      }
      return 0;
    });
    ASSERT_EQ(0, status) << "round " << round;
  }
}

// Error that the failing doubles return, set by each test before its seam.
int injected = 0;
int FailSetRobust(pthread_mutexattr_t*, int) { return injected; }

TEST(ProcEvent, ASetUpFailureIsWrappedAndLeavesNoNamesBehind) {
  ScratchNames names;
  const std::string name = names.New("fail");
  injected = EINVAL;
  ScopedSeam<int (*)(pthread_mutexattr_t*, int)> seam(
      GetNamedPosixCalls().pthread_mutexattr_setrobust, FailSetRobust);
  // Creation fails while making the event's lock.
  const Failure create = Catch<eventExp>([&] { CProcEvent event(false, name.c_str()); });
  EXPECT_EQ(1, create.code);
  EXPECT_EQ("CProcEvent::CProcEvent - failed create named event\n"
            "  name = " + name + "\n"
            "@ CreateNamedMutex - failed create mutex (set robust)\n"
            "  error code = 22\n"
            "  error desc = the robustness attribute is invalid",
            create.message);
  // A failed creation removes both names it may have made.
  EXPECT_FALSE(ShmExists(name));
  EXPECT_FALSE(ShmExists(name + ".lock"));
}

TEST(ProcEvent, AnEventWhoseMakerNeverSizesItIsRefusedAsNotSetUp) {
  ScratchNames names;
  const std::string name = names.New("unsized");
  // An object without its size, its set-up lock held: no maker of an event
  // names its object before it has its size, so this is another program's.
  const int fd = shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_LE(0, fd);
  // The lock held on the object keeps an opener from taking over its set-up.
  ASSERT_EQ(0, flock(fd, LOCK_EX));
  const Failure open = Catch<eventExp>([&] { CProcEvent event(name.c_str()); });
  close(fd);
  EXPECT_EQ(1, open.code);
  EXPECT_EQ("CProcEvent::CProcEvent - failed open named event\n"
            "  name = " + name + "\n"
            "@ CProcEvent::CProcEvent - named event not initialised by its creator",
            open.message);
}

int FailWait(const uint32_t*, uint32_t, const struct timespec*) { return injected; }
int FailWake(uint32_t*) { return injected; }

TEST(ProcEvent, WaitAndRaiseFailuresGiveTheirMessagesAndLeaveTheEventUsable) {
  ScratchNames names;
  const std::string name = names.New("fail-wait");
  CProcEvent event(false, name.c_str());
  // A nanosecond count must be below one billion, so the system rejects this deadline with EINVAL.
  const struct timespec bad = {1, 1000000000};  // refused by the system
  const Failure timed = Catch<eventExp>([&] { event.TimedWait(bad); });
  EXPECT_EQ(4, timed.code);
  EXPECT_EQ("TimedWaitEvent - failed wait event\n"
            "  error code = 22\n"
            "  error desc = the value specified by cond, mutex or timeout is invalid",
            timed.message);
  // The failed wait left the event unraised.
  EXPECT_FALSE(event.TryWait());
  {
    injected = EINVAL;
    ScopedSeam<int (*)(const uint32_t*, uint32_t, const struct timespec*)> seam(
        GetNamedPosixCalls().futex_wait, FailWait);
    // The seam makes the untimed wait's sleep fail with EINVAL.
    const Failure wait = Catch<eventExp>([&] { event.Wait(); });
    EXPECT_EQ(4, wait.code);
    EXPECT_EQ("WaitEvent - failed wait event\n"
              "  error code = 22\n"
              "  error desc = the value specified by cond or mutex is invalid",
              wait.message);
  }
  EXPECT_FALSE(event.TimedWait(1u));  // leaves the mark of a waiter that may sleep
  {
    injected = EFAULT;
    ScopedSeam<int (*)(uint32_t*)> seam(GetNamedPosixCalls().futex_wake, FailWake);
    // The injected EFAULT, 14, comes out as the error code.
    const Failure raise = Catch<eventExp>([&] { event.Raise(); });
    EXPECT_EQ(7, raise.code);
    EXPECT_EQ("RaiseEvent - failed raise event\n"
              "  error code = 14\n"
              "  error desc = the value specified by cond is invalid",
              raise.message);
  }
  EXPECT_TRUE(event.TryWait());  // a failed raise leaves the event raised
  const struct timespec past = {1, 0};
  // An already raised event returns true even with a deadline long past.
  EXPECT_TRUE(event.TimedWait(past));
}

}  // namespace
