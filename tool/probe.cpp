// Probe files: their mark, and the removal of those whose maker is gone.
#include "probe.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "log/modulelog.h"
#include "platform/procfs.h"
#include "platform/procident.h"
#include "posix_tool.h"
#include "string/errmsg.h"
#include "string/numbers.h"
#include "walk.h"

namespace Kelu {
namespace {

const char kModule[] = "vornel";

// The first line of every mark.
const char kMarkHead[] = "kestrum cluster probe\n";

// The length of a boot id as the system gives it: a UUID in its text form.
constexpr size_t kBootIdLength = 36;

// Who made a probe; a field not known is empty or 0.
struct Maker {
  stringEx boot;       // the boot id
  uint64_t nsDev = 0;  // the PID namespace: device and inode of its ns/pid
  uint64_t nsIno = 0;
  uint64_t pid = 0;    // in that namespace
  uint64_t start = 0;  // start time, in clock ticks after the boot
};

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Whether text is a boot id: 8-4-4-4-12 lower-case hexadecimal digits.
bool IsBootId(const char* text, size_t length) {
  if (length != kBootIdLength) return false;
  for (size_t i = 0; i < length; ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !IsHexDigit(text[i])) return false;
  }
  return true;
}

// Reads the decimal number at p (at least one digit, no sign) into value and
// moves p past it; false on no digit or an overflow.
bool ReadDecimal(const char*& p, uint64_t& value) {
  const char* const first = p;
  value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (value > (UINT64_MAX - 9) / 10) return false;
    value = value * 10 + static_cast<uint64_t>(*p - '0');
  }
  return p != first;
}

// Whether p begins with word; moves p past it when it does.
bool Take(const char*& p, const char* word) {
  const size_t n = strlen(word);
  if (strncmp(p, word, n) != 0) return false;
  p += n;
  return true;
}

// This process as a mark names it; what the process file system does not
// show stays unknown.
Maker ThisProcess() {
  Maker self;
  stringEx text;
  if (ReadProcText(ProcRootPath("sys/kernel/random/boot_id").c_str(), text, 4096) && !text.empty()) {
    const size_t length = text.size() - (text[text.size() - 1] == '\n' ? 1 : 0);
    if (IsBootId(text.c_str(), length)) self.boot = stringEx(text.c_str(), length);
  }
  PidNamespace ns;
  PidNamespaceFailure failure;
  if (ThisPidNamespace(&ns, &failure)) {
    self.nsDev = ns.device;
    self.nsIno = ns.inode;
  }
  self.pid = static_cast<uint64_t>(getpid());
  char state;
  if (!ReadProcStart(0, &state, &self.start)) self.start = 0;
  return self;
}

stringEx MarkText(const Maker& maker) {
  stringEx text(kMarkHead);
  text += "boot " + (maker.boot.empty() ? stringEx("-") : maker.boot) + "\n";
  text += "pidns " + NumberToString(maker.nsDev) + ":" + NumberToString(maker.nsIno) + "\n";
  text += "pid " + NumberToString(maker.pid) + "\n";
  text += "start " + NumberToString(maker.start) + "\n";
  return text;
}

// The maker that the mark text (NUL-terminated) names; false where text is
// not a mark, whole.
bool ParseMark(const char* text, Maker& maker) {
  const char* p = text;
  if (!Take(p, kMarkHead) || !Take(p, "boot ")) return false;
  const char* const end = strchr(p, '\n');
  if (end == nullptr) return false;
  const size_t length = static_cast<size_t>(end - p);
  if (IsBootId(p, length)) {
    maker.boot = stringEx(p, length);
  } else if (length != 1 || *p != '-') {
    return false;
  }
  p = end + 1;
  return Take(p, "pidns ") && ReadDecimal(p, maker.nsDev) && Take(p, ":") &&
         ReadDecimal(p, maker.nsIno) && Take(p, "\npid ") && ReadDecimal(p, maker.pid) &&
         Take(p, "\nstart ") && ReadDecimal(p, maker.start) && Take(p, "\n") && *p == '\0';
}

// The caller, as it looks for the makers of probes: itself, and whether the
// process file system numbers processes as its own PID namespace does.
struct Looker {
  Maker self;
  bool procIsOurs = false;
};

Looker ThisLooker() {
  Looker looker;
  looker.self = ThisProcess();
  looker.procIsOurs = ProcShowsThisProcess();
  return looker;
}

// Whether the maker is proven gone: made before the machine last started,
// or a process of the looker's namespace that is no longer there, or whose
// pid another process has taken since.
bool MakerGone(const Maker& maker, const Looker& looker) {
  if (maker.boot.empty() || looker.self.boot.empty()) return false;
  if (maker.boot != looker.self.boot) return true;
  if (!looker.procIsOurs || looker.self.nsIno == 0 || maker.nsDev != looker.self.nsDev ||
      maker.nsIno != looker.self.nsIno || maker.pid == 0 || maker.pid > INT_MAX ||
      maker.start == 0) {
    return false;
  }
  char state;
  uint64_t start = 0;
  errno = 0;
  if (!ReadProcStart(static_cast<pid_t>(maker.pid), &state, &start)) {
    // Could not look (no descriptor, no permission) is no proof.
    return errno == ENOENT || errno == ESRCH;
  }
  return start != maker.start;
}

bool SameInode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes name from the directory open at dirFd when it holds a probe whose
// maker is gone, as RemoveDeadProbes says. True when it was removed.
bool RemoveIfDeadProbe(int dirFd, const char* name, const Looker& looker) {
  // Looked at before it is opened: nothing but a regular file is opened.
  struct stat seen;
  if (PosixFStatAtName(dirFd, name, &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(seen.st_mode) ||
      seen.st_nlink != 1 || seen.st_uid != geteuid() || seen.st_size <= 0 ||
      seen.st_size > static_cast<off_t>(kMaxProbeMark)) {
    return false;
  }
  CFd fd(PosixOpenAt(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
  struct stat opened;
  if (!fd.Valid() || PosixFStatFd(fd.Get(), &opened) != 0 || !SameInode(seen, opened) ||
      opened.st_size != seen.st_size) {
    return false;
  }
  char text[kMaxProbeMark + 2];
  ssize_t got = 0;
  while (static_cast<size_t>(got) < sizeof text - 1) {
    const ssize_t n = PosixPReadFd(fd.Get(), text + got, sizeof text - 1 - static_cast<size_t>(got),
                                   static_cast<off_t>(got));
    if (n < 0) return false;
    if (n == 0) break;
    got += n;
  }
  text[got] = '\0';
  Maker maker;
  if (got != opened.st_size || strlen(text) != static_cast<size_t>(got) ||
      !ParseMark(text, maker) || !MakerGone(maker, looker)) {
    return false;
  }
  // Still the file read, unchanged since, at the name.
  struct stat now;
  struct stat held;
  if (PosixFStatAtName(dirFd, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || !SameInode(now, opened) ||
      PosixFStatFd(fd.Get(), &held) != 0 || held.st_size != opened.st_size ||
      held.st_nlink != 1 || held.st_ctim.tv_sec != opened.st_ctim.tv_sec ||
      held.st_ctim.tv_nsec != opened.st_ctim.tv_nsec) {
    return false;
  }
  return PosixUnlinkAt(dirFd, name) == 0;
}

// A directory where this run made a probe file: its place below the run's
// base, and its identity.
struct NotedDir {
  stringEx relative;
  dev_t dev;
  ino_t ino;
};

constexpr size_t kMaxNotedDirs = 16;

std::vector<NotedDir>& NotedDirs() {
  static std::vector<NotedDir> dirs;  // the tool runs on one thread
  return dirs;
}

// The generated names of the directory open at dirFd, kMaxProbeNames at most.
std::vector<stringEx> GeneratedNames(int dirFd) {
  std::vector<stringEx> names;
  const int listFd = PosixOpenAt(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (listFd < 0) return names;
  DIR* dir = PosixFdOpenDir(listFd);
  if (dir == nullptr) {
    PosixCloseFd(listFd);
    return names;
  }
  while (names.size() < kMaxProbeNames) {
    const struct dirent* entry = PosixReadDirEntry(dir);
    if (entry == nullptr) break;
    if ((entry->d_type == DT_REG || entry->d_type == DT_UNKNOWN) && IsGeneratedName(entry->d_name)) {
      names.push_back(entry->d_name);
    }
  }
  PosixCloseDirStream(dir);
  return names;
}

}  // namespace

bool IsGeneratedName(const char* name) {
  if (strncmp(name, "kl", 2) != 0) return false;
  const char* p = name + 2;
  size_t digits = 0;
  for (; (*p >= '0' && *p <= '9') || (*p >= 'A' && *p <= 'F'); ++p) ++digits;
  return digits >= 1 && digits <= 16 && strcmp(p, ".tmp") == 0;
}

bool WriteProbeMark(int fd) {
  // Read afresh: a forked child is a maker of its own.
  const stringEx mark = MarkText(ThisProcess());
  size_t written = 0;
  while (written < mark.size()) {
    const ssize_t n = PosixWriteFd(fd, mark.data() + written, mark.size() - written);
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    written += static_cast<size_t>(n);
  }
  return true;
}

void NoteProbeDirectory(int dirFd, const stringEx& relativeDir) {
  struct stat status;
  if (PosixFStatFd(dirFd, &status) != 0) return;
  std::vector<NotedDir>& dirs = NotedDirs();
  for (const NotedDir& d : dirs) {
    if (d.dev == status.st_dev && d.ino == status.st_ino) return;
  }
  if (dirs.size() < kMaxNotedDirs) dirs.push_back(NotedDir{relativeDir, status.st_dev, status.st_ino});
}

void RemoveDeadProbes(const WipeBase& base) {
  std::vector<NotedDir> dirs;
  dirs.swap(NotedDirs());
  if (dirs.empty()) return;
  const Looker looker = ThisLooker();
  for (const NotedDir& d : dirs) {
    // Reached again as the wipe reached it, and only while it is the
    // directory noted.
    CFd owned;
    int dirFd = base.fd;
    if (!d.relative.empty()) {
      owned.Reset(OpenDirBeneath(base.fd, d.relative, O_PATH));
      dirFd = owned.Get();
    }
    struct stat status;
    if (dirFd < 0 || PosixFStatFd(dirFd, &status) != 0 || status.st_dev != d.dev ||
        status.st_ino != d.ino) {
      continue;
    }
    const stringEx shownDir =
        EscapeControls(base.path + (d.relative.empty() ? stringEx() : d.relative + "/"));
    for (const stringEx& name : GeneratedNames(dirFd)) {
      if (RemoveIfDeadProbe(dirFd, name.c_str(), looker)) {
        LogInfo(kModule, CErrMsg(("probe file of a run that ended removed: " + shownDir +
                                  EscapeControls(name))
                                     .c_str())
                             .Text());
      }
    }
  }
}

}  // namespace Kelu
