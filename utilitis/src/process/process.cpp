// The handle itself: construction, sharing and release; the name parsers.
#include "process/process.h"

#include <errno.h>

#include <exception>
#include <memory>

#include "platform/errhnd.h"
#include "process/exittbl.h"
#include "process/posix_process.h"
#include "string/errmsg.h"
#include "string/numbers.h"
#include "thread/thread.h"
#include "time/time.h"

namespace Kelu {

namespace {

// Start-up objects of this unit, in the library's order.
CErrHndInit errHndInit;
CNumLimitsInit numLimitsInit;
CTimeInit timeInit;

}  // namespace

// Builds the pid storage before the count, so a failed count allocation frees the storage through
// the unique_ptr; serial 0 means no exit-table registration, and pid_ is set only once both
// allocations succeed.
CProcess::CProcess() : pid_(nullptr), count_(nullptr) {
  std::unique_ptr<PID_STORAGE> pid(new PID_STORAGE{PosixGetPid(), 0});
  count_ = new std::atomic<int64_t>(1);
  pid_ = pid.release();
}

CProcess::CProcess(const CProcess& other) KL_NOTHROW : pid_(other.pid_), count_(other.count_) {
  // A null count means the source is empty, so the copy is empty too and nothing is counted.
  if (count_ != nullptr) count_->fetch_add(1);
}

CProcess& CProcess::operator=(const CProcess& other) KL_THROWS(procExp) {
  // Same storage means the same share, and two empty handles compare equal as well, so nothing
  // changes.
  if (other.pid_ == pid_) return *this;
  if (other.count_ != nullptr) other.count_->fetch_add(1);
  PID_STORAGE* oldPid = pid_;
  std::atomic<int64_t>* oldCount = count_;
  // The fields are switched before the old share is released, so a throw from the release leaves
  // this handle holding other's share.
  pid_ = other.pid_;
  count_ = other.count_;
  __ReleaseShare(oldPid, oldCount);
  return *this;
}

// noexcept(false) lets the procExp 4 from __CloseProcess leave the destructor.
CProcess::~CProcess() noexcept(false) { __Release(); }

void CProcess::__Release() KL_THROWS(procExp) {
  PID_STORAGE* pid = pid_;
  std::atomic<int64_t>* count = count_;
  // The handle is emptied first, so a throw from the release never leaves it pointing at freed
  // storage.
  pid_ = nullptr;
  count_ = nullptr;
  __ReleaseShare(pid, count);
}

void CProcess::__ReleaseShare(PID_STORAGE* pid, std::atomic<int64_t>* count) KL_THROWS(procExp) {
  // fetch_sub returns the previous value: with two owners, the first release sees 2 and returns;
  // the second sees 1 and frees.
  if (count == nullptr || count->fetch_sub(1) != 1) return;
  delete count;
  __CloseProcess(pid);
}

void CProcess::__Hold(int pid, uint64_t serial) KL_THROWS(procExp) {
  // Allocating before __Release means a failed allocation leaves the held process untouched.
  std::unique_ptr<PID_STORAGE> storage(new PID_STORAGE{pid, serial});
  __Release();
  count_ = new std::atomic<int64_t>(1);
  pid_ = storage.release();
}

void CProcess::__SetPid(int pid) {
  uint64_t serial = 0;
  try {
    CExitTbl::ENTRY entry;
    // The serial stays 0 when pid has no entry or the table cannot be had.
    if (GetExitTbl().Find(pid, &entry)) serial = entry.serial;
  } catch (const klExp&) {
    // No table: nothing is registered.
  }
  __Hold(pid, serial);
}

void CProcess::__CloseProcess(PID_STORAGE* pid) KL_THROWS(procExp) {
  if (pid == nullptr) return;
  const std::unique_ptr<PID_STORAGE> storage(pid);
  try {
    GetExitTbl().ReleaseHandle(pid->pid, pid->serial);
  } catch (const klExp&) {
    // Throwing while another exception unwinds would call std::terminate, so the error is dropped.
    if (std::uncaught_exception()) return;
    // errno is read before the message is built, since building it may change errno.
    const int err = errno;
    ThrowError<procExp>(CErrMsg("CProcess::__CloseProcess", "error close process")
                            .Field("pid", pid->pid)
                            .Field("system error no", static_cast<unsigned>(err))
                            .Field("system error desc", CErrMsg::SystemText(err)),
                        err, 4);
  }
}

const CProcess::PID_STORAGE& CProcess::__Storage(const char* member) const KL_THROWS(procExp) {
  if (pid_ == nullptr) {
    throw procExp(CErrMsg(stringEx("CProcess::").append(member), "invalid object").OneLine(), 1);
  }
  return *pid_;
}

int CProcess::__Pid(const char* member) const KL_THROWS(procExp) { return __Storage(member).pid; }

int CProcess::GetPID() const KL_THROWS(procExp) { return __Pid("GetPID"); }

int CProcess::ToSysHandle() const KL_THROWS(procExp) { return __Pid("ToSysHandle"); }

// The classes are the thread priority levels under the same names.
int StrToPriorityClass(const stringEx& name) { return PriorityLevelFromName(name); }

// Returns ParseCpuList's result; note the swapped argument order.
bool StrToCpuAffinity(const stringEx& text, CCpuMask& mask) { return ParseCpuList(mask, text); }

}  // namespace Kelu
