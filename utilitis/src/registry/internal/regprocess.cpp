// Which process a store's working file belongs to (reg_internal::ThisProcess),
// and whether a descendant may save in its place: the line of processes
// from the one that bound a store down to this one, each noted before it
// forks, with a descriptor of it (pidfd) and, for systems that give none,
// its id, start time and PID namespace as /proc shows them.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "platform/forkrules.h"
#include "platform/posix_platform.h"
#include "platform/procident.h"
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
  PidNamespace ns;   // its PID namespace; zeros unknown
  PidFd pidfd;       // a descriptor of it, inherited down the line; fd -1 none
  LineRecord* older;
};

// The line's newest record first. Only a process's own record is ever added
// in it (its forebears' came with its memory image), without a lock: a fork
// copies whatever is there, a record half made is merely not in the child's
// line.
std::atomic<LineRecord*> g_line(nullptr);

LineRecord* MakeRecord(uint64_t process) KL_NOTHROW {
  LineRecord* record = new (std::nothrow) LineRecord();
  if (record == nullptr) return nullptr;
  record->process = process;
  record->pid = GetPlatformPosixCalls().getpid();
  char state = 0;
  if (!ReadProcStart(0, &state, &record->started)) record->started = 0;
  PidNamespaceFailure failure;
  if (!ThisPidNamespace(&record->ns, &failure)) record->ns = PidNamespace();
  // Refused (an old kernel, a container profile) or out of descriptors:
  // /proc alone tells then.
  OpenPidFd(record->pid, &record->pidfd);
  return record;
}

void FreeRecord(LineRecord* record) KL_NOTHROW {
  ClosePidFd(&record->pidfd);
  delete record;
}

// The fate /proc tells: only in the record's own PID namespace, with a /proc
// that shows it. An id given to another process since (another start time)
// tells the record's process ended; so does an id no process has.
ProcessFate FateByProc(const LineRecord& record) KL_NOTHROW {
  if (record.started == 0 || record.ns.inode == 0) return ProcessFate::kUnknown;
  PidNamespace ns;
  PidNamespaceFailure failure;
  if (!ThisPidNamespace(&ns, &failure) || !SamePidNamespace(ns, record.ns) ||
      !ProcShowsThisProcess()) {
    return ProcessFate::kUnknown;
  }
  char state = 0;
  uint64_t started = 0;
  if (!ReadProcStart(record.pid, &state, &started)) {
    // No id of that number: ended. (A /proc that hides others' processes
    // shows none of theirs, though the id is in use.)
    if (GetPlatformPosixCalls().kill(record.pid, 0) != 0 && errno == ESRCH) {
      return ProcessFate::kEnded;
    }
    return ProcessFate::kUnknown;
  }
  if (started != record.started || state == 'Z' || state == 'X') return ProcessFate::kEnded;
  return ProcessFate::kLives;
}

ProcessFate FateOf(const LineRecord& record) KL_NOTHROW {
  const ProcessFate fate = FateByPidFd(record.pidfd);
  return fate != ProcessFate::kUnknown ? fate : FateByProc(record);
}

// Before a fork: a process of a line in which a store was bound notes itself,
// so that the child's release leaves the saving to it while it lives.
bool NoteBeforeFork() KL_NOTHROW {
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
    if (FateOf(*r) != ProcessFate::kEnded) return false;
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
