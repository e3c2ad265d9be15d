#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/sanitizer.h"
#include "common/seam.h"
#include "misc/sysutil.h"
#include "platform/tickcount.h"
#include "process/child_util.h"
#include "process/exittbl.h"
#include "process/posix_process.h"
#include "process/process.h"

namespace {

using Kelu::CExitTbl;
using Kelu::ChildTerminateHandler;
using Kelu::CProcess;
using Kelu::GetExitTbl;
using Kelu::GetProcessPosixCalls;
using Kelu::GetTickCount;
using Kelu::procExp;
using kelu_test::ChildTest;
using kelu_test::PollUntil;
using kelu_test::ProcessState;
using kelu_test::ScopedSeam;
using kelu_test::StartRegisteredChild;

using WaitpidFn = decltype(&::waitpid);

std::atomic<int> g_waitpidCalls(0);
pid_t CountingWaitpid(pid_t pid, int* status, int options) {
  ++g_waitpidCalls;
  return ::waitpid(pid, status, options);
}

// Counts the library's waitpid calls for the life of a scope.
struct WaitpidCounter {
  WaitpidCounter() : seam(GetProcessPosixCalls().waitpid, CountingWaitpid) { g_waitpidCalls = 0; }
  int calls() const { return g_waitpidCalls; }
  ScopedSeam<WaitpidFn> seam;
};

bool Find(int pid, CExitTbl::ENTRY* entry) { return GetExitTbl().Find(pid, entry); }

int32_t StatusOf(int pid) {
  CExitTbl::ENTRY entry;
  return Find(pid, &entry) ? entry.status : -2;
}

const char kNoStatusText[] =
    "CProcess::GetExitCode - failed getting process' exit code\n"
    "  error desc = the specified process' dose not exists in the exit code table";

using ProcessWait = ChildTest;

TEST_F(ProcessWait, WaitRecordsHowEachChildEnded) {
  const struct {
    const char* script;
    int code;
  } kCases[] = {
      {"exit 3", 3},
      {"exit 0", 0},
      {"exit 255", 255},
      {"kill -KILL $$", SIGKILL},
      {"ulimit -c 0; kill -TERM $$", SIGTERM},
  };
  std::vector<CProcess> children;
  for (const auto& c : kCases) children.push_back(Shell(c.script));
  for (size_t i = 0; i < children.size(); ++i) {
    EXPECT_TRUE(children[i].Wait()) << kCases[i].script;
    EXPECT_EQ(kCases[i].code, children[i].GetExitCode()) << kCases[i].script;
  }
}

TEST_F(ProcessWait, TryWaitAnswersFromTheTableOnceTheChildEnded) {
  CProcess child = Sleeper();
  EXPECT_FALSE(child.TryWait());
  EXPECT_THROW(child.GetExitCode(), procExp);
  child.Terminate();
  EXPECT_TRUE(PollUntil([&] { return child.TryWait(); }));
  WaitpidCounter counter;
  EXPECT_TRUE(child.TryWait());
  EXPECT_TRUE(child.Wait());
  EXPECT_EQ(0, counter.calls());
  EXPECT_EQ(SIGKILL, child.GetExitCode());
}

TEST_F(ProcessWait, HandlerRecordsAChildThatEndsWhileNobodyWaits) {
  CProcess child = Shell("exit 5");
  const int pid = child.GetPID();
  ASSERT_TRUE(PollUntil([&] { return StatusOf(pid) != -1; }));
  EXPECT_EQ(5, StatusOf(pid));
  WaitpidCounter counter;
  EXPECT_TRUE(child.TryWait());
  EXPECT_EQ(0, counter.calls());
  EXPECT_EQ(5, child.GetExitCode());
}

TEST_F(ProcessWait, TimedWaitAsksAtLeastOnce) {
  CProcess running = Sleeper();
  {
    WaitpidCounter counter;
    const uint64_t start = GetTickCount();
    EXPECT_FALSE(running.Wait(0));
    EXPECT_GE(GetTickCount() - start, 10u);
    EXPECT_EQ(1, counter.calls());
  }
  CProcess shortLived = Shell("sleep 0.1; exit 4");
  EXPECT_TRUE(shortLived.Wait(static_cast<uint32_t>(1000 * kelu_test::HangBound(5))));
  EXPECT_EQ(4, shortLived.GetExitCode());
}

TEST_F(ProcessWait, WaitersBlockedWhileChildrenEndGetTheirStatus) {
  const int kChildren = 6;
  std::vector<CProcess> children;
  for (int i = 0; i < kChildren; ++i) {
    children.push_back(Shell("sleep 0.05; exit " + std::to_string(10 + i)));
  }
  std::vector<int> codes(kChildren, -1);
  std::vector<std::thread> waiters;
  for (int i = 0; i < kChildren; ++i) {
    waiters.emplace_back([&, i] {
      CProcess mine(children[i]);
      if (mine.Wait()) codes[i] = mine.GetExitCode();
    });
  }
  for (std::thread& t : waiters) t.join();
  for (int i = 0; i < kChildren; ++i) EXPECT_EQ(10 + i, codes[i]);
}

TEST(ProcessWaitSelf, TheCallingProcessReadsAsEndedWithoutExitCode) {
  CProcess self;
  EXPECT_TRUE(self.TryWait());
  EXPECT_TRUE(self.Wait());
  EXPECT_TRUE(self.Wait(0));
  EXPECT_TRUE(self.WaitForReady());
  EXPECT_TRUE(self.WaitForReady(10));
  EXPECT_TRUE(self.WaitForReady(10, 1));
  kelu_test::ExpectProcExp(15, kNoStatusText, [&] { self.GetExitCode(); });
}

TEST_F(ProcessWait, GetExitCodeOfARunningChildThrows15) {
  CProcess child = Sleeper();
  kelu_test::ExpectProcExp(15, kNoStatusText, [&] { child.GetExitCode(); });
}

// Regression: a wait on a process that is not our child used to answer at
// once that it had ended.
TEST_F(ProcessWait, WaitOnANonChildPollsUntilItEnds) {
  char path[] = "/tmp/kelu_grandchildXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_NE(-1, fd);
  close(fd);
  // The shell starts a grandchild, tells its id and reaps it when it ends.
  // The grandchild runs until the test ends it: however slow the machine, it
  // is still running when it is opened and first asked.
  CProcess shell = Shell(std::string("sleep 30 & echo $! > ") + path + "; wait");
  int grandchild = 0;
  ASSERT_TRUE(PollUntil([&] {
    std::ifstream in(path);
    return static_cast<bool>(in >> grandchild);
  }));
  unlink(path);

  CProcess other;
  other.Open(grandchild);
  EXPECT_FALSE(other.TryWait());
  EXPECT_FALSE(other.Wait(20));
  ASSERT_EQ(0, kill(grandchild, SIGTERM));
  EXPECT_TRUE(other.Wait());
  EXPECT_FALSE(Kelu::IsProcessExist(grandchild));
  EXPECT_THROW(other.GetExitCode(), procExp);
  EXPECT_TRUE(shell.Wait());
}

// Ends a child that a failed assertion left running.
struct KillOnExit {
  ~KillOnExit() {
    if (ProcessState(pid) != 0) kill(pid, SIGKILL);
  }
  int pid;
};

TEST(ExitTable, ReleasesKeepEntriesUntilTheLastHandleOfAnEndedChild) {
  CProcess child = StartRegisteredChild({"/bin/sleep", "30"});
  const int pid = child.GetPID();
  KillOnExit guard{pid};
  CExitTbl::ENTRY entry;
  {
    CProcess opened;
    opened.Open(pid);
    ASSERT_TRUE(Find(pid, &entry));
    EXPECT_EQ(2, entry.handleCount);
  }
  ASSERT_TRUE(Find(pid, &entry));
  EXPECT_EQ(1, entry.handleCount);

  // The last handle of a running child goes: the entry stays until the child
  // has ended and a purge runs.
  child = CProcess();
  ASSERT_TRUE(Find(pid, &entry));
  EXPECT_EQ(0, entry.handleCount);
  EXPECT_EQ(-1, entry.status);
  ASSERT_EQ(0, kill(pid, SIGKILL));
  ASSERT_TRUE(PollUntil([&] { return StatusOf(pid) == SIGKILL; }));
  GetExitTbl().Purge();
  EXPECT_FALSE(Find(pid, &entry));

  // The last handle of an ended child takes the entry with it.
  CProcess ended = StartRegisteredChild({"/bin/sh", "-c", "exit 0"});
  const int endedPid = ended.GetPID();
  ASSERT_TRUE(ended.Wait());
  ASSERT_TRUE(Find(endedPid, &entry));
  ended = CProcess();
  EXPECT_FALSE(Find(endedPid, &entry));
}

TEST(ExitTable, PrepareForkPurgesEndedEntriesWithoutHandles) {
  // The handle must be released while the child still runs: released after
  // its end, the entry would go at once. A heavily loaded machine can still
  // let the child end first; then try again with a new one.
  int pid = 0;
  for (int attempt = 0; attempt < 5 && pid == 0; ++attempt) {
    CProcess child = StartRegisteredChild({"/bin/sh", "-c", "sleep 0.2; exit 2"});
    const int started = child.GetPID();
    child = CProcess();
    if (StatusOf(started) == -1)
      pid = started;
    else
      ASSERT_TRUE(PollUntil([&] { return ProcessState(started) == 0; }));
  }
  ASSERT_NE(0, pid) << "every child ended before its handle was released";
  ASSERT_TRUE(PollUntil([&] { return StatusOf(pid) == 2; }));
  GetExitTbl().PrepareFork();
  GetExitTbl().RegisterChild(-1);  // as after a failed fork
  EXPECT_EQ(-2, StatusOf(pid));
}

// Reaps pid, waiting for it at most 10 seconds: its wait status, or -1 when
// waitpid failed (the status was taken by someone else) or it did not end.
int ReapWithin10s(pid_t pid) {
  int status = -1;
  pid_t got = 0;
  PollUntil([&] { return (got = waitpid(pid, &status, WNOHANG)) != 0; }, 10000);
  return got == pid ? status : -1;
}

// The handler reaps only the children of the table: a child that other code
// of the program started keeps its status for that code's own wait (pclose,
// waitpid on its fork()ed child), even while library children end beside it.
TEST(ExitTable, TheHandlerLeavesChildrenOutsideTheTableToTheirOwners) {
  CProcess started;
  started.Create(Kelu::stringEx("/bin/sh -c 'exit 0'"), Kelu::stringEx(), {}, -1, false, false);
  ASSERT_TRUE(started.Wait());
  const size_t before = GetExitTbl().GetSize();

  for (int call = 0; call < 20; ++call) {
    FILE* pipe = popen("exit 3", "r");
    ASSERT_NE(nullptr, pipe);
    // The child ends before pclose asks for its status.
    while (fgetc(pipe) != EOF) {
    }
    usleep(20000);
    const int status = pclose(pipe);
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 3)
        << "call " << call << ": pclose gave " << status;
  }

  fflush(nullptr);  // the child must not write out what was buffered here
  const pid_t own = fork();
  if (own == 0) _exit(5);
  ASSERT_GT(own, 0);
  int status = ReapWithin10s(own);
  EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 5) << status;

  // An ended child of the program's own stays a zombie for its owner, and
  // the library's children that end after it are reaped all the same.
  fflush(nullptr);  // the child must not write out what was buffered here
  const pid_t zombie = fork();
  if (zombie == 0) _exit(6);
  ASSERT_GT(zombie, 0);
  ASSERT_TRUE(PollUntil([&] { return ProcessState(zombie) == 'Z'; }));
  std::vector<int> libraryPids;
  for (int i = 0; i < 5; ++i) {
    CProcess child;
    child.Create(Kelu::stringEx("/bin/sh -c 'exit 1'"), Kelu::stringEx(), {}, -1, false, false);
    libraryPids.push_back(child.GetPID());
  }
  for (int pid : libraryPids) {
    EXPECT_TRUE(PollUntil([&] { return ProcessState(pid) == 0; }, 10000))
        << "library child " << pid << " left unreaped";
  }
  EXPECT_EQ('Z', ProcessState(zombie));
  status = ReapWithin10s(zombie);
  EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 6) << status;
  GetExitTbl().Purge();
  EXPECT_EQ(before, GetExitTbl().GetSize());
}

// Many children that end before they are registered stay unreaped until
// their registration, which finds every status.
TEST(ExitTable, ChildrenEndingBeforeRegistrationKeepTheirStatus) {
  const int kChildren = 100;
  CExitTbl& table = GetExitTbl();
  std::vector<pid_t> pids;
  for (int i = 0; i < kChildren; ++i) table.PrepareFork();
  for (int i = 0; i < kChildren; ++i) {
    fflush(nullptr);  // the child must not write out what was buffered here
    const pid_t pid = fork();
    if (pid == 0) _exit(i);
    ASSERT_GT(pid, 0);
    pids.push_back(pid);
  }
  // Every child has ended (reaped, or a zombie left for the table).
  for (pid_t pid : pids) {
    ASSERT_TRUE(PollUntil([&] {
      const char state = ProcessState(pid);
      return state == 0 || state == 'Z';
    }));
  }
  std::vector<CProcess> handles(kChildren);
  for (int i = 0; i < kChildren; ++i) {
    table.RegisterChild(pids[i]);
    handles[i].__SetPid(pids[i]);
  }
  for (int i = 0; i < kChildren; ++i) {
    EXPECT_TRUE(handles[i].Wait());
    EXPECT_EQ(i, handles[i].GetExitCode()) << "child " << i;
    EXPECT_EQ(0, ProcessState(pids[i])) << "child " << i << " left unreaped";
  }
}

TEST(ExitTable, ARegistrationOfAReusedPidStartsAFreshEntry) {
  CExitTbl& table = GetExitTbl();
  const int pid = kelu_test::kMissingPid - 1;  // no process has it
  table.PrepareFork();
  const uint64_t first = table.RegisterChild(pid);
  table.RecordWaitStatus(pid, 7 << 8);
  table.PrepareFork();
  const uint64_t second = table.RegisterChild(pid);
  ASSERT_NE(first, second);
  CExitTbl::ENTRY entry;
  ASSERT_TRUE(table.Find(pid, &entry));
  EXPECT_EQ(second, entry.serial);
  EXPECT_EQ(-1, entry.status);
  EXPECT_EQ(1, entry.handleCount);

  // A status reaped now is the second child's; the first keeps its own.
  table.RecordWaitStatus(pid, 3 << 8);
  ASSERT_TRUE(table.Find(pid, first, &entry));
  EXPECT_EQ(7, entry.status);
  EXPECT_EQ(1, entry.handleCount);
  ASSERT_TRUE(table.Find(pid, second, &entry));
  EXPECT_EQ(3, entry.status);

  // An ended child counts no new handle; each registration's handles go apart.
  EXPECT_EQ(0u, table.AddHandle(pid));
  table.ReleaseHandle(pid, first);
  EXPECT_FALSE(table.Find(pid, first, &entry));
  ASSERT_TRUE(table.Find(pid, second, &entry));
  EXPECT_EQ(1, entry.handleCount);
  table.ReleaseHandle(pid, second);
  EXPECT_FALSE(table.Find(pid, &entry));
}

// The children of this process, or those in state (a /proc state letter).
int CountChildren(char state = 0) {
  int count = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  while (const struct dirent* e = readdir(proc)) {
    const int pid = atoi(e->d_name);
    if (pid <= 0) continue;
    const std::string path = "/proc/" + std::string(e->d_name) + "/stat";
    int parent = 0;
    const char letter = kelu_test::StatState(path.c_str(), &parent);
    if (letter == 0) continue;
    if (parent == getpid() && (state == 0 || letter == state)) ++count;
  }
  closedir(proc);
  return count;
}

// Children whose handles are gone and that end all at once are every one
// reaped by the handler, without a later call into the table.
TEST(ExitTable, EveryChildIsReapedWhenManyEndAtOnce) {
  const int kChildren = 200;
  int gate[2];
  ASSERT_EQ(0, pipe(gate));
  ASSERT_EQ(0, fcntl(gate[1], F_SETFD, FD_CLOEXEC));
  // Each child waits for the end of the gate, which comes when it is closed.
  const std::string line = "/bin/sh -c 'read x <&" + std::to_string(gate[0]) + "'";
  for (int i = 0; i < kChildren; ++i) {
    CProcess child;
    child.Create(Kelu::stringEx(line.c_str()), Kelu::stringEx(), {}, -1, false, false);
  }
  close(gate[0]);
  ASSERT_EQ(kChildren, CountChildren());
  close(gate[1]);
  EXPECT_TRUE(PollUntil([] { return CountChildren() == 0; }, 10000))
      << CountChildren('Z') << " ended children left unreaped";
  GetExitTbl().Purge();
}

TEST(ExitTable, HandlerKeepsErrno) {
  errno = 4321;
  ChildTerminateHandler(SIGCHLD);
  EXPECT_EQ(4321, errno);
}

TEST(ExitTable, RecordedStatusIsTheExitValueOrTheSignalByte) {
  EXPECT_EQ(7, CExitTbl::RecordedStatus(7 << 8));
  EXPECT_EQ(255, CExitTbl::RecordedStatus(255 << 8));
  EXPECT_EQ(SIGKILL, CExitTbl::RecordedStatus(SIGKILL));
  EXPECT_EQ(SIGSEGV + 128, CExitTbl::RecordedStatus(SIGSEGV | 0x80));  // core image written
}

// Threads start, open, copy, signal, release and wait for children at once.
TEST(ExitTable, ConcurrentUse) {
  const int kThreads = 4;
  const int kRounds = 6;
  std::mutex mutex;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        // Odd rounds: a child that exits at once; even rounds: one that runs
        // until another handle ends it.
        const bool exits = r % 2 != 0;
        const int code = exits ? t * 10 + r : SIGKILL;
        CProcess child =
            exits ? StartRegisteredChild({"/bin/sh", "-c", "exit " + std::to_string(code)})
                  : StartRegisteredChild({"/bin/sleep", "30"});
        try {
          CProcess copy(child);
          if (!exits) {
            CProcess opened;
            opened.Open(child.GetPID());
            copy = opened;
            copy.Terminate();
          }
          const bool ended = copy.Wait();
          const int got = copy.GetExitCode();
          if (!ended || got != code || child.GetExitCode() != code) {
            std::lock_guard<std::mutex> lock(mutex);
            failures.push_back("child " + std::to_string(code) + " ended " + std::to_string(ended) +
                               " code " + std::to_string(got));
          }
        } catch (const procExp& e) {
          std::lock_guard<std::mutex> lock(mutex);
          failures.push_back("child " + std::to_string(code) + ": " + e.message.c_str());
          kill(child.GetPID(), SIGKILL);
          child.Wait();
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(failures.empty()) << failures.front();
}

// Fresh-process checks, run by RunInFreshProcess.

TEST(FreshProcess, DISABLED_FirstReleaseBuildsTheTable) {
  struct sigaction before;
  ASSERT_EQ(0, sigaction(SIGCHLD, nullptr, &before));
  ASSERT_EQ(SIG_DFL, before.sa_handler);
  { CProcess self; }
  struct sigaction after;
  ASSERT_EQ(0, sigaction(SIGCHLD, nullptr, &after));
  EXPECT_EQ(&Kelu::ChildTerminateAction, after.sa_sigaction);
  EXPECT_EQ(SA_NOCLDSTOP | SA_RESTART | SA_SIGINFO,
            after.sa_flags & (SA_NOCLDSTOP | SA_RESTART | SA_SIGINFO));
  EXPECT_EQ(0u, GetExitTbl().GetSize());
}

// Writes the last id handed out in this pid namespace, so that the next
// process gets pid + 1.
bool SetLastPid(int pid) {
  FILE* f = fopen("/proc/sys/kernel/ns_last_pid", "w");
  if (f == nullptr) return false;
  const bool written = fprintf(f, "%d", pid) > 0;
  return fclose(f) == 0 && written;
}

const int kNoPidControl = 77;

// Run in a pid namespace of its own, where the next id can be chosen.
TEST(FreshProcess, DISABLED_AReusedPidStartsAFreshEntry) {
  CProcess first;
  first.Create(Kelu::stringEx("/bin/sh -c 'exit 7'"), Kelu::stringEx(), {}, -1, false, false);
  const int pid = first.GetPID();
  // The SIGCHLD handler reaps it; the handle stays.
  ASSERT_TRUE(PollUntil([&] { return ProcessState(pid) == 0; }));
  if (!SetLastPid(pid - 1)) _exit(kNoPidControl);
  CProcess second;
  second.Create(Kelu::stringEx("/bin/sleep 30"), Kelu::stringEx(), {}, -1, false, false);
  ASSERT_EQ(pid, second.GetPID()) << "the id was not handed out again";
  KillOnExit guard{pid};
  const int nice = getpriority(PRIO_PROCESS, pid);

  // The new child is running, with no status of the first.
  EXPECT_FALSE(second.TryWait());
  EXPECT_FALSE(second.Wait(0));
  kelu_test::ExpectProcExp(15, kNoStatusText, [&] { second.GetExitCode(); });

  // The first keeps its status and never acts on the id again.
  EXPECT_TRUE(first.TryWait());
  EXPECT_TRUE(first.Wait());
  EXPECT_EQ(7, first.GetExitCode());
  EXPECT_FALSE(first.SendSignal(0));
  const std::string gone =
      "  error desc = no process or process group can be found corresponding to the specified pid";
  const struct {
    const char* what;
    int code;
    std::function<void()> call;
  } kRefused[] = {
      {"Terminate", 8, [&] { first.Terminate(); }},
      {"SuspendMainThread", 6, [&] { first.SuspendMainThread(); }},
      {"ResumeMainThread", 7, [&] { first.ResumeMainThread(); }},
      {"SendSignal", 31, [&] { first.SendSignal(SIGTERM); }},
      {"QueueSignal", 31, [&] { first.QueueSignal(SIGTERM, sigval()); }},
      {"SetPriority", 9, [&] { first.SetPriority(0); }},
      {"GetPriority", 9, [&] { first.GetPriority(); }},
      {"SetSchdPolicy", 9, [&] { first.SetSchdPolicy(SCHED_BATCH); }},
      {"GetTimes", 26, [&] {
         Kelu::CTimeSpan user;
         first.GetTimes(nullptr, nullptr, nullptr, &user);
       }},
      {"GetBinFilePath", 17, [&] { first.GetBinFilePath(); }},
  };
  for (const auto& c : kRefused) {
    try {
      c.call();
      ADD_FAILURE() << c.what << " acted on the id";
    } catch (const procExp& e) {
      EXPECT_EQ(c.code, e.code) << c.what;
      const std::string text = e.message.c_str();
      EXPECT_TRUE(text.find(gone) != std::string::npos ||
                  text.find("the child process has ended") != std::string::npos ||
                  text.find("error code = " + std::to_string(ESRCH)) != std::string::npos)
          << c.what << ": " << text;
    }
  }
  // Untouched by the refused calls: neither stopped nor ended (sleeping or,
  // on a loaded machine, still runnable).
  const char state = ProcessState(pid);
  EXPECT_TRUE(state != 0 && state != 'T' && state != 't' && state != 'Z' && state != 'X')
      << "state " << state;
  EXPECT_EQ(nice, getpriority(PRIO_PROCESS, pid));

  // Opening the id counts a handle of the new child; releasing the first
  // leaves the new child's entry alone.
  CProcess opened;
  opened.Open(pid);
  first = CProcess();
  CExitTbl::ENTRY entry;
  ASSERT_TRUE(Find(pid, &entry));
  EXPECT_EQ(2, entry.handleCount);
  opened.Terminate();
  EXPECT_TRUE(second.Wait());
  EXPECT_EQ(SIGKILL, second.GetExitCode());
}

TEST(ExitTable, AReusedPidNeverMixesTwoChildrenUp) {
  const int status = kelu_test::RunInNewPidNamespace("AReusedPidStartsAFreshEntry");
  if (status == kelu_test::kNoNamespace) {
    GTEST_SKIP() << "no user and pid namespace may be made here (unshare -Urpf --mount-proc)";
  }
  if (status == kNoPidControl) GTEST_SKIP() << "the next pid cannot be chosen (ns_last_pid)";
  EXPECT_EQ(0, status);
}

using SigactionFn = decltype(&::sigaction);
int RefusingSigaction(int, const struct sigaction*, struct sigaction*) {
  errno = EINVAL;
  return -1;
}

TEST(FreshProcess, DISABLED_ATableThatCannotBeBuiltIsTriedAgain) {
  {
    ScopedSeam<SigactionFn> refuse(GetProcessPosixCalls().sigaction, RefusingSigaction);
    try {
      GetExitTbl();
      ADD_FAILURE() << "the table was built";
    } catch (const procExp& e) {
      EXPECT_EQ(34, e.code);
      EXPECT_EQ(kelu_test::Lines({"CExitTbl::CExitTbl - failed setup the child terminate handler",
                                  "  error code = " + std::to_string(EINVAL),
                                  "  error desc = unsupport signal number"}),
                e.message.c_str());
    }
    try {
      { CProcess self; }
      ADD_FAILURE() << "the release succeeded";
    } catch (const procExp& e) {
      EXPECT_EQ(4, e.code);
      const std::string expected = kelu_test::Lines(
          {"CProcess::__CloseProcess - error close process",
           "  pid               = " + std::to_string(getpid()),
           "  system error no   = " + std::to_string(EINVAL),
           "  system error desc = " + std::string(Kelu::GetSysErrorDesc(EINVAL).c_str())});
      EXPECT_EQ(expected, e.message.c_str());
    }
  }
  EXPECT_NO_THROW(GetExitTbl());
}

TEST(ExitTable, FirstAccessBuildsTheTableAndInstallsTheHandler) {
  EXPECT_EQ(0, kelu_test::RunInFreshProcess("FirstReleaseBuildsTheTable"));
}

TEST(ExitTable, TableThatCannotBeBuiltIsTriedAgain) {
  EXPECT_EQ(0, kelu_test::RunInFreshProcess("ATableThatCannotBeBuiltIsTriedAgain"));
}

}  // namespace
