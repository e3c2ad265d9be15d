// A thread cancelled while it waits for a named mutex that another process
// holds (the mutex's own waits, and the named event's waits for its lock)
// ends there, by pthread_cancel and by TThread::Kill: it takes no lock,
// leaves no count of sleepers raised, and the mutex goes on for the others;
// and a thread that makes and lets go of named objects in a loop ends when
// cancelled.
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "common/proc_state.h"
#include "common/seam.h"
#include "platform/futex.h"
#include "sync/internal/deadline.h"
#include "sync/named_util.h"
#include "sync/posix_named.h"
#include "sync/procevent.h"
#include "sync/procmutex.h"
#include "sync/procsem.h"
#include "sync/shmem.h"
#include "thread/thread.h"

namespace {

using Kelu::CProcEvent;
using Kelu::CProcMutex;
using kelu_test::Bounded;
using kelu_test::Child;
using kelu_test::ScratchNames;
using kelu_test::ShmExists;

// The count of lockers that may sleep in the named mutex of name, as its
// object holds it (the word after the mutex and its ready mark); -1 when it
// cannot be read.
long long Sleepers(const std::string& name) {
  FILE* f = fopen(("/dev/shm/" + name).c_str(), "rb");
  if (f == nullptr) return -1;
  uint32_t word = 0;
  const bool read = fseek(f, sizeof(pthread_mutex_t) + sizeof(uint32_t), SEEK_SET) == 0 &&
                    fread(&word, sizeof word, 1, f) == 1;
  fclose(f);
  return read ? word : -1;
}

// A wait for the mutex that another process holds: the event's rows wait for
// the event's lock, the mutex of the event's name and ".lock".
struct WaitCase {
  const char* form;
  bool event;
  std::function<void(const std::string& name)> wait;
};

const WaitCase kWaits[] = {
    {"Lock", false,
     [](const std::string& name) {
       CProcMutex mine(name.c_str());
       mine.Lock();
     }},
    {"TimedLock(0xFFFFFFFF)", false,
     [](const std::string& name) {
       CProcMutex mine(name.c_str());
       mine.TimedLock(0xFFFFFFFFu);
     }},
    {"TimedLock(an hour)", false,
     [](const std::string& name) {
       CProcMutex mine(name.c_str());
       mine.TimedLock(3600u * 1000u);
     }},
    {"TimedLock(deadline)", false,
     [](const std::string& name) {
       CProcMutex mine(name.c_str());
       mine.TimedLock(Kelu::sync_internal::DeadlineAfter(3600u * 1000u));
     }},
    {"CProcMutex(true, name)", false,
     [](const std::string& name) { CProcMutex mine(true, name.c_str()); }},
    {"CProcEvent::Raise", true,
     [](const std::string& name) {
       CProcEvent mine(name.c_str());
       mine.Raise();
     }},
    {"CProcEvent::TryWait", true,
     [](const std::string& name) {
       CProcEvent mine(name.c_str());
       mine.TryWait();
     }},
    {"CProcEvent::Wait", true,
     [](const std::string& name) {
       CProcEvent mine(name.c_str());
       mine.Wait();
     }},
    {"CProcEvent::TimedWait", true,
     [](const std::string& name) {
       CProcEvent mine(name.c_str());
       mine.TimedWait(3600u * 1000u);
     }},
};

struct Waiter {
  const WaitCase* c;
  const std::string* name;
  std::atomic<pid_t> tid{0};
};

void* RunWait(void* arg) {
  Waiter& w = *static_cast<Waiter*>(arg);
  w.tid = kelu_test::ThreadId();
  w.c->wait(*w.name);
  return nullptr;
}

class CWaitingThread : public Kelu::TThread {
 public:
  explicit CWaitingThread(Waiter& w) : w_(w) {}

 protected:
  int32_t Run() override {
    RunWait(&w_);
    return 0;
  }

 private:
  Waiter& w_;
};

// In a process of its own: another process holds the mutex, a thread waits
// for it and is cancelled (killed, with kill); 0 when the thread ended there
// and everything is whole after.
int CancelWhileWaiting(const WaitCase& c, const std::string& name, bool kill) {
  const std::string held = c.event ? name + ".lock" : name;
  std::unique_ptr<CProcEvent> event;
  if (c.event) event.reset(new CProcEvent(false, name.c_str()));
  Child holder([&](Child& self) {
    CProcMutex mine(false, held.c_str());
    mine.Lock();
    self.Send('h');
    self.Receive();
    mine.Unlock();
    self.Send('u');
    self.Receive();
    return 0;
  });
  if (holder.Receive() != 'h') return 1;
  const int descriptors = kelu_test::OpenDescriptors();
  Waiter w;
  w.c = &c;
  w.name = &name;
  const auto asleep = [&] {
    return kelu_test::PollFor(20, [&] { return kelu_test::SleepsOnFutex(w.tid.load()); });
  };
  if (kill) {
    CWaitingThread thread(w);
    thread.Start();
    if (!asleep()) return 2;
    thread.Kill(7);
    if (thread.GetState() != 5) return 3;
  } else {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, RunWait, &w) != 0) return 4;
    if (!asleep()) return 2;
    pthread_cancel(thread);
    void* result = nullptr;
    pthread_join(thread, &result);
    if (result != PTHREAD_CANCELED) return 3;
  }
  if (Sleepers(held) != 0) return 5;
  if (kelu_test::OpenDescriptors() != descriptors) return 12;
  {
    // The holder still holds it; once it lets go, the mutex is free and
    // nobody left it.
    CProcMutex mine(held.c_str());
    if (mine.TryLock()) return 6;
    holder.Send('u');
    if (holder.Receive() != 'u') return 7;
    if (!mine.TryLock()) return 8;
    if (mine.TakeOwnerDied()) return 9;
    mine.Unlock();
  }
  holder.Send('x');
  if (holder.Wait() != 0) return 10;
  if (event) {
    event->Raise();
    if (!event->TryWait()) return 11;
    event.reset();
  }
  return ShmExists(name) || ShmExists(name + ".lock") ? 13 : 0;
}

TEST(ProcMutexCancel, AWaitForAMutexAnotherProcessHoldsEndsWhenTheThreadIsCancelled) {
  for (const bool kill : {false, true}) {
    for (const WaitCase& c : kWaits) {
      ScratchNames names;
      const std::string name = names.New("cancel-wait");
      const int status = Bounded(10, [&] { return CancelWhileWaiting(c, name, kill); });
      EXPECT_EQ(0, status) << c.form << (kill ? ", TThread::Kill" : ", pthread_cancel");
    }
  }
}

// A sleep on the mutex's word that, on the thread that sets the flag, acts
// on a cancellation asked for as it is woken: the wake it took goes with it.
thread_local bool t_cancelWhenWoken = false;
int WokenThenCancelled(const uint32_t* word, uint32_t expected, const struct timespec* deadline) {
  const int err = Kelu::FutexWait(word, expected, deadline);
  if (err == 0 && t_cancelWhenWoken) {
    pthread_cancel(pthread_self());
    pthread_testcancel();
  }
  return err;
}

void* LockWokenThenCancelled(void* arg) {
  const std::string& name = *static_cast<const std::string*>(arg);
  t_cancelWhenWoken = true;
  CProcMutex mine(name.c_str());
  mine.Lock();
  return nullptr;
}

// The holder dies, and the system wakes one sleeper, the first: cancelled as
// it is woken, it wakes the next, which takes the mutex over.
TEST(ProcMutexCancel, AWaiterCancelledAsItIsWokenPassesTheWakeOn) {
  ScratchNames names;
  const std::string name = names.New("cancel-woken");
  const int status = Bounded(10, [&] {
    Child holder([&](Child& self) {
      CProcMutex mine(false, name.c_str());
      mine.Lock();
      self.Send('h');
      self.Receive();
      return 0;
    });
    if (holder.Receive() != 'h') return 1;
    kelu_test::ScopedSeam<int (*)(const uint32_t*, uint32_t, const struct timespec*)> seam(
        Kelu::GetNamedPosixCalls().futex_wait, WokenThenCancelled);
    pthread_t first;
    std::atomic<pid_t> tid(0);
    struct Start {
      const std::string* name;
      std::atomic<pid_t>* tid;
    } start{&name, &tid};
    if (pthread_create(&first, nullptr,
                       [](void* arg) -> void* {
                         Start& s = *static_cast<Start*>(arg);
                         *s.tid = kelu_test::ThreadId();
                         return LockWokenThenCancelled(const_cast<std::string*>(s.name));
                       },
                       &start) != 0) {
      return 2;
    }
    if (!kelu_test::PollFor(20, [&] { return kelu_test::SleepsOnFutex(tid.load()); })) return 3;
    Child second([&](Child& self) {
      CProcMutex mine(name.c_str());
      self.Send('w');
      mine.Lock();
      self.Send(mine.TakeOwnerDied() ? 't' : 'n');
      self.Receive();
      mine.Unlock();
      return 0;
    });
    if (second.Receive() != 'w' || !kelu_test::FallsAsleep(second.Pid())) return 4;
    holder.Kill();
    void* result = nullptr;
    pthread_join(first, &result);
    if (result != PTHREAD_CANCELED) return 5;
    if (second.Receive() != 't') return 6;
    second.Send('x');
    return second.Wait() == 0 ? 0 : 7;
  });
  EXPECT_EQ(0, status);
}

// Loops over the making and letting go of the named mutex, and of the other
// named objects, whose constructors take a held-off request up as it does.
struct LoopCase {
  const char* form;
  std::function<void(const std::string& name)> round;
};

const LoopCase kLoops[] = {
    {"made, taken, given back, let go",
     [](const std::string& name) {
       CProcMutex mine(false, name.c_str());
       mine.Lock();
       mine.Unlock();
     }},
    {"made holding it, given back, let go",
     [](const std::string& name) {
       CProcMutex mine(true, name.c_str());
       mine.Unlock();
     }},
    {"opened and let go", [](const std::string& name) { CProcMutex mine(name.c_str()); }},
    {"an event made and let go",
     [](const std::string& name) { CProcEvent mine(false, (name + "-event").c_str()); }},
    {"shared memory made and let go",
     [](const std::string& name) {
       Kelu::CShMem mine((name + "-event").c_str(), 4096, Kelu::SHMEM_READ_WRITE, nullptr);
     }},
    {"a named semaphore made and let go",
     [](const std::string& name) { Kelu::CProcSem mine(1, 1, (name + "-event").c_str()); }},
};

struct Looper {
  const LoopCase* c;
  const std::string* name;
  std::atomic<int> rounds{0};
};

void* RunLoop(void* arg) {
  Looper& l = *static_cast<Looper*>(arg);
  for (;;) {
    l.c->round(*l.name);
    ++l.rounds;
  }
  return nullptr;
}

class CLoopingThread : public Kelu::TThread {
 public:
  explicit CLoopingThread(Looper& l) : l_(l) {}

 protected:
  int32_t Run() override {
    RunLoop(&l_);
    return 0;
  }

 private:
  Looper& l_;
};

TEST(ProcMutexCancel, AThreadThatMakesAndLetsGoOfNamedObjectsInALoopEndsWhenCancelled) {
  for (const bool kill : {false, true}) {
    for (const LoopCase& c : kLoops) {
      ScratchNames names;
      const std::string name = names.New("cancel-loop");
      const int status = Bounded(10, [&] {
        CProcMutex keeper(false, name.c_str());  // for the opening rounds
        const int descriptors = kelu_test::OpenDescriptors();
        Looper l;
        l.c = &c;
        l.name = &name;
        if (kill) {
          CLoopingThread thread(l);
          thread.Start();
          if (!kelu_test::PollFor(20, [&] { return l.rounds.load() > 20; })) return 1;
          thread.Kill(7);
          if (thread.GetState() != 5) return 2;
        } else {
          pthread_t thread;
          if (pthread_create(&thread, nullptr, RunLoop, &l) != 0) return 3;
          if (!kelu_test::PollFor(20, [&] { return l.rounds.load() > 20; })) return 1;
          pthread_cancel(thread);
          void* result = nullptr;
          pthread_join(thread, &result);
          if (result != PTHREAD_CANCELED) return 2;
        }
        if (kelu_test::OpenDescriptors() != descriptors) return 4;
        if (ShmExists(name + "-event") || ShmExists(name + "-event.lock") ||
            ShmExists(name + "-event.use") || kelu_test::SemExists(name + "-event")) {
          return 5;
        }
        if (!keeper.TryLock() || keeper.TakeOwnerDied()) return 6;
        keeper.Unlock();
        return 0;
      });
      EXPECT_EQ(0, status) << c.form << (kill ? ", TThread::Kill" : ", pthread_cancel");
      for (const char* suffix : {"-event", "-event.lock", "-event.use"}) {
        shm_unlink(("/" + name + suffix).c_str());
      }
      sem_unlink(("/" + name + "-event").c_str());
    }
  }
}

}  // namespace
