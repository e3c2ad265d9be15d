// The logging thread of a CLog in asynchronous mode: writers queue records in
// a bounded queue and the thread writes them to the log's loggers in order.
// A TThread: created suspended at priority level 5 by its constructor,
// started, stopped by a stop record queued behind every record still
// waiting, and waited for.
//
// Thread-safety: QueueRecord, WaitDrained and TryStop are called under the
// owning CLog's lock, so one writer at a time reaches them; the thread itself
// never takes that lock. Changes of the owner's loggers take the logger-list
// lock, which the thread holds while it writes a record. A child forked from
// the thread's process has no such thread: there the object is only
// abandoned, never used or destroyed.
#ifndef KELU_LOG_INTERNAL_LOGGINGTHREAD_H_
#define KELU_LOG_INTERNAL_LOGGINGTHREAD_H_

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <utility>

#include "log/internal/msgqueue.h"
#include "string/klexp.h"
#include "string/stringex.h"
#include "string/throws.h"
#include "sync/event.h"
#include "sync/fastlock.h"
#include "sync/sem.h"
#include "thread/thread.h"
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

class CLoggingThread : public TThread {
 public:
  // The priority level the thread runs at, on the library's scale 0-6.
  static const int32_t kPriorityLevel = 5;
  // The queue lock's spin count.
  static const int32_t kQueueSpinCount = 1000;

  // A thread for owner with an empty queue of capacity records, its system
  // thread created (default stack size, level 5) and waiting for Start.
  // Requires: capacity >= 1. Throws threadExp, semExp, eventExp.
  CLoggingThread(CLog* owner, int32_t capacity) KL_THROWS(threadExp, semExp, eventExp);
  // A thread that was never started, or was not stopped, is killed (and its
  // body unwound) before the queue goes; records left are dropped.
  ~CLoggingThread() override;

  CLoggingThread(const CLoggingThread&) = delete;
  CLoggingThread& operator=(const CLoggingThread&) = delete;

  // Asks the body to end, then queues the stop record behind every queued
  // record (waiting for a free slot); returns false: the caller then waits
  // with Wait. A thread that has already ended through a failure is not sent
  // the record. Throws threadExp.
  bool TryStop() override;

  // Queues a record with owned copies of module and message, waiting while
  // the queue is full (no cancellation point); false when the thread has
  // ended through a failure and writes nothing more (the caller writes the
  // record itself). Throws syncExp and std::bad_alloc; the record is then not
  // queued.
  bool QueueRecord(const CTime& time, int32_t level, const stringEx& module,
                   const stringEx& message);
  // Waits until every queued record has been written (true), or the thread
  // has ended through a failure or from outside (false: the caller writes
  // what it left, WriteLeftovers). Requires: cancellation held off.
  bool WaitDrained();
  // Writes the records that a thread ended through a failure left in the
  // queue, in order (none when the thread ended normally). Requires: the
  // logger-list lock, and the thread no longer taking records.
  void WriteLeftovers();

  // The logging thread that runs on the calling thread; null on any other
  // thread.
  static CLoggingThread* RunningHere() KL_NOTHROW;
  CLog* GetOwner() const KL_NOTHROW { return owner_; }
  // On this logging thread, when the process exits from inside one of its
  // loggers, or the thread is cancelled from outside: the thread never
  // returns to its queue, so the records queued and the lines held are
  // written here, and from then on every writer writes its own record
  // (after the logger-list lock, which this thread keeps while the process
  // exits) as after a failure of the thread.
  void EndHere() KL_NOTHROW;

  // True on the logging thread itself (a logger logging, a fatal handler
  // running there), which must not wait for its own queue.
  bool IsCurrentThread() const KL_NOTHROW {
    return running_.load() && pthread_equal(self_.load(), pthread_self()) != 0;
  }

  // Held by the thread while it writes a record and by every change of the
  // owner's loggers.
  CFastLock& GetListLock() KL_NOTHROW { return listLock_; }

  // False in a child forked from the process that made the thread, where the
  // thread does not run.
  bool InThisProcess() const KL_NOTHROW;
  // Gives the object up in such a child without waiting for, joining or
  // destroying anything: its thread, locks and event may be held by threads
  // of the parent, and its queued records are the parent's to write. The
  // object is kept reachable, never freed.
  void Abandon() KL_NOTHROW;

 protected:
  // The thread body: writes records until the stop record; returns 0.
  int32_t Run() override;
  // A failure escaped Run: no more records will be written.
  bool OnRunException() KL_NOTHROW override;
  // Runs once when the body has ended.
  void AfterRun() KL_NOTHROW override;

 private:
  using Queue = CMessageQueue<LOG_RECORD, FASTPDU_SPIN_PCLOCK>;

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
  // waiting_ and waits for the drained event until they meet or failed_ is
  // set. Every change that may end the wait raises the event, which the
  // waiter resets before each test (no raise can fall between the two).
  CEvent drained_;
  std::atomic<bool> waiting_;
  std::atomic<bool> failed_;
  __attribute__((unused)) char padQueued_[64];
  std::atomic<uint64_t> queued_;
  __attribute__((unused)) char padWritten_[64];
  std::atomic<uint64_t> written_;
  __attribute__((unused)) char padEnd_[64];

  // The logging thread's handle, once its body runs.
  std::atomic<pthread_t> self_;
  std::atomic<bool> running_;
  // Set by the destructor before it kills the thread.
  std::atomic<bool> killing_;

  // The number of forks the process had gone through when the thread was
  // made; a child counts one more.
  const uint64_t forks_;
  // The next object abandoned before this one in the same process.
  CLoggingThread* nextAbandoned_;
};

}  // namespace IMPL
}  // namespace Kelu

#endif  // KELU_LOG_INTERNAL_LOGGINGTHREAD_H_
