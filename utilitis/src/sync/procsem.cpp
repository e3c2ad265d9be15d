#include "sync/procsem.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>

#include <exception>

#include "platform/errhnd.h"
#include "platform/nocancel.h"
#include "string/errmsg.h"
#include "sync/internal/links.h"
#include "sync/internal/names.h"
#include "sync/internal/semcore.h"
#include "sync/posix_named.h"
#include "sync/posix_sync.h"

namespace Kelu {

namespace {

CErrHndInit errHndInit;

// Permission bits of a new semaphore (the umask applies).
const mode_t kMode = 0666;
// How often a creation that meets a semaphore made meanwhile opens it instead.
const int kCreateRounds = 64;

const ErrPhrase kOpenPhrases[] = {
    {ENAMETOOLONG, "semaphore name is too long"},
    {ENOSPC, "there is insufficient space for the creation of the new named semaphore"},
    {EACCES, "access denied"},
    {ENOENT, "the named semaphore does not exist"},
    {EMFILE, "too many file descriptors are currently open in this process"},
    {ENFILE, "too many semaphores are currently open in the system"},
    {EINVAL, "unsupport name or value is too big"},
    {EEXIST, "the named semaphore already exists"},
};
const ErrPhrase kClosePhrases[] = {
    {EINVAL, "current object is not a valid semaphore"},
};
const ErrPhrase kUnlinkPhrases[] = {
    {EACCES, "access denied"},
    {ENAMETOOLONG, "semaphore name is too long"},
};

sem_t* OpenSemaphore(const stringEx& name, int flags, uint32_t initialCount) {
  sem_t* sem;
  do {
    sem = PosixSemOpen(name.c_str(), flags, kMode, initialCount);
  } while (sem == SEM_FAILED && errno == EINTR);
  return sem;
}

[[noreturn]] void ThrowOpenFailure(const char* where, const stringEx& name, int err, int code)
    KL_THROWS(semExp) {
  ThrowError<semExp>(CErrMsg(where, "failed create named semaphore")
                         .Field("semaphore name", sync_internal::ShownName(name)),
                     err, kOpenPhrases, code);
}

const char kCreateWhere[] = "CreateNamedSemaphore";
const char kOpenWhere[] = "OpenNamedSemaphore";
// The users' object of a semaphore is named after it with this suffix, and
// holds the mark of a named object's block alone.
const char kUseSuffix[] = ".use";
const sync_internal::BlockShape kUsersBlock = {sizeof(uint32_t), 0};

// A narrow name holding a NUL is refused with code: cut there, it would name
// another semaphore.
void RequireSystemName(const char* where, const stringEx& name, int code) KL_THROWS(semExp) {
  stringEx reason;
  if (sync_internal::NarrowIsSystemName(name, reason)) return;
  ThrowError<semExp>(CErrMsg(where, "failed create named semaphore")
                         .Field("semaphore name", sync_internal::ShownName(name))
                         .Field("reason", reason),
                     EINVAL, code);
}

// The system name of a name: refused as RequireSystemName does, then with
// its '/'.
stringEx CheckedName(stringEx name, const char* where, int code) KL_THROWS(semExp) {
  RequireSystemName(where, name, code);
  sync_internal::CompleteName(name);
  return name;
}

// The system form of a wide name; a name without an exact one is refused
// with code (no other semaphore is opened in its place).
stringEx SystemName(const wchar_t* name, int code) KL_THROWS(semExp) {
  stringEx sysName;
  stringEx reason;
  if (!sync_internal::WideToSystemName(name, sysName, reason)) {
    ThrowError<semExp>(CErrMsg("CProcSem::CProcSem",
                               "failed convert the semaphore name to the system encoding")
                           .Field("semaphore name", sync_internal::ShownName(name))
                           .Field("reason", reason),
                       EILSEQ, code);
  }
  return sysName;
}

}  // namespace

bool CreateNamedSemaphore(sem_t*& sem, stringEx& name, uint32_t initialCount) KL_THROWS(semExp) {
  RequireSystemName("CreateNamedSemaphore", name, 1);
  sync_internal::CompleteName(name);
  for (int round = 1;; ++round) {
    sem_t* found = OpenSemaphore(name, 0, 0);
    if (found != SEM_FAILED) {
      sem = found;
      return false;
    }
    const int openErr = errno;
    sem_t* made = OpenSemaphore(name, O_CREAT | O_EXCL, initialCount);
    if (made != SEM_FAILED) {
      sem = made;
      return true;
    }
    int err = errno;
    if (err == EEXIST) {
      // Made by another process since the first open: open it after all.
      if (openErr == ENOENT && round < kCreateRounds) continue;
      // It exists and could not be opened: that is the reason to report.
      if (openErr != ENOENT) err = openErr;
    }
    ThrowOpenFailure("CreateNamedSemaphore", name, err, 1);
  }
}

void OpenNamedSemaphore(sem_t*& sem, stringEx& name) KL_THROWS(semExp) {
  RequireSystemName("OpenNamedSemaphore", name, 2);
  sync_internal::CompleteName(name);
  sem_t* found = OpenSemaphore(name, 0, 0);
  if (found == SEM_FAILED) ThrowOpenFailure("OpenNamedSemaphore", name, errno, 2);
  sem = found;
}

// A use that cannot begin fails as the semaphore's own opening or creation;
// a call other than an open names itself, with its own text.
class CProcSem::UseFailure : public sync_internal::INameUseFailure {
 public:
  UseFailure(const char* where, const stringEx& name, int code)
      : where_(where), name_(name), code_(code) {}
  [[noreturn]] void CannotMake(const stringEx&,
                               const sync_internal::FailedCall& failed) const override {
    if (strcmp(failed.call, "shm_open") == 0) ThrowOpenFailure(where_, name_, failed.err, code_);
    ThrowCallFailure(failed.call, failed.err);
  }
  [[noreturn]] void CannotOpen(const stringEx&, int, int err) const override {
    ThrowOpenFailure(where_, name_, err, code_);
  }
  [[noreturn]] void CannotUse(int err, const char* call) const override {
    if (err != 0) ThrowCallFailure(call, err);
    ThrowError<semExp>(CErrMsg(where_, "failed create named semaphore")
                           .Field("semaphore name", sync_internal::ShownName(name_))
                           .Field("reason", "the name of its users' object holds another object"),
                       EEXIST, code_);
  }
  [[noreturn]] void OfAnotherLayout(off_t, size_t) const override {
    ThrowError<semExp>(CErrMsg(where_, "failed create named semaphore")
                           .Field("semaphore name", sync_internal::ShownName(name_))
                           .Field("reason",
                                  "its users' object is of another layout (another build's)"),
                       EPROTO, code_);
  }

 private:
  [[noreturn]] void ThrowCallFailure(const char* call, int err) const {
    ThrowError<semExp>(CErrMsg(where_, "failed create named semaphore")
                           .Field("semaphore name", sync_internal::ShownName(name_))
                           .Field("failed call", call)
                           .SysError(err, nullptr, 0),
                       err, code_);
  }

  const char* where_;
  const stringEx& name_;
  int code_;
};

// Every constructor begins its use of the name before it opens anything: the
// use keeps the name from being removed while it opens the semaphore.
CProcSem::CProcSem(uint32_t initialCount, uint32_t, const char* name) KL_THROWS(semExp)
    : _name(CheckedName(sync_internal::NarrowName(name), kCreateWhere, 1)),
      _use(_name + stringEx(kUseSuffix), _name, PosixSemUnlink, true, kUsersBlock,
           UseFailure(kCreateWhere, _name, 1), true),
      _sem(SEM_FAILED),
      _creator(false) {
  __Begin(true, initialCount);
}

CProcSem::CProcSem(uint32_t initialCount, uint32_t, const wchar_t* name) KL_THROWS(semExp)
    : _name(CheckedName(SystemName(name, 1), kCreateWhere, 1)),
      _use(_name + stringEx(kUseSuffix), _name, PosixSemUnlink, true, kUsersBlock,
           UseFailure(kCreateWhere, _name, 1), true),
      _sem(SEM_FAILED),
      _creator(false) {
  __Begin(true, initialCount);
}

// An opener makes the users' object too when it is missing: a semaphore
// made by a program that counts no users is opened all the same.
CProcSem::CProcSem(const char* name) KL_THROWS(semExp)
    : _name(CheckedName(sync_internal::NarrowName(name), kOpenWhere, 2)),
      _use(_name + stringEx(kUseSuffix), _name, PosixSemUnlink, true, kUsersBlock,
           UseFailure(kOpenWhere, _name, 2), true),
      _sem(SEM_FAILED),
      _creator(false) {
  __Begin(false, 0);
}

CProcSem::CProcSem(const wchar_t* name) KL_THROWS(semExp)
    : _name(CheckedName(SystemName(name, 2), kOpenWhere, 2)),
      _use(_name + stringEx(kUseSuffix), _name, PosixSemUnlink, true, kUsersBlock,
           UseFailure(kOpenWhere, _name, 2), true),
      _sem(SEM_FAILED),
      _creator(false) {
  __Begin(false, 0);
}

void CProcSem::__Begin(bool creating, uint32_t initialCount) KL_THROWS(semExp) {
  // The use began holding the set-up lock: of the processes that come by the
  // name together, one at a time looks whether it is alone and, when it is,
  // makes the semaphore afresh before the next looks. Alone, it also keeps
  // every other use out until it shares the use again, so no one opens what
  // it removes, makes or resets meanwhile. A process killed at any point of
  // this lets go of both locks, and leaves it to the next.
  const bool alone = _use.TakeAlone();
  // Every process that used the semaphore left without removing the name:
  // killed, or not allowed to (another user's name). What they left (short of
  // the units they held) is nobody's. A semaphore found beside a users'
  // object this use made is another program's, which counts no users: it is
  // joined instead.
  bool stale = false;
  if (alone && !_use.Made()) {
    // A name this process may not remove stays: the semaphore under it is
    // reset instead, so every user who may use it finds it afresh.
    stale = PosixSemUnlink(_name.c_str()) != 0 && errno != ENOENT;
  }
  // A failure leaves the use to the destructor of _use, which lets go of the
  // set-up lock and removes the names when no other use is left.
  if (!creating) {
    if (stale) ThrowOpenFailure(kOpenWhere, _name, ENOENT, 2);  // as if removed
    OpenNamedSemaphore(_sem, _name);
  } else {
    _creator = CreateNamedSemaphore(_sem, _name, initialCount);
    if (stale && !_creator) {
      const int err = __Reset(initialCount);
      if (err != 0) {
        PosixSemClose(_sem);  // the destructor does not run
        ThrowOpenFailure(kCreateWhere, _name, err, 1);
      }
      _creator = true;
    }
  }
  if (alone) _use.Share();
  _use.EndSetUp();
  try {
    // A cancellation of the thread held off while the semaphore was made or
    // opened (or as a named object was let go of before) acts here; the use
    // ends as after a failure.
    TakeUpCancellation();
  } catch (...) {
    PosixSemClose(_sem);  // the destructor does not run
    throw;
  }
}

int CProcSem::__Reset(uint32_t count) KL_NOTHROW {
  // As creation refuses such a count.
  if (count > static_cast<uint32_t>(SEM_VALUE_MAX)) return EINVAL;
  int value = 0;
  if (PosixSemGetValue(_sem, &value) != 0) return errno;
  // Nobody else uses it meanwhile: only the difference is taken or posted.
  for (; value > static_cast<int>(count); --value) {
    int result;
    do {
      result = PosixSemTryWait(_sem);
    } while (result != 0 && errno == EINTR);
    if (result != 0) return errno;
  }
  for (; value < static_cast<int>(count); ++value) {
    if (PosixSemPost(_sem) != 0) return errno;
  }
  return 0;
}

CProcSem::~CProcSem() KL_THROWS(semExp) {
  if (PosixSemClose(_sem) != 0) {
    const int err = errno;
    _use.Leave();  // a semaphore that may still be open keeps its name
    if (std::uncaught_exception()) return;
    ThrowError<semExp>(CErrMsg("CProcSem::~CProcSem", "failed close named semaphore"), err,
                       kClosePhrases, 3);
  }
  const int err = _use.End();
  if (err == 0 || std::uncaught_exception()) return;
  ThrowError<semExp>(CErrMsg("CProcSem::~CProcSem", "failed unlink the named semaphore")
                         .Field("semaphore name", sync_internal::ShownName(_name)),
                     err, kUnlinkPhrases, 3);
}

bool CProcSem::P() KL_THROWS(semExp) { return sync_internal::SemWait(_sem, "CProcSem::P"); }

bool CProcSem::TryP() KL_THROWS(semExp) { return sync_internal::SemTryWait(_sem, "CProcSem::P"); }

bool CProcSem::TimedWait(uint32_t ms) KL_THROWS(semExp) {
  return sync_internal::SemTimedWait(_sem, ms, "CProcSem::P");
}

bool CProcSem::TimedWait(const struct timespec& deadline) KL_THROWS(semExp) {
  return sync_internal::SemTimedWait(_sem, deadline);
}

void CProcSem::V(uint32_t count) KL_THROWS(semExp) {
  sync_internal::SemPost(_sem, count, "CProcSem::V");
}

}  // namespace Kelu
