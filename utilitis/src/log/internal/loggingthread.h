// The logging thread of a CLog in asynchronous mode: writers queue records in
// a bounded queue and the thread writes them to the log's loggers in order.
// The thread is created suspended, started, stopped by a stop record queued
// behind every record still waiting, and joined.
//
// Thread-safety: QueueRecord, WaitDrained and TryStop are called under the
// owning CLog's lock, so one writer at a time reaches them; the thread itself
// never takes that lock. Changes of the owner's loggers take the logger-list
// lock, which the thread holds while it writes a record.
#ifndef KELU_LOG_INTERNAL_LOGGINGTHREAD_H_
#define KELU_LOG_INTERNAL_LOGGINGTHREAD_H_

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "log/internal/msgqueue.h"
#include "string/klexp.h"
#include "string/stringex.h"
#include "string/throws.h"
#include "sync/fastlock.h"
#include "sync/sem.h"
#include "time/time.h"

namespace Kelu {

class CLog;

namespace IMPL {

// One queued record; in the stop record only quit is meaningful.
struct LOG_RECORD {
  bool quit = false;
  CTime time;
  int32_t level = 0;
  stringEx module;   // owned copies, never views
  stringEx message;
};

inline void swap(LOG_RECORD& a, LOG_RECORD& b) KL_NOTHROW {
  std::swap(a.quit, b.quit);
  std::swap(a.time, b.time);
  std::swap(a.level, b.level);
  a.module.swap(b.module);
  a.message.swap(b.message);
}

class CLoggingThread {
 public:
  // The priority level the thread runs at, on the library's scale 0-6.
  static const int32_t kPriorityLevel = 5;
  // The queue lock's spin count.
  static const int32_t kQueueSpinCount = 1000;

  // A thread object for owner with an empty queue of capacity records; no
  // system thread yet. Requires: capacity >= 1. Throws semExp.
  CLoggingThread(CLog* owner, int32_t capacity) KL_THROWS(semExp);
  // Ends a thread that was created but never started; a started thread must
  // have been stopped and waited for.
  ~CLoggingThread() KL_NOTHROW;

  CLoggingThread(const CLoggingThread&) = delete;
  CLoggingThread& operator=(const CLoggingThread&) = delete;

  // Creates the system thread (default stack size when stackSize is 0),
  // which waits until Start. Throws threadExp 1 (creation failed) or 2
  // (already created).
  void Create(size_t stackSize) KL_THROWS(threadExp);
  // Applies level 0-6 under the thread's current scheduling policy. Throws
  // threadExp 3 (no thread), 12, 13 or 15.
  void SetPriority(int32_t level) KL_THROWS(threadExp);
  // Lets the created thread run. Throws threadExp 3 (no thread or started).
  void Start() KL_THROWS(threadExp);
  // Queues the stop record behind every queued record (waiting for a free
  // slot); returns false: the caller then waits with Wait. A thread that has
  // already ended through a failure is not sent the record.
  bool TryStop() KL_THROWS(threadExp);
  // Waits until the thread has ended.
  void Wait() KL_NOTHROW;

  // Queues a record with owned copies of module and message, waiting while
  // the queue is full; false when the thread has ended through a failure and
  // writes nothing more (the caller writes the record itself). Throws syncExp
  // and std::bad_alloc; the record is then not queued.
  bool QueueRecord(const CTime& time, int32_t level, const stringEx& module,
                   const stringEx& message);
  // Waits until every queued record has been written, or the thread has
  // ended through a failure.
  void WaitDrained();
  // Writes the records that a thread ended through a failure left in the
  // queue, in order (none when the thread ended normally). Requires: the
  // logger-list lock, and the thread no longer taking records.
  void WriteLeftovers();

  // True on the logging thread itself (a logger logging, a fatal handler
  // running there), which must not wait for its own queue.
  bool IsCurrentThread() const KL_NOTHROW {
    return created_ && pthread_equal(handle_, pthread_self()) != 0;
  }

  // Held by the thread while it writes a record and by every change of the
  // owner's loggers.
  CFastLock& GetListLock() KL_NOTHROW { return listLock_; }

 private:
  using Queue = CMessageQueue<LOG_RECORD, FASTPDU_SPIN_PCLOCK>;

  static void* __Entry(void* self);
  // The thread body: writes records until the stop record; returns 0.
  int32_t Run();
  // A failure escaped Run: no more records will be written.
  bool OnRunException() KL_NOTHROW;
  // Runs once when the body has ended.
  void AfterRun() KL_NOTHROW;
  // One queued record has been written (or dropped).
  void __RecordDone();
  // Wakes a thread in WaitDrained to test the drained state again.
  void __AnnounceDrained();

  Queue queue_;
  CLog* owner_;
  CFastLock listLock_;

  // The drained state. queued_ is counted by the writers (one at a time,
  // under the owner's lock) and written_ by the thread, each on a cache line
  // of its own; WaitDrained, which runs while no writer can queue, sets
  // waiting_ and sleeps on drained_ until they meet or failed_ is set. Every
  // change that may end the wait is announced under eventLock_, which the
  // waiter holds while it tests.
  std::mutex eventLock_;
  std::condition_variable drained_;
  std::atomic<bool> waiting_;
  std::atomic<bool> failed_;
  __attribute__((unused)) char padQueued_[64];
  std::atomic<uint64_t> queued_;
  __attribute__((unused)) char padWritten_[64];
  std::atomic<uint64_t> written_;
  __attribute__((unused)) char padEnd_[64];

  // The system thread, made by Create and released by Wait.
  pthread_t handle_;
  bool created_ = false;
  bool started_ = false;
  bool joined_ = false;
  CSem startSem_;
  std::atomic<bool> abandoned_;
};

}  // namespace IMPL
}  // namespace Kelu

#endif  // KELU_LOG_INTERNAL_LOGGINGTHREAD_H_
