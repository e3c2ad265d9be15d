#include "log/internal/loggingthread.h"

#include <errno.h>
#include <sched.h>

#include <utility>

#include "TextConv/sysconv.h"
#include "log/internal/held.h"
#include "log/log.h"
#include "string/errmsg.h"
#include "thread/threadutil.h"

namespace Kelu {
namespace IMPL {
namespace {

const ErrPhrase kCreatePhrases[] = {
    {EINVAL, "invalid attr obj"},
    {EAGAIN, "not enough system resource, or process limit has been exceeded"},
    {EPERM, "permission denied"},
    {ENOMEM, "insufficient memory"},
};
const ErrPhrase kGetSchedPhrases[] = {
    {ESRCH, "the value specified by thread does not refer to an existing thread"},
};
const ErrPhrase kRangePhrases[] = {
    {EINVAL, "invalid scheduling policy"},
};
const ErrPhrase kSetSchedPhrases[] = {
    {ESRCH, "the value specified by thread does not refer to an existing thread"},
    {EPERM, "permission denied or modify one of the parameters is not allowed"},
    {EINVAL, "invalid scheduling policy"},
    {ENOTSUP, "unsupport scheduling policy or parameters"},
};

[[noreturn]] void ThrowState(const char* where, const char* what) {
  throw threadExp(CErrMsg(where, what).Text(), 3);
}

}  // namespace

CLoggingThread::CLoggingThread(CLog* owner, int32_t capacity) KL_THROWS(semExp)
    : queue_(capacity),
      owner_(owner),
      waiting_(false),
      failed_(false),
      queued_(0),
      written_(0),
      handle_(),
      startSem_(0, 1),
      abandoned_(false) {
  queue_.GetLockPolicy().spinCount = kQueueSpinCount;
}

CLoggingThread::~CLoggingThread() KL_NOTHROW {
  if (created_ && !started_) {
    abandoned_.store(true);
    startSem_.V(1);
  }
  Wait();
}

void CLoggingThread::Create(size_t stackSize) KL_THROWS(threadExp) {
  if (created_) {
    throw threadExp(
        CErrMsg("IMPL::CLoggingThread::Create", "the thread was already created").Text(), 2);
  }
  if (stackSize == 0) stackSize = GetDefaultThreadStackSize();
  pthread_attr_t attributes;
  int err = pthread_attr_init(&attributes);
  if (err == 0 && stackSize != 0) err = pthread_attr_setstacksize(&attributes, stackSize);
  if (err == 0) err = pthread_create(&handle_, &attributes, __Entry, this);
  pthread_attr_destroy(&attributes);
  if (err != 0) {
    throw threadExp(CErrMsg("IMPL::CLoggingThread::Create", "failed create thread")
                        .SysError(err, kCreatePhrases)
                        .Text(),
                    1);
  }
  created_ = true;
}

void CLoggingThread::SetPriority(int32_t level) KL_THROWS(threadExp) {
  if (!created_ || joined_) ThrowState("IMPL::CLoggingThread::SetPriority", "invalid state");
  int policy;
  struct sched_param param;
  int err = pthread_getschedparam(handle_, &policy, &param);
  if (err != 0) {
    throw threadExp(
        CErrMsg("IMPL::CLoggingThread::SetPriority", "failed retrive thread's sched info")
            .SysError(err, kGetSchedPhrases)
            .Text(),
        12);
  }
  // The levels spread evenly over the policy's range, 6 at its top.
  const int min = sched_get_priority_min(policy);
  const int max = sched_get_priority_max(policy);
  int priority = 0;
  if (min != -1 && max != -1) {
    priority = level >= 6 ? max : min + level * ((max - min) / 6);
  } else if (policy == SCHED_FIFO || policy == SCHED_RR) {
    throw threadExp(
        CErrMsg("IMPL::CLoggingThread::SetPriority", "failed retrive sched's pri range")
            .Field("sched type", policy)
            .SysError(errno, kRangePhrases)
            .Text(),
        15);
  }
  param.sched_priority = priority;
  err = pthread_setschedparam(handle_, policy, &param);
  if (err != 0) {
    throw threadExp(
        CErrMsg("IMPL::CLoggingThread::SetPriority", "failed set thread's sched param")
            .Field("sched type", policy)
            .SysError(err, kSetSchedPhrases)
            .Text(),
        13);
  }
}

void CLoggingThread::Start() KL_THROWS(threadExp) {
  if (!created_ || started_) ThrowState("IMPL::CLoggingThread::Start", "invalid state");
  started_ = true;
  try {
    startSem_.V(1);
  } catch (const klExp& failure) {
    started_ = false;
    throw threadExp(
        CErrMsg("IMPL::CLoggingThread::Start", "failed start thread").Inner(failure).Text(), 3);
  }
}

bool CLoggingThread::TryStop() KL_THROWS(threadExp) {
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

void CLoggingThread::Wait() KL_NOTHROW {
  if (!created_ || joined_) return;
  pthread_join(handle_, nullptr);
  joined_ = true;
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

void CLoggingThread::WaitDrained() {
  std::unique_lock<std::mutex> guard(eventLock_);
  waiting_.store(true);
  drained_.wait(guard, [this] { return written_.load() == queued_.load() || failed_.load(); });
  waiting_.store(false);
}

void CLoggingThread::WriteLeftovers() {
  LOG_RECORD record;
  while (queue_.TryPop(record)) {
    if (!record.quit) owner_->__WriteLoggers(record.time, record.level, record.module,
                                             record.message);
  }
}

void* CLoggingThread::__Entry(void* self) {
  CLoggingThread* thread = static_cast<CLoggingThread*>(self);
  thread->startSem_.P();
  if (!thread->abandoned_.load()) {
    try {
      thread->Run();
    } catch (...) {
      thread->OnRunException();
    }
    thread->AfterRun();
  }
  ReleaseThreadConverters();
  return nullptr;
}

int32_t CLoggingThread::Run() {
  LOG_RECORD record;
  for (;;) {
    const size_t left = queue_.Pop(record);
    if (record.quit) return 0;
    {
      CFastLockGuard guard(listLock_);
      // While records wait behind this one the file loggers may hold its
      // line back; once the queue was found empty every held line is written.
      log_internal::SetRecordsFollow(left > 0);
      owner_->__WriteLoggers(record.time, record.level, record.module, record.message);
      log_internal::SetRecordsFollow(false);
      if (left == 0) owner_->__WriteHeldLines();
    }
    __RecordDone();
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

void CLoggingThread::__AnnounceDrained() {
  // Taking the lock orders the change before a waiter's test or after its
  // wait has begun, so the notification cannot fall in between.
  { std::lock_guard<std::mutex> guard(eventLock_); }
  drained_.notify_all();
}

}  // namespace IMPL
}  // namespace Kelu
