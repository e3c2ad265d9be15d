// Threads cancelled while they wait inside the library for outside input, for
// room to write or for another process's lock: each wait ends within a bound,
// cancelled by pthread_cancel and by TThread::Kill, with the descriptors and
// locks whole afterwards (a shell command waited for as system(3) does is
// ended with the wait, as there). A log's write to a destination nobody reads
// is the exception: it waits until the destination is drained, and the thread
// ends after it. Also:
// loops over library calls that hold cancellation off end when cancelled, a
// TThread whose body waits in a pipe read is destroyed at the end of its scope
// and at exit, and a cancellation point reached inside a hook that lets
// nothing out leaves the process running. Each case runs in a forked child of
// its own, so that a wait that never ends fails the case, not the suite.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TextConv/libiconv.h"
#include "TextConv/textconv.h"
#include "common/fresh.h"
#include "common/proc_state.h"
#include "common/sanitizer.h"
#include "common/seccomp.h"
#include "file/cfile.h"
#include "file/pipe.h"
#include "file/posix_file.h"
#include "file/sysfile.h"
#include "log/log.h"
#include "log/logger.h"
#include "misc/sysutil.h"
#include "process/process.h"
#include "regex/strregex.h"
#include "registry/registry.h"
#include "string/sharedhandle.h"
#include "thread/thread.h"
#include "thread/threadutil.h"

namespace {

using Kelu::CLog;
using Kelu::CPipe;
using Kelu::CSharedHandle;
using Kelu::CSysFile;
using Kelu::ILogger;
using Kelu::stringEx;

// As in cancelled_test.cpp: the race detector's wrappers of the C library's
// calls run no cleanups as a cancelled thread unwinds out of them (here out of
// poll), so the thread's later synchronisation goes unseen and every object it
// let go of reads as raced. The wait tests run in the other builds.
const char kTsanUnwindReason[] =
    "the race detector loses a thread's synchronisation once it unwinds out of a call it wraps";

// Reads what fd holds now without waiting (fd is made non-blocking).
std::string Drain(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string text;
  char block[4096];
  for (ssize_t n; (n = read(fd, block, sizeof block)) > 0;) text.append(block, n);
  return text;
}

// What one wait needs, made in the case's child before the waiting thread.
struct Fixture {
  std::string dir;
  std::string fifo;  // dir/fifo, made when the case asks for it
  CPipe in, out;     // a pipe, when made
  int peer = -1;     // the other side a case keeps: a FIFO's end, a socket
  pid_t holder = 0;  // a process holding a lock
  int release = -1;  // closed to let the holder go
  CSharedHandle<CLog> log;
  std::atomic<bool> entered{false};
  sighandler_t interrupt = SIG_ERR, quit = SIG_ERR;  // as a case found them
  std::unique_ptr<class CFlipper> flipper;           // turns a name between file and FIFO
};

sighandler_t Disposition(int sig) {
  struct sigaction action;
  sigaction(sig, nullptr, &action);
  return action.sa_handler;
}

struct WaitCase {
  const char* name;
  std::function<void(Fixture&)> setUp;  // in the child, before the thread
  std::function<void(Fixture&)> wait;   // on the thread; must not return
  // After the thread has ended: "" when everything is whole.
  std::function<std::string(Fixture&)> check;
  bool polls = false;  // the wait is made in poll
};

void MakePipe(Fixture& f) { CPipe::CreatePair(f.in, f.out, 0, false); }

void MakeFifo(Fixture& f) {
  f.fifo = f.dir + "/fifo";
  if (mkfifo(f.fifo.c_str(), 0600) != 0) abort();
}

// The pipe still carries a byte written after the wait, and held nothing the
// cancelled read took.
std::string PipeCarries(Fixture& f) {
  f.out.Write("z", 1);
  char c = 0;
  if (f.in.Read(&c, 1, false) != 1 || c != 'z') return "the pipe lost a byte";
  return "";
}

// A stream socket pair: peer one end, release the end the wait reads, with a
// receive time limit of limitSeconds (0: none).
void MakeSocketPair(Fixture& f, int limitSeconds) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) abort();
  const struct timeval limit = {limitSeconds, 0};
  if (limitSeconds != 0) setsockopt(pair[1], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  f.peer = pair[0];
  f.release = pair[1];
}

void ReadSocket(Fixture& f) {
  CSysFile socket(f.release, stringEx("socket"));
  char buffer[16];
  f.entered = true;
  socket.Read(buffer, sizeof buffer);
}

// The socket still carries a byte sent after the wait.
std::string SocketCarries(Fixture& f) {
  if (write(f.peer, "z", 1) != 1) return "no write";
  char c = 0;
  return read(f.release, &c, 1) == 1 && c == 'z' ? "" : "the socket lost a byte";
}

// Holds an exclusive lock of the whole of path in a child process until
// release is closed.
void HoldLockElsewhere(Fixture& f, const std::string& path) {
  int ready[2], release[2];
  if (pipe(ready) != 0 || pipe(release) != 0) abort();
  f.holder = fork();
  if (f.holder == 0) {
    close(ready[0]);
    close(release[1]);
    const int fd = open(path.c_str(), O_RDWR);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fd < 0 || fcntl(fd, F_SETLK, &lock) != 0) _exit(1);
    if (write(ready[1], "r", 1) != 1) _exit(1);
    char c;
    while (read(release[0], &c, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  close(ready[1]);
  close(release[0]);
  char c;
  if (read(ready[0], &c, 1) != 1) abort();
  close(ready[0]);
  f.release = release[1];
}

// Lets the holder go; then another process takes the lock at once: the
// cancelled waiter holds none of it.
std::string LockFreeAfterHolder(Fixture& f, const std::string& path) {
  close(f.release);
  int status = 0;
  waitpid(f.holder, &status, 0);
  const pid_t checker = fork();
  if (checker == 0) {
    const int fd = open(path.c_str(), O_RDWR);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    _exit(fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0 ? 0 : 1);
  }
  waitpid(checker, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : "the range is still locked";
}

// A descriptor of a kind the library cannot tell from its status (an
// anonymous inode: no file type), read through a CSysFile over it: its read
// waits until the descriptor has something, which nothing gives.
void ReadCallersDescriptor(Fixture& f) {
  CSysFile file(f.peer, stringEx("caller's descriptor"));
  char buffer[4096];
  f.entered = true;
  file.Read(buffer, sizeof buffer);
}

void MakeEventFd(Fixture& f) {
  f.peer = eventfd(0, EFD_CLOEXEC);
  if (f.peer < 0) abort();
}

// The event counter still carries what is added after the wait.
std::string EventFdCarries(Fixture& f) {
  const uint64_t one = 1;
  if (write(f.peer, &one, sizeof one) != sizeof one) return "no write";
  uint64_t value = 0;
  return read(f.peer, &value, sizeof value) == sizeof value && value == 1
             ? ""
             : "the counter lost what was added";
}

// Turns name between a regular file and a FIFO every millisecond, without a
// descriptor of its own, until destroyed; and, where the library looks at
// name before it opens it, puts a FIFO there just after a look found a file.
class CFlipper {
 public:
  explicit CFlipper(const std::string& name) : name_(name) {
    g_flipped = name_.c_str();
    g_spareFifo = spareFifo_.c_str();
    Kelu::GetFilePosixCalls().fstatat = FifoAfterALook;
    thread_ = std::thread([this] {
      for (bool fifo = true; !stop_; fifo = !fifo) {
        const int made = fifo ? mkfifo(spareFifo_.c_str(), 0600)
                              : mknod(spareFile_.c_str(), S_IFREG | 0600, 0);
        if (made == 0) rename((fifo ? spareFifo_ : spareFile_).c_str(), name_.c_str());
        flipping_ = true;
        usleep(1000);
      }
    });
    // Once the thread runs, whatever its start opened is closed again.
    while (!flipping_) usleep(1000);
  }
  ~CFlipper() {
    stop_ = true;
    thread_.join();
  }

 private:
  static int FifoAfterALook(int dirFd, const char* name, struct stat* status, int flags) {
    const int result = fstatat(dirFd, name, status, flags);
    if (result == 0 && S_ISREG(status->st_mode) && strcmp(name, g_flipped) == 0 &&
        mkfifo(g_spareFifo, 0600) == 0) {
      rename(g_spareFifo, g_flipped);
    }
    return result;
  }
  static const char* g_flipped;
  static const char* g_spareFifo;

  const std::string name_;
  const std::string spareFifo_ = name_ + ".fifo";
  const std::string spareFile_ = name_ + ".file";
  std::atomic<bool> stop_{false};
  std::atomic<bool> flipping_{false};
  std::thread thread_;
};
const char* CFlipper::g_flipped = nullptr;
const char* CFlipper::g_spareFifo = nullptr;

// Opens and closes the name again and again for reading: a FIFO found
// there, which nobody writes, holds the open.
void OpenFlippingName(Fixture& f) {
  const stringEx name((f.dir + "/flips").c_str());
  f.entered = true;
  for (;;) {
    CSysFile file;
    file.Open(name, Kelu::FILE_ACCESS_READ, Kelu::FILE_OPEN_EXISTING, Kelu::FILE_SHARE_NONE, 0666,
              0);
  }
}

const WaitCase kFlippingName = {
    "open of a name that flips between a file and a FIFO",
    [](Fixture& f) {
      const std::string name = f.dir + "/flips";
      if (mknod(name.c_str(), S_IFREG | 0600, 0) != 0) abort();
      f.flipper.reset(new CFlipper(name));
    },
    OpenFlippingName,
    [](Fixture& f) -> std::string {
      f.flipper.reset();
      return "";
    }};

const WaitCase kWaits[] = {
    {"pipe read", MakePipe,
     [](Fixture& f) {
       char buffer[16];
       f.entered = true;
       f.in.Read(buffer, sizeof buffer, false);
     },
     PipeCarries},
    {"pipe read of a whole buffer", MakePipe,
     [](Fixture& f) {
       char buffer[16];
       f.entered = true;
       f.in.Read(buffer, sizeof buffer, true);
     },
     PipeCarries},
    {"write to a full pipe",
     [](Fixture& f) {
       MakePipe(f);
       const int fd = static_cast<int>(f.out.GetDescriptor());
       fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
       const std::string block(4096, 'a');
       while (write(fd, block.data(), block.size()) > 0) {
       }
       fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
     },
     [](Fixture& f) {
       f.entered = true;
       f.out.Write("b", 1);
     },
     [](Fixture& f) -> std::string {
       const std::string text = Drain(static_cast<int>(f.in.GetDescriptor()));
       if (text.empty() || text.find_first_not_of('a') != std::string::npos) {
         return "the pipe holds what the cancelled write did not write";
       }
       return "";
     }},
    {"system poll without a limit", MakePipe,
     [](Fixture& f) {
       char buffer[16];
       f.entered = true;
       Kelu::SystemPoll(f.in, buffer, sizeof buffer, Kelu::CTimeSpan(-1000000), false);
     },
     PipeCarries, true},
    {"FIFO read",
     [](Fixture& f) {
       MakeFifo(f);
       f.peer = open(f.fifo.c_str(), O_RDWR);  // a writer that never writes
     },
     [](Fixture& f) {
       CSysFile file;
       file.Open(stringEx(f.fifo.c_str()), Kelu::FILE_ACCESS_READ, Kelu::FILE_OPEN_EXISTING,
                 Kelu::FILE_SHARE_NONE, 0666, 0);
       char buffer[16];
       f.entered = true;
       file.Read(buffer, sizeof buffer);
     },
     [](Fixture& f) -> std::string {
       if (write(f.peer, "z", 1) != 1) return "no write";
       char c = 0;
       return read(f.peer, &c, 1) == 1 && c == 'z' ? "" : "the FIFO lost a byte";
     }},
    {"FIFO opened for reading before any writer", MakeFifo,
     [](Fixture& f) {
       f.entered = true;
       CSysFile file;
       file.Open(stringEx(f.fifo.c_str()), Kelu::FILE_ACCESS_READ, Kelu::FILE_OPEN_EXISTING,
                 Kelu::FILE_SHARE_NONE, 0666, 0);
       char buffer[16];
       file.Read(buffer, sizeof buffer);
     },
     [](Fixture&) { return std::string(); }},
    {"FIFO opened for writing before any reader", MakeFifo,
     [](Fixture& f) {
       f.entered = true;
       CSysFile file;
       file.Open(stringEx(f.fifo.c_str()), Kelu::FILE_ACCESS_WRITE, Kelu::FILE_OPEN_EXISTING,
                 Kelu::FILE_SHARE_NONE, 0666, 0);
       file.Write("x", 1);
     },
     [](Fixture& f) -> std::string {
       // No writer was left open: a reader finds the end at once.
       const int fd = open(f.fifo.c_str(), O_RDONLY | O_NONBLOCK);
       char c;
       const ssize_t n = read(fd, &c, 1);
       close(fd);
       return n == 0 ? "" : "a writer of the FIFO is left open";
     }},
    {"C file opened on a FIFO for reading before any writer", MakeFifo,
     [](Fixture& f) {
       f.entered = true;
       Kelu::CCFile file;
       file.Open(f.fifo.c_str(), "r");
     },
     [](Fixture& f) -> std::string {
       // No reader was left open: a writer without waiting finds none.
       const int fd = open(f.fifo.c_str(), O_WRONLY | O_NONBLOCK);
       if (fd >= 0) close(fd);
       return fd < 0 && errno == ENXIO ? "" : "a reader of the FIFO is left open";
     }},
    {"C file opened on a FIFO for writing before any reader", MakeFifo,
     [](Fixture& f) {
       f.entered = true;
       Kelu::CCFile file;
       file.Open(f.fifo.c_str(), "w");
     },
     [](Fixture& f) -> std::string {
       const int fd = open(f.fifo.c_str(), O_RDONLY | O_NONBLOCK);
       char c;
       const ssize_t n = read(fd, &c, 1);
       close(fd);
       return n == 0 ? "" : "a writer of the FIFO is left open";
     }},
    {"write to a terminal nobody reads",
     [](Fixture& f) {
       f.peer = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
       if (f.peer < 0 || grantpt(f.peer) != 0 || unlockpt(f.peer) != 0) abort();
     },
     [](Fixture& f) {
       CSysFile terminal;
       terminal.OpenAsGiven(stringEx(ptsname(f.peer)), Kelu::FILE_ACCESS_WRITE,
                            Kelu::FILE_OPEN_EXISTING, Kelu::FILE_SHARE_NONE, 0, 0);
       const std::string block(4096, 't');
       f.entered = true;
       for (;;) terminal.Write(block.data(), block.size());
     },
     [](Fixture&) { return std::string(); }},
    {"socket read", [](Fixture& f) { MakeSocketPair(f, 0); }, ReadSocket, SocketCarries},
    {"socket read with a long time limit", [](Fixture& f) { MakeSocketPair(f, 600); },
     ReadSocket, SocketCarries},
    {"terminal read",
     [](Fixture& f) {
       f.peer = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
       if (f.peer < 0 || grantpt(f.peer) != 0 || unlockpt(f.peer) != 0) abort();
     },
     [](Fixture& f) {
       CSysFile terminal;
       terminal.OpenAsGiven(stringEx(ptsname(f.peer)), Kelu::FILE_ACCESS_READ,
                            Kelu::FILE_OPEN_EXISTING, Kelu::FILE_SHARE_NONE, 0, 0);
       char buffer[16];
       f.entered = true;
       terminal.Read(buffer, sizeof buffer);
     },
     [](Fixture&) { return std::string(); }},
    {"byte-range lock another process holds",
     [](Fixture& f) {
       const std::string path = f.dir + "/locked";
       close(open(path.c_str(), O_CREAT | O_WRONLY, 0600));
       HoldLockElsewhere(f, path);
     },
     [](Fixture& f) {
       CSysFile file;
       file.Open(stringEx((f.dir + "/locked").c_str()), Kelu::FILE_ACCESS_READWRITE,
                 Kelu::FILE_OPEN_EXISTING, Kelu::FILE_SHARE_NONE, 0666, 0);
       f.entered = true;
       file.Lock(0, 0, Kelu::FILE_LOCK_EXCLUSIVE);
     },
     [](Fixture& f) { return LockFreeAfterHolder(f, f.dir + "/locked"); }},
    {"shell command",
     [](Fixture& f) {
       f.interrupt = Disposition(SIGINT);
       f.quit = Disposition(SIGQUIT);
     },
     [](Fixture& f) {
       f.entered = true;
       Kelu::ExecSysCmd(stringEx("exec sleep 60"));
     },
     [](Fixture& f) -> std::string {
       int status;
       if (waitpid(-1, &status, WNOHANG) != -1 || errno != ECHILD) return "the shell is left";
       if (Disposition(SIGINT) != f.interrupt || Disposition(SIGQUIT) != f.quit) {
         return "the interrupts are still ignored";
       }
       return "";
     }},
    {"eventfd read", MakeEventFd, ReadCallersDescriptor, EventFdCarries},
    {"timerfd read",
     [](Fixture& f) {
       f.peer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);  // never armed
       if (f.peer < 0) abort();
     },
     ReadCallersDescriptor, [](Fixture&) { return std::string(); }},
    {"signalfd read",
     [](Fixture& f) {
       // Blocked here, so in the thread that reads too.
       sigset_t signals;
       sigemptyset(&signals);
       sigaddset(&signals, SIGUSR2);
       if (sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) abort();
       f.peer = signalfd(-1, &signals, SFD_CLOEXEC);
       if (f.peer < 0) abort();
     },
     ReadCallersDescriptor, [](Fixture&) { return std::string(); }},
    {"inotify read",
     [](Fixture& f) {
       f.peer = inotify_init1(IN_CLOEXEC);
       if (f.peer < 0 || inotify_add_watch(f.peer, f.dir.c_str(), IN_CREATE) < 0) abort();
     },
     ReadCallersDescriptor, [](Fixture&) { return std::string(); }},
    {"system poll reading all of a caller's eventfd",
     [](Fixture& f) {
       MakeEventFd(f);
       const uint64_t one = 1;
       if (write(f.peer, &one, sizeof one) != sizeof one) abort();
     },
     [](Fixture& f) {
       // The first value comes at once; the rest of the buffer waits.
       CPipe end;
       static_cast<CSysFile&>(end) = CSysFile(f.peer, stringEx("caller's eventfd"));
       char buffer[16];
       f.entered = true;
       Kelu::SystemPoll(end, buffer, sizeof buffer, Kelu::CTimeSpan(-1000000), true);
     },
     EventFdCarries, true},
    kFlippingName,
};

enum class Canceller { kPthreadCancel, kKill };

class CWaiter : public Kelu::TThread {
 public:
  CWaiter(const WaitCase& c, Fixture& f) : c_(c), f_(f) {}
  std::atomic<pid_t> tid{0};

 protected:
  int32_t Run() override {
    tid = kelu_test::ThreadId();
    c_.wait(f_);
    return 7;
  }

 private:
  const WaitCase& c_;
  Fixture& f_;
};

struct Waiting {
  const WaitCase* c;
  Fixture* f;
  std::atomic<pid_t> tid{0};
  std::atomic<bool> returned{false};
};

void* WaitOnThread(void* arg) {
  Waiting& w = *static_cast<Waiting*>(arg);
  w.tid = kelu_test::ThreadId();
  w.c->wait(*w.f);
  w.returned = true;
  return nullptr;
}

bool Asleep(const Fixture& f, pid_t tid) {
  return f.entered && tid != 0 && kelu_test::ThreadState(tid) == 'S';
}

// In the child: the wait, cancelled once it sleeps; 0 when the thread ended
// within the bound and everything is whole, else 1 with the failure printed.
int CancelWait(const WaitCase& c, Canceller how, const std::string& dir) {
  Fixture f;
  f.dir = dir;
  c.setUp(f);
  const int descriptors = kelu_test::OpenDescriptors();
  std::string failure;
  if (how == Canceller::kPthreadCancel) {
    Waiting w;
    w.c = &c;
    w.f = &f;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, WaitOnThread, &w) != 0) return 2;
    if (!kelu_test::PollFor(20, [&] { return Asleep(f, w.tid); })) {
      fprintf(stderr, "%s: the waiter never slept\n", c.name);
      return 1;
    }
    pthread_cancel(thread);
    void* result = nullptr;
    if (!kelu_test::PollFor(1, [&] { return pthread_tryjoin_np(thread, &result) == 0; })) {
      fprintf(stderr, "%s: pthread_cancel: the thread still waits\n", c.name);
      _exit(1);
    }
    if (result != PTHREAD_CANCELED) failure = w.returned ? "the wait returned" : "not cancelled";
  } else {
    CWaiter* waiter = new CWaiter(c, f);
    waiter->Start();
    if (!kelu_test::PollFor(20, [&] { return Asleep(f, waiter->tid); })) {
      fprintf(stderr, "%s: the waiter never slept\n", c.name);
      return 1;
    }
    std::atomic<bool> killed{false};
    std::thread killer([&] {
      waiter->Kill(3);
      killed = true;
    });
    if (!kelu_test::PollFor(1, [&] { return killed.load(); })) {
      fprintf(stderr, "%s: Kill did not return\n", c.name);
      _exit(1);
    }
    killer.join();
    if (waiter->GetState() != 5 || waiter->GetExitCode() != 3) failure = "not killed";
    delete waiter;
  }
  if (failure.empty() && kelu_test::OpenDescriptors() != descriptors) {
    failure = "descriptors open: " + std::to_string(kelu_test::OpenDescriptors()) + ", before " +
              std::to_string(descriptors);
  }
  if (failure.empty()) failure = c.check(f);
  if (!failure.empty()) fprintf(stderr, "%s: %s\n", c.name, failure.c_str());
  return failure.empty() ? 0 : 1;
}

std::string ScratchDir() {
  char dir[] = "/tmp/kelu-cancel-XXXXXX";
  if (mkdtemp(dir) == nullptr) abort();
  return dir;
}

void RemoveDir(const std::string& dir) {
  const std::string rm = "rm -rf " + dir;
  if (system(rm.c_str()) != 0) ADD_FAILURE() << "scratch left: " << dir;
}

TEST(CancelledWaits, EachWaitEndsWhenCancelledLeavingEverythingWhole) {
  if (kelu_test::kTsan) GTEST_SKIP() << kTsanUnwindReason;
  for (const Canceller how : {Canceller::kPthreadCancel, Canceller::kKill}) {
    for (const WaitCase& c : kWaits) {
      const std::string dir = ScratchDir();
      EXPECT_EQ(0, kelu_test::RunInForkedChild([&] { return CancelWait(c, how, dir); }, 30))
          << c.name << (how == Canceller::kKill ? ", by Kill" : ", by pthread_cancel");
      RemoveDir(dir);
    }
  }
}

// Where a container refuses poll and the newer reads and writes (EPERM), the
// waits are still the system's own calls, and still end when cancelled (but
// SystemPoll's, which fails at once).
TEST(CancelledWaits, WaitsEndWhereASandboxRefusesPollAndTheNewerCalls) {
  if (kelu_test::kTsan) GTEST_SKIP() << kTsanUnwindReason;
  for (const WaitCase& c : kWaits) {
    if (c.polls) continue;
    const std::string dir = ScratchDir();
    EXPECT_EQ(0, kelu_test::RunRefusing(
                     {{SYS_poll, EPERM}, {SYS_ppoll, EPERM}, {SYS_preadv2, EPERM},
                      {SYS_pwritev2, EPERM}},
                     [&] { return CancelWait(c, Canceller::kPthreadCancel, dir); }, 30))
        << c.name;
    RemoveDir(dir);
  }
}

// Where a sandbox refuses to tell what a file is (the status calls answer
// EPERM), every wait still ends when cancelled: a descriptor the library
// cannot tell is one that may wait. The shell, which needs them, is left out.
TEST(CancelledWaits, WaitsEndWhereASandboxRefusesTheStatusCalls) {
  if (kelu_test::kTsan) GTEST_SKIP() << kTsanUnwindReason;
  for (const Canceller how : {Canceller::kPthreadCancel, Canceller::kKill}) {
    for (const WaitCase& c : kWaits) {
      if (strcmp(c.name, "shell command") == 0) continue;
      const std::string dir = ScratchDir();
      EXPECT_EQ(0, kelu_test::RunRefusing(
                       {{SYS_newfstatat, EPERM}, {SYS_fstat, EPERM}, {SYS_statx, EPERM},
                        {SYS_stat, EPERM}, {SYS_lstat, EPERM}},
                       [&] { return CancelWait(c, how, dir); }, 30))
          << c.name << (how == Canceller::kKill ? ", by Kill" : ", by pthread_cancel");
      RemoveDir(dir);
    }
  }
}

// An open whose name turns from a regular file into a FIFO between any look
// at it and the open ends when cancelled, round after round.
TEST(CancelledWaits, AnOpenOfANameThatFlipsToAFifoEndsWhenCancelled) {
  if (kelu_test::kTsan) GTEST_SKIP() << kTsanUnwindReason;
  for (int round = 0; round < 20; ++round) {
    for (const Canceller how : {Canceller::kPthreadCancel, Canceller::kKill}) {
      const std::string dir = ScratchDir();
      EXPECT_EQ(0, kelu_test::RunInForkedChild(
                       [&] { return CancelWait(kFlippingName, how, dir); }, 30))
          << "round " << round << (how == Canceller::kKill ? ", by Kill" : ", by pthread_cancel");
      RemoveDir(dir);
    }
  }
}

// -- Logs whose destination stalls -------------------------------------------

// A log's write never acts on a cancellation: a thread cancelled while its
// record waits for a FIFO or pipe that nobody reads (or for room in the queue
// of a logging thread that waits so) goes on waiting, and ends at its own
// next cancellation point once the reader drained the destination; Kill
// returns then. The log, its lock and its thread work afterwards, and every
// record read is whole.

// Fills the pipe or FIFO that fd writes to (without waiting) with lines of
// 'f', until it takes no more: the first record logged into it stalls.
void FillUp(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const std::string line = std::string(4095, 'f') + "\n";
  while (write(fd, line.data(), line.size()) > 0) {
  }
  fcntl(fd, F_SETFL, flags);
}

const char kRecordModule[] = "cancel";
const std::string kRecordText(1000, 'm');

// Whether every thread of the process but the main one sleeps.
bool OthersAsleep() {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return false;
  bool asleep = true;
  for (struct dirent* e = readdir(dir); e != nullptr; e = readdir(dir)) {
    const pid_t tid = static_cast<pid_t>(atoi(e->d_name));
    if (tid != 0 && tid != getpid() && kelu_test::ThreadState(tid) != 'S') asleep = false;
  }
  closedir(dir);
  return asleep;
}

// Switches f's log to a logging thread with a queue of one record, and has
// it stall on a first record: a writer's wait for a slot then lasts until
// the destination is drained.
void StallLoggingThread(Fixture& f) {
  if (!f.log->SetAsync(true, 1)) abort();
  f.log->Info(stringEx(kRecordModule), stringEx(kRecordText.c_str()));
  if (!kelu_test::PollFor(20, OthersAsleep)) abort();
}

// A log with a file logger writing into the FIFO of the fixture, open for
// reading on peer (and writing: the open never waits), and the FIFO full.
void FifoLog(Fixture& f, bool async) {
  MakeFifo(f);
  f.peer = open(f.fifo.c_str(), O_RDONLY | O_NONBLOCK);
  const int filler = open(f.fifo.c_str(), O_WRONLY);
  FillUp(filler);
  close(filler);
  CSysFile file;
  file.Open(stringEx(f.fifo.c_str()), Kelu::FILE_ACCESS_WRITE, Kelu::FILE_OPEN_EXISTING,
            Kelu::FILE_SHARE_NONE, 0666, 0);
  f.log = CSharedHandle<CLog>(new CLog(Kelu::LOG_LEVEL_INFO, 4096));
  f.log->PushLogger(CSharedHandle<ILogger>(new Kelu::CFileLogger<CSysFile>(file)));
  if (async) StallLoggingThread(f);
}

// The same on a full pipe, read on peer; the logger holds the only writing
// end.
void PipeLog(Fixture& f, bool async) {
  MakePipe(f);
  f.peer = static_cast<int>(f.in.GetDescriptor());
  FillUp(static_cast<int>(f.out.GetDescriptor()));
  f.log = CSharedHandle<CLog>(new CLog(Kelu::LOG_LEVEL_INFO, 4096));
  f.log->PushLogger(CSharedHandle<ILogger>(new Kelu::CFileLogger<CSysFile>(f.out)));
  f.out.Close();
  if (async) StallLoggingThread(f);
}

// Records of 1000 bytes into the full destination; the thread's own
// cancellation point after each.
void LogUntilBlocked(Fixture& f) {
  const stringEx message(kRecordText.c_str());
  f.entered = true;
  for (;;) {
    f.log->Info(stringEx(kRecordModule), message);
    pthread_testcancel();
  }
}

// Reads peer on a thread of its own until every writer is gone.
class CDrain {
 public:
  explicit CDrain(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    reader_ = std::thread([this, fd] {
      char block[4096];
      for (ssize_t n; (n = read(fd, block, sizeof block)) > 0;) {
        std::lock_guard<std::mutex> guard(mutex_);
        text_.append(block, n);
      }
    });
  }
  ~CDrain() {
    if (reader_.joinable()) reader_.join();
  }
  std::string Text() {
    std::lock_guard<std::mutex> guard(mutex_);
    return text_;
  }
  // Waits for the end of the data.
  std::string Finish() {
    reader_.join();
    return text_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
  std::thread reader_;
};

// "" when text is the lines that filled the destination, whole records of
// LogUntilBlocked, then "after".
std::string WholeLogRecords(const std::string& text) {
  const std::string body = "(" + std::string(kRecordModule) + ") " + kRecordText;
  const std::string fill(4095, 'f');
  int records = 0;
  bool after = false;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) return "a record without its line feed";
    const std::string line = text.substr(at, end - at);
    const bool filler = line == fill && records == 0;
    const bool record = line.size() > body.size() && line[0] == '[' &&
                        line.compare(line.size() - body.size(), body.size(), body) == 0 &&
                        line.find("][Info]    (cancel) ") != std::string::npos;
    const bool last = line.size() > 6 && line.compare(line.size() - 6, 6, " after") == 0;
    if (after || !(filler || record || last)) return "a torn record: " + line.substr(0, 80);
    if (record) ++records;
    after = last;
    at = end + 1;
  }
  if (records == 0) return "the record that waited was not written";
  return after ? "" : "the record logged after the wait never arrived";
}

struct StalledLog {
  const char* name;
  std::function<void(Fixture&)> setUp;
};

const StalledLog kStalledLogs[] = {
    {"log write to a FIFO whose reader stopped", [](Fixture& f) { FifoLog(f, false); }},
    {"asynchronous log's writer behind a logging thread stalled on a FIFO",
     [](Fixture& f) { FifoLog(f, true); }},
    {"log write to a full pipe", [](Fixture& f) { PipeLog(f, false); }},
    {"asynchronous log's writer behind a logging thread stalled on a pipe",
     [](Fixture& f) { PipeLog(f, true); }},
};

WaitCase StalledWait(const StalledLog& c) {
  return WaitCase{c.name, c.setUp, LogUntilBlocked, nullptr};
}

// In the child: the writer cancelled while the destination stalls; 0 when it
// waited on until the destination was drained, then ended, and everything is
// whole, else 1 with the failure printed.
int CancelStalledLog(const StalledLog& c, Canceller how, const std::string& dir) {
  const WaitCase wait = StalledWait(c);
  Fixture f;
  f.dir = dir;
  c.setUp(f);
  const int descriptors = kelu_test::OpenDescriptors();
  std::string failure;
  std::unique_ptr<CDrain> drain;
  // The writer is still there a while after the request (50 ms: one that
  // acted on it ends within a few), then the reader drains the destination.
  const auto holdsThenDrain = [&](const std::function<bool()>& ended) {
    const kelu_test::Stopwatch clock;
    while (clock.Seconds() < 0.05) {
      if (ended()) return false;
      usleep(1000);
    }
    drain.reset(new CDrain(f.peer));
    return true;
  };
  if (how == Canceller::kPthreadCancel) {
    Waiting w;
    w.c = &wait;
    w.f = &f;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, WaitOnThread, &w) != 0) return 2;
    if (!kelu_test::PollFor(20, [&] { return Asleep(f, w.tid); })) {
      fprintf(stderr, "%s: the writer never slept\n", c.name);
      return 1;
    }
    pthread_cancel(thread);
    void* result = nullptr;
    const auto ended = [&] { return pthread_tryjoin_np(thread, &result) == 0; };
    if (!holdsThenDrain(ended)) {
      failure = "the writer ended while the destination stalled";
    } else if (!kelu_test::PollFor(20, ended)) {
      fprintf(stderr, "%s: the writer goes on after the drain\n", c.name);
      _exit(1);
    } else if (result != PTHREAD_CANCELED) {
      failure = "not cancelled";
    }
  } else {
    CWaiter* waiter = new CWaiter(wait, f);
    waiter->Start();
    if (!kelu_test::PollFor(20, [&] { return Asleep(f, waiter->tid); })) {
      fprintf(stderr, "%s: the writer never slept\n", c.name);
      return 1;
    }
    std::atomic<bool> killed{false};
    std::thread killer([&] {
      waiter->Kill(3);
      killed = true;
    });
    if (!holdsThenDrain([&] { return killed.load(); })) {
      failure = "Kill returned while the destination stalled";
    } else if (!kelu_test::PollFor(20, [&] { return killed.load(); })) {
      fprintf(stderr, "%s: Kill did not return after the drain\n", c.name);
      _exit(1);
    }
    killer.join();
    if (failure.empty() && (waiter->GetState() != 5 || waiter->GetExitCode() != 3)) {
      failure = "not killed";
    }
    delete waiter;
  }
  if (drain == nullptr) drain.reset(new CDrain(f.peer));
  if (failure.empty()) {
    // The log, its lock and its thread work: a record logged now arrives.
    f.log->Info(stringEx("cancel"), stringEx("after"));
    f.log->Flush();
    if (!kelu_test::PollFor(20,
                            [&] { return drain->Text().find(" after\n") != std::string::npos; })) {
      failure = "the record logged after the wait never arrived";
    }
  }
  if (!f.log->SetAsync(false, 0) && failure.empty()) failure = "the log does not turn synchronous";
  f.log = CSharedHandle<CLog>();  // the logger closes its end: the reader sees the end
  const std::string text = drain->Finish();
  if (failure.empty()) failure = WholeLogRecords(text);
  if (f.fifo.empty()) {
    f.in.Close();
  } else {
    close(f.peer);
  }
  if (failure.empty() && kelu_test::OpenDescriptors() != descriptors - 2) {
    failure = "descriptors open: " + std::to_string(kelu_test::OpenDescriptors()) + ", before " +
              std::to_string(descriptors);
  }
  if (!failure.empty()) fprintf(stderr, "%s: %s\n", c.name, failure.c_str());
  return failure.empty() ? 0 : 1;
}

TEST(CancelledWaits, ALogWriteWaitsForItsStalledDestinationAndTheThreadEndsAfterIt) {
  for (const Canceller how : {Canceller::kPthreadCancel, Canceller::kKill}) {
    for (const StalledLog& c : kStalledLogs) {
      const std::string dir = ScratchDir();
      EXPECT_EQ(0, kelu_test::RunInForkedChild([&] { return CancelStalledLog(c, how, dir); }, 60))
          << c.name << (how == Canceller::kKill ? ", by Kill" : ", by pthread_cancel");
      RemoveDir(dir);
    }
  }
}

// -- Destroying a thread whose body waits in a pipe read -----------------------

class CPipeReader : public Kelu::TThread {
 public:
  explicit CPipeReader(CPipe& in) : in_(in) {}
  std::atomic<pid_t> tid{0};

 protected:
  int32_t Run() override {
    tid = kelu_test::ThreadId();
    char buffer[16];
    in_.Read(buffer, sizeof buffer, true);
    return 0;
  }

 private:
  CPipe& in_;
};

TEST(CancelledWaits, AThreadReadingAPipeIsDestroyedAtTheEndOfItsScope) {
  if (kelu_test::kTsan) GTEST_SKIP() << kTsanUnwindReason;
  EXPECT_EQ(0, kelu_test::RunInForkedChild(
                   [] {
                     CPipe in, out;
                     CPipe::CreatePair(in, out, 0, false);
                     {
                       CPipeReader reader(in);
                       reader.Start();
                       if (!kelu_test::PollFor(20, [&] {
                             return reader.tid != 0 && kelu_test::ThreadState(reader.tid) == 'S';
                           })) {
                         return 2;
                       }
                     }
                     return 0;
                   },
                   5));
}

TEST(CancelledWaits, AThreadReadingAPipeIsDestroyedAtExit) {
  if (kelu_test::kTsan) GTEST_SKIP() << kTsanUnwindReason;
  EXPECT_EQ(0, kelu_test::RunInForkedChild(
                   [] {
                     static CPipe in, out;
                     CPipe::CreatePair(in, out, 0, false);
                     static CPipeReader reader(in);
                     reader.Start();
                     if (!kelu_test::PollFor(20, [&] {
                           return reader.tid != 0 && kelu_test::ThreadState(reader.tid) == 'S';
                         })) {
                       return 2;
                     }
                     exit(0);  // the static objects are destroyed here
                   },
                   5));
}

// -- Loops over library calls --------------------------------------------------

struct LoopCase {
  const char* name;
  std::function<void(const std::string& dir)> round;  // one round of the loop
};

void FileRound(const std::string& dir) {
  CSysFile file;
  file.Open(stringEx((dir + "/f").c_str()), Kelu::FILE_ACCESS_READWRITE, Kelu::FILE_CREATE,
            Kelu::FILE_SHARE_EXCLUSIVE, 0666, 0);
  char buffer[16];
  file.Read(buffer, sizeof buffer);
  file.Close();
}

void PipeRound(const std::string&) {
  CPipe in, out;
  CPipe::CreatePair(in, out, 0, false);
  out.Write("abc", 3);
  char buffer[3];
  in.Read(buffer, sizeof buffer, true);
}

const LoopCase kLoops[] = {
    {"system file open, read and close", FileRound},
    {"pipe made, written and read", PipeRound},
    {"log writes",
     [](const std::string& dir) {
       static CSharedHandle<CLog> log;
       if (log.IsEmpty()) {
         CSysFile file;
         file.Open(stringEx((dir + "/log").c_str()), Kelu::FILE_ACCESS_WRITE,
                   Kelu::FILE_CREATE_ALWAYS, Kelu::FILE_SHARE_SHARED, 0666, 0);
         log = CSharedHandle<CLog>(new CLog(Kelu::LOG_LEVEL_INFO, 256));
         log->PushLogger(CSharedHandle<ILogger>(new Kelu::CFileLogger<CSysFile>(file)));
       }
       // Logging never acts on a request: the loop's own point does.
       log->InfoF("cancel", "record %d", 1);
       pthread_testcancel();
     }},
    {"regular expressions compiled and matched",
     [](const std::string&) {
       stringEx pattern("[0-9]+$");
       const auto re = stringEx::regex_compile(pattern, false, false, 0, false);
       stringEx("cancel me 42").regex_match(re, 0, false);
     }},
    {"converters made, used and let go",
     [](const std::string&) {
       Kelu::CTextLibIConv conv(stringEx("KOI8-R"));
       Kelu::wstringEx wide;
       conv.AppendMBtoWC(wide, stringEx("\xC1"));
     }},
    {"processes started",
     [](const std::string&) {
       Kelu::CProcess child;
       child.Create(stringEx("/bin/true"), stringEx(""), {}, -1, false, false);
     }},
    {"store saved and loaded",
     [](const std::string& dir) {
       const stringEx path((dir + "/store.bin").c_str());
       Kelu::CFakeRegistry store;
       store.Reset();
       store.WriteValue(stringEx("k"), uint32_t{7});
       store.Save(path, 0);
       Kelu::CFakeRegistry back;
       back.Reset();
       back.Open(path.c_str(), 0);
     }},
};

struct Looping {
  const LoopCase* c;
  std::string dir;
  std::atomic<int> rounds{0};
};

void* Loop(void* arg) {
  Looping& l = *static_cast<Looping*>(arg);
  for (;;) {
    l.c->round(l.dir);
    ++l.rounds;
  }
  return nullptr;
}

class CLooper : public Kelu::TThread {
 public:
  explicit CLooper(Looping& l) : l_(l) {}

 protected:
  int32_t Run() override {
    Loop(&l_);
    return 0;
  }

 private:
  Looping& l_;
};

int CancelLoop(const LoopCase& c, Canceller how, const std::string& dir) {
  Looping l;
  l.c = &c;
  l.dir = dir;
  c.round(dir);  // what the process makes once is made
  const int descriptors = kelu_test::OpenDescriptors();
  if (how == Canceller::kPthreadCancel) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, Loop, &l) != 0) return 2;
    if (!kelu_test::PollFor(20, [&] { return l.rounds > 3; })) return 2;
    pthread_cancel(thread);
    void* result = nullptr;
    if (!kelu_test::PollFor(1, [&] { return pthread_tryjoin_np(thread, &result) == 0; })) {
      fprintf(stderr, "%s: the loop goes on after pthread_cancel\n", c.name);
      _exit(1);
    }
  } else {
    CLooper* looper = new CLooper(l);
    looper->Start();
    if (!kelu_test::PollFor(20, [&] { return l.rounds > 3; })) return 2;
    std::atomic<bool> killed{false};
    std::thread killer([&] {
      looper->Kill(0);
      killed = true;
    });
    if (!kelu_test::PollFor(1, [&] { return killed.load(); })) {
      fprintf(stderr, "%s: the loop goes on after Kill\n", c.name);
      _exit(1);
    }
    killer.join();
    delete looper;
  }
  if (kelu_test::OpenDescriptors() != descriptors) {
    fprintf(stderr, "%s: descriptors open: %d, before %d\n", c.name, kelu_test::OpenDescriptors(),
            descriptors);
    return 1;
  }
  return 0;
}

TEST(CancelledLoops, ALoopOverLibraryCallsEndsWhenCancelled) {
  for (const Canceller how : {Canceller::kPthreadCancel, Canceller::kKill}) {
    for (const LoopCase& c : kLoops) {
      const std::string dir = ScratchDir();
      EXPECT_EQ(0, kelu_test::RunInForkedChild([&] { return CancelLoop(c, how, dir); }, 30))
          << c.name << (how == Canceller::kKill ? ", by Kill" : ", by pthread_cancel");
      RemoveDir(dir);
    }
  }
}

// -- Hooks that let nothing out ------------------------------------------------

// A cancellation point reached with a cancellation asked for.
void CancelHere() {
  pthread_cancel(pthread_self());
  pthread_testcancel();
}

class CHooked : public Kelu::TThread {
 public:
  enum Where { kOnRunException, kExceptionHook, kBeforeKill, kAfterKill };
  explicit CHooked(Where where) : where_(where) {}
  std::atomic<bool> running{false};

 protected:
  int32_t Run() override {
    running = true;
    if (where_ == kOnRunException || where_ == kExceptionHook) throw 1;
    if (kelu_test::kTsan) {
      // A wait the race detector does not wrap (see kTsanUnwindReason): the
      // body's end is then seen by the thread that deletes its record.
      for (;;) {
        const struct timespec pause = {0, 1000000};
        syscall(SYS_nanosleep, &pause, nullptr);
        pthread_testcancel();
      }
    }
    for (;;) Kelu::Sleep(1000);
  }
  bool OnRunException() KL_NOTHROW override {
    if (where_ == kOnRunException) {
      CancelHere();
      return true;
    }
    return false;
  }
  void BeforeKill(int32_t) KL_NOTHROW override {
    if (where_ == kBeforeKill) CancelHere();
  }
  int32_t AfterKill(int32_t code) KL_NOTHROW override {
    if (where_ == kAfterKill) CancelHere();
    return code;
  }

 private:
  Where where_;
};

// Kills thread on a thread of its own, which the hook cancels: it must end
// cancelled once Kill has returned, and the process go on.
int KillFromCancelledThread(CHooked& thread) {
  pthread_t killer;
  auto kill = [](void* arg) -> void* {
    static_cast<CHooked*>(arg)->Kill(0);
    return nullptr;
  };
  if (pthread_create(&killer, nullptr, kill, &thread) != 0) return 2;
  void* result = nullptr;
  pthread_join(killer, &result);
  return result == PTHREAD_CANCELED && thread.GetState() == 5 ? 0 : 1;
}

// A logger whose chosen call reaches a cancellation point.
class CCancellingLogger : public ILogger {
 public:
  enum Where { kWrite, kFlush };
  explicit CCancellingLogger(Where where) : where_(where) {}
  bool Write(const Kelu::CTime&, int32_t, const stringEx&, const stringEx&) override {
    if (where_ == kWrite) CancelHere();
    return true;
  }
  void Flush() override {
    if (where_ == kFlush) CancelHere();
  }

 private:
  Where where_;
};

// Writes a record (and flushes) on a thread of its own into a log whose
// logger cancels it: the calls return, and the thread ends cancelled at its
// next cancellation point after them.
int LogFromCancelledThread(bool primary, CCancellingLogger::Where where) {
  CLog log(Kelu::LOG_LEVEL_INFO, 256);
  CSharedHandle<ILogger> logger(new CCancellingLogger(where));
  if (primary) {
    log.SetPrimaryLogger(logger);
    log.PushLogger(CSharedHandle<ILogger>(new CCancellingLogger(CCancellingLogger::kFlush)));
  } else {
    log.PushLogger(logger);
  }
  std::atomic<bool> returned{false}, after{false};
  std::thread writer([&] {
    log.Info(stringEx("cancel"), stringEx("record"));
    log.Flush();
    returned = true;
    pthread_testcancel();
    after = true;
  });
  writer.join();
  return returned && !after ? 0 : 1;
}

void CancellingExpansion(stringEx&) { CancelHere(); }

TEST(CancelledHooks, ACancellationPointInsideAHookLeavesTheProcessRunning) {
  struct HookCase {
    const char* name;
    std::function<int()> run;  // in a child: 0 when the thread ended and all went on
  };
  const HookCase cases[] = {
      {"OnRunException",
       [] {
         CHooked thread(CHooked::kOnRunException);
         thread.Start();
         thread.Wait();
         return 0;
       }},
      {"the thread exception hook",
       [] {
         Kelu::SetThreadExceptionHook([] { CancelHere(); });
         CHooked thread(CHooked::kExceptionHook);
         thread.Start();
         thread.Wait();
         return 0;
       }},
      {"BeforeKill",
       [] {
         CHooked thread(CHooked::kBeforeKill);
         thread.Start();
         kelu_test::PollFor(20, [&] { return thread.running.load(); });
         return KillFromCancelledThread(thread);
       }},
      {"AfterKill",
       [] {
         CHooked thread(CHooked::kAfterKill);
         thread.Start();
         kelu_test::PollFor(20, [&] { return thread.running.load(); });
         return KillFromCancelledThread(thread);
       }},
      {"the primary logger's write",
       [] { return LogFromCancelledThread(true, CCancellingLogger::kWrite); }},
      {"a list logger's write",
       [] { return LogFromCancelledThread(false, CCancellingLogger::kWrite); }},
      {"a list logger's flush",
       [] { return LogFromCancelledThread(false, CCancellingLogger::kFlush); }},
      {"the store's expansion hook",
       [] {
         Kelu::RegSetExpandHook(CancellingExpansion);
         std::atomic<bool> after{false};
         std::thread reader([&] {
           stringEx text("%HOME%");
           Kelu::RegExpandMode = 1;
           try {
             Kelu::RegExpandString(text);
           } catch (const Kelu::klExp&) {
           }
           after = true;
         });
         reader.join();
         return after ? 1 : 0;
       }},
  };
  for (const HookCase& c : cases) {
    EXPECT_EQ(0, kelu_test::RunInForkedChild(c.run, 10)) << c.name;
  }
}

}  // namespace
