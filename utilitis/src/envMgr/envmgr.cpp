// The environment manager: expansion, variables, temporary directory and the
// process-wide holder.
#include "envMgr/envmgr.h"

#include <cxxabi.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "TextConv/convfuncs.h"
#include "dir/posix_dir.h"
#include "misc/envvar.h"
#include "platform/forkfence.h"
#include "platform/forkrules.h"
#include "platform/nocancel.h"
#include "platform/procinit.h"
#include "string/errmsg.h"

namespace Kelu {
namespace {

// Attempts before waiting: the holder's lock and a manager's own lock.
constexpr int HOLDER_SPIN_COUNT = 1024;
constexpr int MANAGER_SPIN_COUNT = 512;
// Passes of the marker expansion.
constexpr uint32_t EXPAND_PASSES = 64;
// What the manager makes in its temporary directory is the caller's alone.
constexpr int TEMP_FILE_MODE = 0600;
constexpr uint16_t TEMP_DIR_MODE = 0700;

std::atomic<CEnvMgrHolder*> g_holder{nullptr};  // fork rule: environment manager

// The unit's start-up: the store's expansion mode 1 expands through the
// installed manager.
struct EnvMgrStartup {
  EnvMgrStartup() { RegSetExpandHook(EnvMgrExpandVars); }
} envMgrStartup;

// The failure of a subpath level that could not be made the caller's own,
// worded as CDir::MakeDir words its failures.
[[noreturn]] void ThrowPrivateDirFailure(const stringEx& dir, int err, const char* phrase) {
  stringEx desc(phrase != nullptr ? phrase : "unexpect system error: ");
  if (phrase == nullptr) desc.append(CErrMsg::SystemText(err));
  ThrowError<dirExp>(CErrMsg("CDir::MakeDir", "failed making directory")
                         .Field("dir to create", dir)
                         .Field("is recursive", "true")
                         .SysError(err, desc.c_str()),
                     err, 8);
}

// Makes dir (no final "/") with mode 0700, or accepts it when it is already a directory of
// the caller's effective user that neither its group nor others may write
// to. A link there is not followed: in a directory shared by all, another
// user may have put a link or a directory of its own under the name first.
void MakePrivateDir(const stringEx& dir) {
  if (PosixMkdir(dir.c_str(), 0700) == 0) return;
  const int err = errno;
  if (err != EEXIST) ThrowPrivateDirFailure(dir, err, nullptr);
  struct stat st;
  if (PosixLStat(dir.c_str(), &st) != 0) ThrowPrivateDirFailure(dir, errno, nullptr);
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    ThrowPrivateDirFailure(dir, EEXIST,
                           "the path names an existing file that is not a private directory of "
                           "this user");
  }
}

// How many times the open marker begins with its first character: 2 for "{{"
// and "<<(", 1 for "%" and "<(". Above 1 a doubled marker character may be the
// start of an open marker as well as an escape.
size_t LeadRun(const stringEx& open) KL_NOTHROW {
  size_t n = 0;
  while (n < open.size() && open[n] == open[0]) ++n;
  return n;
}

// The end of the run of marker characters that begins at at.
size_t RunEnd(const stringEx& text, size_t at, char marker) KL_NOTHROW {
  const size_t end = text.find_first_not_of(marker, at);
  return end == stringEx::npos ? text.size() : end;
}

// The final step for an open marker of lead > 1 equal first characters:
// text into out with each pair of marker characters made one, except the
// open marker of a reference left in the text (at the end of a run of marker
// characters, a close marker after it), which stays with the reference as it
// is. A lone character of a run stays.
void CollapseEscapes(const stringEx& text, stringEx& out, const stringEx& open,
                     const stringEx& close, size_t lead) {
  const char marker = open[0];
  bool closeAhead = !close.empty();  // false once a search for one failed
  size_t copied = 0;
  for (;;) {
    const size_t at = text.find(marker, copied);
    if (at == stringEx::npos) break;
    const size_t run = RunEnd(text, at, marker);
    size_t escapes = run - at;
    size_t end = run;
    if (closeAhead && escapes >= lead && text.size() - (run - lead) >= open.size() + close.size() &&
        text.compare(run - lead, open.size(), open) == 0) {
      const size_t closeAt = text.find(close, run - lead + open.size());
      if (closeAt == stringEx::npos) {
        closeAhead = false;
      } else {
        escapes -= lead;
        end = closeAt + close.size();
      }
    }
    out.append(text, copied, at - copied);
    out.append((escapes + 1) / 2, marker);
    out.append(text, at + escapes, end - at - escapes);
    copied = end;
  }
  out.append(text, copied, text.size() - copied);
}

void DestroyHolder() {
  delete g_holder.exchange(nullptr, std::memory_order_acq_rel);
}

// path with a final "/" unless it has one.
void EndWithSeparator(stringEx& path) {
  const char separator = CDir::GetPathSeparator();
  if (path.empty() || path[path.size() - 1] != separator) path += separator;
}

// A fork waits for the holders of the holder's lock and of the installed
// manager's: its own lock and its store's handle and node locks, so that a
// child finds the slot, the manager and its variables whole and free; unless
// the forking thread is inside an exclusive access of a store, which a
// holder may be waiting for (an installed manager's store is its callers'
// too): then they are taken when free, and the child drops the levels of the
// threads it does not have. No holder forks or takes them inside the fork
// fence.
thread_local CForkLockSet t_forkLocks;

bool TakeManagerLocks() {
  t_forkLocks.Begin(!CFakeRegistry::__InExclusiveAccess());
  CEnvMgrHolder* holder = g_holder.load(std::memory_order_acquire);
  if (holder == nullptr) return true;
  if (!t_forkLocks.Add(&holder->Lock)) return false;
  // Read under the holder's lock (or, when it was busy and not waited for,
  // as it stands: the slot only ever holds a whole handle or none).
  CEnvMgr* mgr = holder->Manager.Get();
  if (mgr == nullptr) return true;
  return t_forkLocks.Add(&mgr->__GetLock()) && mgr->GetStore().__AddForkLocks(t_forkLocks);
}
void AwaitManagerLocks() { t_forkLocks.Await(); }
void ReleaseManagerLocks() { t_forkLocks.Release(); }
void ResetManagerLocksInChild() { t_forkLocks.ResetInChild(); }
// The holder's lock as EnvMgrSetVar holds it, with the installed manager's
// own lock and its store's, on one thread.
void HoldManager() {
  CEnvMgrHolder* holder = EnvMgrGetHolder();
  PassForkGate(holder->Lock).Lock();
  if (CEnvMgr* mgr = holder->Manager.Get()) {
    PassForkGate(mgr->__GetLock()).Lock();
    mgr->GetStore().BeginExclusiveAccess();
  }
}
void ReleaseManager() {
  CEnvMgrHolder* holder = EnvMgrGetHolder();
  if (CEnvMgr* mgr = holder->Manager.Get()) {
    mgr->GetStore().EndExclusiveAccess();
    mgr->__GetLock().Unlock();
  }
  holder->Lock.Unlock();
}

const CForkRule managerRule("environment manager", ForkRule::kWaitForHolder, fork_rank::kEnvManager,
                            {TakeManagerLocks, AwaitManagerLocks, ReleaseManagerLocks,
                             ResetManagerLocksInChild},
                            {HoldManager, ReleaseManager});

// A copy of the installed handle, taken under the holder's lock.
CSharedHandle<CEnvMgr> CopyManager() {
  CEnvMgrHolder* holder = EnvMgrGetHolder();
  CFastLockGuard guard(PassForkGate(holder->Lock), HOLDER_SPIN_COUNT);
  return holder->Manager;
}

}  // namespace

// ----------------------------------------------------------------- manager ---

CEnvMgr::CEnvMgr(const stringEx& openMarker, const stringEx& closeMarker)
    : open_(openMarker), close_(closeMarker) {
  open_.make_owned();
  close_.make_owned();
  if (!open_.empty()) {
    escReplacement_.assign(1, open_[0]);
    escSequence_.assign(2, open_[0]);
  }
}

CEnvMgr::CEnvMgr(CFakeRegistry& initial, const stringEx& openMarker, const stringEx& closeMarker)
    : CEnvMgr(openMarker, closeMarker) {
  store_ = initial.Export(true);
}

CEnvMgr::~CEnvMgr() {}

void CEnvMgr::SetVar(const stringEx& name, const stringEx& value) {
  store_.WriteValue(name, value, false);
  changed_.exchange(1, std::memory_order_acq_rel);
}

void CEnvMgr::RemoveVar(const stringEx& name) {
  store_.RemoveValue(name);
  changed_.exchange(1, std::memory_order_acq_rel);
}

KL_CATCHES_FORCED_UNWIND stringEx CEnvMgr::DefaultTempDir() {
  stringEx dir;
  try {
    dir = CDir::GetSysTempDir();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    dir.clear();
  }
  if (dir.empty()) dir = "./tmp";
  CDir::ConvToFullPath(dir);
  EndWithSeparator(dir);
  return dir;
}

stringEx CEnvMgr::GetTempDir() {
  CFastLockGuard guard(PassForkGate(lock_), MANAGER_SPIN_COUNT);
  if (tempDir_.empty()) tempDir_ = DefaultTempDir();
  return tempDir_;
}

void CEnvMgr::SetTempDir(const stringEx& path, bool remove) {
  CFastLockGuard guard(PassForkGate(lock_), MANAGER_SPIN_COUNT);
  if (path.empty()) {
    tempDir_ = DefaultTempDir();
    return;
  }
  stringEx dir(path);
  ExpandVars(dir);
  CDir::ConvToFullPath(dir);
  EndWithSeparator(dir);
  tempDir_ = dir;
  if (remove) CDir::RemoveDir(dir, true, true);
  TakeUpCancellation();  // one the removal held off
}

CDir CEnvMgr::OpenTempDir(const stringEx& subPath) {
  CDir dir;
  dir.Open(GetTempDir(), true, false);
  if (subPath.empty()) return dir;
  // A subpath holding a NUL would reach the system cut there, naming another
  // directory: refused before any level is made, worded as a level's failure.
  stringEx reason;
  if (!IsSysName(subPath, &reason)) {
    ThrowError<dirExp>(CErrMsg("CDir::MakeDir", "failed making directory")
                           .Field("dir to create", SysNameShown(subPath))
                           .Field("is recursive", "true")
                           .Field("reason", reason),
                       EINVAL, 8);
  }
  // Level by level below the temporary directory; "." is skipped and ".."
  // goes back one level but never above the temporary directory.
  const stringEx unified = CDir::__UnifyPathBelow(dir.GetPath(), subPath);
  std::vector<size_t> levels;  // the length of the path before each level
  stringEx path(dir.GetPath());
  size_t start = 0;
  while (start <= unified.size()) {
    size_t end = unified.find('/', start);
    if (end == stringEx::npos) end = unified.size();
    const stringEx part(unified, start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!levels.empty()) {
        path.resize(levels.back());
        levels.pop_back();
      }
      continue;
    }
    levels.push_back(path.size());
    path.append(part);
    MakePrivateDir(path);  // without a final "/", which would follow a link
    path.push_back('/');
  }
  // Held as made: a level is never split at a backslash again.
  dir.__OpenListed(path);
  return dir;
}

stringEx CEnvMgr::GenTempSubDir(const stringEx& subPath) {
  // Before anything is made: the caller must learn the name of what is.
  TakeUpCancellation();
  return OpenTempDir(subPath).GenTempSubDir(TEMP_DIR_MODE).GetPath();
}

stringEx CEnvMgr::GenTempFileName(const stringEx& subPath) {
  TakeUpCancellation();  // as GenTempSubDir
  CSysFile file;
  const stringEx name =
      OpenTempDir(subPath).GenTempFile(file, FILE_ACCESS_READWRITE, 0, TEMP_FILE_MODE);
  file.Close();
  return name;
}

bool CEnvMgr::CreateTempFile(CSysFile& file, const stringEx& subPath, int access, int options) {
  TakeUpCancellation();  // as GenTempSubDir
  file.Close();
  // The file keeps the descriptor of its exclusive creation: opening the name
  // again would follow whatever another user of the directory put there since.
  OpenTempDir(subPath).GenTempFile(file, access, options, TEMP_FILE_MODE);
  return true;
}

// --------------------------------------------------------------- expansion ---

int CEnvStrMatchCmd::Match(const stringEx& name, stringEx& replacement) {
  CFakeRegistry& store = mgr_->GetStore();
  {
    // The test and the read under one hold, so that a removal in between
    // cannot turn a found name into a failed read.
    CFakeRegistryLockGuard guard(&store);
    if (store.IsValueExist(name)) {
      store.ReadValue(name, replacement, false);
      replaced = true;
      return 1;
    }
  }
  replacement = GetEnvVar(name);
  if (replacement.empty()) return 0;
  replaced = true;
  return 1;
}

void CEnvMgr::ExpandVars(stringEx& text) { ExpandVars(text, ENV_EXPAND_MAX_GROWTH); }

void CEnvMgr::ExpandVars(stringEx& text, size_t growth) {
  if (text.is_view()) text.make_owned();
  __ExpandVars(text, this, open_, close_, escReplacement_, escSequence_, 0, growth);
}

void CEnvMgr::__ExpandVars(stringEx& text, CEnvMgr* mgr, const stringEx& openMarker,
                           const stringEx& closeMarker, const stringEx& escReplacement,
                           const stringEx& escSequence, uint32_t pass, size_t growth) {
  // Each pass copies the text into next, replacing as it goes, and the two
  // are exchanged: a pass takes time in proportion to its text however many
  // references it replaces. A replaced value lands in next and is not
  // scanned again before the next pass.
  stringEx next;
  stringEx replacement;
  const size_t lead = LeadRun(openMarker);
  // The bound holds for all the passes together; a text that would pass it
  // is given back as it came.
  const stringEx given(text);
  const size_t limit = CEnvExpandCap::Limit(text.size(), growth);
  const auto refuse = [&] {
    const size_t length = given.size();
    text = given;
    throw RegExpandBoundExp("CEnvMgr::ExpandVars", length, growth);
  };
  for (;; ++pass) {
    CEnvStrMatchCmd cmd(mgr);
    CEnvExpandCap passCap(text.size(), limit - text.size());
    if (!openMarker.empty() && !closeMarker.empty()) {
      const char marker = openMarker[0];
      const size_t markers = openMarker.size() + closeMarker.size();
      next.clear();
      size_t copied = 0;  // text before this position is in next
      size_t pos = 0;
      for (;;) {
        const size_t at = text.find(marker, pos);
        if (at == stringEx::npos) break;
        size_t start = at;     // where the open marker may begin
        size_t past = at + 1;  // where scanning goes on when it does not
        if (lead == 1) {
          if (at + 1 == text.size()) {
            // A lone marker character at the very end goes.
            next.append(text, copied, at - copied);
            copied = text.size();
            break;
          }
          if (text[at + 1] == marker) {
            pos = at + 2;
            continue;
          }
        } else {
          // The open marker is the end of the run; the pairs before it stay
          // for the final step.
          past = RunEnd(text, at, marker);
          if (past == text.size()) {
            if ((past - at) % 2 == 1) {
              next.append(text, copied, past - 1 - copied);
              copied = text.size();
            }
            break;
          }
          if (past - at < lead) {
            pos = past;
            continue;
          }
          start = past - lead;
        }
        if (text.size() - start < markers ||
            text.compare(start, openMarker.size(), openMarker) != 0) {
          pos = past;
          continue;
        }
        const size_t nameAt = start + openMarker.size();
        const size_t closeAt = text.find(closeMarker, nameAt);
        if (closeAt == stringEx::npos) break;
        const size_t end = closeAt + closeMarker.size();
        pos = end;
        replacement.clear();
        if (cmd.Match(stringEx(stringEx::ATTACH, text.data() + nameAt, closeAt - nameAt),
                      replacement) != 1)
          continue;
        if (!passCap.Admit(end - start, replacement.size())) break;
        next.append(text, copied, start - copied);
        next.append(replacement);
        copied = end;
      }
      if (copied != 0) {
        next.append(text, copied, text.size() - copied);
        text.swap(next);
      }
    }
    if (passCap.capped) refuse();
    if (!cmd.replaced || pass + 1 >= EXPAND_PASSES) break;
  }
  if (!ExpandEnvVars(text, text, limit - text.size())) refuse();
  // A doubled marker character becomes one, written into a second string as
  // the passes are: a text of many doubled markers costs one copy.
  if (!escReplacement.empty() && escReplacement[0] != GetEnvVarLeadChar() &&
      text.find(escSequence) != stringEx::npos) {
    next.clear();
    if (lead > 1) {
      CollapseEscapes(text, next, openMarker, closeMarker, lead);
    } else {
      text.replace_append_to(next, escSequence, escReplacement, 0);
    }
    text.swap(next);
  }
}

// ------------------------------------------------------------ process-wide ---

CEnvMgrHolder* EnvMgrGetHolder() {
  CEnvMgrHolder* holder = g_holder.load(std::memory_order_acquire);
  if (holder != nullptr) return holder;
  CFastLockGuard guard(GetProcessEnvLock());
  holder = g_holder.load(std::memory_order_acquire);
  if (holder == nullptr) {
    holder = new CEnvMgrHolder();
    g_holder.store(holder, std::memory_order_release);
    // atexit holds the C library's lock of the exit handlers, which a
    // child's exit takes: inside the fork fence.
    CForkFenceGuard fence;
    atexit(DestroyHolder);
  }
  return holder;
}

void EnvMgrSetManager(const CSharedHandle<CEnvMgr>& mgr) {
  CEnvMgrHolder* holder = EnvMgrGetHolder();
  CSharedHandle<CEnvMgr> previous;
  {
    CFastLockGuard guard(PassForkGate(holder->Lock), HOLDER_SPIN_COUNT);
    previous = holder->Manager;
    holder->Manager = mgr;
  }
  // previous goes here, outside the lock: the last handle destroys its manager.
}

CSharedHandle<CEnvMgr> EnvMgrGetManager() { return CopyManager(); }

bool EnvMgrIsChanged() {
  CEnvMgrHolder* holder = EnvMgrGetHolder();
  CFastLockGuard guard(PassForkGate(holder->Lock), HOLDER_SPIN_COUNT);
  return !holder->Manager.IsEmpty() && holder->Manager->IsChanged();
}

void EnvMgrSetVar(const stringEx& name, const stringEx& value) {
  CEnvMgrHolder* holder = EnvMgrGetHolder();
  CFastLockGuard guard(PassForkGate(holder->Lock), HOLDER_SPIN_COUNT);
  if (!holder->Manager.IsEmpty()) holder->Manager->SetVar(name, value);
}

bool EnvMgrAddVar(const stringEx& name, const stringEx& value) {
  CEnvMgrHolder* holder = EnvMgrGetHolder();
  CFastLockGuard guard(PassForkGate(holder->Lock), HOLDER_SPIN_COUNT);
  if (holder->Manager.IsEmpty()) return false;
  CFakeRegistry& store = holder->Manager->GetStore();
  CFakeRegistryLockGuard exclusive(&store);
  if (store.IsValueExist(name)) return false;
  holder->Manager->SetVar(name, value);
  return true;
}

void EnvMgrRemoveVar(const stringEx& name) {
  CEnvMgrHolder* holder = EnvMgrGetHolder();
  CFastLockGuard guard(PassForkGate(holder->Lock), HOLDER_SPIN_COUNT);
  if (!holder->Manager.IsEmpty()) holder->Manager->RemoveVar(name);
}

stringEx EnvMgrGetVar(const stringEx& name) {
  CEnvMgrHolder* holder = EnvMgrGetHolder();
  CFastLockGuard guard(PassForkGate(holder->Lock), HOLDER_SPIN_COUNT);
  stringEx value;
  if (!holder->Manager.IsEmpty())
    holder->Manager->GetStore().ReadValue(name, value, stringEx(), false, true);
  return value;
}

stringEx EnvMgrGetTempDir() {
  CSharedHandle<CEnvMgr> mgr = CopyManager();
  return mgr.IsEmpty() ? stringEx("./tmp/") : mgr->GetTempDir();
}

stringEx EnvMgrGenTempSubDir(const stringEx& subPath) {
  CSharedHandle<CEnvMgr> mgr = CopyManager();
  return mgr.IsEmpty() ? stringEx() : mgr->GenTempSubDir(subPath);
}

stringEx EnvMgrGenTempFileName(const stringEx& subPath) {
  CSharedHandle<CEnvMgr> mgr = CopyManager();
  return mgr.IsEmpty() ? stringEx() : mgr->GenTempFileName(subPath);
}

bool EnvMgrCreateTempFile(CSysFile& file, const stringEx& subPath, int access, int options) {
  CSharedHandle<CEnvMgr> mgr = CopyManager();
  return !mgr.IsEmpty() && mgr->CreateTempFile(file, subPath, access, options);
}

void EnvMgrExpandVars(stringEx& text) { EnvMgrExpandVars(text, ENV_EXPAND_MAX_GROWTH); }

void EnvMgrExpandVars(stringEx& text, size_t growth) {
  CSharedHandle<CEnvMgr> mgr = CopyManager();
  if (!mgr.IsEmpty()) {
    mgr->ExpandVars(text, growth);
  } else if (!ExpandEnvVars(text, text, growth)) {
    throw RegExpandBoundExp("EnvMgrExpandVars", text.size(), growth);
  }
}

}  // namespace Kelu
