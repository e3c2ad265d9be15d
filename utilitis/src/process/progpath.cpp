/*
 * Rebuilds the calling process's command line from the process file system and finds the absolute
 * path of its executable. GetProgramFilePath asks PathFromProc first (the executable link, then
 * the module holding the given address, then the caller's module). Failing that, it takes the
 * first argument of the rebuilt command line, or argv0 when that line is empty. It makes that name
 * absolute and, when no such file exists, looks it up with CDir::FindInPath. Any exception ends in
 * an empty result.
 */
#include "process/progpath.h"

#include <cxxabi.h>

#include <new>

#include "TextConv/convfuncs.h"
#include "dir/dir.h"
#include "platform/nocancel.h"
#include "platform/procfs.h"
#include "process/internal/links.h"
#include "process/process.h"
#include "process/procread.h"

namespace Kelu {

namespace {

// True when the n bytes at p hold a blank, TAB, VT, CR or LF; the joined line then wraps that
// argument in double quotes.
bool NeedsQuotes(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const char c = p[i];
    if (c == ' ' || c == '\t' || c == '\v' || c == '\r' || c == '\n') return true;
  }
  return false;
}

// The program's path from /proc, or from the map of the module holding
// address or this code; empty when none answers.
KL_CATCHES_FORCED_UNWIND stringEx PathFromProc(const void* address) {
  try {
    CProcess self;
    try {
      const stringEx path = self.GetBinFilePath();
      if (!path.empty()) return path;
    } catch (const klExp&) {
    }
    stringEx path;
    if (address != nullptr) {
      try {
        path = self.GetModuleFilePathByAny(address);
      } catch (const klExp&) {
      }
    }
    if (path.empty()) {
      try {
        path = GetCallerModuleFilePath();
      } catch (const klExp&) {
      }
    }
    return path;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return stringEx();
  }
}

}  // namespace

void GetCmdLineArgs(stringEx& out) KL_NOTHROW {
  // Its reads let nothing out here: a request made meanwhile acts at the
  // caller's next cancellation point.
  CNoCancelGuard noCancel;
  out.clear();
  try {
    stringEx text;
    ReadProcFile(text, ProcSelfPath(PROC_CMDLINE), 1024);
    size_t n = text.size();
    while (n > 0 && text[n - 1] == '\0') --n;
    if (n == 0) return;
    const char* p = text.c_str();
    // No NUL before n means a single argument, copied as it stands and never quoted.
    if (text.find('\0') >= n) {
      out.assign(p, n);
      return;
    }
    stringEx line;
    size_t start = 0;
    // Splits at each NUL, capping the end at n; an empty argument (two NULs in a row) adds
    // nothing, and the last separating blank is popped below.
    while (start <= n) {
      size_t end = text.find('\0', start);
      if (end == stringEx::npos || end > n) end = n;
      const size_t len = end - start;
      if (len != 0) {
        if (NeedsQuotes(p + start, len)) {
          line.push_back('"');
          line.append(p + start, len);
          line.push_back('"');
        } else {
          line.append(p + start, len);
        }
        line.push_back(' ');
      }
      start = end + 1;
    }
    if (!line.empty()) line.pop_back();
    out = line;
  } catch (...) {
    out.clear();
  }
}

void GetCmdLineArgs(wstringEx& out) KL_NOTHROW {
  stringEx narrow;
  GetCmdLineArgs(narrow);
  out = SysStrToWStr(narrow);
}

stringEx GetCmdLineArgs() KL_NOTHROW {
  stringEx out;
  GetCmdLineArgs(out);
  return out;
}

stringEx GetProgramFilePath(const stringEx& argv0, const void* address) KL_NOTHROW {
  CNoCancelGuard noCancel;  // as GetCmdLineArgs
  const stringEx fromProc = PathFromProc(address);
  if (!fromProc.empty()) return fromProc;
  try {
    stringEx name;
    const stringEx line = GetCmdLineArgs();
    if (!line.empty()) {
      const std::vector<stringEx> args = internal::SplitCommandLine(line);
      if (!args.empty()) name = args[0];
    } else {
      name.assign(argv0.data(), argv0.size());
    }
    if (name.empty()) return stringEx();
    stringEx full(name.data(), name.size());
    CDir::ConvToFullPath(full);
    // The name made absolute wins when that file exists; a dirExp from the search falls back to
    // this absolute form.
    if (CDir::IsFileExist(full)) return full;
    try {
      stringEx found = CDir::FindInPath(name);
      CDir::ConvToFullPath(found);  // "./name" when found in the working directory
      return found;
    } catch (const dirExp&) {
      return full;
    }
  } catch (...) {
    return stringEx();
  }
}

stringEx GetProgramFilePath(const char* argv0, const void* address) KL_NOTHROW {
  try {
    return GetProgramFilePath(argv0 == nullptr ? stringEx() : stringEx(argv0), address);
  } catch (...) {
    return stringEx();
  }
}

}  // namespace Kelu
