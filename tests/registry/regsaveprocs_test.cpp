// Saving a store among other processes and users: a child forked while
// another thread saves, another user who watches the folder of a store being
// saved, a group member saving a file of a shared group, and memory running
// out in the store's block pool.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "common/fresh.h"
#include "common/sanitizer.h"
#include "common/seam.h"
#include "common/seccomp.h"
#include "dir/posix_dir.h"
#include "envMgr/envmgr.h"
#include "file/posix_file.h"
#include "file/sysfile.h"
#include "log/defaultlog.h"
#include "log/log.h"
#include "log/logger.h"
#include "platform/posix_platform.h"
#include "registry/reg_child_util.h"
#include "registry/reg_test_util.h"
#include "registry/regpool.h"
#include "registry/registry.h"

namespace {

using Kelu::CFakeRegistry;
using Kelu::stringEx;
using kelu_test::ScopedSeam;
using reg_test::CatchReg;
using reg_test::NewStore;
using reg_test::ReadFile;
using reg_test::TagOf;
using reg_test::TempDir;

// The second user, and a group it is no member of unless it is given it.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;
constexpr gid_t kSharedGroup = 4242;

CFakeRegistry SmallStore(const char* tag) {
  CFakeRegistry store = NewStore();
  store.WriteValue("tag", stringEx(tag), false);
  store.GainSubkey("a\\b").WriteValue("n", uint32_t(7));
  return store;
}

// ---------------------------------------------------------------------------
// A child forked during a save
// ---------------------------------------------------------------------------

// Children that wait until the test lets them go (their pipe's write end is
// closed), so that whatever they inherited stays with them meanwhile.
class WaitingChildren {
 public:
  ~WaitingChildren() { Release(); }
  // Forks one child; false when the fork failed.
  bool Fork() {
    int ends[2];
    if (pipe(ends) != 0) return false;
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      close(ends[1]);
      char byte;
      while (read(ends[0], &byte, 1) < 0 && errno == EINTR) {
      }
      _exit(0);
    }
    close(ends[0]);
    if (pid < 0) {
      close(ends[1]);
      return false;
    }
    children_.push_back({pid, ends[1]});
    return true;
  }
  // Lets every child go and reaps it; the count that ended with status 0.
  int Release() {
    int fine = 0;
    for (const Child& c : children_) close(c.release);
    for (const Child& c : children_) {
      if (kelu_test::WaitBounded(c.pid, c.pid, 30) == 0) ++fine;
    }
    children_.clear();
    return fine;
  }

 private:
  struct Child {
    pid_t pid;
    int release;
  };
  std::vector<Child> children_;
};

TEST(RegSaveProcs, AChildForkedDuringASaveNeverHoldsTheStoreFilesLock) {
  TempDir dir;
  const std::string file = dir / "store.bin";
  const stringEx name(file.c_str());
  SmallStore("first").Save(name, 0);

  // One thread saves and loads the file in turn, as fast as it can; each of
  // its failures is a lock some child kept.
  std::atomic<bool> stop(false);
  std::atomic<int> rounds(0);
  std::atomic<int> failures(0);
  std::string firstFailure;
  std::thread saver([&] {
    CFakeRegistry store = SmallStore("loop");
    while (!stop.load()) {
      const reg_test::Failure saved = CatchReg([&] { store.Save(name, 0); });
      const reg_test::Failure loaded = CatchReg([&] {
        CFakeRegistry back = NewStore();
        back.Open(name, 0);
        back.SetWorkingFile(stringEx());
      });
      if (saved.thrown || loaded.thrown) {
        if (failures.fetch_add(1) == 0) firstFailure = saved.message + loaded.message;
      }
      rounds.fetch_add(1);
    }
    store.SetWorkingFile(stringEx());
  });
  while (rounds.load() < 3) std::this_thread::yield();

  WaitingChildren children;
  const int kForks = kelu_test::kSanitized ? 60 : 200;
  int forked = 0;
  for (int i = 0; i < kForks; ++i) {
    // Each fork lands anywhere in a save or a load, but the next one waits
    // for that round to end: a round met by a fork at every try of its
    // retries would fail on a slow machine, and that is not a kept lock.
    const int before = rounds.load();
    if (children.Fork()) ++forked;
    for (int polls = 0; rounds.load() == before && polls < 20000; ++polls) usleep(100);
  }
  // A few more rounds with every child alive.
  const int seen = rounds.load();
  while (rounds.load() < seen + 5) std::this_thread::yield();
  stop.store(true);
  saver.join();

  EXPECT_EQ(0, failures.load()) << firstFailure;
  // With every child still alive, the file takes its exclusive lock at once,
  // and the process's own saves and loads go through.
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_LE(0, fd);
  EXPECT_EQ(0, flock(fd, LOCK_EX | LOCK_NB)) << strerror(errno);
  close(fd);
  const reg_test::Failure f = CatchReg([&] { SmallStore("last").Save(name, 0); });
  EXPECT_FALSE(f.thrown) << f.message;
  EXPECT_EQ("last", TagOf(file));
  EXPECT_EQ(forked, children.Release());
  EXPECT_EQ(kForks, forked);
}

// A saver killed half-way while a child it forked lives on: the child closed
// its copies of the saver's locked descriptors at once, without taking the
// saver's locks away while the saver lived, and holds none after its death.
int g_saverTempFd = -1;
std::string g_folder;
int g_reportFd = -1;   // the child's count of its descriptors into the folder
int g_pausedFd = -1;   // the saver's word that it has forked and pauses
int g_releaseFd = -1;  // read end: the child waits on it

int OpenRecordingTemp(int dirFd, const char* leaf, int flags, mode_t mode) {
  const int fd = ::openat(dirFd, leaf, flags, mode);
  const std::string name(leaf);
  if (fd >= 0 && (flags & O_CREAT) && name.size() > 4 &&
      name.compare(name.size() - 4, 4, ".tmp") == 0) {
    g_saverTempFd = fd;
  }
  return fd;
}

// Descriptors of this process that lead into g_folder.
int DescriptorsIntoFolder() {
  int count = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)).compare(0, g_folder.size(),
                                                                     g_folder) == 0) {
      ++count;
    }
  }
  return count;
}

ssize_t ForkAtFirstWrite(int fd, const void* data, size_t length) {
  if (fd == g_saverTempFd) {
    g_saverTempFd = -1;
    fflush(nullptr);
    if (fork() == 0) {
      const char count = static_cast<char>(DescriptorsIntoFolder());
      if (write(g_reportFd, &count, 1) != 1) _exit(3);
      char byte;
      while (read(g_releaseFd, &byte, 1) < 0 && errno == EINTR) {
      }
      _exit(0);
    }
    const char word = 'p';
    if (::write(g_pausedFd, &word, 1) != 1) _exit(3);
    for (;;) pause();
  }
  return ::write(fd, data, length);
}

// One byte from fd within HangBound(seconds); -1 if none.
int ReadByteWithin(int fd, double seconds) {
  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(kelu_test::HangBound(seconds) * 1000)) != 1) return -1;
  char byte;
  return read(fd, &byte, 1) == 1 ? static_cast<unsigned char>(byte) : -1;
}

// Whether another open of path can take its exclusive lock now.
bool LockIsFree(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);
  return free;
}

TEST(RegSaveProcs, AChildForkedInsideASaveKeepsNoneOfTheSaversLocks) {
  TempDir dir;
  const std::string file = dir / "store.bin";
  const stringEx name(file.c_str());
  SmallStore("old").Save(name, 0);
  int report[2], paused[2], release[2];
  ASSERT_EQ(0, pipe(report));
  ASSERT_EQ(0, pipe(paused));
  ASSERT_EQ(0, pipe(release));
  g_folder = dir.path() + "/";
  fflush(nullptr);
  const pid_t saver = fork();
  if (saver == 0) {
    g_reportFd = report[1];
    g_pausedFd = paused[1];
    g_releaseFd = release[0];
    close(release[1]);
    Kelu::GetFilePosixCalls().openat = OpenRecordingTemp;
    Kelu::GetFilePosixCalls().write = ForkAtFirstWrite;
    try {
      SmallStore("new").Save(name, 0);
    } catch (...) {
    }
    _exit(4);
  }
  close(report[1]);
  close(paused[1]);
  close(release[0]);
  EXPECT_EQ(0, ReadByteWithin(report[0], 30)) << "descriptors the child kept";
  EXPECT_EQ('p', ReadByteWithin(paused[0], 30));
  // The child's closes left the saver's locks in place.
  EXPECT_FALSE(LockIsFree(file));
  kill(saver, SIGKILL);
  EXPECT_EQ(128 + SIGKILL, kelu_test::WaitBounded(saver, saver, 30));
  // Dead half-way, the saver holds nothing, and the child never did.
  EXPECT_TRUE(LockIsFree(file));
  for (const std::string& n : dir.Names()) EXPECT_TRUE(LockIsFree(dir / n)) << n;
  EXPECT_EQ("old", TagOf(file));
  close(release[1]);
  close(report[0]);
  close(paused[0]);
}

// A load whose open the file system answers slowly, while another thread
// forks: the double opens the file (the descriptor exists from then on) and
// holds the open back until the test lets it go; the load's first read waits
// the same way, with the file locked.
std::atomic<int> g_slowOpen(0);  // 1 held back, 2 returned
std::atomic<bool> g_openGoesOn(false);
std::atomic<int> g_heldRead(0);  // 1 held back, 2 returned
std::atomic<bool> g_readGoesOn(false);

bool IsSlowFile(const char* path) {
  const std::string name(path);
  return name.size() > 9 && name.compare(name.size() - 9, 9, "/slow.bin") == 0;
}

// Waits until flag is set, for at most HangBound(seconds).
bool WaitForFlag(const std::atomic<bool>& flag, double seconds) {
  const kelu_test::Stopwatch clock;
  while (!flag.load()) {
    if (clock.Seconds() > kelu_test::HangBound(seconds)) return false;
    usleep(1000);
  }
  return true;
}
bool WaitForState(const std::atomic<int>& state, int wanted, double seconds) {
  const kelu_test::Stopwatch clock;
  while (state.load() != wanted) {
    if (clock.Seconds() > kelu_test::HangBound(seconds)) return false;
    usleep(1000);
  }
  return true;
}

int SlowOpen(const char* path, int flags, mode_t mode) {
  const int fd = ::open(path, flags, mode);
  if (IsSlowFile(path) && g_slowOpen.load() == 0) {
    g_slowOpen.store(1);
    WaitForFlag(g_openGoesOn, 10);
    g_slowOpen.store(2);
  }
  return fd;
}

ssize_t HeldRead(int fd, void* buffer, size_t length) {
  if (g_heldRead.load() == 0) {
    g_heldRead.store(1);
    WaitForFlag(g_readGoesOn, 10);
    g_heldRead.store(2);
  }
  return ::read(fd, buffer, length);
}

// Descriptors of this process that lead to path and hold a lock of it.
int LockedDescriptorsOf(const std::string& path) {
  int count = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0 || std::string(target, static_cast<size_t>(n)) != path) continue;
    FILE* info = fopen(("/proc/self/fdinfo/" + std::to_string(fd)).c_str(), "r");
    if (info == nullptr) continue;
    char line[512];
    while (fgets(line, sizeof line, info) != nullptr) {
      if (strncmp(line, "lock:", 5) == 0) {
        ++count;
        break;
      }
    }
    fclose(info);
  }
  return count;
}

TEST(RegSaveProcs, AForkNeverWaitsForAnotherThreadsSlowOpenAndItsChildGetsNoLock) {
  TempDir dir;
  const std::string file = dir / "slow.bin";
  SmallStore("slow").Save(stringEx(file.c_str()), 0);
  g_slowOpen.store(0);
  g_openGoesOn.store(false);
  g_heldRead.store(0);
  g_readGoesOn.store(false);
  Kelu::FilePosixCalls& calls = Kelu::GetFilePosixCalls();
  ScopedSeam<int (*)(const char*, int, mode_t)> open(calls.open, SlowOpen);
  ScopedSeam<ssize_t (*)(int, void*, size_t)> read(calls.read, HeldRead);

  reg_test::Failure loaded;
  std::string tag;
  std::thread loader([&] {
    loaded = CatchReg([&] {
      CFakeRegistry store = NewStore();
      store.Open(stringEx(file.c_str()), 0);
      stringEx value;
      store.ReadValue("tag", value, false);
      tag = reg_test::Str(value);
      store.SetWorkingFile(stringEx());
    });
  });
  ASSERT_TRUE(WaitForState(g_slowOpen, 1, 30));

  // Forked while the other thread is inside the open: fork returns at once,
  // without spinning, and the child has a copy of the descriptor just made.
  int ask[2], answer[2];
  ASSERT_EQ(0, pipe(ask));
  ASSERT_EQ(0, pipe(answer));
  fflush(nullptr);
  const kelu_test::CpuStopwatch cpu;
  const pid_t child = fork();
  if (child == 0) {
    close(ask[1]);
    close(answer[0]);
    char byte;
    while (::read(ask[0], &byte, 1) < 0 && errno == EINTR) {
    }
    const char count = static_cast<char>(LockedDescriptorsOf(file));
    if (::write(answer[1], &count, 1) != 1) _exit(3);
    while (::read(ask[0], &byte, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  const double forkCpu = cpu.Seconds();
  const int openAtFork = g_slowOpen.load();
  close(ask[0]);
  close(answer[1]);
  ASSERT_LT(0, child);
  EXPECT_EQ(1, openAtFork) << "fork waited for the open";
  EXPECT_GT(0.5 * kelu_test::kSlowdown, forkCpu);

  // The load goes on and reads under its lock; meanwhile the child holds no
  // lock of the file through whatever it inherited.
  g_openGoesOn.store(true);
  EXPECT_TRUE(WaitForState(g_heldRead, 1, 30));
  EXPECT_FALSE(LockIsFree(file));  // the loader's own lock
  const char go = 'c';
  ASSERT_EQ(1, ::write(ask[1], &go, 1));
  EXPECT_EQ(0, ReadByteWithin(answer[0], 30)) << "locked descriptors in the child";
  g_readGoesOn.store(true);
  loader.join();
  EXPECT_FALSE(loaded.thrown) << loaded.message;
  EXPECT_EQ("slow", tag);
  EXPECT_TRUE(LockIsFree(file));
  close(ask[1]);
  close(answer[0]);
  EXPECT_EQ(0, kelu_test::WaitBounded(child, child, 30));
}

// ---------------------------------------------------------------------------
// A forked child's release
// ---------------------------------------------------------------------------

// A store held at namespace scope, released by exit() as statics are.
CFakeRegistry g_scopedStore;

// A byte that one process sends and another waits for.
class Gate {
 public:
  Gate() {
    if (pipe(ends_) != 0) ends_[0] = ends_[1] = -1;
  }
  void Open() {
    while (write(ends_[1], "g", 1) < 0 && errno == EINTR) {
    }
  }
  void Wait() {
    char byte;
    while (read(ends_[0], &byte, 1) < 0 && errno == EINTR) {
    }
  }

 private:
  int ends_[2];
};

// The exit status of a process that could not have its children made in a
// PID namespace of their own.
constexpr int kNoNamespace = 121;

enum class Holder { kDefault, kNamespace, kLocal };
enum class End { kExit, kReturn, kGrandchildExit };

struct ForkedRelease {
  const char* what;
  Holder holder;
  End end;
  bool parentSaves;  // the parent saves a newer value; else it closes unsaved
  bool ownPidNamespace;  // the worker in a PID namespace of its own
};

// Binds a store of the kind c holds to file with a pending change and forks
// a worker, which waits until the parent has saved (or given its change up)
// and then ends as c says. The worker's pid in the parent; 0 in the worker,
// back from here with its local handle released.
pid_t ForkWorker(const ForkedRelease& c, const stringEx& file, Gate& saved) {
  CFakeRegistry local;
  CFakeRegistry& store = c.holder == Holder::kDefault     ? CFakeRegistry::DEFAULT
                         : c.holder == Holder::kNamespace ? g_scopedStore
                                                          : local;
  store.Open(file, 0);
  store.WriteValue("tag", stringEx("stale"), false);
  fflush(nullptr);
  const pid_t worker = fork();
  if (worker == 0) {
    saved.Wait();
    if (c.end == End::kExit) exit(0);
    if (c.end == End::kGrandchildExit) {
      const pid_t grandchild = fork();
      if (grandchild == 0) exit(0);
      _exit(kelu_test::WaitBounded(grandchild, grandchild, 30));
    }
    return 0;
  }
  if (c.parentSaves) {
    store.WriteValue("tag", stringEx("newer"), false);
    store.Flush();
  } else {
    store.Close(false);
  }
  saved.Open();
  return worker;
}

// The save on release belongs to the process that bound the store to its
// file: a forked child that ends (exit() releasing DEFAULT or a store at
// namespace scope, a return releasing a local handle, its own child's exit)
// never writes its stale copy over what the parent saved since, or over the
// file the parent left as it was.
TEST(RegSaveProcs, AForkedChildsReleaseNeverWritesTheParentsStore) {
  TempDir dir;
  const std::string file = dir / "store.bin";
  const stringEx name(file.c_str());
  const ForkedRelease kCases[] = {
      {"DEFAULT, exit()", Holder::kDefault, End::kExit, true, false},
      {"at namespace scope, exit()", Holder::kNamespace, End::kExit, true, false},
      {"local handle, return", Holder::kLocal, End::kReturn, true, false},
      {"local handle, return, the parent gave its change up", Holder::kLocal, End::kReturn,
       false, false},
      {"DEFAULT, the child's child's exit()", Holder::kDefault, End::kGrandchildExit, true,
       false},
      {"local handle, return, the parent gave its change up, the worker in a PID namespace of "
       "its own",
       Holder::kLocal, End::kReturn, false, true},
  };
  for (const ForkedRelease& c : kCases) {
    SmallStore("original").Save(name, 0);
    const int status = reg_test::RunChild(30, [&] {
      if (c.ownPidNamespace && unshare(CLONE_NEWPID) != 0) return kNoNamespace;
      Gate saved;
      const pid_t worker = ForkWorker(c, name, saved);
      if (worker == 0) _exit(0);
      if (kelu_test::WaitBounded(worker, worker, 30) != 0) return 2;
      return 0;
    });
    if (status == kNoNamespace) {
      printf("skipped: %s (no PID namespace to be had)\n", c.what);
      continue;
    }
    EXPECT_EQ(0, status) << c.what;
    EXPECT_EQ(c.parentSaves ? "newer" : "original", TagOf(file)) << c.what;
  }
}

// A child that wants its change kept saves it itself; once it saved to the
// file by name, the store is bound to the file in the child, and its
// release there writes what changed since.
TEST(RegSaveProcs, AForkedChildThatSavesItselfKeepsItsChange) {
  TempDir dir;
  const std::string file = dir / "store.bin";
  const stringEx name(file.c_str());
  struct Case {
    const char* what;
    void (*save)(CFakeRegistry& store, const stringEx& name);
    const char* kept;
  };
  const Case kCases[] = {
      {"Flush", [](CFakeRegistry& s, const stringEx&) { s.Flush(); }, "child"},
      {"Close(true)", [](CFakeRegistry& s, const stringEx&) { s.Close(true); }, "child"},
      {"Save by name", [](CFakeRegistry& s, const stringEx& n) { s.Save(n, 0); }, "child"},
      {"Save by name, then a change released at exit()",
       [](CFakeRegistry& s, const stringEx& n) {
         s.Save(n, 0);
         s.WriteValue("tag", stringEx("later"), false);
       },
       "later"},
  };
  for (const Case& c : kCases) {
    SmallStore("original").Save(name, 0);
    const int status = reg_test::RunChild(30, [&] {
      CFakeRegistry::DEFAULT.Open(name, 0);
      CFakeRegistry::DEFAULT.WriteValue("tag", stringEx("stale"), false);
      fflush(nullptr);
      const pid_t worker = fork();
      if (worker == 0) {
        CFakeRegistry::DEFAULT.WriteValue("tag", stringEx("child"), false);
        c.save(CFakeRegistry::DEFAULT, name);
        exit(0);
      }
      const int ended = kelu_test::WaitBounded(worker, worker, 30);
      CFakeRegistry::DEFAULT.Close(false);
      return ended;
    });
    EXPECT_EQ(0, status) << c.what;
    EXPECT_EQ(c.kept, TagOf(file)) << c.what;
  }
}

// ---------------------------------------------------------------------------
// A daemon's release
// ---------------------------------------------------------------------------

// Both ends of a pipe, for a word that a process's end gives: the reader sees
// the end of the pipe once every holder of the write end has closed it.
struct Pipe {
  Pipe() {
    int ends[2];
    if (pipe(ends) == 0) {
      read = ends[0];
      write = ends[1];
    }
  }
  int read = -1;
  int write = -1;
};

// Reads fd until its end (true; the bytes read in got) or for at most
// HangBound(seconds).
bool ReadToEnd(int fd, double seconds, std::string* got = nullptr) {
  const int rounds = static_cast<int>(kelu_test::HangBound(seconds) * 100);
  for (int i = 0; i <= rounds; ++i) {
    struct pollfd ready = {fd, POLLIN, 0};
    if (poll(&ready, 1, 10) <= 0) continue;
    char bytes[16];
    const ssize_t n = read(fd, bytes, sizeof bytes);
    if (n == 0) return true;
    if (n > 0 && got != nullptr) got->append(bytes, static_cast<size_t>(n));
    if (n < 0 && errno != EINTR) return false;
  }
  return false;
}

// Waits until the process pid has ended as a process descriptor tells it
// (all its threads gone: the sanitizers run threads of their own) or, where
// none is to be had, as /proc shows it (a zombie or gone): true; false after
// HangBound(seconds). A process closes its descriptors
// before it ends: the end of a pipe tells no more than that it is ending.
bool AwaitEnded(pid_t pid, double seconds) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0 && errno == ESRCH) return true;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int rounds = static_cast<int>(kelu_test::HangBound(seconds) * 1000);
  for (int i = 0; i <= rounds; ++i) {
    if (fd >= 0) {
      struct pollfd ended = {fd, POLLIN, 0};
      if (poll(&ended, 1, 1) > 0) {
        close(fd);
        return true;
      }
      continue;
    }
    FILE* stat = fopen(path.c_str(), "r");
    if (stat == nullptr) return true;
    char text[512] = {};
    const size_t n = fread(text, 1, sizeof text - 1, stat);
    fclose(stat);
    const char* paren = strrchr(text, ')');
    if (n == 0 || paren == nullptr) return true;
    if (paren[1] == ' ' && (paren[2] == 'Z' || paren[2] == 'X')) return true;
    usleep(1000);
  }
  if (fd >= 0) close(fd);
  return false;
}

// The daemon's steps, given its copy of the store, the file's name, the
// write end of the pipe whose end the test waits for (a process the daemon
// forks keeps it, so that the test waits for that one too) and the binder's
// id.
typedef std::function<void(CFakeRegistry& store, const stringEx& file, int done, pid_t binder)>
    DaemonSteps;

// Runs a daemon of a store: a binder process (a child of this one, with the
// calls of refusals refused, after binderFirst) opens file into the store
// that holder names, changes it (tag "binder", k 1), forks the daemon (with doubleFork through a
// child that calls setsid, forks again and exits), runs binderThen and
// exits: with _exit(), or with ancestorsExit with exit() (as the process in
// the middle of a double fork does then), which releases DEFAULT and a store
// at namespace scope, saving the binder's pending change. The daemon waits
// until every process before it has ended (this one reaped the binder), runs
// daemonThen (which changes the store) and ends normally: exit(), which
// releases DEFAULT and a store at namespace scope; a plain handle is
// released first. 0 once the daemon (and whatever keeps the pipe's write
// end) ended; what the daemon wrote on the pipe goes into note.
int RunDaemon(const stringEx& file, Holder holder, bool doubleFork,
              const std::function<void(CFakeRegistry&)>& binderThen, const DaemonSteps& daemonThen,
              const std::vector<kelu_test::Refusal>& refusals = {}, std::string* note = nullptr,
              void (*binderFirst)() = nullptr, bool ancestorsExit = false) {
  Pipe before;   // held by the processes before the daemon
  Pipe reaped;   // held by this one until it reaped the binder
  Pipe done;     // held by the daemon
  fflush(nullptr);
  const pid_t binder = fork();
  if (binder == 0) {
    close(done.read);
    close(reaped.write);
    if (!refusals.empty() && !kelu_test::InstallRefusals(refusals)) _exit(kelu_test::kNoFilter);
    if (binderFirst != nullptr) binderFirst();
    CFakeRegistry* local = new CFakeRegistry();
    CFakeRegistry& store = holder == Holder::kDefault     ? CFakeRegistry::DEFAULT
                           : holder == Holder::kNamespace ? g_scopedStore
                                                          : *local;
    try {
      store.Open(file, 0);
      store.WriteValue("tag", stringEx("binder"), false);
      store.WriteValue("k", uint32_t(1));
    } catch (...) {
      _exit(3);
    }
    const pid_t self = getpid();
    fflush(nullptr);
    const pid_t first = fork();
    if (first == 0) {
      pid_t middle = 0;
      if (doubleFork) {
        setsid();
        middle = getpid();
        if (fork() != 0) {
          if (ancestorsExit) exit(0);
          _exit(0);
        }
      }
      close(before.write);
      int status = ReadToEnd(before.read, 30) && ReadToEnd(reaped.read, 30) &&
                           (middle == 0 || AwaitEnded(middle, 30))
                       ? 0
                       : 4;
      try {
        if (status == 0) daemonThen(store, file, done.write, self);
        delete local;
      } catch (...) {
        status = 5;
      }
      exit(status);
    }
    close(done.write);
    try {
      binderThen(store);
    } catch (...) {
      _exit(6);
    }
    if (ancestorsExit) exit(first > 0 ? 0 : 7);
    _exit(first > 0 ? 0 : 7);
  }
  close(before.write);
  close(done.write);
  close(before.read);
  close(reaped.read);
  const int binderStatus = kelu_test::WaitBounded(binder, binder, 30);
  close(reaped.write);
  const bool ended = ReadToEnd(done.read, 30, note);
  close(done.read);
  if (binderStatus != 0) return 100 + binderStatus;
  return ended ? 0 : 2;
}

void NothingMore(CFakeRegistry&) {}

void DaemonWrites(CFakeRegistry& store, const stringEx&, int, pid_t) {
  store.WriteValue("tag", stringEx("daemon"), false);
}

void DaemonWritesD(CFakeRegistry& store, const stringEx& file, int done, pid_t binder) {
  DaemonWrites(store, file, done, binder);
  store.WriteValue("d", uint32_t(1));
}

// The binder's children go into a PID namespace of their own, where its id
// names no process (or another one).
void ChildrenInANewPidNamespace() {
  if (unshare(CLONE_NEWPID) != 0) _exit(kNoNamespace);
}

// Since the last round only the binder saved on release: the changes of a
// daemon whose parents exited were dropped at its normal exit, whatever held
// the store. The daemon's release saves once every process before it has
// ended, told by a process descriptor (in another PID namespace too) or,
// where the system gives none, by /proc (in the binder's PID namespace only:
// elsewhere the daemon cannot tell, and writes nothing).
TEST(RegSaveProcs, ADaemonsReleaseSavesOnceTheProcessesBeforeItHaveEnded) {
  TempDir dir;
  const std::string file = dir / "store.bin";
  const stringEx name(file.c_str());
  const std::vector<kelu_test::Refusal> kNoPidFd = {{SYS_pidfd_open, ENOSYS}};
  struct Case {
    const char* what;
    Holder holder;
    bool doubleFork;
    std::vector<kelu_test::Refusal> refusals;
    void (*binderFirst)();
    const char* kept;
  };
  const Case kCases[] = {
      {"a plain handle, one fork", Holder::kLocal, false, {}, nullptr, "daemon"},
      {"DEFAULT, one fork", Holder::kDefault, false, {}, nullptr, "daemon"},
      {"DEFAULT, a double fork with setsid", Holder::kDefault, true, {}, nullptr, "daemon"},
      {"at namespace scope, a double fork with setsid", Holder::kNamespace, true, {}, nullptr,
       "daemon"},
      {"DEFAULT, a double fork, no process descriptors", Holder::kDefault, true, kNoPidFd, nullptr,
       "daemon"},
      {"DEFAULT, the daemon in a PID namespace of its own", Holder::kDefault, false, {},
       ChildrenInANewPidNamespace, "daemon"},
      {"DEFAULT, the daemon in a PID namespace of its own, no process descriptors",
       Holder::kDefault, false, kNoPidFd, ChildrenInANewPidNamespace, "original"},
  };
  for (const Case& c : kCases) {
    SmallStore("original").Save(name, 0);
    const int status = RunDaemon(name, c.holder, c.doubleFork, NothingMore, DaemonWrites,
                                 c.refusals, nullptr, c.binderFirst);
    if (status == 100 + kNoNamespace) {
      printf("skipped: %s (no PID namespace to be had)\n", c.what);
      continue;
    }
    EXPECT_EQ(0, status) << c.what;
    EXPECT_EQ(c.kept, TagOf(file)) << c.what;
  }
}

// The guards: a newer save (the binder's after the fork, or another store's
// after the binder ended) is never overwritten by a daemon's release, which
// then writes nothing; and a daemon's own child, whose parent lives, leaves
// the saving to it.
TEST(RegSaveProcs, ADaemonsReleaseWritesNothingOverANewerSaveNorWhileItsParentLives) {
  TempDir dir;
  const std::string file = dir / "store.bin";
  const stringEx name(file.c_str());
  struct Case {
    const char* what;
    std::function<void(CFakeRegistry&)> binderThen;
    DaemonSteps daemonThen;
    const char* kept;
  };
  const Case kCases[] = {
      {"the binder saved after the fork",
       [](CFakeRegistry& store) {
         store.WriteValue("tag", stringEx("newer"), false);
         store.Flush();
       },
       DaemonWrites, "newer"},
      {"another store saved after the binder ended", NothingMore,
       [](CFakeRegistry& store, const stringEx& file, int done, pid_t binder) {
         SmallStore("other").Save(file, 0);
         DaemonWrites(store, file, done, binder);
       },
       "other"},
      {"the daemon's child ended before the daemon", NothingMore,
       [](CFakeRegistry& store, const stringEx& file, int done, pid_t binder) {
         fflush(nullptr);
         const pid_t worker = fork();
         if (worker == 0) {
           store.WriteValue("tag", stringEx("worker"), false);
           exit(0);
         }
         if (kelu_test::WaitBounded(worker, worker, 30) != 0) throw 1;
         DaemonWrites(store, file, done, binder);
       },
       "daemon"},
  };
  for (const Case& c : kCases) {
    SmallStore("original").Save(name, 0);
    EXPECT_EQ(0, RunDaemon(name, Holder::kDefault, true, c.binderThen, c.daemonThen)) << c.what;
    EXPECT_EQ(c.kept, TagOf(file)) << c.what;
  }
}

// Makes a log writing into the file at path this process's default log.
void LogInto(const std::string& path) {
  Kelu::CSysFile file;
  file.Open(stringEx(path.c_str()), Kelu::FILE_ACCESS_WRITE, Kelu::FILE_CREATE_ALWAYS,
            Kelu::FILE_SHARE_NONE, 0666, 0);
  Kelu::CSharedHandle<Kelu::CLog> log(new Kelu::CLog(Kelu::LOG_LEVEL_INFO, 4096));
  log->PushLogger(Kelu::CSharedHandle<Kelu::ILogger>(new Kelu::CFileLogger<Kelu::CSysFile>(file)));
  Kelu::SetDefaultLog(log);
}

// The names of the values at the top of the store in file, in order.
std::string ValueNamesOf(const std::string& file) {
  CFakeRegistry loaded = NewStore();
  loaded.Open(stringEx(file.c_str()), 0);
  loaded.SetWorkingFile(stringEx());
  std::string names;
  CFakeRegistry::EnumCursor cursor;
  stringEx name;
  while (loaded.EnumValue(cursor, name)) names += (names.empty() ? "" : " ") + reg_test::Str(name);
  return names;
}

// The daemon hands over to a child of its own (the heir, which keeps the
// pipe the test waits for) and ends; the heir waits for that end, writes
// its own change and ends with exit().
void DaemonHandsOver(CFakeRegistry& store, const stringEx& file, int done, pid_t binder) {
  DaemonWrites(store, file, done, binder);
  store.WriteValue("d", uint32_t(1));
  const pid_t daemon = getpid();
  fflush(nullptr);
  const pid_t heir = fork();
  if (heir < 0) throw 1;
  if (heir > 0) return;
  if (!AwaitEnded(daemon, 30)) _exit(4);
  store.WriteValue("tag", stringEx("heir"), false);
  store.WriteValue("e", uint32_t(1));
  exit(0);
}

// A store with a key for each kind of change a daemon makes below the top.
void SaveStoreOfManyKeys(const stringEx& file) {
  CFakeRegistry store = NewStore();
  store.WriteValue("tag", stringEx("original"), false);
  for (const char* key : {"w", "r\\gone", "i", "s", "p\\old", "c", "v", "cl\\x", "cs\\x", "g"}) {
    store.GainSubkey(stringEx(key)).WriteValue("x", uint32_t(7));
  }
  store.Save(file, 0);
}

// Each change is the first one this process makes to its key, in each way a
// key can change.
void DaemonChangesEveryKind(CFakeRegistry& store, const stringEx& file, int done, pid_t binder) {
  CFakeRegistry other = NewStore();
  other.WriteValue("o", uint32_t(1));
  other.GainSubkey("sub").WriteValue("o", uint32_t(2));
  store.WriteSubkeyValue("w", "y", stringEx("written"), false);
  store.RemoveSubkey("r\\gone", true);
  store.GainSubkey("i").Import(other, true, true);
  store.Insert("s\\new", other);
  store.GainSubkey("p").Replace(other, true);
  store.GainSubkey("c").ClearValues();
  store.GainSubkey("v").RemoveValue("x");
  store.GainSubkey("cl").Clear();
  store.GainSubkey("cs").ClearSubkeys();
  store.GainSubkey("g\\new");
  DaemonWrites(store, file, done, binder);
  store.WriteValue("d", uint32_t(1));
}

// What the file holds below the top after DaemonChangesEveryKind, where
// the daemon's save went in.
bool HoldsEveryKindOfChange(const std::string& file) {
  CFakeRegistry loaded = NewStore();
  loaded.Open(stringEx(file.c_str()), 0);
  loaded.SetWorkingFile(stringEx());
  return loaded.IsSubkeyValueExist("w", "y") && loaded.IsSubkeyExist("r") &&
         !loaded.IsSubkeyExist("r\\gone") && loaded.IsSubkeyValueExist("i\\sub", "o") &&
         loaded.IsSubkeyValueExist("s\\new", "o") && !loaded.IsSubkeyExist("p\\old") &&
         loaded.IsSubkeyValueExist("p\\sub", "o") && !loaded.IsSubkeyValueExist("c", "x") &&
         !loaded.IsSubkeyValueExist("v", "x") && !loaded.IsSubkeyExist("cl\\x") &&
         !loaded.IsSubkeyExist("cs\\x") && loaded.IsSubkeyExist("g\\new");
}

// A daemon whose forebears end with exit() finds their release's save in
// the file: it holds exactly the state the daemon's copy began from (the
// binder's pending change, k), so the daemon's own change goes in beside it;
// likewise an heir the daemon hands over to finds the daemon's save. A
// binder that changed the store after the fork saved a state the daemon's
// copy never held: that one is kept, and the daemon writes nothing, which
// its log tells.
TEST(RegSaveProcs, ADaemonKeepsItsChangesBesideTheSaveItsForebearsMadeAtExit) {
  TempDir dir;
  const std::string file = dir / "store.bin";
  const std::string logFile = dir / "daemon.log";
  const stringEx name(file.c_str());
  struct Case {
    const char* what;
    Holder holder;
    bool doubleFork;
    bool ancestorsExit;
    std::function<void(CFakeRegistry&)> binderThen;
    DaemonSteps daemonThen;
    const char* names;  // the values at the top of the file afterwards
    const char* tag;
    bool manyKeys;  // the file holds SaveStoreOfManyKeys's store first
  };
  const auto changesAgain = [](CFakeRegistry& store) { store.WriteValue("k2", uint32_t(2)); };
  const Case kCases[] = {
      {"DEFAULT, a double fork with setsid, both forebears exit()", Holder::kDefault, true, true,
       NothingMore, DaemonWritesD, "d k tag", "daemon", false},
      {"at namespace scope, a double fork with setsid, both forebears exit()", Holder::kNamespace,
       true, true, NothingMore, DaemonWritesD, "d k tag", "daemon", false},
      {"DEFAULT, one fork, the binder exit()", Holder::kDefault, false, true, NothingMore,
       DaemonWritesD, "d k tag", "daemon", false},
      {"DEFAULT, the daemon hands over to an heir, everyone exit()", Holder::kDefault, true, true,
       NothingMore, DaemonHandsOver, "d e k tag", "heir", false},
      {"DEFAULT, the daemon hands over to an heir, the forebears _exit()", Holder::kDefault, true,
       false, NothingMore, DaemonHandsOver, "d e k tag", "heir", false},
      {"DEFAULT, the daemon changes keys below the top in every way", Holder::kDefault, true, true,
       NothingMore, DaemonChangesEveryKind, "d k tag", "daemon", true},
      {"DEFAULT, the binder changed the store again after the fork", Holder::kDefault, true, true,
       changesAgain, DaemonWritesD, "k k2 tag", "binder", false},
  };
  for (const Case& c : kCases) {
    if (c.manyKeys) {
      SaveStoreOfManyKeys(name);
    } else {
      SmallStore("original").Save(name, 0);
    }
    unlink(logFile.c_str());
    const DaemonSteps daemonThen = [&](CFakeRegistry& store, const stringEx& named, int done,
                                       pid_t binder) {
      LogInto(logFile);
      c.daemonThen(store, named, done, binder);
    };
    EXPECT_EQ(0, RunDaemon(name, c.holder, c.doubleFork, c.binderThen, daemonThen, {}, nullptr,
                           nullptr, c.ancestorsExit))
        << c.what;
    // The daemon's d is not in the file.
    const bool dropped = std::string(c.names).find('d') == std::string::npos;
    EXPECT_EQ(dropped, ReadFile(logFile).find("(util.registry) CFakeRegistry::~CFakeRegistry - "
                                              "the store's changes were not saved: its file was "
                                              "saved or replaced since") != std::string::npos)
        << c.what << ": " << ReadFile(logFile);
    EXPECT_EQ(c.names, ValueNamesOf(file)) << c.what;
    EXPECT_EQ(c.tag, TagOf(file)) << c.what;
    if (c.manyKeys) {
      EXPECT_TRUE(HoldsEveryKindOfChange(file)) << c.what;
    }
  }
}

// Waits for any child of this process to end, for at most seconds: its exit
// status (128 + the signal that ended it), -1 when none ended.
int ReapAnyChild(double seconds) {
  const int rounds = static_cast<int>(seconds * kelu_test::kSlowdown * 100);
  for (int i = 0; i <= rounds; ++i) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid > 0) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (pid < 0 && errno != EINTR) return -1;
    usleep(10000);
  }
  return -1;
}

// A store on the heap whose owner is of static storage, made before this
// process bound any store.
std::unique_ptr<CFakeRegistry> g_heldStore;

// A release at exit whose save meets the file locked by another process (a
// load under way) cannot save: the process still ends as it meant to, the
// file is left as it was, and the log tells the change was not saved and
// why. So for DEFAULT (released by an exit handler), stores of static
// storage and those their owners release, and a daemon's release, which
// saves once its forebears ended. (Exit lets the default log go before it
// destroys the program's objects at namespace scope: what those log goes
// nowhere.)
TEST(RegSaveProcs, AReleaseAtExitThatMeetsTheFileLockedWritesNothingAndSaysWhy) {
  TempDir dir;
  const std::string file = dir / "store.bin";
  const std::string logFile = dir / "release.log";
  const stringEx name(file.c_str());
  struct Case {
    const char* what;
    std::function<int()> run;  // in a child; the status of the process that ended at last
    bool logged;               // the default log still lives at the release
  };
  const auto bindsAndExits = [&](CFakeRegistry& store) {
    LogInto(logFile);
    store.Open(name, 0);
    store.WriteValue("tag", stringEx("lost"), false);
    exit(0);
    return 0;
  };
  const Case kCases[] = {
      {"DEFAULT", [&] { return bindsAndExits(CFakeRegistry::DEFAULT); }, true},
      {"at namespace scope", [&] { return bindsAndExits(g_scopedStore); }, false},
      {"a local static",
       [&] {
         static CFakeRegistry local;
         return bindsAndExits(local);
       },
       true},
      {"on the heap, held at namespace scope",
       [&] {
         g_heldStore.reset(new CFakeRegistry());
         return bindsAndExits(*g_heldStore);
       },
       false},
      {"a daemon's DEFAULT",
       [&] {
         // The daemon comes to this process once the binder ended.
         if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 120;
         const int ran = RunDaemon(name, Holder::kDefault, false, NothingMore,
                                   [&](CFakeRegistry& store, const stringEx&, int, pid_t) {
                                     LogInto(logFile);
                                     store.WriteValue("tag", stringEx("lost"), false);
                                   });
         if (ran != 0) return 110;
         return ReapAnyChild(30);
       },
       true},
  };
  for (const Case& c : kCases) {
    SmallStore("original").Save(name, 0);
    unlink(logFile.c_str());
    const int reader = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_LE(0, reader);
    ASSERT_EQ(0, flock(reader, LOCK_SH));
    const int status = reg_test::RunChild(60, c.run);
    close(reader);
    EXPECT_EQ(0, status) << c.what;
    EXPECT_EQ("original", TagOf(file)) << c.what;
    if (!c.logged) continue;
    const std::string log = ReadFile(logFile);
    EXPECT_NE(std::string::npos, log.find("(util.registry) CFakeRegistry::~CFakeRegistry - the "
                                          "store's changes were not saved at exit"))
        << c.what << ": " << log;
    EXPECT_NE(std::string::npos, log.find("  file name = " + file)) << c.what << ": " << log;
  }
}

// A store on the heap that the program lets go of during exit, in its own
// ways; and the state a thread it tells to let go of one goes through.
CFakeRegistry* g_exitHeld = nullptr;
std::atomic<int> g_exitThreadStep(0);  // 1 told to let go, 2 done

struct HeldStoreOwner {
  ~HeldStoreOwner() { delete g_exitHeld; }
};

// A release during exit that meets the file locked by another process (a
// load under way), whatever runs it: the program's own exit function, the
// destructor of a static the program made after its first bind, a thread
// that such a function waits for, the environment manager's store (its
// holder made after the first bind). Each writes nothing, says why in the
// log, and the process ends with the status the program gave exit(). Before,
// every row ended with status 255 (the save's failure thrown out of the exit
// function, a destructor or the thread).
// Runs run in a child that then calls exit(exitStatus), as a program's main
// that catches nothing (what exit() lets out ends the process), while a
// reader holds the store's file locked: the child ends with exitStatus, the
// file still holds the tag "original", and the log says why the store's
// changes were not saved.
void ExpectExitKeepsStatus(const std::string& file, const std::string& logFile, int exitStatus,
                           const char* what, const std::function<void()>& run) {
  SmallStore("original").Save(stringEx(file.c_str()), 0);
  unlink(logFile.c_str());
  const int reader = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_LE(0, reader);
  ASSERT_EQ(0, flock(reader, LOCK_SH));
  const int status = kelu_test::RunInForkedChild(
      [&]() noexcept {
        run();
        exit(exitStatus);
        return 0;
      },
      60);
  close(reader);
  EXPECT_EQ(exitStatus, status) << what;
  EXPECT_EQ("original", TagOf(file)) << what;
  const std::string log = ReadFile(logFile);
  EXPECT_NE(std::string::npos, log.find("(util.registry) CFakeRegistry::~CFakeRegistry - the "
                                        "store's changes were not saved at exit: another "
                                        "process loads or saves its file"))
      << what << ": " << log;
  EXPECT_NE(std::string::npos, log.find("  file name = " + file)) << what << ": " << log;
}

TEST(RegSaveProcs, AReleaseDuringExitThatMeetsTheFileLockedKeepsTheExitStatus) {
  TempDir dir;
  const std::string file = dir / "store.bin";
  const std::string logFile = dir / "release.log";
  const std::string otherFile = dir / "other.bin";
  const stringEx name(file.c_str());
  constexpr int kStatus = 7;
  // Binds a store first (the process's first bind, when no earlier one was
  // made), then binds the one on the heap.
  const auto bindHeld = [&] {
    LogInto(logFile);
    NewStore().Save(stringEx(otherFile.c_str()), 0);
    g_exitHeld = new CFakeRegistry();
    g_exitHeld->Open(name, 0);
    g_exitHeld->WriteValue("tag", stringEx("lost"), false);
  };
  struct Case {
    const char* what;
    std::function<void()> run;  // in a child, which then calls exit(kStatus)
  };
  const Case kCases[] = {
      {"deleted by an exit function of the program's",
       [&] {
         bindHeld();
         atexit([] { delete g_exitHeld; });
       }},
      {"deleted by the destructor of a local static made after the bind",
       [&] {
         bindHeld();
         static HeldStoreOwner owner;
         (void)owner;
       }},
      {"deleted by a thread an exit function of the program's waits for",
       [&] {
         bindHeld();
         std::thread([] {
           while (g_exitThreadStep != 1) usleep(1000);
           delete g_exitHeld;
           g_exitThreadStep = 2;
         }).detach();
         atexit([] {
           g_exitThreadStep = 1;
           kelu_test::PollFor(30, [] { return g_exitThreadStep == 2; });
         });
       }},
      {"the environment manager's store",
       [&] {
         LogInto(logFile);
         NewStore().Save(stringEx(otherFile.c_str()), 0);
         Kelu::CSharedHandle<Kelu::CEnvMgr> manager(new Kelu::CEnvMgr("%", "%"));
         Kelu::EnvMgrSetManager(manager);
         manager->GetStore().Open(name, 0);
         manager->GetStore().WriteValue("tag", stringEx("lost"), false);
       }},
  };
  for (const Case& c : kCases) ExpectExitKeepsStatus(file, logFile, kStatus, c.what, c.run);
}

// A store of the calling thread's thread storage, and the owner of one on
// the heap, for the rows below.
thread_local CFakeRegistry t_exitStore(CFakeRegistry::closed_t{});
thread_local std::unique_ptr<CFakeRegistry> t_exitOwned;

// Ends the process with status 7 from a signal handler.
void ExitOnSignal(int) { exit(7); }

// The same as above where exit() is not called by the main thread, or the
// store is of thread storage or owned by such an object: exit() on another
// thread (directly, or by a signal handler running there) with the release
// in an exit function of the program's registered after the first bind, or
// in a thread an exit function waits for (the exiting thread bound the
// store); thread-local stores, and stores thread-local objects own, of the
// main thread and of a thread that calls exit(). Before, each row ended
// with status 255 (the save's failure thrown out of the exit function, the
// thread or the thread-local destructor).
TEST(RegSaveProcs, AReleaseDuringExitOnAnyThreadOrOfAThreadLocalStoreKeepsTheExitStatus) {
  TempDir dir;
  const std::string file = dir / "store.bin";
  const std::string logFile = dir / "release.log";
  const std::string otherFile = dir / "other.bin";
  const stringEx name(file.c_str());
  constexpr int kStatus = 7;
  const auto firstBind = [&] {
    LogInto(logFile);
    NewStore().Save(stringEx(otherFile.c_str()), 0);
  };
  // Binds a store on the heap.
  const auto bindHeld = [&] {
    firstBind();
    g_exitHeld = new CFakeRegistry();
    g_exitHeld->Open(name, 0);
    g_exitHeld->WriteValue("tag", stringEx("lost"), false);
  };
  const auto bindThreadLocal = [&] {
    firstBind();
    t_exitStore = NewStore();
    t_exitStore.Open(name, 0);
    t_exitStore.WriteValue("tag", stringEx("lost"), false);
  };
  const auto exitOnAnotherThread = [] {
    std::thread([] { exit(kStatus); }).join();
  };
  struct Case {
    const char* what;
    std::function<void()> run;  // in a child, which then calls exit(kStatus)
    bool underTsan;  // false: the race detector reports exit() in a signal handler
  };
  const Case kCases[] = {
      {"exit() on another thread, deleted by an exit function of the program's",
       [&] {
         bindHeld();
         atexit([] { delete g_exitHeld; });
         exitOnAnotherThread();
       },
       true},
      {"exit() by a signal handler on another thread, deleted by an exit function",
       [&] {
         bindHeld();
         atexit([] { delete g_exitHeld; });
         struct sigaction action = {};
         action.sa_handler = ExitOnSignal;
         sigemptyset(&action.sa_mask);
         sigaction(SIGUSR1, &action, nullptr);
         std::thread waiter([] {
           for (;;) pause();
         });
         pthread_kill(waiter.native_handle(), SIGUSR1);
         waiter.join();
       },
       false},
      {"exit() on another thread that bound a store, deleted by a thread an exit function "
       "waits for",
       [&] {
         std::thread([&] {
           bindHeld();
           std::thread([] {
             while (g_exitThreadStep != 1) usleep(1000);
             delete g_exitHeld;
             g_exitThreadStep = 2;
           }).detach();
           atexit([] {
             g_exitThreadStep = 1;
             kelu_test::PollFor(30, [] { return g_exitThreadStep == 2; });
           });
           exit(kStatus);
         }).join();
       },
       true},
      {"a thread-local store of the main thread", [&] { bindThreadLocal(); }, true},
      {"a thread-local store of another thread that calls exit()",
       [&] {
         std::thread([&] {
           bindThreadLocal();
           exit(kStatus);
         }).join();
       },
       true},
      {"a store on the heap owned by a thread-local object of the main thread",
       [&] {
         bindHeld();
         t_exitOwned.reset(g_exitHeld);
       },
       true},
      {"a store on the heap owned by a thread-local object of a thread that calls exit()",
       [&] {
         std::thread([&] {
           bindHeld();
           t_exitOwned.reset(g_exitHeld);
           exit(kStatus);
         }).join();
       },
       true},
  };
  for (const Case& c : kCases) {
    if (kelu_test::kTsan && !c.underTsan) continue;
    ExpectExitKeepsStatus(file, logFile, kStatus, c.what, c.run);
  }
}

// Deletes store and ends the process: status 7 when that throws regExp, as
// a release outside exit does when its save fails; 1 when it does not. (No
// exit(): the leak checker it would run in a child whose main thread is gone,
// or that a thread other than the main one forked, cannot see the stacks the
// child lacks and takes what they held for leaks.)
void DeleteAndExit(CFakeRegistry* store) {
  try {
    delete store;
  } catch (const Kelu::regExp&) {
    _exit(7);
  }
  _exit(1);
}

std::atomic<int> g_forkedStatus(-1);

// A release outside exit() whose save meets the file locked by another
// process throws to its caller as anywhere, whatever exit() or thread end
// the process went through: after the main thread's pthread_exit(), after the
// end of a thread that bound a store, and in a child forked by another
// thread while exit() runs (the child runs no exit()). Before, the first and
// the last logged the failure and dropped it (status 1).
TEST(RegSaveProcs, AReleaseOutsideExitThrowsWhateverEndedBefore) {
  TempDir dir;
  const std::string file = dir / "store.bin";
  const std::string otherFile = dir / "other.bin";
  const stringEx name(file.c_str());
  const auto firstBind = [&] { NewStore().Save(stringEx(otherFile.c_str()), 0); };
  const auto bindNew = [&] {
    CFakeRegistry* store = new CFakeRegistry();
    store->Open(name, 0);
    store->WriteValue("tag", stringEx("lost"), false);
    return store;
  };
  struct Case {
    const char* what;
    std::function<int()> run;  // the child's status
    bool underTsan;  // false: the race detector lets no child forked beside
                     // other threads start one
  };
  const Case kCases[] = {
      {"after the main thread's pthread_exit()",
       [&] {
         // Forked from a thread of this process, whose frames the child's
         // main thread unwinds.
         int status = -1;
         std::thread([&] {
           fflush(nullptr);
           const pid_t pid = fork();
           if (pid == 0) {
             firstBind();
             g_exitHeld = bindNew();
             const pthread_t mainThread = pthread_self();
             std::thread([mainThread] {
               pthread_join(mainThread, nullptr);
               DeleteAndExit(g_exitHeld);
             }).detach();
             pthread_exit(nullptr);
           }
           status = kelu_test::WaitBounded(pid, pid, 60);
         }).join();
         return status;
       },
       false},
      {"after the end of a thread that bound a store",
       [&] {
         return kelu_test::RunInForkedChild(
             [&]() noexcept {
               std::thread([&] {
                 firstBind();
                 g_exitHeld = bindNew();
               }).join();
               DeleteAndExit(g_exitHeld);
               return 0;
             },
             60);
       },
       true},
      {"in a child forked by another thread while exit() runs",
       [&] {
         return kelu_test::RunInForkedChild(
             [&]() noexcept {
               firstBind();
               std::thread([&] {
                 while (g_exitThreadStep != 1) usleep(1000);
                 fflush(nullptr);
                 const pid_t pid = fork();
                 if (pid == 0) DeleteAndExit(bindNew());
                 g_forkedStatus = kelu_test::WaitBounded(pid, pid, 60);
                 g_exitThreadStep = 2;
               }).detach();
               atexit([] {
                 g_exitThreadStep = 1;
                 kelu_test::PollFor(60, [] { return g_exitThreadStep == 2; });
                 _exit(g_forkedStatus);
               });
               exit(0);
               return 0;
             },
             60);
       },
       true},
  };
  for (const Case& c : kCases) {
    if (kelu_test::kTsan && !c.underTsan) continue;
    SmallStore("original").Save(name, 0);
    const int reader = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_LE(0, reader);
    ASSERT_EQ(0, flock(reader, LOCK_SH));
    const int status = c.run();
    close(reader);
    EXPECT_EQ(7, status) << c.what;
    EXPECT_EQ("original", TagOf(file)) << c.what;
  }
}

// Gives the next process this system makes the id pid, through the kernel's
// last id given; false when that cannot be set.
bool NextPidIs(pid_t pid) {
  const int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string text = std::to_string(pid - 1);
  const bool set = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return set;
}

// Where /proc alone tells whether the binder ended (no process descriptors),
// its id given to another process since tells by that one's start time: the
// daemon saves while the binder's id is in use again. The process that holds
// the id is a child of the daemon's that lives on (keeping the pipe the test
// waits for): being given the binder's id makes it no saver, neither while
// the daemon lives nor after the daemon's newer save.
TEST(RegSaveProcs, ABindersIdGivenToAnotherProcessNeitherMakesItTheSaverNorHoldsTheDaemonBack) {
  if (access("/proc/sys/kernel/ns_last_pid", W_OK) != 0) {
    GTEST_SKIP() << "needs to set the next process id (/proc/sys/kernel/ns_last_pid)";
  }
  TempDir dir;
  const std::string file = dir / "store.bin";
  const stringEx name(file.c_str());
  SmallStore("original").Save(name, 0);
  std::string note;
  const int status = RunDaemon(
      name, Holder::kDefault, true, NothingMore,
      [](CFakeRegistry& store, const stringEx& file, int done, pid_t binder) {
        // The test reaps the binder: then its id is free.
        for (int i = 0; kill(binder, 0) == 0 || errno != ESRCH; ++i) {
          if (i == 3000) throw 1;
          usleep(10000);
        }
        // /proc counts start times in hundredths of a second: the id is
        // taken again in a later one, as it is by the time a system has
        // given out all the others.
        usleep(30000);
        Pipe daemonEnd;
        pid_t holder = -1;
        for (int attempt = 0; attempt < 100 && holder != binder; ++attempt) {
          if (!NextPidIs(binder)) break;
          fflush(nullptr);
          holder = fork();
          if (holder == 0) {
            close(daemonEnd.write);
            ReadToEnd(daemonEnd.read, 60);
            exit(0);  // its release, after the daemon's
          }
          if (holder > 0 && holder != binder) {
            kill(holder, SIGKILL);
            waitpid(holder, nullptr, 0);
          }
        }
        close(daemonEnd.read);
        if (holder != binder) {
          // Another process took the id first: nothing to find.
          if (write(done, "S", 1) != 1) throw 2;
          return;
        }
        DaemonWrites(store, file, done, binder);
        // daemonEnd.write closes as the daemon ends, after its release.
      },
      {{SYS_pidfd_open, ENOSYS}}, &note);
  if (note == "S") GTEST_SKIP() << "another process took the binder's id first";
  EXPECT_EQ(0, status);
  EXPECT_EQ("daemon", TagOf(file));
}

// This test's own id, which the binder below takes for its own.
pid_t g_testPid = 0;
pid_t TestPid() noexcept { return g_testPid; }

// The start time /proc shows for this process, in clock ticks since boot;
// 0 where it cannot be read.
unsigned long long OwnStartTick() {
  FILE* f = fopen("/proc/self/stat", "r");
  if (f == nullptr) return 0;
  char line[1024];
  const bool read = fgets(line, sizeof(line), f) != nullptr;
  fclose(f);
  const char* end = read ? strrchr(line, ')') : nullptr;
  unsigned long long start = 0;
  // After the name: the state, then eighteen fields, then the start time.
  if (end == nullptr || sscanf(end + 2, "%*c" "%*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s "
                                          "%*s %*s %*s %*s %*s %*s %llu",
                               &start) != 1) {
    return 0;
  }
  return start;
}

// The clock ticks since boot now; 0 where they cannot be read.
unsigned long long TicksSinceBoot() {
  FILE* f = fopen("/proc/uptime", "r");
  if (f == nullptr) return 0;
  double seconds = 0;
  const bool read = fscanf(f, "%lf", &seconds) == 1;
  fclose(f);
  return read ? static_cast<unsigned long long>(seconds * sysconf(_SC_CLK_TCK)) : 0;
}

// Waits (a second at most) until a process started now could not share
// this one's start time: a test process run alone forks within the tick it
// started in, and a binder noted under this process's id with its own start
// time would then pass for this process.
void OutliveOwnStartTick() {
  const unsigned long long start = OwnStartTick();
  for (int i = 0; i < 200 && start != 0 && TicksSinceBoot() <= start + 2; ++i) usleep(5000);
}

// The same without the right to give ids out: the binder notes itself under
// the id of a process that lives on (this test's), as it would find its own
// id given out again; where /proc alone tells (no process descriptors), that
// process's start time tells the binder ended, and the daemon saves.
TEST(RegSaveProcs, ABindersIdInUseByAnotherProcessDoesNotHoldTheDaemonBack) {
  TempDir dir;
  const std::string file = dir / "store.bin";
  const stringEx name(file.c_str());
  SmallStore("original").Save(name, 0);
  g_testPid = getpid();
  OutliveOwnStartTick();
  EXPECT_EQ(0, RunDaemon(
                   name, Holder::kDefault, true, NothingMore, DaemonWrites,
                   {{SYS_pidfd_open, ENOSYS}}, nullptr,
                   [] { Kelu::GetPlatformPosixCalls().getpid = TestPid; }));
  EXPECT_EQ("daemon", TagOf(file));
}

// ---------------------------------------------------------------------------
// Another user watching the folder
// ---------------------------------------------------------------------------

bool IsRoot() { return geteuid() == 0; }

// Becomes the second user, with only the groups given (in a forked child).
bool BecomeNobody(const std::vector<gid_t>& groups) {
  return setgroups(groups.size(), groups.data()) == 0 && setgid(kNoGroup) == 0 &&
         setuid(kNobody) == 0;
}

// Whether the second user can open path for reading now.
bool NobodyCanRead(const std::string& path) {
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (!BecomeNobody({})) _exit(2);
    _exit(open(path.c_str(), O_RDONLY) >= 0 ? 1 : 0);
  }
  const int status = kelu_test::WaitBounded(pid, pid, 30);
  EXPECT_TRUE(status == 0 || status == 1) << "probe status " << status;
  return status == 1;
}

// The new file of the save under way, seen through the seams: after each call
// a save makes on it, the second user tries to open it.
std::string g_tempPath;
int g_tempFd = -1;
int g_probes = 0;
std::vector<std::string> g_opened;

void Probe(const char* step) {
  if (g_tempPath.empty()) return;
  ++g_probes;
  if (NobodyCanRead(g_tempPath)) g_opened.push_back(step);
}
bool IsTemp(int fd) { return fd >= 0 && fd == g_tempFd; }

// A probe forks, and a fork just as the new file is made has the save make
// another: the first one made is probed there, the one kept at the rest.
bool g_openProbed = false;

// The new file is made relative to its folder, held open at dirFd.
int ProbingOpen(int dirFd, const char* leaf, int flags, mode_t mode) {
  const int fd = ::openat(dirFd, leaf, flags, mode);
  char folder[4096];
  const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(dirFd)).c_str(), folder,
                             sizeof folder - 1);
  const std::string name = std::string(folder, n > 0 ? static_cast<size_t>(n) : 0) + "/" + leaf;
  if (fd >= 0 && (flags & O_CREAT) && name.size() > 4 &&
      name.compare(name.size() - 4, 4, ".tmp") == 0) {
    g_tempPath = name;
    g_tempFd = fd;
    if (!g_openProbed) {
      g_openProbed = true;
      Probe("open");
    }
  }
  return fd;
}
int ProbingFchown(int fd, uid_t owner, gid_t group) {
  const int rc = ::fchown(fd, owner, group);
  if (IsTemp(fd)) Probe("fchown");
  return rc;
}
int ProbingFchmod(int fd, mode_t mode) {
  if (IsTemp(fd)) Probe("before fchmod");
  return ::fchmod(fd, mode);
}
ssize_t ProbingWrite(int fd, const void* data, size_t length) {
  if (IsTemp(fd)) Probe("write");
  return ::write(fd, data, length);
}
int ProbingRename(const char* from, const char* to) {
  if (g_tempPath == from) Probe("rename");
  g_tempPath.clear();
  g_tempFd = -1;
  return ::rename(from, to);
}

TEST(RegSaveProcs, AnotherUserCannotOpenTheNewFileWhileItIsSaved) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to act as a second user";
  TempDir dir;
  ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
  const std::string file = dir / "store.bin";
  const stringEx name(file.c_str());
  struct Case {
    mode_t mode;
    gid_t group;
  };
  // Neither file lets the second user read it.
  const Case kCases[] = {{0600, 0}, {0640, kSharedGroup}};
  for (const Case& c : kCases) {
    SmallStore("old").Save(name, 0);
    ASSERT_EQ(0, chown(file.c_str(), 0, c.group));
    ASSERT_EQ(0, chmod(file.c_str(), c.mode));
    ASSERT_FALSE(NobodyCanRead(file));
    g_probes = 0;
    g_opened.clear();
    g_openProbed = false;
    {
      Kelu::FilePosixCalls& calls = Kelu::GetFilePosixCalls();
      ScopedSeam<int (*)(int, const char*, int, mode_t)> open(calls.openat, ProbingOpen);
      ScopedSeam<int (*)(int, uid_t, gid_t)> fchown(calls.fchown, ProbingFchown);
      ScopedSeam<int (*)(int, mode_t)> fchmod(calls.fchmod, ProbingFchmod);
      ScopedSeam<ssize_t (*)(int, const void*, size_t)> write(calls.write, ProbingWrite);
      ScopedSeam<int (*)(const char*, const char*)> rename(Kelu::GetDirPosixCalls().rename,
                                                           ProbingRename);
      SmallStore("new").Save(name, 0);
    }
    // A new file made 0600 as the old one is not given its mode again.
    EXPECT_LE(c.mode == 0600 ? 3 : 4, g_probes) << std::oct << c.mode;
    EXPECT_TRUE(g_opened.empty()) << std::oct << c.mode << ": opened at " << g_opened.front();
    struct stat st;
    ASSERT_EQ(0, stat(file.c_str(), &st));
    EXPECT_EQ(c.mode, st.st_mode & 07777);
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(c.group, st.st_gid);
    EXPECT_FALSE(NobodyCanRead(file));
    EXPECT_EQ("new", TagOf(file));
  }
}

// The second user saves a file of a group: a member keeps the file's group
// and mode (it cannot keep root as the owner); one outside the group cannot
// give the new file that group, so the new file has its own, which the old
// group's bits would open the store to: it gets none.
TEST(RegSaveProcs, ASaverKeepsTheFilesGroupOrGivesItsOwnGroupNoAccess) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to act as a second user";
  const struct Case {
    const char* what;
    uid_t owner;  // of the folder and the old file
    std::vector<gid_t> groups;  // the saver's
    gid_t gid;
    mode_t mode;
  } kCases[] = {
      {"a member", 0, {kSharedGroup}, kSharedGroup, 0660},
      {"an owner outside the group", kNobody, {}, kNoGroup, 0600},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_EQ(0, chown(dir.path().c_str(), c.owner, kSharedGroup));
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0770));
    const std::string file = dir / "shared.bin";
    const stringEx name(file.c_str());
    SmallStore("root's").Save(name, 0);
    ASSERT_EQ(0, chown(file.c_str(), c.owner, kSharedGroup));
    ASSERT_EQ(0, chmod(file.c_str(), c.owner == 0 ? 0660 : 0640));

    const int status = reg_test::RunChild(30, [&] {
      if (!BecomeNobody(c.groups)) return 2;
      CFakeRegistry store = NewStore();
      store.Open(name, 0);
      store.WriteValue("tag", stringEx("nobody's"), false);
      store.Close(true);
      return 0;
    });
    ASSERT_EQ(0, status);
    struct stat st;
    ASSERT_EQ(0, stat(file.c_str(), &st));
    EXPECT_EQ(kNobody, st.st_uid);
    EXPECT_EQ(c.gid, st.st_gid);
    EXPECT_EQ(c.mode, st.st_mode & 07777);
    EXPECT_EQ("nobody's", TagOf(file));
    EXPECT_EQ(std::vector<std::string>{"shared.bin"}, dir.Names());
  }
}

// ---------------------------------------------------------------------------
// Memory running out in the block pool
// ---------------------------------------------------------------------------

#ifndef KELU_TEST_SANITIZED
const char kOomLogVariable[] = "KELU_TEST_REG_OOM_LOG";

// Run by the test below in a process of its own: the pool has taken no block
// yet, so the first key's node needs a new chunk of the heap, which a limit
// on the address space refuses.
TEST(FreshProcess, DISABLED_PoolOutOfMemoryInAStoreOperation) {
  const char* path = getenv(kOomLogVariable);
  ASSERT_NE(nullptr, path);
  Kelu::CSysFile file;
  file.Open(stringEx(path), Kelu::FILE_ACCESS_WRITE, Kelu::FILE_CREATE_ALWAYS,
            Kelu::FILE_SHARE_NONE, 0666, 0);
  Kelu::CSharedHandle<Kelu::CLog> log(new Kelu::CLog(Kelu::LOG_LEVEL_INFO, 4096));
  log->PushLogger(Kelu::CSharedHandle<Kelu::ILogger>(new Kelu::CFileLogger<Kelu::CSysFile>(file)));
  Kelu::SetDefaultLog(log);
  CFakeRegistry store = NewStore();
  ASSERT_TRUE(reg_test::LeaveAddressSpace(2u << 20));
  for (int i = 0; i < 1000000; ++i) {
    store.GainSubkey(stringEx(std::to_string(i).c_str()));
  }
  ADD_FAILURE() << "a million keys fit";
}

// As operator new does: without a new handler std::bad_alloc; with one, the
// handler runs and the pool tries again.
int g_handlerCalls = 0;
void LiftTheLimit() {
  struct rlimit limit;
  getrlimit(RLIMIT_AS, &limit);
  limit.rlim_cur = limit.rlim_max;
  if (++g_handlerCalls > 1 || setrlimit(RLIMIT_AS, &limit) != 0) throw std::bad_alloc();
}

TEST(FreshProcess, DISABLED_PoolRunsTheNewHandlerAndTriesAgain) {
  ASSERT_TRUE(reg_test::LeaveAddressSpace(2u << 20, true));
  std::set_new_handler(nullptr);
  EXPECT_THROW(Kelu::reg_pool::Allocate(64), std::bad_alloc);
  std::set_new_handler(LiftTheLimit);
  void* block = Kelu::reg_pool::Allocate(64);
  EXPECT_NE(nullptr, block);
  EXPECT_EQ(1, g_handlerCalls);
  Kelu::reg_pool::Free(block, 64);
}

TEST(RegSaveProcs, PoolRunsTheNewHandlerAndTriesAgain) {
  EXPECT_EQ(0, kelu_test::RunFreshTest("PoolRunsTheNewHandlerAndTriesAgain", {}, {}, 60));
}

TEST(RegSaveProcs, MemoryRunningOutInThePoolEndsTheProcessSayingSo) {
  TempDir dir;
  const std::string log = dir / "oom.log";
  setenv(kOomLogVariable, log.c_str(), 1);
  const int status = kelu_test::RunFreshTest("PoolOutOfMemoryInAStoreOperation", {}, {}, 60);
  unsetenv(kOomLogVariable);
  EXPECT_EQ(255, status);
  const std::string text = ReadFile(log);
  EXPECT_NE(std::string::npos, text.find("(util.errhnd) not enough memory, process aborted\n"))
      << text;
}
#endif

}  // namespace
