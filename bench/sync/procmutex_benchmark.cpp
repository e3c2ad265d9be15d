// The named mutex against a bare process-shared recursive pthread_mutex_t in
// a shared-memory object of its own, plain and robust (as the named mutex
// is): uncontended lock and unlock, lock and unlock while a second process
// takes the same mutex in a loop, a named mutex made and let go, and one that
// another use keeps, opened by its name and let go (alone, and while another
// process does the same).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "sync/procmutex.h"

namespace {

int64_t guarded = 0;

std::string UniqueName(const char* tag) {
  return "kelu-bench-" + std::to_string(getpid()) + "-" + tag;
}

// A process-shared recursive mutex in a shared-memory object, set up and
// torn down by hand: the peer of CProcMutex; robust when Robust.
template <bool Robust>
class SharedPthreadMutex {
 public:
  SharedPthreadMutex() : name_("/" + UniqueName("pthread")) {
    const int fd = shm_open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd == -1 || ftruncate(fd, sizeof(pthread_mutex_t)) != 0) abort();
    mutex_ = static_cast<pthread_mutex_t*>(
        mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    close(fd);
    if (mutex_ == MAP_FAILED) abort();
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    if (Robust) pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~SharedPthreadMutex() {
    pthread_mutex_destroy(mutex_);
    munmap(mutex_, sizeof(pthread_mutex_t));
    shm_unlink(name_.c_str());
  }
  void Lock() { pthread_mutex_lock(mutex_); }
  void Unlock() { pthread_mutex_unlock(mutex_); }

 private:
  std::string name_;
  pthread_mutex_t* mutex_;
};

// The named mutex under a fresh name, removed at the end.
class NamedMutex : public Kelu::CProcMutex {
 public:
  NamedMutex() : CProcMutex(false, UniqueName("named").c_str()) {}
};

// Keeps a forked child taking and releasing the mutex until destroyed; the
// child stops between two rounds, so it never leaves the mutex held. It
// counts its rounds, so a run shows how the mutex was shared as well.
class Contender {
 public:
  template <class Mutex>
  explicit Contender(Mutex& mutex) {
    shared_ = static_cast<Shared*>(
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (shared_ == MAP_FAILED) abort();
    shared_->stop = 0;
    shared_->rounds = 0;
    pid_ = fork();
    if (pid_ == 0) {
      while (__atomic_load_n(&shared_->stop, __ATOMIC_RELAXED) == 0) {
        mutex.Lock();
        mutex.Unlock();
        __atomic_store_n(&shared_->rounds, shared_->rounds + 1, __ATOMIC_RELAXED);
      }
      _exit(0);
    }
  }
  ~Contender() {
    __atomic_store_n(&shared_->stop, 1, __ATOMIC_RELAXED);
    waitpid(pid_, nullptr, 0);
    munmap(shared_, sizeof(Shared));
  }
  int64_t Rounds() const { return __atomic_load_n(&shared_->rounds, __ATOMIC_RELAXED); }

 private:
  struct Shared {
    int stop;
    int64_t rounds;
  };
  Shared* shared_;
  pid_t pid_;
};

template <class Mutex>
void LockUnlock(benchmark::State& state) {
  Mutex mutex;
  for (auto _ : state) {
    mutex.Lock();
    ++guarded;
    mutex.Unlock();
  }
  benchmark::DoNotOptimize(guarded);
}

// Also reports the other process's rounds per round of this one
// (peer_rounds): the time of a round is the mutex shared between both.
template <class Mutex>
void LockUnlockAgainstAnotherProcess(benchmark::State& state) {
  Mutex mutex;
  Contender other(mutex);
  const int64_t before = other.Rounds();
  for (auto _ : state) {
    mutex.Lock();
    ++guarded;
    mutex.Unlock();
  }
  state.counters["peer_rounds"] =
      static_cast<double>(other.Rounds() - before) / static_cast<double>(state.iterations());
  benchmark::DoNotOptimize(guarded);
}

// A named mutex made under a fresh name, taken, given back and let go (its
// name removed), as a short-lived user does.
void MakeRelease(benchmark::State& state) {
  const std::string name = UniqueName("made");
  for (auto _ : state) {
    Kelu::CProcMutex mutex(false, name.c_str());
    mutex.Lock();
    ++guarded;
    mutex.Unlock();
  }
  benchmark::DoNotOptimize(guarded);
}

// A named mutex that another use keeps, opened by its name and let go, as a
// user of a long-lived name does: its use begins under the set-up lock and
// takes the use byte, with nobody to wait for.
void OpenRelease(benchmark::State& state) {
  const std::string name = UniqueName("kept");
  Kelu::CProcMutex keeper(false, name.c_str());
  for (auto _ : state) {
    Kelu::CProcMutex mutex(name.c_str());
    benchmark::DoNotOptimize(&mutex);
  }
}

// A round of a contender that opens a named mutex by its name and lets it go.
struct Opener {
  std::string name;
  void Lock() { Kelu::CProcMutex mutex(name.c_str()); }
  void Unlock() {}
};

// As OpenRelease, while another process opens and lets go of the same name in
// a loop: of two uses that begin together, one waits for the other's set-up
// lock.
void OpenReleaseAgainstAnotherProcess(benchmark::State& state) {
  const std::string name = UniqueName("contended");
  Kelu::CProcMutex keeper(false, name.c_str());
  Opener opener{name};
  Contender other(opener);
  const int64_t before = other.Rounds();
  for (auto _ : state) {
    Kelu::CProcMutex mutex(name.c_str());
    benchmark::DoNotOptimize(&mutex);
  }
  state.counters["peer_rounds"] =
      static_cast<double>(other.Rounds() - before) / static_cast<double>(state.iterations());
}

BENCHMARK(LockUnlock<NamedMutex>)->Name("procmutex/CProcMutex");
BENCHMARK(MakeRelease)->Name("procmutex_make_release/CProcMutex");
BENCHMARK(OpenRelease)->Name("procmutex_open_release/CProcMutex");
BENCHMARK(OpenReleaseAgainstAnotherProcess)
    ->Name("procmutex_open_release_two_processes/CProcMutex")
    ->UseRealTime();
BENCHMARK(LockUnlock<SharedPthreadMutex<false>>)->Name("procmutex/SharedPthreadMutex");
BENCHMARK(LockUnlock<SharedPthreadMutex<true>>)->Name("procmutex/SharedRobustPthreadMutex");
BENCHMARK(LockUnlockAgainstAnotherProcess<NamedMutex>)
    ->Name("procmutex_two_processes/CProcMutex")
    ->UseRealTime();
BENCHMARK(LockUnlockAgainstAnotherProcess<SharedPthreadMutex<false>>)
    ->Name("procmutex_two_processes/SharedPthreadMutex")
    ->UseRealTime();
BENCHMARK(LockUnlockAgainstAnotherProcess<SharedPthreadMutex<true>>)
    ->Name("procmutex_two_processes/SharedRobustPthreadMutex")
    ->UseRealTime();

}  // namespace
