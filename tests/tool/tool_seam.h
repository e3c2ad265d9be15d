// Test helper of the tool's tests: a hook that runs an action once, just
// before a chosen call of the tool's system-call table reaches the system
// (the swap of a race made deterministic), the real entries to call, and an
// open that sees the permissions of a caller other than root.
#ifndef KELU_TESTS_TOOL_TOOL_SEAM_H_
#define KELU_TESTS_TOOL_TOOL_SEAM_H_

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "posix_tool.h"

namespace kelu_test {

// The tool's entries as the system gives them.
inline const Kelu::ToolPosixCalls& RealToolCalls() {
  static const Kelu::ToolPosixCalls real = Kelu::GetToolPosixCalls();
  return real;
}

// The caller whose permissions OpenAtAsCaller emulates: the bit of a file's
// mode that lets it write (S_IWUSR as the file's owner, S_IWOTH as another
// user), or 0 for root, who may write any file.
inline mode_t& EmulatedWriteBit() {
  static mode_t bit = 0;
  return bit;
}

// An openat entry as the emulated caller: a regular file opened for writing
// whose mode lacks the caller's write bit is refused with EACCES; every
// other open goes to the system.
inline int OpenAtAsCaller(int dirFd, const char* path, int flags, mode_t mode) {
  struct stat st;
  if (EmulatedWriteBit() != 0 && (flags & O_ACCMODE) != O_RDONLY &&
      fstatat(dirFd, path, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
      (st.st_mode & EmulatedWriteBit()) == 0) {
    errno = EACCES;
    return -1;
  }
  return RealToolCalls().openat(dirFd, path, flags, mode);
}

// Which call fires the action: the entry's name ("openat2", "openat",
// "fstatat", "chmod", "renameat2", "unlinkat") and a test of the name the
// call is given and its open flags (0 for calls without flags).
struct Trigger {
  std::string entry;
  std::function<bool(const std::string& name, int flags)> matches;
  std::function<void(const std::string& name)> action;
  bool fired = false;
};

inline Trigger*& TriggerSlot() {
  static Trigger* slot = nullptr;
  return slot;
}

// Installs hooks on the tool's table for the life of the scope; the first
// call that t matches runs t's action once, then the call goes on (an
// openat as OpenAtAsCaller makes it).
class ScopedTrigger {
 public:
  explicit ScopedTrigger(Trigger& t) : saved_(Kelu::GetToolPosixCalls()) {
    RealToolCalls();
    TriggerSlot() = &t;
    Kelu::ToolPosixCalls& calls = Kelu::GetToolPosixCalls();
    calls.openat2 = [](int d, const char* p, struct open_how* h, size_t n) {
      Hit("openat2", p, static_cast<int>(h->flags));
      return RealToolCalls().openat2(d, p, h, n);
    };
    calls.openat = [](int d, const char* p, int f, mode_t m) {
      Hit("openat", p, f);
      return OpenAtAsCaller(d, p, f, m);
    };
    calls.fstatat = [](int d, const char* p, struct stat* st, int f) {
      Hit("fstatat", p, f);
      return RealToolCalls().fstatat(d, p, st, f);
    };
    calls.chmod = [](const char* p, mode_t m) {
      Hit("chmod", p, 0);
      return RealToolCalls().chmod(p, m);
    };
    calls.renameat2 = [](int fd, const char* f, int td, const char* t, unsigned fl) {
      Hit("renameat2", f, 0);
      return RealToolCalls().renameat2(fd, f, td, t, fl);
    };
    calls.unlinkat = [](int d, const char* p, int f) {
      Hit("unlinkat", p, f);
      return RealToolCalls().unlinkat(d, p, f);
    };
  }
  ~ScopedTrigger() {
    Kelu::GetToolPosixCalls() = saved_;
    TriggerSlot() = nullptr;
  }
  ScopedTrigger(const ScopedTrigger&) = delete;
  ScopedTrigger& operator=(const ScopedTrigger&) = delete;

 private:
  static void Hit(const char* entry, const char* name, int flags) {
    Trigger* t = TriggerSlot();
    if (t == nullptr || t->fired || t->entry != entry || !t->matches(name, flags)) return;
    t->fired = true;
    const int saved = errno;
    t->action(name);
    errno = saved;
  }

  Kelu::ToolPosixCalls saved_;
};

}  // namespace kelu_test

#endif  // KELU_TESTS_TOOL_TOOL_SEAM_H_
