// Workers that leave AddressSanitizer's marks over much of their stack when
// they are killed or cancelled: the body descends through a chain of frames,
// each with a small array (whose redzones the sanitizer marks while the
// frame lives), and waits at the bottom in the library's waits. The
// unwinding of a cancellation leaves every one of those marks behind; the
// thread's end must still run clean. Without a sanitizer, plain kills.
#ifndef KELU_TESTS_THREAD_MARKED_WORKER_H_
#define KELU_TESTS_THREAD_MARKED_WORKER_H_

#include <pthread.h>
#include <stdio.h>

#include <atomic>

#include "common/sanitizer.h"
#include "sync/event.h"
#include "thread/thread.h"
#include "thread/threadutil.h"

namespace kelu_test {

class CMarkedWorker : public Kelu::TThread {
 public:
  explicit CMarkedWorker(std::atomic<int>* destroyed = nullptr)
      : TThread(destroyed != nullptr), destroyed_(destroyed) {}
  ~CMarkedWorker() override {
    if (destroyed_ != nullptr) ++*destroyed_;
  }

  std::atomic<bool> waiting{false};

 protected:
  int32_t Run() override {
    volatile char pad[64];
    pad[0] = 1;
    return Descend(48) + (pad[0] == 0 ? 1 : 0);
  }

 private:
  __attribute__((noinline)) int32_t Descend(int depth) {
    volatile char pad[64];
    pad[0] = static_cast<char>(depth);
    if (depth > 0) return Descend(depth - 1) + (pad[0] == 0 ? 1 : 0);
    waiting = true;
    // A condition wait: the race detector follows a thread cancelled there.
    Kelu::CEvent never;
    never.Wait();
    return 0;
  }

  std::atomic<int>* destroyed_;
};

// Waits (a bounded while) until the worker waits at the bottom of its stack.
inline bool MarkedWorkerWaits(const CMarkedWorker& worker) {
  return PollFor(3, [&] { return worker.waiting.load(); });
}

inline int MarkedFailure(const char* what, int state) {
  fprintf(stderr, "%s (state %d)\n", what, state);
  return 1;
}

// Kills rounds workers, cancels as many with pthread_cancel, and kills and
// cancels as many that delete themselves; 0 when each ended as it should
// (a sanitizer's false report ends the process before).
inline int KillAndCancelMarkedWorkers(int rounds) {
  for (int round = 0; round < rounds; ++round) {
    {
      CMarkedWorker worker;
      worker.Start();
      if (!MarkedWorkerWaits(worker)) return MarkedFailure("no wait", worker.GetState());
      worker.Kill(round);
      if (worker.GetState() != 5 || worker.GetExitCode() != round) {
        return MarkedFailure("killed, not ended as killed", worker.GetState());
      }
    }
    {
      CMarkedWorker worker;
      worker.Start();
      if (!MarkedWorkerWaits(worker)) return MarkedFailure("no wait", worker.GetState());
      pthread_cancel(worker.GetId());
      if (!worker.TimedWait(static_cast<uint32_t>(HangBound(3) * 1000)) ||
          worker.GetState() != 5) {
        return MarkedFailure("cancelled, not ended as cancelled", worker.GetState());
      }
    }
    // Objects of their own from Start on, which only the kill or the
    // cancellation ends.
    std::atomic<int> destroyed(0);
    CMarkedWorker* killed = new CMarkedWorker(&destroyed);
    CMarkedWorker* cancelled = new CMarkedWorker(&destroyed);
    const pthread_t handle = cancelled->GetId();
    killed->Start();
    cancelled->Start();
    if (!MarkedWorkerWaits(*killed) || !MarkedWorkerWaits(*cancelled)) {
      return MarkedFailure("no wait", 0);
    }
    killed->Kill(0);
    pthread_cancel(handle);
    if (!PollFor(3, [&] { return destroyed.load() == 2; })) {
      return MarkedFailure("not deleted", 0);
    }
  }
  return 0;
}

}  // namespace kelu_test

#endif  // KELU_TESTS_THREAD_MARKED_WORKER_H_
