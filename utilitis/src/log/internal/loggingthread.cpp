#include "log/internal/loggingthread.h"

#include <cxxabi.h>

#include <exception>
#include <utility>

#include "log/internal/held.h"
#include "log/log.h"
#include "platform/forkrules.h"
#include "platform/nocancel.h"
#include "string/errmsg.h"

namespace Kelu {
namespace IMPL {
namespace {

// The objects abandoned in this process, chained through nextAbandoned_.
// fork rule: abandoned logging threads
std::atomic<CLoggingThread*> abandoned{nullptr};

// The abandoned objects' locks need no fork rule: no one takes them again;
// the chain only keeps the objects reachable.
const CForkRule abandonedRule("abandoned logging threads", ForkRule::kNone, fork_rank::kNone,
                              {nullptr, nullptr, nullptr, nullptr}, {nullptr, nullptr});

// The logging thread running on this thread, from the start of its body.
thread_local CLoggingThread* runningHere = nullptr;

}  // namespace

CLoggingThread::CLoggingThread(CLog* owner, int32_t capacity)
    KL_THROWS(threadExp, semExp, eventExp)
    : TThread(false, 0, kPriorityLevel),
      queue_(capacity),
      owner_(owner),
      drained_(true),
      waiting_(false),
      failed_(false),
      queued_(0),
      written_(0),
      self_(pthread_t()),
      running_(false),
      killing_(false),
      forks_(ForksDownTheLine()),
      nextAbandoned_(nullptr) {
  queue_.GetLockPolicy().spinCount = kQueueSpinCount;
}

KL_CATCHES_FORCED_UNWIND CLoggingThread::~CLoggingThread() {
  // The body must be gone before the queue and the events it uses; nothing
  // unwinds here (Kill takes up no request with cancellation held off).
  CNoCancelGuard noCancel;
  killing_.store(true);
  try {
    Kill(0);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
}

bool CLoggingThread::TryStop() {
  TThread::TryStop();
  if (failed_.load()) return false;
  try {
    queue_.Push([](LOG_RECORD& slot) { slot.quit = true; });
  } catch (const klExp& failure) {
    throw threadExp(
        CErrMsg("IMPL::CLoggingThread::TryStop", "failed queue stop record").Inner(failure).Text(),
        3);
  }
  return false;
}

bool CLoggingThread::QueueRecord(const CTime& time, int32_t level, const stringEx& module,
                                 const stringEx& message) {
  if (failed_.load(std::memory_order_relaxed)) return false;
  queue_.Push([&](LOG_RECORD& slot) {
    // Copies of the bytes: the caller's strings may be views.
    slot.module.assign(module.data(), module.size());
    slot.message.assign(message.data(), message.size());
    slot.quit = false;
    slot.time = time;
    slot.level = level;
  });
  queued_.store(queued_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  return true;
}

bool CLoggingThread::InThisProcess() const KL_NOTHROW {
  return forks_ == ForksDownTheLine();
}

void CLoggingThread::Abandon() KL_NOTHROW {
  nextAbandoned_ = abandoned.load();
  while (!abandoned.compare_exchange_weak(nextAbandoned_, this)) {
  }
}

bool CLoggingThread::WaitDrained() {
  // Set while it waits (the caller holds cancellation off), cleared also
  // when the wait fails.
  struct Waiting {
    std::atomic<bool>& flag;
    explicit Waiting(std::atomic<bool>& f) : flag(f) { flag.store(true); }
    ~Waiting() { flag.store(false); }
  } waiting(waiting_);
  // Reset before each test: a Raise that follows the test is kept by the
  // event, one that came before it found the condition already met.
  for (;;) {
    drained_.Reset();
    if (failed_.load()) return false;
    if (written_.load() == queued_.load()) return true;
    drained_.Wait();
  }
}

void CLoggingThread::WriteLeftovers() {
  LOG_RECORD record;
  while (queue_.TryPop(record)) {
    if (!record.quit) owner_->__WriteLoggers(record.time, record.level, record.module,
                                             record.message);
  }
}

CLoggingThread* CLoggingThread::RunningHere() KL_NOTHROW { return runningHere; }

void CLoggingThread::EndHere() KL_NOTHROW {
  failed_.store(true);
  try {
    CFastLockGuard guard(listLock_);
    log_internal::SetRecordsFollow(false);
    WriteLeftovers();
    owner_->__WriteHeldLines();
  } catch (...) {
  }
  try {
    __AnnounceDrained();
  } catch (...) {
  }
}

int32_t CLoggingThread::Run() {
  runningHere = this;
  self_.store(pthread_self());
  running_.store(true);
  // Cancelled from outside (a logger that kept the thread's handle), or
  // ended by a logger's pthread_exit, the thread never comes back to its
  // queue: as at an exit from inside a logger, it writes what is queued and
  // from then on every writer writes its own record. Only such an unwinding
  // by force finds no exception under way; the kill of the log's own end
  // drops the records as before.
  struct OutsideEnd {
    CLoggingThread* thread;
    bool returned;
    ~OutsideEnd() {
      if (returned || std::uncaught_exception() || thread->killing_.load()) return;
      thread->EndHere();
      thread->running_.store(false);
    }
  } outsideEnd{this, false};
  LOG_RECORD record;
  for (;;) {
    const size_t left = queue_.Pop(record);
    if (record.quit) {
      outsideEnd.returned = true;
      return 0;
    }
    {
      // A record is written whole: the thread is cancelled (killed) only
      // while it waits for one, never inside a logger.
      CNoCancelGuard noCancel;
      CFastLockGuard guard(listLock_);
      // While records wait behind this one the file loggers may hold its
      // line back; once the queue was found empty every held line is written.
      log_internal::SetRecordsFollow(left > 0);
      owner_->__WriteLoggers(record.time, record.level, record.module, record.message);
      log_internal::SetRecordsFollow(false);
      if (left == 0) owner_->__WriteHeldLines();
    }
    __RecordDone();
    // A kill made while the record was written acts here, before the next.
    TakeUpCancellation();
  }
}

bool CLoggingThread::OnRunException() KL_NOTHROW {
  failed_.store(true);
  __AnnounceDrained();
  return true;
}

void CLoggingThread::AfterRun() KL_NOTHROW {
  try {
    CFastLockGuard guard(listLock_);
    owner_->__WriteHeldLines();
    owner_->__OnLoggingThreadExit();
  } catch (...) {
  }
}

void CLoggingThread::__RecordDone() {
  // Sequentially consistent against WaitDrained's raising of waiting_ and
  // reading of written_: one of the two sees the other.
  written_.store(written_.load(std::memory_order_relaxed) + 1);
  if (waiting_.load()) __AnnounceDrained();
}

void CLoggingThread::__AnnounceDrained() { drained_.Raise(); }

}  // namespace IMPL
}  // namespace Kelu
