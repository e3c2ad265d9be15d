// Processes and their modules, read from /proc; system CPU and memory figures.
#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <vector>

#include "dir/dir.h"
#include "dir/dircookie.h"
#include "dir/posix_dir.h"
#include "platform/nocancel.h"
#include "platform/platforminfo.h"
#include "platform/procfs.h"
#include "process/internal/heldpid.h"
#include "process/posix_process.h"
#include "process/process.h"
#include "process/procread.h"
#include "regex/strregex.h"
#include "string/errmsg.h"

namespace Kelu {

namespace {

// address as "%p" writes it.
stringEx PointerText(const void* address) {
  char text[32];
  snprintf(text, sizeof(text), "%p", address);
  return stringEx(text);
}

// The path of the first map entry that holds address (byBase false) or
// starts at it (byBase true). Throws procExp 17 wrapping every failure.
stringEx FindModule(const CProcess::PID_STORAGE& held, const void* address, bool byBase)
    KL_THROWS(procExp) {
  const char* where =
      byBase ? "CProcess::GetModuleFilePathByBase" : "CProcess::GetModuleFilePathByAny";
  try {
    std::vector<PROC_MAP_ENTRY> map;
    internal::ActOnProcess(
        held, [&](int pid) { ReadProcMap(map, pid); },
        [](int pid) { throw procExp(internal::EndedChildText(pid), 17); });
    const uint64_t at = reinterpret_cast<uintptr_t>(address);
    for (const PROC_MAP_ENTRY& entry : map) {
      if (byBase ? entry.start == at : entry.start <= at && at < entry.end) return entry.path;
    }
    CErrMsg notFound(where, "failed retrive the module's image path");
    if (byBase) {
      notFound.Label("  base address = ", PointerText(address))
          .Label("  error desc   = ", "module not found");
    } else {
      notFound.Label("  given address = ", PointerText(address))
          .Label("  error desc    = ", "module not found");
    }
    throw procExp(notFound.Text(), 17);
  } catch (const klExp& e) {
    throw procExp(CErrMsg(where, "failed retrive the module's image path").Inner(e).Text(), 17);
  }
}

// Calls match for every path of the image of each process in /proc and
// appends the matching ones to out; returns how many.
template <class Match>
int FindProc(std::vector<PROC_ENTRY>& out, Match match) KL_THROWS(procExp) {
  const size_t before = out.size();
  std::vector<int> pids;
  const int listed = CProcess::EnumAllProc(pids);
  // The listing held cancellation off: a request made meanwhile acts here.
  TakeUpCancellation();
  if (listed == 0) return 0;
  stringEx path;
  for (const int pid : pids) {
    try {
      PosixReadLink(path, ProcPidPath(pid, PROC_EXE));
      if (match(path)) out.push_back(PROC_ENTRY{pid, path});
    } catch (const klExp&) {
      // The process ended, or its image cannot be read: skipped.
    }
  }
  return static_cast<int>(out.size() - before);
}

// Appends the module paths of self for which match holds; returns how many.
template <class Match>
int FindModules(CProcess& self, std::vector<stringEx>& out, Match match) KL_THROWS(procExp) {
  std::vector<stringEx> modules;
  self.EnumAllModules(modules);
  int count = 0;
  for (const stringEx& path : modules) {
    if (match(path)) {
      out.push_back(path);
      ++count;
    }
  }
  return count;
}

// The test of the regular-expression searches: a match anywhere in path of
// pattern as an extended, newline-sensitive expression, through the thread's
// pattern cache. Each path gets a fresh copy of pattern, since an expansion
// rewrites the copy it is given.
bool RegexFound(const stringEx& path, const stringEx& pattern, bool expand, bool ignoreCase) {
  stringEx copy(pattern);
  RangeList ranges;
  return path.regex_find(ranges, copy, 0, 0, ignoreCase, true, RX_EXTENDED, 0, false, expand,
                         false);
}

}  // namespace

int CProcess::EnumAllProc(std::vector<int>& pids) KL_THROWS(procExp) {
  // The subdirectories of the root with a positive number for a name, read
  // through the open stream: a name that reads as no positive number is
  // passed over before its kind is asked, the entry's own type answers for a
  // directory, and only a link or an entry of unknown type costs a status
  // taken relative to the stream's descriptor (links followed).
  int count = 0;
  try {
    const char* root = GetProcFsConfig().root;
    DIR_COOKIE cookie(PosixOpenDir(root));
    if (cookie.IsNull()) {
      // A root that is missing or no directory fails as the directory
      // object's existence test words it; one that cannot be read lists
      // nothing.
      CDir proc;
      proc.Open(stringEx(root), false, false);
      return 0;
    }
    DIR* dir = cookie.GetStream();
    while (const struct dirent* e = PosixReadDir(dir)) {
      const char* name = e->d_name;
      const long pid =
          static_cast<long>(stringEx::parse_integer(name, strlen(name), 10, 0, nullptr));
      if (pid <= 0) continue;
      if (e->d_type != DT_DIR) {
        if (e->d_type != DT_LNK && e->d_type != DT_UNKNOWN) continue;
        struct stat st;
        if (PosixFStatAt(dirfd(dir), name, &st, 0) != 0 || !S_ISDIR(st.st_mode)) continue;
      }
      pids.push_back(static_cast<int>(pid));
      ++count;
    }
    cookie.Release();
  } catch (const klExp& e) {
    throw procExp(CErrMsg("CProcess::EnumAllProc", "failed enum process").Inner(e).Text(), 23);
  }
  return count;
}

int CProcess::EnumAllModules(std::vector<stringEx>& modules) KL_THROWS(procExp) {
  const PID_STORAGE& held = __Storage("EnumAllModules");
  // Ascending unsigned byte order; a prefix comes first.
  struct ByBytes {
    bool operator()(const stringEx& a, const stringEx& b) const { return a.compare(b) < 0; }
  };
  std::set<stringEx, ByBytes> paths;
  try {
    std::vector<PROC_MAP_ENTRY> map;
    internal::ActOnProcess(
        held, [&](int pid) { ReadProcMap(map, pid); },
        [](int pid) { throw procExp(internal::EndedChildText(pid), 24); });
    for (const PROC_MAP_ENTRY& entry : map) paths.insert(entry.path);
  } catch (const klExp& e) {
    throw procExp(CErrMsg("CProcess::EnumAllModules", "failed retrive the process' module list")
                      .Inner(e)
                      .Text(),
                  24);
  }
  modules.insert(modules.end(), paths.begin(), paths.end());
  return static_cast<int>(paths.size());
}

stringEx CProcess::GetModuleFilePathByAny(const void* address) KL_THROWS(procExp) {
  return FindModule(__Storage("GetModuleFilePathByAny"), address, false);
}

stringEx CProcess::GetModuleFilePathByBase(const void* base) KL_THROWS(procExp) {
  return FindModule(__Storage("GetModuleFilePathByBase"), base, true);
}

stringEx CProcess::GetBinFilePath() KL_THROWS(procExp) {
  const PID_STORAGE& held = __Storage("GetBinFilePath");
  stringEx path;
  try {
    internal::ActOnProcess(
        held,
        [&](int pid) {
          try {
            PosixReadLink(path, ProcPidPath(pid, PROC_EXE));
          } catch (const klExp&) {
            if (pid != PosixGetPid()) throw;
            PosixReadLink(path, ProcSelfPath(PROC_EXE));
          }
        },
        [](int pid) { throw procExp(internal::EndedChildText(pid), 17); });
  } catch (const klExp& e) {
    throw procExp(CErrMsg("CProcess::GetBinFilePath", "failed retrive the process' image path")
                      .Inner(e)
                      .Text(),
                  17);
  }
  return path;
}

int CProcess::FindModulesByWildcard(std::vector<stringEx>& out, const stringEx& pattern,
                                    bool ignoreCase) KL_THROWS(procExp) {
  return FindModules(*this, out, [&](const stringEx& path) {
    return path.wildcard_match(pattern, 0, '?', '*', ignoreCase);
  });
}

int CProcess::FindModulesByRegex(std::vector<stringEx>& out, const stringEx& pattern, bool expand,
                                 bool ignoreCase) KL_THROWS(procExp) {
  return FindModules(*this, out, [&](const stringEx& path) {
    return RegexFound(path, pattern, expand, ignoreCase);
  });
}

int CProcess::FindProcByWildcard(std::vector<PROC_ENTRY>& out, const stringEx& pattern,
                                 bool ignoreCase) KL_THROWS(procExp) {
  return FindProc(out, [&](const stringEx& path) {
    return path.wildcard_match(pattern, 0, '?', '*', ignoreCase);
  });
}

int CProcess::FindProcByRegex(std::vector<PROC_ENTRY>& out, const stringEx& pattern, bool expand,
                              bool ignoreCase) KL_THROWS(procExp) {
  return FindProc(out, [&](const stringEx& path) {
    return RegexFound(path, pattern, expand, ignoreCase);
  });
}

__attribute__((noinline)) stringEx GetCallerModuleFilePath() KL_THROWS(procExp) {
  const void* caller = __builtin_return_address(0);
  CProcess self;
  return self.GetModuleFilePathByAny(caller);
}

void GetSysCpuTimes(int64_t* user, int64_t* kernel, int64_t* idle) KL_NOTHROW {
  if (user == nullptr && kernel == nullptr && idle == nullptr) return;
  if (user != nullptr) *user = 0;
  if (kernel != nullptr) *kernel = 0;
  if (idle != nullptr) *idle = 0;
  int64_t ticks[5];
  int64_t tick = 0;
  if (!ReadSysCpuTicks(ticks, tick)) return;
  if (user != nullptr) *user = (ticks[0] + ticks[1]) * tick;
  if (kernel != nullptr) *kernel = (ticks[2] + ticks[3]) * tick;
  if (idle != nullptr) *idle = ticks[4] * tick;
}

void GetSysMemStatus(int64_t* totalPhysical, int64_t* availablePhysical, int64_t* totalVirtual,
                     int64_t* availableVirtual) KL_NOTHROW {
  if (totalPhysical == nullptr && availablePhysical == nullptr && totalVirtual == nullptr &&
      availableVirtual == nullptr) {
    return;
  }
  SYS_MEM_FIGURES figures;
  ReadSysMemFigures(figures);
  int64_t physical = figures.physical;
  if (physical < 0) {
    const long pages = sysconf(_SC_PHYS_PAGES);
    physical = pages > 0 ? static_cast<int64_t>(pages) * GetPlatformInfo().pageSize : -1;
  }
  if (totalPhysical != nullptr) *totalPhysical = physical;
  const bool known = physical >= 0;
  if (availablePhysical != nullptr) {
    *availablePhysical = known && figures.activeReal >= 0 ? physical - figures.activeReal : -1;
  }
  if (totalVirtual != nullptr) {
    *totalVirtual = known && figures.virtualTotal >= 0 ? figures.virtualTotal + physical : -1;
  }
  if (availableVirtual != nullptr) {
    *availableVirtual = known && figures.virtualTotal >= 0
                            ? figures.virtualTotal - figures.virtualActive + physical
                            : -1;
  }
}

}  // namespace Kelu
