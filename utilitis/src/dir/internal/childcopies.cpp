#include "dir/internal/childcopies.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <new>
#include <string>

#include "dir/posix_dir.h"
#include "file/posix_file.h"
#include "platform/childstarts.h"
#include "platform/procfs.h"

namespace Kelu {
namespace internal {
namespace {

constexpr int64_t kBoundNs = 2000000000;  // for copies to go, in all
constexpr long kCopyPauseNs = 1000000;    // between looks while copies are held
constexpr int kSettles = 7;               // asks where none is seen: 0, 1, 2 ... 32 ms apart

// The children that held a copy through a whole wait, each as its process
// id and start time (KeeperKey); 0: a free slot. Filled in turn.
constexpr int kKeepers = 16;
std::atomic<uint64_t> g_keepers[kKeepers];
std::atomic<uint32_t> g_nextKeeper(0);

int64_t MonotonicNs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The text of the process file at path, up to max bytes. 0 or the errno.
int ReadProcText(const char* path, std::string* text, size_t max) {
  const int fd = PosixDirOpenAt(AT_FDCWD, path, O_RDONLY | O_NOCTTY, 0);
  if (fd < 0) return errno;
  int err = 0;
  try {
    char buffer[4096];
    for (;;) {
      const ssize_t n = PosixRead(fd, buffer, sizeof buffer);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      if (text->size() + static_cast<size_t>(n) > max) {
        err = EFBIG;
        break;
      }
      text->append(buffer, static_cast<size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    err = ENOMEM;
  }
  PosixClose(fd);
  return err;
}

// Child pid as its id and start time (the ticks since the system's start,
// field 22 of its stat file), so that a later process of the same id is
// another; 0 where it cannot be read.
uint64_t KeeperKey(const char* root, long pid) {
  char path[PATH_MAX];
  std::string stat;
  if (snprintf(path, sizeof path, "%s/%ld/stat", root, pid) >= static_cast<int>(sizeof path) ||
      ReadProcText(path, &stat, 1 << 16) != 0) {
    return 0;
  }
  // The fields after the command's name, which may hold blanks and ')'.
  size_t at = stat.rfind(')');
  for (int field = 2; field < 22 && at != std::string::npos; ++field) {
    at = stat.find(' ', at + 1);
  }
  if (at == std::string::npos) return 0;
  const unsigned long long start = strtoull(stat.c_str() + at + 1, nullptr, 10);
  return (static_cast<uint64_t>(start) << 22 ^ static_cast<uint64_t>(pid)) | 1;
}

bool IsKeeper(uint64_t key) {
  if (key == 0) return false;
  for (const std::atomic<uint64_t>& k : g_keepers) {
    if (k.load(std::memory_order_relaxed) == key) return true;
  }
  return false;
}

void RememberKeeper(uint64_t key) {
  if (key == 0 || IsKeeper(key)) return;
  g_keepers[g_nextKeeper.fetch_add(1, std::memory_order_relaxed) % kKeepers].store(
      key, std::memory_order_relaxed);
}

// The open flags a descriptor's information file shows ("flags:\t0<octal>",
// O_CLOEXEC among them where the descriptor has it), or -1.
long FlagsOf(const std::string& info) {
  for (size_t at = 0; at < info.size();) {
    if (info.compare(at, 7, "flags:\t") == 0) {
      char* end;
      const unsigned long flags = strtoul(info.c_str() + at + 7, &end, 8);
      return end == info.c_str() + at + 7 ? -1 : static_cast<long>(flags);
    }
    const size_t next = info.find('\n', at);
    if (next == std::string::npos) break;
    at = next + 1;
  }
  return -1;
}

// Looks at the descriptors of child pid for the file: what it holds goes
// into holds. 0, or the errno of a look that failed.
int LookAtChild(const char* root, long pid, const struct stat& file, ChildHolds* holds) {
  char path[PATH_MAX];
  if (snprintf(path, sizeof path, "%s/%ld/fd", root, pid) >= static_cast<int>(sizeof path)) {
    return ENAMETOOLONG;
  }
  int failed = 0;
  const int err = ForEachNumbered(path, [&](long n, int dirFd, const char* name) {
    struct stat st;
    // One closed since it was listed is none.
    if (PosixFStatAt(dirFd, name, &st, 0) != 0 || st.st_dev != file.st_dev ||
        st.st_ino != file.st_ino) {
      return true;
    }
    char infoPath[PATH_MAX];
    std::string info;
    if (snprintf(infoPath, sizeof infoPath, "%s/%ld/fdinfo/%ld", root, pid, n) >=
        static_cast<int>(sizeof infoPath)) {
      failed = ENAMETOOLONG;
      return false;
    }
    const int readErr = ReadProcText(infoPath, &info, 1 << 16);
    if (readErr == ENOENT) return true;
    const long flags = readErr == 0 ? FlagsOf(info) : -1;
    if (flags < 0) {
      failed = readErr != 0 ? readErr : EIO;
      return false;
    }
    if ((flags & O_PATH) != 0 || (flags & O_ACCMODE) == O_RDONLY) return true;
    if ((flags & O_CLOEXEC) == 0 || IsKeeper(KeeperKey(root, pid))) {
      holds->kept = true;
      return false;
    }
    holds->copies = true;
    if (holds->holderCount < ChildHolds::kHolders &&
        (holds->holderCount == 0 || holds->holders[holds->holderCount - 1] != pid)) {
      holds->holders[holds->holderCount++] = static_cast<int>(pid);
    }
    return true;
  });
  return err != 0 ? err : failed;
}

}  // namespace

long NumberOf(const char* name) KL_NOTHROW {
  char* end;
  errno = 0;
  const long n = strtol(name, &end, 10);
  return end == name || *end != '\0' || errno != 0 || n < 0 || n > INT_MAX ? -1 : n;
}

int LookAtChildren(const struct stat& file, ChildHolds* holds) KL_NOTHROW {
  *holds = ChildHolds();
  const char* root = GetProcFsConfig().root;
  char path[PATH_MAX];
  if (snprintf(path, sizeof path, "%s/self/task", root) >= static_cast<int>(sizeof path)) {
    return ENAMETOOLONG;
  }
  // The children of each thread (a child of a thread that has ended goes to
  // another of the process's).
  std::string pids;
  int failed = 0;
  int err = ForEachNumbered(path, [&](long tid, int, const char*) {
    char childrenPath[PATH_MAX];
    if (snprintf(childrenPath, sizeof childrenPath, "%s/self/task/%ld/children", root, tid) >=
        static_cast<int>(sizeof childrenPath)) {
      failed = ENAMETOOLONG;
      return false;
    }
    const int readErr = ReadProcText(childrenPath, &pids, 1 << 24);
    if (readErr != 0 && readErr != ENOENT) {
      failed = readErr;
      return false;
    }
    if (readErr == 0) pids.push_back(' ');
    return true;
  });
  if (err == 0) err = failed;
  if (err != 0) return err;
  for (size_t at = 0; at < pids.size() && !holds->kept;) {
    const size_t end = pids.find(' ', at);
    const std::string word = pids.substr(at, end - at);
    at = end == std::string::npos ? pids.size() : end + 1;
    const long pid = NumberOf(word.c_str());
    if (pid <= 0) continue;
    holds->children = true;
    err = LookAtChild(root, pid, file, holds);
    // A child reaped since it was listed holds nothing; one that cannot be
    // looked at (another identity) may keep a writer.
    if (err != 0 && err != ENOENT && err != ESRCH) holds->kept = true;
  }
  return 0;
}

int LeaseAfterChildCopies(int fd, const struct stat& file) KL_NOTHROW {
  const int64_t deadline = MonotonicNs() + kBoundNs;
  int settles = 0;
  ChildHolds holds;
  for (;;) {
    // A start of the library's that was under way has dropped its copies:
    // ask again at once (until the bound).
    if (!AwaitChildStarts() || MonotonicNs() >= deadline) {
      const int err = LookAtChildren(file, &holds);
      if (err != 0 || holds.kept) return EAGAIN;
      if (holds.copies) {
        settles = 0;
        if (MonotonicNs() >= deadline) {
          const char* root = GetProcFsConfig().root;
          for (int i = 0; i < holds.holderCount; ++i) {
            RememberKeeper(KeeperKey(root, holds.holders[i]));
          }
          return EAGAIN;
        }
        PosixSleepNs(kCopyPauseNs);
      } else {
        if (!holds.children || settles == kSettles) return EAGAIN;
        if (settles > 0) PosixSleepNs(kCopyPauseNs << (settles - 1));
        ++settles;
      }
    }
    if (PosixLeaseFcntl(fd, F_SETLEASE, F_RDLCK) == 0) return 0;
    if (errno != EAGAIN) return errno;
  }
}

}  // namespace internal
}  // namespace Kelu
