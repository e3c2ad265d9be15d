// Which process a store's working file belongs to (reg_internal::ThisProcess),
// and whether a descendant may save in its place: the line of processes
// from the one that bound a store down to this one, each noted before it
// forks, with a descriptor of it (pidfd) and, for systems that give none,
// its id, start time and PID namespace as /proc shows them.
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "dir/posix_dir.h"
#include "file/posix_file.h"
#include "platform/forkrules.h"
#include "platform/procfs.h"
#include "process/posix_process.h"
#include "process/procread.h"
#include "registry/internal/regcore.h"

namespace Kelu {
namespace reg_internal {

namespace {

// One process of the line. Made by that process and never changed or freed:
// its descendants hold copies, their memory images being copies of its.
struct LineRecord {
  uint64_t process;  // its ThisProcess()
  pid_t pid;         // its id in its own PID namespace
  uint64_t started;  // its start time as /proc shows it; 0 unknown
  uint64_t nsDev;    // its PID namespace; 0 unknown
  uint64_t nsIno;
  int pidfd;         // a descriptor of it, inherited down the line; -1 none
  uint64_t fdDev;    // what the descriptor was, to tell it from another one
  uint64_t fdIno;    // given its number after a close
  LineRecord* older;
};

// The line's newest record first. Only a process's own record is ever added
// in it (its forebears' came with its memory image), without a lock: a fork
// copies whatever is there, a record half made is merely not in the child's
// line.
std::atomic<LineRecord*> g_line(nullptr);

enum class Fate { kLives, kEnded, kUnknown };

// Reads the stat file of process pid (0: of this process): its state letter
// and its start time. False when it could not be read or has not the fields.
bool ReadProcStat(pid_t pid, char& state, uint64_t& started) KL_NOTHROW {
  stringEx text;
  try {
    ReadProcFile(text, pid == 0 ? ProcSelfPath(PROC_STAT) : ProcPidPath(pid, PROC_STAT), 512);
  } catch (...) {
    return false;
  }
  // The name in parentheses may hold anything, ')' too: the fields follow
  // the last one. State is the first of them, the start time the twentieth.
  const char* p = strrchr(text.c_str(), ')');
  if (p == nullptr) return false;
  ++p;
  for (int field = 0; field < 20; ++field) {
    while (*p == ' ') ++p;
    if (*p == '\0') return false;
    if (field == 0) state = *p;
    if (field == 19) {
      char* end = nullptr;
      started = strtoull(p, &end, 10);
      return end != p;
    }
    while (*p != ' ' && *p != '\0') ++p;
  }
  return false;
}

// This process's PID namespace; false when /proc does not show it.
bool ReadPidNamespace(uint64_t& dev, uint64_t& ino) KL_NOTHROW {
  struct stat status;
  try {
    const stringEx path = ProcSelfPath("ns/pid");
    while (GetDirPosixCalls().stat(path.c_str(), &status) != 0) {
      if (errno != EINTR) return false;
    }
  } catch (...) {
    return false;
  }
  dev = status.st_dev;
  ino = status.st_ino;
  return true;
}

LineRecord* MakeRecord(uint64_t process) KL_NOTHROW {
  LineRecord* record = new (std::nothrow) LineRecord();
  if (record == nullptr) return nullptr;
  record->process = process;
  record->pid = GetProcessPosixCalls().getpid();
  record->pidfd = -1;
  char state = 0;
  if (!ReadProcStat(0, state, record->started)) record->started = 0;
  if (!ReadPidNamespace(record->nsDev, record->nsIno)) record->nsDev = record->nsIno = 0;
  // Refused (an old kernel, a container profile) or out of descriptors:
  // /proc alone tells then.
  const int fd = GetProcessPosixCalls().pidfd_open(record->pid, 0);
  if (fd >= 0) {
    struct stat status;
    if (PosixFstat(fd, &status) == 0) {
      record->pidfd = fd;
      record->fdDev = status.st_dev;
      record->fdIno = status.st_ino;
    } else {
      PosixClose(fd);
    }
  }
  return record;
}

void FreeRecord(LineRecord* record) KL_NOTHROW {
  if (record->pidfd >= 0) PosixClose(record->pidfd);
  delete record;
}

// The fate the record's descriptor tells, when it is still the descriptor
// made (a process that closed its descriptors may have given the number to
// another file). A process that ended is told so though no one reaped it.
Fate FateByDescriptor(const LineRecord& record) KL_NOTHROW {
  if (record.pidfd < 0) return Fate::kUnknown;
  struct stat status;
  if (PosixFstat(record.pidfd, &status) != 0 || status.st_dev != record.fdDev ||
      status.st_ino != record.fdIno) {
    return Fate::kUnknown;
  }
  // Only a process descriptor takes a signal: another kind of descriptor that
  // shares the same inode (older kernels) is refused (EBADF). One of a
  // process that is not this one's to signal (EPERM), or that lives in a PID
  // namespace above this one's (EINVAL), is still told by its readiness.
  if (syscall(SYS_pidfd_send_signal, record.pidfd, 0, nullptr, 0) != 0) {
    if (errno == ESRCH) return Fate::kEnded;
    if (errno != EPERM && errno != EINVAL) return Fate::kUnknown;
  }
  struct pollfd ended = {record.pidfd, POLLIN, 0};
  int n;
  while ((n = poll(&ended, 1, 0)) < 0 && errno == EINTR) {
  }
  if (n < 0) return Fate::kUnknown;
  return n > 0 && (ended.revents & POLLIN) != 0 ? Fate::kEnded : Fate::kLives;
}

// The fate /proc tells: only in the record's own PID namespace, with a /proc
// that shows it. An id given to another process since (another start time)
// tells the record's process ended; so does an id no process has.
Fate FateByProc(const LineRecord& record) KL_NOTHROW {
  if (record.started == 0 || record.nsIno == 0) return Fate::kUnknown;
  uint64_t dev = 0;
  uint64_t ino = 0;
  if (!ReadPidNamespace(dev, ino) || dev != record.nsDev || ino != record.nsIno) {
    return Fate::kUnknown;
  }
  char self[32];
  ssize_t n = -1;
  try {
    n = PosixReadLink(ProcRootPath("self").c_str(), self, sizeof self - 1);
  } catch (...) {
  }
  if (n <= 0) return Fate::kUnknown;
  self[n] = '\0';
  if (strtol(self, nullptr, 10) != static_cast<long>(getpid())) return Fate::kUnknown;
  char state = 0;
  uint64_t started = 0;
  if (!ReadProcStat(record.pid, state, started)) {
    // No id of that number: ended. (A /proc that hides others' processes
    // shows none of theirs, though the id is in use.)
    if (GetProcessPosixCalls().kill(record.pid, 0) != 0 && errno == ESRCH) return Fate::kEnded;
    return Fate::kUnknown;
  }
  if (started != record.started || state == 'Z' || state == 'X') return Fate::kEnded;
  return Fate::kLives;
}

Fate FateOf(const LineRecord& record) KL_NOTHROW {
  const Fate fate = FateByDescriptor(record);
  return fate != Fate::kUnknown ? fate : FateByProc(record);
}

// Before a fork: a process of a line in which a store was bound notes itself,
// so that the child's release leaves the saving to it while it lives.
bool NoteBeforeFork() {
  if (g_line.load(std::memory_order_acquire) != nullptr) NoteThisProcess();
  return true;
}

const CForkRule lineRule("store savers' line", ForkRule::kState, fork_rank::kLocalZone,
                         {NoteBeforeFork, nullptr, nullptr, nullptr}, {nullptr, nullptr});

}  // namespace

uint64_t ThisProcess() KL_NOTHROW {
  // The forks down the line tell apart a child that was given a forebear's
  // number again; the number tells apart a child that a fork without the
  // handlers made.
  return ForksDownTheLine() << 32 | static_cast<uint32_t>(getpid());
}

void NoteThisProcess() KL_NOTHROW {
  const uint64_t me = ThisProcess();
  LineRecord* newest = g_line.load(std::memory_order_acquire);
  if (newest != nullptr && newest->process == me) return;
  LineRecord* mine = MakeRecord(me);
  if (mine == nullptr) return;  // no memory: the descendants count it as living
  for (;;) {
    mine->older = newest;
    if (g_line.compare_exchange_weak(newest, mine, std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
      return;
    }
    // Only this process's own record is ever added here: another thread's.
    if (newest != nullptr && newest->process == me) {
      FreeRecord(mine);
      return;
    }
  }
}

bool BinderAndHeirsEnded(uint64_t boundIn) KL_NOTHROW {
  const uint64_t me = ThisProcess();
  for (const LineRecord* r = g_line.load(std::memory_order_acquire); r != nullptr; r = r->older) {
    if (r->process == me) continue;
    if (FateOf(*r) != Fate::kEnded) return false;
    if (r->process == boundIn) return true;
  }
  return false;  // not of this line
}

bool ForebearBoundAStore() KL_NOTHROW {
  const uint64_t me = ThisProcess();
  for (const LineRecord* r = g_line.load(std::memory_order_acquire); r != nullptr; r = r->older) {
    if (r->process != me) return true;
  }
  return false;
}

REG_FILE_SEEN FileSeenOf(const struct stat* status) KL_NOTHROW {
  REG_FILE_SEEN seen = REG_FILE_SEEN();
  if (status == nullptr) return seen;
  seen.Known = true;
  seen.Present = true;
  seen.Dev = status->st_dev;
  seen.Ino = status->st_ino;
  seen.Size = status->st_size;
  seen.ModifiedNs = static_cast<int64_t>(status->st_mtim.tv_sec) * 1000000000 +
                    status->st_mtim.tv_nsec;
  return seen;
}

}  // namespace reg_internal
}  // namespace Kelu
