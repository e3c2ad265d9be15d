// A thread that makes a named object while another process, stopped (Ctrl-Z,
// a frozen container), holds one of the locks a beginning use waits for: the
// set-up lock of a use that begins under it (the mutex, the semaphore's
// users' object), the set-up lock of a block being set up (the event), or
// the use byte of a last user removing the names. Cancelled by pthread_cancel
// and by TThread::Kill, the thread ends there; it leaves no descriptor and
// nothing in /dev/shm beyond what the stopped user made, and once that user
// goes on the name is made and used as before.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>

#include "common/proc_state.h"
#include "common/sanitizer.h"
#include "common/seam.h"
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

int OpenDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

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

// Whether thread tid sleeps in a wait for a lock or in a pause between tries.
bool WaitsForALock(pid_t tid) {
  if (tid == 0 || kelu_test::ThreadState(tid) != 'S') return false;
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/syscall", static_cast<int>(tid));
  FILE* f = fopen(path, "r");
  if (f == nullptr) return false;
  long number = -1;
  const int read = fscanf(f, "%ld", &number);
  fclose(f);
  return read == 1 && (number == SYS_flock || number == SYS_fcntl ||
                       number == SYS_clock_nanosleep || number == SYS_nanosleep);
}

struct Maker {
  const Case* c;
  const std::string* name;
  std::atomic<pid_t> tid{0};
};

void* RunMaker(void* arg) {
  Maker& m = *static_cast<Maker*>(arg);
  m.tid = kelu_test::ThreadId();
  m.c->kind->make(*m.name);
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

// In a process of its own: 0 when the thread waiting for the stopped user
// ends when cancelled (killed, with kill) and everything is whole after.
int CancelWhileWaiting(const Case& c, const std::string& name, bool kill) {
  Child stopped([&](Child& self) {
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
  });
  if (!kelu_test::PollFor(10, [&] { return kelu_test::ProcessState(stopped.Pid()) == 'T'; })) {
    return 1;
  }
  const int descriptors = OpenDescriptors();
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
  if (OpenDescriptors() != descriptors) return 5;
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

// As in the thread suite's wait tests: the race detector's wrappers of the C
// library's calls run no cleanups as a cancelled thread unwinds out of them
// (here out of the pause between attempts), so the thread's later
// synchronisation (the uses' list lock, as the use ends) goes unseen. The
// test runs in the other builds.
const char kTsanUnwindReason[] =
    "the race detector loses a thread's synchronisation once it unwinds out of a call it wraps";

TEST(NamedSetUpCancel, AThreadWaitingForAStoppedUsersLockEndsWhenCancelled) {
  if (kelu_test::kTsan) GTEST_SKIP() << kTsanUnwindReason;
  for (const bool kill : {false, true}) {
    for (const Case& c : kCases) {
      ScratchNames names;
      const std::string name = names.New("setup-cancel");
      const int status = Bounded(10, [&] { return CancelWhileWaiting(c, name, kill); });
      EXPECT_EQ(0, status) << c.wait << (kill ? ", TThread::Kill" : ", pthread_cancel");
    }
  }
}

}  // namespace
