// Threads cancelled (pthread_cancel, TThread::Kill) while they wait in
// CSysFile::Lock for a range another process holds: each wait ends, and
// another process finds afterwards what the process held: the ranges it
// locked through other opens of the file, another CSysFile, ReOpen or its own
// fcntl, and whatever its other threads locked or unlocked meanwhile, with
// any number of spans, with or without the process file system. The one
// effect a cancellation may leave is the C library's fcntl(F_SETLKW)'s: a
// range granted just as the request lands stays held.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/fresh.h"
#include "common/proc_state.h"
#include "common/sanitizer.h"
#include "common/seam.h"
#include "file/file_test_util.h"
#include "file/posix_file.h"
#include "file/sysfile.h"
#include "thread/thread.h"

namespace {

using Kelu::CSysFile;
using Kelu::stringEx;
using kelu_test::ScratchDir;

// A lock of type on [start, start + length).
struct flock Range(short type, off_t start, off_t length) {
  struct flock range = {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = start;
  range.l_len = length;
  return range;
}

// A child that holds type on [start, start + length) of path until release
// is closed; -1 when it could not lock.
pid_t HoldElsewhere(const std::string& path, short type, off_t start, off_t length, int* release) {
  int ready[2], gate[2];
  if (pipe(ready) != 0 || pipe(gate) != 0) return -1;
  fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    close(gate[1]);
    const int fd = open(path.c_str(), O_RDWR);
    struct flock range = Range(type, start, length);
    if (fd < 0 || fcntl(fd, F_SETLK, &range) != 0) _exit(1);
    if (write(ready[1], "r", 1) != 1) _exit(1);
    char c;
    while (read(gate[0], &c, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  close(ready[1]);
  close(gate[0]);
  char c;
  const bool locked = read(ready[0], &c, 1) == 1;
  close(ready[0]);
  *release = gate[1];
  if (!locked) {
    waitpid(child, nullptr, 0);
    return -1;
  }
  return child;
}

// What another process may take of [start, start + length): "free" (a write
// lock), "shared" (a read lock only) or "held".
std::string TakenElsewhere(const std::string& path, off_t start, off_t length) {
  const int status = kelu_test::RunInForkedChild([&] {
    const int fd = open(path.c_str(), O_RDWR);
    struct flock range = Range(F_WRLCK, start, length);
    if (fcntl(fd, F_SETLK, &range) == 0) return 0;
    range.l_type = F_RDLCK;
    return fcntl(fd, F_SETLK, &range) == 0 ? 1 : 2;
  });
  return status == 0 ? "free" : status == 1 ? "shared" : "held";
}

// A scratch file of 100 bytes, the waiter's open of it and what a case keeps
// open besides.
struct Scene {
  std::string path;
  CSysFile waiting;                // the waiter's open, read and write
  CSysFile other;                  // another open a case locks through
  int raw = -1;                    // the program's own descriptor of it
  std::string procRoot = "/proc";  // where the process file system can be read
};

struct Expected {
  off_t start, length;
  const char* taken;  // what another process may take afterwards
};

struct LockCase {
  const char* name;
  std::function<void(Scene&)> before;     // the locks held before the wait
  std::function<void(Scene&)> meanwhile;  // another thread's, during the wait
  off_t start, length;                    // the range waited for (exclusive)
  off_t otherStart, otherLength;          // another process's read lock
  std::vector<Expected> after;
  bool hideProc;  // the wait made with an empty /proc
};

void OpenWaiting(Scene& s) {
  s.waiting.Open(stringEx(s.path.c_str()), Kelu::FILE_ACCESS_READWRITE, Kelu::FILE_OPEN_EXISTING,
                 Kelu::FILE_SHARE_NONE, 0666, 0);
}

void OpenOther(Scene& s) {
  s.other.Open(stringEx(s.path.c_str()), Kelu::FILE_ACCESS_READWRITE, Kelu::FILE_OPEN_EXISTING,
               Kelu::FILE_SHARE_NONE, 0666, 0);
}

// clang-format off
const LockCase kCases[] = {
    {"[0,10) held through another CSysFile",
     [](Scene& s) {
       OpenOther(s);
       s.other.Lock(0, 10, Kelu::FILE_LOCK_EXCLUSIVE);
     },
     nullptr, 0, 20, 10, 10, {{0, 10, "held"}, {10, 10, "free"}}, false},
    {"[0,10) held through ReOpen",
     [](Scene& s) {
       s.other = s.waiting.ReOpen(Kelu::FILE_ACCESS_READWRITE, Kelu::FILE_SHARE_NONE, 0);
       s.other.Lock(0, 10, Kelu::FILE_LOCK_EXCLUSIVE);
     },
     nullptr, 0, 20, 10, 10, {{0, 10, "held"}, {10, 10, "free"}}, false},
    {"[0,10) held through the program's own fcntl",
     [](Scene& s) {
       s.raw = open(s.path.c_str(), O_RDWR | O_CLOEXEC);
       struct flock range = Range(F_WRLCK, 0, 10);
       if (fcntl(s.raw, F_SETLK, &range) != 0) abort();
     },
     nullptr, 0, 20, 10, 10, {{0, 10, "held"}, {10, 10, "free"}}, false},
    {"[0,10) held through the waiting file, unlocked by another thread meanwhile",
     [](Scene& s) { s.waiting.Lock(0, 10, Kelu::FILE_LOCK_EXCLUSIVE); },
     [](Scene& s) { s.waiting.Unlock(0, 10); }, 0, 20, 10, 10, {{0, 20, "free"}}, false},
    {"[0,5) locked by another thread meanwhile",
     [](Scene& s) { OpenOther(s); },
     [](Scene& s) { s.other.Lock(0, 5, Kelu::FILE_LOCK_EXCLUSIVE); }, 0, 20, 10, 10,
     {{0, 5, "held"}, {5, 15, "free"}}, false},
    {"[0,5) locked through the waiting file by another thread meanwhile", nullptr,
     [](Scene& s) { s.waiting.Lock(0, 5, Kelu::FILE_LOCK_EXCLUSIVE); }, 0, 20, 10, 10,
     {{0, 5, "held"}, {5, 15, "free"}}, false},
    {"40 spans read-locked through the waiting file",
     [](Scene& s) {
       for (off_t i = 0; i < 40; ++i) s.waiting.Lock(2 * i, 1, Kelu::FILE_LOCK_SHARED);
     },
     nullptr, 0, 100, 90, 10,
     {{0, 1, "shared"}, {1, 1, "free"}, {78, 1, "shared"}, {79, 21, "free"}}, false},
    {"[0,10) held through another CSysFile, without /proc",
     [](Scene& s) {
       OpenOther(s);
       s.other.Lock(0, 10, Kelu::FILE_LOCK_EXCLUSIVE);
     },
     nullptr, 0, 20, 10, 10, {{0, 10, "held"}, {10, 10, "free"}}, true},
};
// clang-format on

enum class Canceller { kPthreadCancel, kKill };

struct Waiter {
  Scene* scene;
  const LockCase* c;
  std::atomic<pid_t> tid{0};
  std::atomic<bool> returned{false};
};

void WaitForRange(Waiter& w) {
  w.tid = kelu_test::ThreadId();
  w.scene->waiting.Lock(w.c->start, w.c->length, Kelu::FILE_LOCK_EXCLUSIVE);
  w.returned = true;
}

void* WaitOnThread(void* arg) {
  WaitForRange(*static_cast<Waiter*>(arg));
  pthread_testcancel();
  return nullptr;
}

class CLockWaiter : public Kelu::TThread {
 public:
  explicit CLockWaiter(Waiter& w) : w_(w) {}

 protected:
  int32_t Run() override {
    WaitForRange(w_);
    return 0;
  }

 private:
  Waiter& w_;
};

// Whether thread tid sleeps in fcntl, read in the process file system at root.
bool SleepsInLockWait(const std::string& root, pid_t tid) {
  if (tid == 0) return false;
  const std::string task = root + "/self/task/" + std::to_string(tid);
  if (kelu_test::StatState((task + "/stat").c_str()) != 'S') return false;
  FILE* f = fopen((task + "/syscall").c_str(), "r");
  if (f == nullptr) return false;
  long number = -1;
  const int read = fscanf(f, "%ld", &number);
  fclose(f);
  return read == 1 && number == SYS_fcntl;
}

// Gives the process an empty /proc, the real one still readable at
// dir/proc for the test's own looks; false where it cannot (not root).
bool HideProc(Scene& s, const std::string& dir) {
  const std::string real = dir + "/proc";
  if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mkdir(real.c_str(), 0700) != 0 ||
      mount("/proc", real.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      mount("tmpfs", "/proc", "tmpfs", 0, "mode=0555") != 0) {
    return false;
  }
  s.procRoot = real;
  return true;
}

const int kNoProcHiding = 77;

// In a child: the case's wait cancelled once it sleeps; 0 when it ended and
// another process finds what the case expects, else 1 with the failure
// printed.
int CancelledLockWait(const LockCase& c, Canceller how, const std::string& dir) {
  Scene s;
  s.path = dir + "/f";
  kelu_test::WriteFile(s.path, std::string(100, '0'));
  if (c.hideProc && !HideProc(s, dir)) return kNoProcHiding;
  OpenWaiting(s);
  if (c.before) c.before(s);
  int release = -1;
  const pid_t holder = HoldElsewhere(s.path, F_RDLCK, c.otherStart, c.otherLength, &release);
  if (holder < 0) {
    fprintf(stderr, "%s: the other process could not lock\n", c.name);
    return 1;
  }
  Waiter w;
  w.scene = &s;
  w.c = &c;
  std::string failure;
  const auto waits = [&] { return SleepsInLockWait(s.procRoot, w.tid); };
  if (how == Canceller::kPthreadCancel) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, WaitOnThread, &w) != 0) return 2;
    if (!kelu_test::PollFor(20, waits)) {
      fprintf(stderr, "%s: the waiter never waited\n", c.name);
      _exit(1);
    }
    if (c.meanwhile) c.meanwhile(s);
    pthread_cancel(thread);
    void* result = nullptr;
    if (!kelu_test::PollFor(5, [&] { return pthread_tryjoin_np(thread, &result) == 0; })) {
      fprintf(stderr, "%s: pthread_cancel: the thread still waits\n", c.name);
      _exit(1);
    }
    if (result != PTHREAD_CANCELED) failure = "not cancelled";
  } else {
    CLockWaiter* waiter = new CLockWaiter(w);
    waiter->Start();
    if (!kelu_test::PollFor(20, waits)) {
      fprintf(stderr, "%s: the waiter never waited\n", c.name);
      _exit(1);
    }
    if (c.meanwhile) c.meanwhile(s);
    std::atomic<bool> killed{false};
    std::thread killer([&] {
      waiter->Kill(3);
      killed = true;
    });
    if (!kelu_test::PollFor(5, [&] { return killed.load(); })) {
      fprintf(stderr, "%s: Kill did not return\n", c.name);
      _exit(1);
    }
    killer.join();
    delete waiter;
  }
  if (failure.empty() && w.returned) failure = "the wait returned";
  close(release);
  waitpid(holder, nullptr, 0);
  for (const Expected& e : c.after) {
    const std::string taken = TakenElsewhere(s.path, e.start, e.length);
    if (failure.empty() && taken != e.taken) {
      failure = "[" + std::to_string(e.start) + "," + std::to_string(e.start + e.length) + ") is " +
                taken + ", not " + e.taken;
    }
  }
  if (!failure.empty()) fprintf(stderr, "%s: %s\n", c.name, failure.c_str());
  return failure.empty() ? 0 : 1;
}

const char kTsanReason[] = "the race detector loses a thread that unwinds out of a call it wraps";

TEST(LockWaitCancelled, EndsAndLeavesWhatTheProcessHoldsAsItIs) {
  if (kelu_test::kTsan) GTEST_SKIP() << kTsanReason;
  for (const Canceller how : {Canceller::kPthreadCancel, Canceller::kKill}) {
    for (const LockCase& c : kCases) {
      ScratchDir dir;
      const int status =
          kelu_test::RunInForkedChild([&] { return CancelledLockWait(c, how, dir.path()); }, 30);
      if (status == kNoProcHiding) {
        fprintf(stderr, "%s: skipped, /proc cannot be hidden here\n", c.name);
        continue;
      }
      EXPECT_EQ(0, status) << c.name
                           << (how == Canceller::kKill ? ", by Kill" : ", by pthread_cancel");
    }
  }
}

// The lock call with its wait made held off and a pending request acted on
// once the system granted the range: the C library's window around its
// waiting lock call, every time.
int GrantThenAct(int fd, int command, struct flock* lock) {
  if (command != F_SETLKW) return fcntl(fd, command, lock);
  int state;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
  const int result = fcntl(fd, F_SETLKW, lock);
  pthread_setcancelstate(state, &state);
  pthread_testcancel();
  return result;
}

TEST(LockWaitCancelled, ARangeGrantedAsTheRequestLandsStaysHeldAsAfterTheCLibrarysFcntl) {
  if (kelu_test::kTsan) GTEST_SKIP() << kTsanReason;
  ScratchDir dir;
  Scene s;
  s.path = dir.File("f");
  kelu_test::WriteFile(s.path, std::string(16, '0'));
  OpenWaiting(s);
  int release = -1;
  const pid_t holder = HoldElsewhere(s.path, F_WRLCK, 2, 1, &release);
  ASSERT_GT(holder, 0);
  kelu_test::ScopedSeam<int (*)(int, int, struct flock*)> window(Kelu::GetFilePosixCalls().setlock,
                                                                 GrantThenAct);
  LockCase c = {"granted", nullptr, nullptr, 0, 4, 2, 1, {}, false};
  Waiter w;
  w.scene = &s;
  w.c = &c;
  pthread_t thread;
  ASSERT_EQ(0, pthread_create(&thread, nullptr, WaitOnThread, &w));
  ASSERT_TRUE(kelu_test::PollFor(10, [&] { return SleepsInLockWait("/proc", w.tid); }));
  pthread_cancel(thread);
  close(release);
  waitpid(holder, nullptr, 0);
  void* result = nullptr;
  pthread_join(thread, &result);
  EXPECT_EQ(PTHREAD_CANCELED, result);
  EXPECT_FALSE(w.returned);
  EXPECT_EQ("held", TakenElsewhere(s.path, 0, 4));
}

}  // namespace
