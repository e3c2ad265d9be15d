// A user of a named object stopped (Ctrl-Z, a debugger, a loaded machine)
// where it holds the locks that newcomers wait for: inside its set-up, or as
// the last user removing the names. A newcomer waits for it however long it
// is stopped, and goes on once it is continued, or killed (the system lets
// go of a dead holder's locks).

#include <gtest/gtest.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "common/proc_state.h"
#include "common/sanitizer.h"
#include "sync/named_util.h"
#include "sync/posix_named.h"
#include "sync/procevent.h"
#include "sync/procmutex.h"
#include "sync/procsem.h"

namespace {

using Kelu::CProcEvent;
using Kelu::CProcMutex;
using Kelu::CProcSem;
using Kelu::GetNamedPosixCalls;
using kelu_test::Bounded;
using kelu_test::Child;
using kelu_test::ScratchNames;
using kelu_test::SemExists;
using kelu_test::ShmExists;

// A kind of named object: its creating constructor, and a use of the object
// made (true when it worked).
struct Kind {
  std::shared_ptr<void> (*make)(const std::string& name);
  bool (*use)(void* object);
};

const Kind kSemaphore = {
    [](const std::string& name) -> std::shared_ptr<void> {
      return std::make_shared<CProcSem>(1, 1, name.c_str());
    },
    [](void* object) {
      CProcSem& sem = *static_cast<CProcSem*>(object);
      if (!sem.TryP()) return false;
      sem.V(1);
      return true;
    }};
const Kind kMutex = {
    [](const std::string& name) -> std::shared_ptr<void> {
      return std::make_shared<CProcMutex>(false, name.c_str());
    },
    [](void* object) {
      CProcMutex& mutex = *static_cast<CProcMutex*>(object);
      if (!mutex.TryLock()) return false;
      mutex.Unlock();
      return true;
    }};
const Kind kEvent = {
    [](const std::string& name) -> std::shared_ptr<void> {
      return std::make_shared<CProcEvent>(false, name.c_str());
    },
    [](void* object) {
      CProcEvent& event = *static_cast<CProcEvent*>(object);
      event.Raise();
      const bool raised = event.TryWait();
      event.Reset();
      return raised;
    }};

// Doubles of the stopped user's calls: it stops itself (SIGSTOP) at the call
// on the system name g_stopAt (or, for a link, the path it gives).
std::string g_stopAt;
void StopAt(const char* name) {
  if (g_stopAt != name) return;
  g_stopAt.clear();
  raise(SIGSTOP);
}
sem_t* StopOnceMade(const char* name, int flags, mode_t mode, unsigned value) {
  sem_t* sem = sem_open(name, flags, mode, value);
  if (sem != SEM_FAILED && (flags & O_CREAT) != 0) StopAt(name);
  return sem;
}
int StopOnceNamed(int fromDir, const char* from, int toDir, const char* to, int flags) {
  const int result = linkat(fromDir, from, toDir, to, flags);
  if (result == 0) StopAt(to);
  return result;
}
int StopBeforeShmRemoval(const char* name) {
  StopAt(name);
  return shm_unlink(name);
}
int StopBeforeSemRemoval(const char* name) {
  StopAt(name);
  return sem_unlink(name);
}

TEST(NamedPaused, ANewcomerWaitsForAUserStoppedInItsSetUpOrEndAndGoesOnWhenItGoesOnOrDies) {
  struct Case {
    const char* where;
    const Kind* kind;
    bool inEnd;                 // stopped in its destructor, else in its constructor
    void (*stopAt)();           // puts the double in place
    const char* prefix;         // the stop's name: prefix, the object's name, suffix
    const char* suffix;
  };
  const Case kCases[] = {
      {"a semaphore's maker, once it made the semaphore", &kSemaphore, false,
       [] { GetNamedPosixCalls().sem_open = StopOnceMade; }, "/", ""},
      {"a semaphore's last user, before it removes the semaphore's name", &kSemaphore, true,
       [] { GetNamedPosixCalls().sem_unlink = StopBeforeSemRemoval; }, "/", ""},
      {"a mutex's maker, once its object has its name", &kMutex, false,
       [] { GetNamedPosixCalls().linkat = StopOnceNamed; }, "/dev/shm/", ""},
      {"a mutex's last user, before it removes the name", &kMutex, true,
       [] { GetNamedPosixCalls().shm_unlink = StopBeforeShmRemoval; }, "/", ""},
      {"an event's maker, once its object has its name", &kEvent, false,
       [] { GetNamedPosixCalls().linkat = StopOnceNamed; }, "/dev/shm/", ""},
      {"an event's last user, before it removes its lock's name", &kEvent, true,
       [] { GetNamedPosixCalls().shm_unlink = StopBeforeShmRemoval; }, "/", ".lock"},
      {"an event's last user, before it removes its name", &kEvent, true,
       [] { GetNamedPosixCalls().shm_unlink = StopBeforeShmRemoval; }, "/", ""},
  };
  // Every case twice, its stopped user continued or killed; all at once, so
  // they share one stop, longer than the two seconds after which newcomers
  // used to give up.
  struct Run {
    const Case* c;
    bool killed;
    std::string name;
    std::unique_ptr<Child> stopped, newcomer;
  };
  ScratchNames names;
  std::vector<std::string> runNames;
  for (size_t i = 0; i < 2 * (sizeof(kCases) / sizeof(kCases[0])); ++i) {
    runNames.push_back(names.New("paused"));
  }
  const int status = Bounded(30, [&] {
    // Local, so that the children are killed and reaped however it returns.
    std::vector<Run> runs;
    for (const Case& c : kCases) {
      for (const bool killed : {false, true}) {
        runs.push_back({&c, killed, runNames[runs.size()], nullptr, nullptr});
      }
    }
    const auto fail = [](const Run& run, const char* what) {
      fprintf(stderr, "%s, %s: %s\n", run.c->where, run.killed ? "killed" : "continued", what);
      return 1;
    };
    for (Run& run : runs) {
      run.stopped.reset(new Child([&](Child& self) {
        const Case& c = *run.c;
        g_stopAt = c.prefix + run.name + c.suffix;
        if (!c.inEnd) {
          c.stopAt();
          std::shared_ptr<void> mine = c.kind->make(run.name);
          self.Send('m');
          self.Receive();
          return 0;
        }
        std::shared_ptr<void> mine = c.kind->make(run.name);
        c.stopAt();
        mine.reset();
        return 0;
      }));
    }
    for (const Run& run : runs) {
      const pid_t pid = run.stopped->Pid();
      if (!kelu_test::PollFor(10, [&] { return kelu_test::ProcessState(pid) == 'T'; })) {
        return fail(run, "the user never stopped");
      }
    }
    for (Run& run : runs) {
      run.newcomer.reset(new Child([&](Child& self) {
        std::shared_ptr<void> mine = run.c->kind->make(run.name);
        self.Send(run.c->kind->use(mine.get()) ? 'd' : 'u');
        self.Receive();
        return 0;
      }));
    }
    sleep(3);
    int waiting = 0;
    for (const Run& run : runs) {
      if (!run.newcomer->Silent()) waiting = fail(run, "the newcomer is not waiting (it failed)");
    }
    if (waiting != 0) return waiting;
    for (Run& run : runs) {
      if (run.killed) {
        run.stopped->Kill();
      } else {
        kill(run.stopped->Pid(), SIGCONT);
      }
    }
    for (Run& run : runs) {
      if (run.newcomer->Receive() != 'd') return fail(run, "the newcomer failed");
      if (!run.killed && !run.c->inEnd && run.stopped->Receive() != 'm') {
        return fail(run, "the continued maker failed");
      }
    }
    for (Run& run : runs) {
      run.newcomer->Send('x');
      if (!run.killed) run.stopped->Send('x');
      if (run.newcomer->Wait() != 0) return fail(run, "the newcomer did not end well");
      if (!run.killed && run.stopped->Wait() != 0) return fail(run, "the user did not end well");
      // Once every user let go, no name is left.
      const std::string& name = run.name;
      if (ShmExists(name) || ShmExists(name + ".lock") || ShmExists(name + ".use") ||
          SemExists(name)) {
        return fail(run, "names are left");
      }
    }
    return 0;
  });
  EXPECT_EQ(0, status);
}

// Timed operations keep their own deadlines: an event's raiser stopped
// while it holds the event's lock makes a timed wait time out, not wait on.
TEST(NamedPaused, ATimedWaitOfAnEventEndsAtItsDeadlineWhileARaiserIsStoppedHoldingItsLock) {
  ScratchNames names;
  const std::string name = names.New("paused");
  const int status = Bounded(30, [&] {
    CProcEvent event(false, name.c_str());
    Child stopped([&](Child&) {
      CProcMutex lock(false, (name + ".lock").c_str());
      lock.Lock();
      raise(SIGSTOP);
      lock.Unlock();
      return 0;
    });
    if (!kelu_test::PollFor(10, [&] { return kelu_test::ProcessState(stopped.Pid()) == 'T'; })) {
      return 1;
    }
    if (event.TimedWait(100)) return 2;
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    if (event.TimedWait(deadline)) return 3;
    // Continued, it lets go, and a wait with time to spare sees a raise.
    kill(stopped.Pid(), SIGCONT);
    if (stopped.Wait() != 0) return 4;
    event.Raise();
    return event.TimedWait(100) ? 0 : 5;
  });
  EXPECT_EQ(0, status);
}

}  // namespace
