// Threads cancelled inside library calls: each operation of the table runs on
// a thread whose cancellation lands at its first cancellation point, then at
// its second, and so on until a run reaches no more; after every run the
// thread has ended alone, the process goes on, nothing is left open, no lock
// is left held (a fork still goes through) and the objects are whole. Every
// operation sweeps in a forked child of its own.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "TextConv/libicu.h"
#include "TextConv/sysconv.h"
#include "TextConv/textconv.h"
#include "common/fresh.h"
#include "common/proc_state.h"
#include "common/sanitizer.h"
#include "dir/dir.h"
#include "file/pipe.h"
#include "file/sysfile.h"
#include "log/log.h"
#include "log/logger.h"
#include "platform/nocancel.h"
#include "platform/procinit.h"
#include "process/child.h"
#include "process/process.h"
#include "registry/registry.h"
#include "string/sharedhandle.h"
#include "sync/event.h"
#include "sync/fastlock.h"
#include "sync/procevent.h"
#include "sync/procmutex.h"
#include "sync/procsem.h"
#include "sync/rwlock.h"
#include "sync/sem.h"
#include "sync/shmem.h"
#include "thread/cancel_points.h"
#include "thread/thread.h"
#include "thread/threadutil.h"

namespace {

using Kelu::CSharedHandle;
using Kelu::stringEx;
using Kelu::wstringEx;

// The names and files of one sweep, unique to its process.
struct Scratch {
  std::string name;  // a named object's name, without '/'
  std::string dir;   // a directory for files
};

bool ShmExists(const std::string& name) {
  struct stat status;
  return stat(("/dev/shm/" + name).c_str(), &status) == 0;
}

// What is left of the named objects of scratch.name: "" when nothing.
std::string LeftNames(const Scratch& s) {
  std::string left;
  for (const char* suffix : {"", ".lock", ".use"}) {
    if (ShmExists(s.name + suffix)) left += " /dev/shm/" + s.name + suffix;
  }
  if (ShmExists("sem." + s.name)) left += " semaphore " + s.name;
  return left;
}

// Whether a fork goes through (no lock a fork waits for is left held) and
// its child ends.
bool ForkWorks() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status);
}

// While it lives, another thread holds lock, and lets go once the thread that
// made it sleeps on a futex (waiting for the lock) or ends: the maker's next
// take of lock waits for it.
class CContendedLock {
 public:
  explicit CContendedLock(Kelu::CFastLock& lock) : lock_(lock), waiter_(kelu_test::ThreadId()) {
    holder_ = std::thread([this] {
      Kelu::CFastLockGuard guard(lock_);
      held_ = true;
      kelu_test::PollFor(20, [&] { return gone_.load() || kelu_test::SleepsOnFutex(waiter_); });
    });
    while (!held_.load()) sched_yield();
  }
  // Also as a cancelled maker unwinds; the join, a cancellation point, is no
  // place for the maker's pending cancellation to act (a destructor).
  ~CContendedLock() {
    gone_ = true;
    Kelu::CNoCancelGuard noCancel;
    holder_.join();
  }

 private:
  Kelu::CFastLock& lock_;
  const pid_t waiter_;
  std::atomic<bool> held_{false};
  std::atomic<bool> gone_{false};
  std::thread holder_;
};

Kelu::CFastLock g_contended;

// The race detector's wrappers of the C library's calls run no cleanups as a
// cancelled thread unwinds out of them: the thread's later locks and wake-ups
// go unseen, and every object it let go of reads as raced. The tests whose
// threads unwind out of such calls and then go on with other work run in the
// other builds.
const char kTsanUnwindReason[] =
    "the race detector loses a thread's synchronisation once it unwinds out of a call it wraps";

// Whether every child of this process has been reaped within a bound.
std::string ChildrenReaped() {
  const bool reaped = kelu_test::PollFor(20, [] {
    siginfo_t info;
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
  });
  return reaped ? "" : "a child left unreaped";
}

struct Case {
  const char* name;
  // The operation, on the thread that is cancelled.
  std::function<void(const Scratch&)> op;
  // After each run, on the sweep's main thread: "" when the objects are
  // whole, else what is wrong.
  std::function<std::string(const Scratch&)> check;
  // Before the sweep, on its main thread, when given.
  std::function<void(const Scratch&)> setUp = nullptr;
};

// What the parent reads of its child's sweep.
struct Progress {
  int point;  // the run's n
  char call[32];
  char failure[200];
};

const char* g_firedAt = nullptr;
Progress* g_progress = nullptr;

void NoteCall(const char* call) { snprintf(g_progress->call, sizeof g_progress->call, "%s", call); }

struct ThreadRun {
  const Case* c;
  const Scratch* s;
  int point;
};

void* RunCancelled(void* arg) {
  const ThreadRun& run = *static_cast<ThreadRun*>(arg);
  // Records where the request was made also when the run unwinds.
  struct Record {
    ~Record() { g_firedAt = kelu_test::DisarmCancel(); }
  } record;
  kelu_test::ArmCancelAt(run.point, NoteCall);
  run.c->op(*run.s);
  return nullptr;
}

// Runs the case once with the cancellation at point n (0: none); the call it
// landed before, or null when the run reached fewer points.
const char* RunOnce(const Case& c, const Scratch& s, int point) {
  ThreadRun run{&c, &s, point};
  g_firedAt = nullptr;
  pthread_t thread;
  if (pthread_create(&thread, nullptr, RunCancelled, &run) != 0) abort();
  void* result = nullptr;
  pthread_join(thread, &result);
  if (point == 0 && result == PTHREAD_CANCELED) abort();
  return g_firedAt;
}

// The sweep, in the child: 0 when every run left everything whole.
int Sweep(const Case& c, const Scratch& s, Progress* progress) {
  g_progress = progress;
  if (c.setUp) c.setUp(s);
  RunOnce(c, s, 0);  // whatever the process makes once is made
  const int descriptors = kelu_test::OpenDescriptors();
  for (int point = 1; point <= 400; ++point) {
    progress->point = point;
    snprintf(progress->call, sizeof progress->call, "none");
    const char* at = RunOnce(c, s, point);
    std::string failure = c.check(s);
    if (failure.empty() && kelu_test::OpenDescriptors() != descriptors) {
      failure = "descriptors open: " + std::to_string(kelu_test::OpenDescriptors()) + ", before " +
                std::to_string(descriptors);
    }
    if (failure.empty() && !ForkWorks()) failure = "a fork does not go through";
    if (!failure.empty()) {
      snprintf(progress->failure, sizeof progress->failure, "%s", failure.c_str());
      return 1;
    }
    if (at == nullptr) return 0;
  }
  snprintf(progress->failure, sizeof progress->failure, "more than 400 cancellation points");
  return 1;
}

// Sweeps c in a forked child; the failure, or "".
std::string SweepInChild(const Case& c) {
  static int counter = 0;
  Scratch s;
  s.name = "kelu-cancel-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
  char dir[] = "/dev/shm/kelu-cancel-XXXXXX";
  if (mkdtemp(dir) == nullptr) return "no scratch directory";
  s.dir = dir;
  void* shared =
      mmap(nullptr, sizeof(Progress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return "no shared page";
  Progress* progress = new (shared) Progress();
  const pid_t pid = fork();
  if (pid == 0) _exit(Sweep(c, s, progress));
  // A sweep that hangs (a lock left held) is killed after a generous bound.
  int status = 0;
  const bool ended = kelu_test::PollFor(120, [&] { return waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  std::string result;
  if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    result = std::string(c.name) + ": cancelled at point " + std::to_string(progress->point) +
             " (" + progress->call + "): " +
             (!ended                ? "hung"
              : WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
              : progress->failure[0] != 0
                  ? std::string(progress->failure)
                  : "the process ended with status " + std::to_string(WEXITSTATUS(status)));
  }
  munmap(shared, sizeof(Progress));
  std::string rm = "rm -rf " + s.dir;
  if (system(rm.c_str()) != 0) result += " (scratch left)";
  for (const char* suffix : {"", ".lock", ".use"}) shm_unlink(("/" + s.name + suffix).c_str());
  sem_unlink(("/" + s.name).c_str());
  return result;
}

// -- The named objects -------------------------------------------------------

std::string NamesGoneAndReusable(const Scratch& s, const std::function<void()>& reuse) {
  std::string left = LeftNames(s);
  if (!left.empty()) return "left behind:" + left;
  try {
    reuse();
  } catch (const Kelu::klExp& e) {
    return "not usable again: " + std::string(e.message.c_str());
  }
  left = LeftNames(s);
  return left.empty() ? "" : "left behind after reuse:" + left;
}

// The named mutex of s is gone, and a new one of that name is free to take.
std::string NamedMutexWhole(const Scratch& s) {
  return NamesGoneAndReusable(s, [&] {
    Kelu::CProcMutex mutex(false, s.name.c_str());
    if (!mutex.TryLock()) throw Kelu::mutexExp(stringEx("held by nobody"), 0);
    mutex.Unlock();
  });
}

// Makes (or opens) the named mutex of s, takes it, gives it back, lets go.
void UseNamedMutex(const Scratch& s) {
  Kelu::CProcMutex mutex(false, s.name.c_str());
  mutex.Lock();
  mutex.Unlock();
}

TEST(Cancelled, ThreadEndsAloneLeavingTheNamedObjectsWhole) {
  const Case cases[] = {
      {"shared memory",
       [](const Scratch& s) {
         Kelu::CShMem shm(s.name.c_str(), 4096, 3, nullptr);
         static_cast<char*>(shm.GetAddress())[0] = 1;
       },
       [](const Scratch& s) {
         return NamesGoneAndReusable(s,
                                     [&] { Kelu::CShMem shm(s.name.c_str(), 4096, 3, nullptr); });
       }},
      {"named mutex", UseNamedMutex, NamedMutexWhole},
      {"named event",
       [](const Scratch& s) {
         Kelu::CProcEvent event(false, s.name.c_str());
         event.Raise();
         event.TryWait();
         event.Reset();
       },
       [](const Scratch& s) {
         return NamesGoneAndReusable(s, [&] {
           Kelu::CProcEvent event(true, s.name.c_str());
           if (!event.TryWait()) throw Kelu::eventExp(stringEx("not raised"), 0);
         });
       }},
      {"named semaphore",
       [](const Scratch& s) {
         Kelu::CProcSem sem(1, 1, s.name.c_str());
         sem.P();
         sem.V(1);
       },
       [](const Scratch& s) {
         return NamesGoneAndReusable(s, [&] {
           Kelu::CProcSem sem(1, 1, s.name.c_str());
           if (!sem.TryP()) throw Kelu::semExp(stringEx("no unit"), 0);
           sem.V(1);
         });
       }},
  };
  for (const Case& c : cases) EXPECT_EQ("", SweepInChild(c));
}

// -- Files, logs, locks and processes ----------------------------------------

// A converter from KOI8-R, where 0xC1 is U+0430.
std::string ConvertsKoi8(const CSharedHandle<Kelu::TTextConv>& conv) {
  wstringEx wide;
  conv->AppendMBtoWC(wide, stringEx("\xC1"));
  return wide.size() == 1 && wide[0] == 0x430 ? "" : "a converter that does not convert";
}

std::string FilePath(const Scratch& s, const char* name) { return s.dir + "/" + name; }

void OpenFile(Kelu::CSysFile& file, const std::string& path, int share) {
  file.Open(stringEx(path.c_str()), Kelu::FILE_ACCESS_WRITE, Kelu::FILE_CREATE_ALWAYS, share, 0666,
            0);
}

// A log with a file logger on path.
CSharedHandle<Kelu::CLog> FileLog(const std::string& path) {
  Kelu::CSysFile file;
  OpenFile(file, path, Kelu::FILE_SHARE_SHARED);
  CSharedHandle<Kelu::CLog> log(new Kelu::CLog(Kelu::LOG_LEVEL_INFO, 256));
  log->PushLogger(CSharedHandle<Kelu::ILogger>(new Kelu::CFileLogger<Kelu::CSysFile>(file)));
  return log;
}

// A record written to a new log of s's directory, and flushed.
void WriteLog(const Scratch& s) {
  CSharedHandle<Kelu::CLog> log = FileLog(FilePath(s, "a.log"));
  log->Info(stringEx("cancel"), stringEx("one"));
  log->Flush();
}

// Whether a new log still writes there.
std::string LogWrites(const Scratch& s) {
  try {
    CSharedHandle<Kelu::CLog> log = FileLog(FilePath(s, "check.log"));
    log->Info(stringEx("cancel"), stringEx("after"));
    log->Flush();
    struct stat status;
    if (stat(FilePath(s, "check.log").c_str(), &status) != 0 || status.st_size == 0) {
      return "a log that writes nothing";
    }
  } catch (const Kelu::klExp& e) {
    return "no log: " + std::string(e.message.c_str());
  }
  return "";
}

// The names in s's directory, sorted, blank-separated.
std::string DirNames(const Scratch& s) {
  std::vector<std::string> names;
  DIR* dir = opendir(s.dir.c_str());
  if (dir == nullptr) return "?";
  for (struct dirent* e = readdir(dir); e != nullptr; e = readdir(dir)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  std::string all;
  for (const std::string& name : names) all += (all.empty() ? "" : " ") + name;
  return all;
}

std::string FileText(const std::string& path) {
  std::string text;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return text;
  char block[256];
  for (size_t n; (n = fread(block, 1, sizeof block, f)) > 0;) text.append(block, n);
  fclose(f);
  return text;
}

// A store of one value saved to s's directory as "store.bin".
void SaveStore(const Scratch& s) {
  Kelu::CFakeRegistry store;
  store.Reset();
  store.WriteValue(stringEx("k"), uint32_t{7});
  store.Save(stringEx(FilePath(s, "store.bin").c_str()), 0);
}

TEST(Cancelled, ThreadEndsAloneLeavingFilesLogsLocksAndChildrenWhole) {
  if (kelu_test::kTsan) GTEST_SKIP() << kTsanUnwindReason;
  const Case cases[] = {
      {"file",
       [](const Scratch& s) {
         Kelu::CSysFile file;
         OpenFile(file, FilePath(s, "f"), Kelu::FILE_SHARE_EXCLUSIVE);
         file.Write("abc", 3);
         file.Flush();
         file.Close();
       },
       [](const Scratch& s) {
         try {
           // No sharing lock left behind.
           Kelu::CSysFile file;
           OpenFile(file, FilePath(s, "f"), Kelu::FILE_SHARE_EXCLUSIVE);
         } catch (const Kelu::klExp& e) {
           return "not opened again: " + std::string(e.message.c_str());
         }
         return std::string();
       }},
      {"log", WriteLog, LogWrites},
      // A pipe made, written, read whole, polled at its end: every end closed.
      {"pipe",
       [](const Scratch&) {
         Kelu::CPipe in, out;
         Kelu::CPipe::CreatePair(in, out, 0, false);
         out.Write("abc", 3);
         char buffer[3];
         in.Read(buffer, sizeof buffer, true);
         out.Close();
         Kelu::SystemPoll(in, buffer, sizeof buffer, Kelu::CTimeSpan(-1000), false);
       },
       [](const Scratch&) { return std::string(); }},
      // A FIFO opened for reading and writing (which waits for no other
      // side), then for writing, written and read.
      {"FIFO",
       [](const Scratch& s) {
         const stringEx fifo(FilePath(s, "fifo").c_str());
         Kelu::CSysFile reader, writer;
         reader.Open(fifo, Kelu::FILE_ACCESS_READWRITE, 0, 0, 0666, 0);
         writer.Open(fifo, Kelu::FILE_ACCESS_WRITE, 0, 0, 0666, 0);
         writer.Write("abc", 3);
         writer.Close();
         char buffer[3];
         for (uint64_t got = 0; got < sizeof buffer;) {
           got += reader.Read(buffer + got, sizeof buffer - got);
         }
       },
       [](const Scratch&) { return std::string(); },
       [](const Scratch& s) { mkfifo(FilePath(s, "fifo").c_str(), 0600); }},
      {"contended light lock",
       [](const Scratch&) {
         CContendedLock contended(g_contended);
         Kelu::CFastLockGuard guard(g_contended);
       },
       [](const Scratch&) -> std::string {
         return g_contended.GetCount() == -1 ? "" : "a light lock left taken";
       }},
      {"process",
       [](const Scratch&) {
         Kelu::CProcess child;
         child.Create(stringEx("/bin/true"), stringEx(), std::vector<stringEx>(), -1, false, false);
         child.Wait();
       },
       [](const Scratch&) { return ChildrenReaped(); }},
      {"command",
       [](const Scratch&) {
         Kelu::byteEx out, err;
         Kelu::RunCommand(stringEx("/bin/echo hi"), out, err, false, stringEx(), -1,
                          std::vector<stringEx>());
       },
       [](const Scratch&) { return ChildrenReaped(); }},
      // A copy is made beside its destination and renamed: the directory
      // holds the source and, when the copy took the name, a whole copy.
      {"file copy",
       [](const Scratch& s) {
         Kelu::CDir::DuplicateFile(stringEx(FilePath(s, "src").c_str()),
                                   stringEx(FilePath(s, "dst").c_str()), true, true);
       },
       [](const Scratch& s) -> std::string {
         const std::string names = DirNames(s);
         if (names != "src" && names != "dst src") return "the directory holds: " + names;
         if (names == "dst src" && FileText(FilePath(s, "dst")) != "source bytes") {
           return "a copy that is not whole";
         }
         unlink(FilePath(s, "dst").c_str());
         return "";
       },
       [](const Scratch& s) {
         FILE* f = fopen(FilePath(s, "src").c_str(), "wb");
         fputs("source bytes", f);
         fclose(f);
       }},
      // A save replaces the file whole: none, or one the store reads back.
      {"store save", SaveStore,
       [](const Scratch& s) -> std::string {
         const std::string names = DirNames(s);
         if (names.empty()) return "";
         if (names != "store.bin") return "the directory holds: " + names;
         try {
           Kelu::CFakeRegistry back;
           back.Reset();
           back.Open(FilePath(s, "store.bin").c_str(), 0);
           uint32_t value = 0;
           back.ReadValue(stringEx("k"), value);
           if (value != 7) return "a store that reads back wrong";
         } catch (const Kelu::klExp& e) {
           return "a store that does not read back: " + std::string(e.message.c_str());
         }
         unlink(FilePath(s, "store.bin").c_str());
         return "";
       }},
      {"asynchronous log",
       [](const Scratch& s) {
         CSharedHandle<Kelu::CLog> log = FileLog(FilePath(s, "b.log"));
         log->SetAsync(true, 4);
         for (int i = 0; i < 6; ++i) log->Info(stringEx("cancel"), stringEx("one"));
         log->Flush();
         log->SetAsync(false, 0);
       },
       LogWrites},
  };
  for (const Case& c : cases) EXPECT_EQ("", SweepInChild(c));
}

// -- Waits ---------------------------------------------------------------------

// A wait that another thread cancels while it sleeps: the waits that are
// cancellation points end there, the waits of locks go on until the lock is
// free and the cancellation acts after them. Either way the object waited on
// is whole afterwards.
struct WaitCase {
  const char* name;
  // On the main thread before the waiter starts, and once it was cancelled:
  // a lock taken for the waiter to wait for, and given back.
  std::function<void()> hold;
  std::function<void()> release;
  // On the waiting thread.
  std::function<void()> wait;
  // "" when the object is whole.
  std::function<std::string()> check;
};

struct Waiter {
  const WaitCase* c;
  std::atomic<pid_t> tid{0};
};

void* Wait(void* arg) {
  Waiter& w = *static_cast<Waiter*>(arg);
  w.tid = kelu_test::ThreadId();
  w.c->wait();
  pthread_testcancel();
  return nullptr;
}

// In the child: waits, cancels, releases, joins and checks; 0 when whole.
int CancelWhileWaiting(const WaitCase& c) {
  const int descriptors = kelu_test::OpenDescriptors();
  if (c.hold) c.hold();
  Waiter w;
  w.c = &c;
  pthread_t thread;
  if (pthread_create(&thread, nullptr, Wait, &w) != 0) return 2;
  if (!kelu_test::PollFor(20, [&] { return w.tid != 0 && kelu_test::ThreadState(w.tid) == 'S'; })) {
    fprintf(stderr, "%s: the waiter never slept\n", c.name);
    return 1;
  }
  pthread_cancel(thread);
  if (c.release) c.release();
  void* result = nullptr;
  pthread_join(thread, &result);
  if (result != PTHREAD_CANCELED) {
    fprintf(stderr, "%s: the waiter was not cancelled\n", c.name);
    return 1;
  }
  std::string failure = c.check();
  if (failure.empty() && kelu_test::OpenDescriptors() != descriptors) {
    failure = "a descriptor left open";
  }
  if (!failure.empty()) fprintf(stderr, "%s: %s\n", c.name, failure.c_str());
  return failure.empty() ? 0 : 1;
}

// Whether a reader that waits for a writer of lock gets through once the
// writer is gone (no wake-up left stranded by a waiter that went).
template <class Lock>
std::string ReaderGetsThrough(Lock& lock) {
  lock.__LockExclusive(0xFFFFFFFF);
  std::atomic<pid_t> tid{0};
  std::atomic<bool> through{false};
  std::thread reader([&] {
    tid = kelu_test::ThreadId();
    Kelu::CRWLockGuard<Lock> guard(lock);
    guard.LockShared();
    through = true;
  });
  kelu_test::PollFor(20, [&] { return tid != 0 && kelu_test::ThreadState(tid) == 'S'; });
  lock.__Release();
  if (!kelu_test::PollFor(20, [&] { return through.load(); })) {
    reader.detach();
    return "a later reader never gets through";
  }
  reader.join();
  return lock.GetState() == 0 ? "" : "a read/write lock left taken";
}

TEST(Cancelled, WaitsEndAloneLeavingWhatTheyWaitForWhole) {
  const std::string name = "kelu-cancel-" + std::to_string(getpid()) + "-wait";
  static std::string s_name;
  s_name = name;
  static Kelu::CRWLock rwlock;
  const auto whole = []() -> std::string { return ""; };
  const WaitCase cases[] = {
      {"semaphore", nullptr, nullptr,
       [] {
         static Kelu::CSem sem(0, 1);
         sem.P();
       },
       whole},
      {"event", nullptr, nullptr,
       [] {
         Kelu::CEvent event;
         event.Wait();
       },
       whole},
      {"event with an outer light lock", nullptr, nullptr,
       [] {
         Kelu::CEvent event;
         Kelu::CFastLockGuard guard(g_contended);
         event.Wait(g_contended);
       },
       [] { return g_contended.GetCount() == -1 ? "" : "the outer lock left taken"; }},
      {"named semaphore", nullptr, nullptr,
       [] {
         Kelu::CProcSem sem(0, 1, s_name.c_str());
         sem.P();
       },
       [] {
         Scratch s{s_name, ""};
         return NamesGoneAndReusable(s, [] {
           Kelu::CProcSem sem(0, 1, s_name.c_str());
           sem.V(1);
           if (!sem.TryP() || sem.TryP()) throw Kelu::semExp(stringEx("not one unit"), 0);
         });
       }},
      {"named event", nullptr, nullptr,
       [] {
         Kelu::CProcEvent event(false, s_name.c_str());
         event.Wait();
       },
       [] {
         Scratch s{s_name, ""};
         return NamesGoneAndReusable(s, [] {
           Kelu::CProcEvent event(false, s_name.c_str());
           event.Raise();
           if (!event.TimedWait(0)) throw Kelu::eventExp(stringEx("not raised"), 0);
         });
       }},
      {"sleep", nullptr, nullptr, [] { Kelu::Sleep(600000); }, whole},
      {"child process", nullptr, nullptr,
       [] {
         Kelu::CProcess child;
         child.Create(stringEx("/bin/sleep 600"), stringEx(), std::vector<stringEx>(), -1, false,
                      false);
         struct Ender {
           Kelu::CProcess& child;
           ~Ender() { child.Terminate(); }
         } ender{child};
         child.Wait();
       },
       [] { return ChildrenReaped(); }},
      {"light lock", [] { g_contended.Lock(); }, [] { g_contended.Unlock(); },
       [] { Kelu::CFastLockGuard guard(g_contended); },
       [] { return g_contended.GetCount() == -1 ? "" : "a light lock left taken"; }},
      {"read/write lock", [] { rwlock.__LockExclusive(0xFFFFFFFF); }, [] { rwlock.__Release(); },
       [] {
         Kelu::CRWLockGuard<Kelu::CRWLock> guard(rwlock);
         guard.LockShared();
       },
       [] { return ReaderGetsThrough(rwlock); }},
  };
  for (const WaitCase& c : cases) {
    // Its waiter goes on to end the child as it unwinds (see kTsanUnwindReason).
    if (kelu_test::kTsan && strcmp(c.name, "child process") == 0) continue;
    EXPECT_EQ(0, kelu_test::RunInForkedChild([&] { return CancelWhileWaiting(c); }, 60)) << c.name;
  }
}

// -- Kill ----------------------------------------------------------------------

// A thread that does library work in rounds until it is killed.
class CWorker : public Kelu::TThread {
 public:
  explicit CWorker(const Scratch& s) : s_(s) {}
  std::atomic<int> rounds{0};

 protected:
  int32_t Run() override {
    for (;;) {
      UseNamedMutex(s_);
      {
        Kelu::CProcSem sem(1, 1, s_.name.c_str());
        sem.P();
        sem.V(1);
      }
      ConvertsKoi8(Kelu::CreateTextConv(0, stringEx("KOI8-R")));
      {
        Kelu::CSysFile file;
        OpenFile(file, FilePath(s_, "w"), Kelu::FILE_SHARE_EXCLUSIVE);
        file.Write("abc", 3);
      }
      ++rounds;
      TestStopRequest();
    }
  }

 private:
  Scratch s_;
};

TEST(Cancelled, KilledWorkerLeavesEverythingWhole) {
  if (kelu_test::kTsan) GTEST_SKIP() << kTsanUnwindReason;
  char dir[] = "/dev/shm/kelu-cancel-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  Scratch s{"kelu-cancel-" + std::to_string(getpid()) + "-kill", dir};
  std::function<int()> body = [&] {
    const int descriptors = kelu_test::OpenDescriptors();
    for (int round = 0; round < 40; ++round) {
      CWorker worker(s);
      worker.Start();
      // Killed at changing places: after a few of its rounds, and within one.
      kelu_test::PollFor(20, [&] { return worker.rounds.load() > round % 3; });
      for (int i = 0; i < round % 5; ++i) sched_yield();
      worker.Kill(0);
      const std::string left = LeftNames(s);
      if (!left.empty()) {
        fprintf(stderr, "round %d: left behind:%s\n", round, left.c_str());
        return 1;
      }
      if (kelu_test::OpenDescriptors() != descriptors || !ForkWorks()) {
        fprintf(stderr, "round %d: descriptors or fork\n", round);
        return 1;
      }
    }
    return 0;
  };
  EXPECT_EQ(0, kelu_test::RunInForkedChild(body, 120));
  std::string rm = std::string("rm -rf ") + dir;
  EXPECT_EQ(0, system(rm.c_str()));
}

// -- First uses, each in a fresh process -------------------------------------

// What a process does the first time, sweeping the points of that first time
// alone: each run is a fresh process of this program that runs the case once,
// cancelled at its n-th point, then checks it on its main thread.
const Case kFirstUses[] = {
    // Its first use reads the process's settings under the process lock,
    // which another thread holds meanwhile.
    {"text converter",
     [](const Scratch&) {
       CContendedLock contended(Kelu::GetProcessEnvLock());
       ConvertsKoi8(Kelu::CreateTextConv(0, stringEx("KOI8-R")));
     },
     [](const Scratch&) { return ConvertsKoi8(Kelu::CreateTextConv(0, stringEx("KOI8-R"))); }},
    {"ICU converter",
     [](const Scratch&) {
       try {
         Kelu::CTextLibIcu conv(stringEx("KOI8-R"));
       } catch (const Kelu::tconvExp&) {
         // No ICU here: nothing to sweep.
       }
     },
     [](const Scratch&) -> std::string {
       if (!Kelu::CTextLibIcu::IsLibAvailable()) return "";
       try {
         Kelu::CTextLibIcu conv(stringEx("KOI8-R"));
         wstringEx wide;
         conv.AppendMBtoWC(wide, stringEx("\xC1"));
         return wide.size() == 1 && wide[0] == 0x430 ? "" : "a converter that does not convert";
       } catch (const Kelu::klExp& e) {
         return "no converter: " + std::string(e.message.c_str());
       }
     }},
    {"named mutex", UseNamedMutex, NamedMutexWhole},
    {"log", WriteLog, LogWrites},
};

// Inside the fresh process: runs case KELU_CANCEL_CASE cancelled at point
// KELU_CANCEL_AT (0: not cancelled), checks it and prints the descriptors
// then open. Ends 0 when the point was reached and everything is whole, 3
// when the run reached fewer points, 1 with the failure printed.
TEST(CancelledFresh, DISABLED_OnePoint) {
  const char* at = getenv("KELU_CANCEL_AT");
  const char* index = getenv("KELU_CANCEL_CASE");
  if (at == nullptr || index == nullptr)
    GTEST_SKIP() << "run by FirstUsesEndAloneLeavingEverythingWhole";
  const Case& c = kFirstUses[atoi(index)];
  Scratch s{getenv("KELU_CANCEL_NAME"), getenv("KELU_CANCEL_DIR")};
  Progress progress = Progress();
  g_progress = &progress;
  const char* fired = RunOnce(c, s, atoi(at));
  std::string failure = c.check(s);
  if (failure.empty() && !ForkWorks()) failure = "a fork does not go through";
  printf("descriptors=%d\n", kelu_test::OpenDescriptors());
  if (!failure.empty()) printf("failure: %s\n", failure.c_str());
  fflush(stdout);
  _exit(!failure.empty() ? 1 : fired != nullptr || atoi(at) == 0 ? 0 : 3);
}

TEST(Cancelled, FirstUsesEndAloneLeavingEverythingWhole) {
  char dir[] = "/dev/shm/kelu-cancel-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  for (size_t i = 0; i < sizeof(kFirstUses) / sizeof(kFirstUses[0]); ++i) {
    const std::string name =
        "kelu-cancel-" + std::to_string(getpid()) + "-fresh-" + std::to_string(i);
    std::string before;
    for (int point = 0; point <= 400; ++point) {
      const kelu_test::FreshEnv env{true,
                                    {},
                                    {{"KELU_CANCEL_AT", std::to_string(point)},
                                     {"KELU_CANCEL_CASE", std::to_string(i)},
                                     {"KELU_CANCEL_NAME", name},
                                     {"KELU_CANCEL_DIR", dir}}};
      std::string output;
      const int status =
          kelu_test::RunTestWithEnv("CancelledFresh.DISABLED_OnePoint", env, &output, 60);
      const size_t at = output.find("descriptors=");
      const std::string descriptors =
          at == std::string::npos ? "" : output.substr(at, output.find('\n', at) - at);
      if (point == 0) before = descriptors;
      if (status == 3 && descriptors == before) break;
      ASSERT_TRUE(status == 0 && descriptors == before)
          << kFirstUses[i].name << ": cancelled at point " << point << ": status " << status << ", "
          << descriptors << " (uncancelled: " << before << ")\n"
          << output;
      for (const char* suffix : {"", ".lock", ".use"}) shm_unlink(("/" + name + suffix).c_str());
    }
  }
  std::string rm = std::string("rm -rf ") + dir;
  EXPECT_EQ(0, system(rm.c_str()));
}

}  // namespace
