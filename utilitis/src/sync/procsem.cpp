#include "sync/procsem.h"

#include <errno.h>
#include <fcntl.h>

#include <exception>

#include "platform/errhnd.h"
#include "string/errmsg.h"
#include "sync/internal/links.h"
#include "sync/internal/names.h"
#include "sync/internal/semcore.h"
#include "sync/posix_named.h"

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

CProcSem::CProcSem(uint32_t initialCount, uint32_t, const char* name) KL_THROWS(semExp)
    : _sem(SEM_FAILED) {
  stringEx sysName = sync_internal::NarrowName(name);
  if (CreateNamedSemaphore(_sem, sysName, initialCount)) _name = sysName;
}

CProcSem::CProcSem(uint32_t initialCount, uint32_t, const wchar_t* name) KL_THROWS(semExp)
    : _sem(SEM_FAILED) {
  stringEx sysName = SystemName(name, 1);
  if (CreateNamedSemaphore(_sem, sysName, initialCount)) _name = sysName;
}

CProcSem::CProcSem(const char* name) KL_THROWS(semExp) : _sem(SEM_FAILED) {
  stringEx sysName = sync_internal::NarrowName(name);
  OpenNamedSemaphore(_sem, sysName);
}

CProcSem::CProcSem(const wchar_t* name) KL_THROWS(semExp) : _sem(SEM_FAILED) {
  stringEx sysName = SystemName(name, 2);
  OpenNamedSemaphore(_sem, sysName);
}

CProcSem::~CProcSem() KL_THROWS(semExp) {
  if (PosixSemClose(_sem) != 0) {
    const int err = errno;
    if (std::uncaught_exception()) return;
    ThrowError<semExp>(CErrMsg("CProcSem::~CProcSem", "failed close named semaphore"), err,
                       kClosePhrases, 3);
  }
  if (_name.empty()) return;
  if (PosixSemUnlink(_name.c_str()) != 0) {
    const int err = errno;
    if (err == ENOENT || std::uncaught_exception()) return;  // gone already: no failure
    ThrowError<semExp>(CErrMsg("CProcSem::~CProcSem", "failed unlink the named semaphore")
                           .Field("semaphore name", sync_internal::ShownName(_name)),
                       err, kUnlinkPhrases, 3);
  }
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
