// The mount table and the volume that holds a path.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dir/dir.h"
#include "file/sysfile.h"
#include "misc/childreap.h"
#include "platform/errhnd.h"
#include "platform/nocancel.h"
#include "string/bytex.h"
#include "string/errmsg.h"

extern char** environ;

namespace Kelu {
namespace {

// Every byte of a file that must be readable (/proc/mounts); throws
// sysfileExp when it cannot be opened or read.
stringEx ReadReadableFile(const char* path) KL_THROWS(sysfileExp) {
  CSysFile file;
  file.OpenAsGiven(stringEx(path), FILE_ACCESS_READ, FILE_OPEN_EXISTING, FILE_SHARE_NONE, 0, 0);
  stringEx text;
  char block[8192];
  uint64_t n;
  while ((n = file.Read(block, sizeof(block))) > 0) text.append(block, static_cast<size_t>(n));
  return text;
}

// The output (standard output and error) of the command "mount", run from
// the search path with standard input on /dev/null and the library's ignored
// signals at their default. The child is waited for.
// Throws dirExp when it cannot be started or read.
stringEx RunMountCommand() KL_THROWS(dirExp) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    ThrowError<dirExp>(CErrMsg("CDir::__ReadMountTable", "failed run mount").OneLine(), errno, 21);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  // The command starts with the library's ignored signals at their default.
  sigset_t defaults;
  GetStartupIgnoredSignals(&defaults);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  char name[] = "mount";
  char* argv[] = {name, nullptr};
  pid_t child = -1;
  // The child stays for the wait below, also where the library's SIGCHLD
  // handler reaps children outside its table for the program.
  CForeignReapHold hold;
  const int rc = posix_spawnp(&child, name, &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  stringEx text;
  if (rc == 0) {
    char block[1024];
    for (;;) {
      const ssize_t n = read(fds[0], block, sizeof(block));
      if (n > 0) {
        text.append(block, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    int status;
    while (waitpid(child, &status, 0) == -1 && errno == EINTR) {
    }
  }
  close(fds[0]);
  if (rc != 0) {
    ThrowError<dirExp>(CErrMsg("CDir::__ReadMountTable", "failed run mount").OneLine(), rc, 21);
  }
  return text;
}

}  // namespace

uint32_t CDir::__ParseMountTable(std::vector<MOUNT_ENTRY>& out, const stringEx& text,
                                 size_t mountField) {
  stringEx normal(text);
  normal.replace_runs_of(stringEx(" \t"), stringEx(" "), 0, true);
  const size_t before = out.size();
  size_t start = 0;
  while (start <= normal.size()) {
    size_t end = normal.find('\n', start);
    if (end == stringEx::npos) end = normal.size();
    stringEx line = normal.substr(start, end - start);
    start = end + 1;
    line.trim_right();
    line.trim_left();
    if (line.empty()) continue;
    std::vector<stringEx> fields;
    size_t from = 0;
    for (;;) {
      const size_t blank = line.find(' ', from);
      fields.push_back(line.substr(from, blank == stringEx::npos ? stringEx::npos : blank - from));
      if (blank == stringEx::npos) break;
      from = blank + 1;
    }
    if (fields.size() < 2) continue;
    MOUNT_ENTRY entry;
    entry.device = fields[0];
    if (mountField < fields.size()) entry.mountPoint = __UnifyDirPath(fields[mountField]);
    out.push_back(entry);
  }
  return static_cast<uint32_t>(out.size() - before);
}

uint32_t CDir::__ReadMountTable(std::vector<MOUNT_ENTRY>& out) KL_NOTHROW {
  // Nothing unwinds through here; the command run is waited for.
  CNoCancelGuard noCancel;
  out.clear();
  try {
    stringEx text;
    size_t field = 1;
    byteEx scratch;
    if (IsFileExist(stringEx("/etc/mtab"))) __ReadWholeFile(scratch, text, stringEx("/etc/mtab"));
    if (text.empty() && IsFileExist(stringEx("/proc/mounts"))) {
      text = ReadReadableFile("/proc/mounts");
    }
    if (text.empty() && IsFileExist(stringEx("/etc/mnttab"))) {
      __ReadWholeFile(scratch, text, stringEx("/etc/mnttab"));
    }
    if (text.empty()) {
      text = RunMountCommand();
      field = 2;
    }
    if (text.empty()) return 0;
    return __ParseMountTable(out, text, field);
  } catch (...) {
    out.clear();
    return 0;
  }
}

void CDir::GetPathVolume(stringEx& path) KL_THROWS(dirExp) {
  ConvToFullPath(path);
  std::vector<MOUNT_ENTRY> table;
  __ReadMountTable(table);
  const MOUNT_ENTRY* best = nullptr;
  for (const MOUNT_ENTRY& entry : table) {
    if (!path.starts_with(entry.mountPoint) || entry.mountPoint.empty()) continue;
    if (best == nullptr || entry.mountPoint.size() > best->mountPoint.size()) best = &entry;
  }
  if (best == nullptr) {
    ThrowError<dirExp>(CErrMsg("CDir::GetPathVolume", "volume not found").OneLine(), ENOENT, 21);
  }
  path = best->mountPoint;
}

bool CDir::IsSameVolume(const stringEx& path1, const stringEx& path2) KL_THROWS(dirExp) {
  stringEx volume1(path1);
  stringEx volume2(path2);
  GetPathVolume(volume1);
  GetPathVolume(volume2);
  return volume1 == volume2;
}

}  // namespace Kelu
