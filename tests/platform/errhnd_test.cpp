#include "platform/errhnd.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <new>
#include <string>
#include <thread>

#include "string/klexp.h"
#include "common/sanitizer.h"

namespace {

using Kelu::CErrHndInit;
using ::testing::ExitedWithCode;

const int kIgnoredSignals[] = {SIGPIPE, SIGURG, SIGTTIN, SIGTTOU, SIGXFSZ, SIGXCPU};
const int kFatalSignals[] = {SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGSYS, SIGTRAP};

struct sigaction DispositionOf(int signo) {
  struct sigaction action;
  sigaction(signo, nullptr, &action);
  return action;
}

bool RtMinBlockedHere() {
  sigset_t blocked;
  pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
  return sigismember(&blocked, SIGRTMIN) == 1;
}

TEST(ErrHnd, StartupInstalledEveryHandler) {
  for (int signo : kIgnoredSignals) {
    EXPECT_EQ(SIG_IGN, DispositionOf(signo).sa_handler) << signo;
  }
  for (int signo : kFatalSignals) {
    const struct sigaction action = DispositionOf(signo);
    EXPECT_EQ(&Kelu::OnFatalSignal, action.sa_sigaction) << signo;
    EXPECT_EQ(SA_SIGINFO, action.sa_flags & (SA_SIGINFO | SA_RESETHAND | SA_NODEFER)) << signo;
  }
  EXPECT_TRUE(RtMinBlockedHere());
  bool blockedInNewThread = false;
  std::thread([&blockedInNewThread] { blockedInNewThread = RtMinBlockedHere(); }).join();
  EXPECT_TRUE(blockedInNewThread);

  EXPECT_EQ(&Kelu::OnOutOfMemory, std::get_new_handler());
  EXPECT_EQ(&Kelu::OnTerminate, std::get_terminate());
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  EXPECT_EQ(&Kelu::OnUnexpectedException, std::get_unexpected());
#pragma GCC diagnostic pop
}

TEST(ErrHnd, LaterConstructionsCountButInstallNothing) {
  const int32_t before = *CErrHndInit::GetInitCounter();
  EXPECT_GE(before, 1);
  signal(SIGURG, SIG_DFL);
  CErrHndInit second;
  CErrHndInit third;
  EXPECT_EQ(before + 2, *CErrHndInit::GetInitCounter());
  EXPECT_EQ(SIG_DFL, DispositionOf(SIGURG).sa_handler);
  CErrHndInit::InstallHandlers();
  EXPECT_EQ(SIG_IGN, DispositionOf(SIGURG).sa_handler);
}

void OnUrgent(int) {}

// The signals the installation moved to ignored are the library's own: a
// process about to replace its image sets those back to their default, and
// leaves a caught one alone.
TEST(ErrHnd, OnlyTheSignalsTheInstallationIgnoredAreReset) {
  signal(SIGURG, SIG_DFL);
  CErrHndInit::InstallHandlers();
  sigset_t recorded;
  Kelu::GetStartupIgnoredSignals(&recorded);
  EXPECT_EQ(1, sigismember(&recorded, SIGURG));
  EXPECT_EQ(0, sigismember(&recorded, SIGUSR1));

  Kelu::ResetStartupIgnoredSignals();
  EXPECT_EQ(SIG_DFL, DispositionOf(SIGURG).sa_handler);
  signal(SIGURG, OnUrgent);
  Kelu::ResetStartupIgnoredSignals();
  EXPECT_EQ(&OnUrgent, DispositionOf(SIGURG).sa_handler);
  CErrHndInit::InstallHandlers();
  for (int signo : kIgnoredSignals) {
    EXPECT_EQ(SIG_IGN, DispositionOf(signo).sa_handler) << signo;
  }
}

TEST(ErrHnd, IgnoredSignalsLeaveTheProcessRunning) {
  for (int signo : kIgnoredSignals) raise(signo);

  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  close(fds[0]);
  EXPECT_EQ(-1, write(fds[1], "x", 1));
  EXPECT_EQ(EPIPE, errno);
  close(fds[1]);
}

// The statements below end the process; each runs in a child.
// A page that may not be touched: writing to it raises SIGSEGV.
volatile int* Forbidden() {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return static_cast<volatile int*>(page);
}
#ifndef KELU_TEST_SANITIZED
char* volatile allocationSink = nullptr;
#endif

void ThrowThroughDeclaredList() KL_THROWS(Kelu::semExp) {
  throw Kelu::threadExp(Kelu::stringEx("not a semaphore failure"), 7);
}

void ThrowInt() { throw 42; }
void ThrowIntThroughEmptyList() KL_NOTHROW { ThrowInt(); }

TEST(ErrHndDeathTest, FatalEndsExitWithStatus255) {
  EXPECT_EXIT(*Forbidden() = 1, ExitedWithCode(255), "");
  EXPECT_EXIT(raise(SIGFPE), ExitedWithCode(255), "");
  EXPECT_EXIT(raise(SIGBUS), ExitedWithCode(255), "");
  EXPECT_EXIT(std::thread([] { throw 1; }).join(), ExitedWithCode(255), "");
  EXPECT_EXIT(ThrowThroughDeclaredList(), ExitedWithCode(255), "");
  EXPECT_EXIT(ThrowIntThroughEmptyList(), ExitedWithCode(255), "");
  EXPECT_EXIT(Kelu::AbortProcess(true), ExitedWithCode(255), "");
  EXPECT_EXIT(Kelu::AbortProcess(false), ExitedWithCode(255), "");
}

TEST(ErrHndDeathTest, UnexpectedExceptionHandlerEndsTheProcess) {
  // Reached only through the handler, never through terminate.
  EXPECT_EXIT(
      {
        std::set_terminate([] { _exit(3); });
        ThrowThroughDeclaredList();
      },
      ExitedWithCode(255), "");
}

TEST(ErrHndDeathTest, MemoryExhaustionExitsWithStatus255) {
#ifdef KELU_TEST_SANITIZED
  // The sanitizers' allocators report exhaustion themselves, bypassing the new
  // handler; call the installed handler as operator new would.
  EXPECT_EXIT(std::get_new_handler()(), ExitedWithCode(255), "");
#else
  EXPECT_EXIT(
      {
        volatile size_t huge = size_t{1} << 62;
        allocationSink = new char[huge];
      },
      ExitedWithCode(255), "");
#endif
}

// A thread's out-of-memory hook turns exhaustion there into what the hook
// throws; once it is taken away, exhaustion ends the process again.
TEST(ErrHndDeathTest, AThreadsOutOfMemoryHookThrowsInsteadOfEndingTheProcess) {
  struct Exhausted {};
  EXPECT_EXIT(
      {
        const Kelu::OutOfMemoryHook before =
            Kelu::SetThreadOutOfMemoryHook([] { throw Exhausted(); });
        bool thrown = false;
        try {
          std::get_new_handler()();
        } catch (const Exhausted&) {
          thrown = true;
        }
        Kelu::SetThreadOutOfMemoryHook(before);
        if (!thrown) _exit(4);
        std::get_new_handler()();
        _exit(5);
      },
      ExitedWithCode(255), "");
}

// Runs body in a forked child whose standard error is a pipe: its exit
// status (-1 when it did not exit) and everything it wrote there.
struct ChildEnd {
  int status;
  std::string err;
};
ChildEnd RunChild(void (*body)()) {
  int fds[2];
  if (pipe(fds) != 0) return ChildEnd{-2, ""};
  fflush(nullptr);  // the child must not write out what was buffered here
  const pid_t child = fork();
  if (child == 0) {
    dup2(fds[1], STDERR_FILENO);
    close(fds[0]);
    close(fds[1]);
    alarm(static_cast<unsigned>(kelu_test::HangBound(30)));  // a hang ends with SIGALRM
    body();
    _exit(0);
  }
  close(fds[1]);
  ChildEnd end{-1, ""};
  char buffer[4096];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) != 0) {
    if (n > 0) {
      end.err.append(buffer, static_cast<size_t>(n));
    } else if (errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) end.status = WEXITSTATUS(status);
  return end;
}

// Memory runs out for real: the address space is capped a little above what
// the process holds, and blocks are taken until operator new finds none.
void ExhaustMemory() {
#ifdef KELU_TEST_SANITIZED
  // The sanitizers' allocators report exhaustion themselves, bypassing the new
  // handler; call the installed handler as operator new would.
  std::get_new_handler()();
#else
  long pages = 0;
  FILE* statm = fopen("/proc/self/statm", "r");
  if (statm == nullptr || fscanf(statm, "%ld", &pages) != 1) _exit(3);
  fclose(statm);
  const rlim_t cap =
      static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{64} << 20);
  const struct rlimit limit = {cap, cap};
  if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(4);
  for (;;) allocationSink = new char[1 << 20];
#endif
}

// Each fatal handler says in one line on standard error what ended the
// process, with no default log installed (and without allocating: the first
// case has no memory left to allocate).
TEST(ErrHnd, EachFatalEndSaysItsLineOnStandardError) {
  const std::string name = program_invocation_short_name;
  const struct {
    void (*body)();
    std::string line;
  } kCases[] = {
      {ExhaustMemory, name + ": not enough memory, process aborted\n"},
      {[] { std::terminate(); }, name + ": process has been terminated in an unexpected way\n"},
      {[] { ThrowThroughDeclaredList(); },
       name + ": an unexpected exception has occured, process aborted @ not a semaphore "
              "failure\n"},
      {[] { *Forbidden() = 1; },
       name + ": unrecoverable underlaying error ocurred: invalid memory reference\n"},
  };
  for (const auto& c : kCases) {
    const ChildEnd end = RunChild(c.body);
    EXPECT_EQ(255, end.status) << c.line;
    EXPECT_EQ(c.line, end.err);
  }
}

TEST(ErrHnd, SignalDescriptionsFollowTheTables) {
  struct Case {
    int signo;
    int code;
    const char* head;  // Headline, number line and reason line.
  };
  const std::string number = "\n  signal number   = ";
  const Case kCases[] = {
      {SIGSEGV, SEGV_MAPERR, "invalid memory reference|%d (SIGSEGV)|Address not mapped to object"},
      {SIGSEGV, SEGV_ACCERR,
       "invalid memory reference|%d (SIGSEGV)|Invalid permissions for mapped object"},
      {SIGSEGV, 0, "invalid memory reference|%d (SIGSEGV)|Unknown Reason"},
      {SIGILL, ILL_ILLOPC, "illegal instruction|%d (SIGILL)|Illegal opcode"},
      {SIGILL, ILL_BADSTK, "illegal instruction|%d (SIGILL)|Internal stack error"},
      {SIGFPE, FPE_INTDIV, "arithmetic exception|%d (SIGFPE)|Integer divide by zero"},
      {SIGFPE, FPE_INTOVF, "arithmetic exception|%d (SIGFPE)|Integer overflow"},
      {SIGFPE, FPE_FLTDIV, "arithmetic exception|%d (SIGFPE)|Unknown Reason"},
      {SIGFPE, FPE_FLTSUB, "arithmetic exception|%d (SIGFPE)|Subscript out of range"},
      {SIGFPE, -6, "arithmetic exception|%d (SIGFPE)|Unknown Reason"},
      {SIGBUS, BUS_ADRALN, "hardware fault|%d (SIGBUS)|Invalid address alignment"},
      {SIGBUS, BUS_ADRERR, "hardware fault|%d (SIGBUS)|Nonexistent physical address"},
      {SIGTRAP, 1, "a breakpoint has reached|%d (SIGTRAP)|none"},
      {SIGSYS, 1, "invalid system call|%d (SIGSYS)|"},
      {SIGUSR1, 0, "unknown system error|%d|unknown"},
  };
  for (const Case& c : kCases) {
    siginfo_t info;
    memset(&info, 0, sizeof info);
    info.si_signo = c.signo;
    info.si_code = c.code;
    info.si_errno = EACCES;
    info.si_addr = reinterpret_cast<void*>(0x7f001234);

    std::string head = c.head;
    const size_t bar1 = head.find('|'), bar2 = head.rfind('|');
    std::string numberLine = head.substr(bar1 + 1, bar2 - bar1 - 1);
    numberLine.replace(numberLine.find("%d"), 2, std::to_string(c.signo));
    const std::string expected =
        head.substr(0, bar1) + number + numberLine +
        "\n  reason code     = " + head.substr(bar2 + 1) + " (" + std::to_string(c.code) +
        ")\n  pid             = " + std::to_string(getpid()) +
        "\n  tid             = " + std::to_string(static_cast<uint64_t>(pthread_self())) +
        "\n  error number    = " + strerror(EACCES) + " (" + std::to_string(EACCES) +
        ")\n  roughly address = 0x7f001234\n  thread context  = (nil)";
    EXPECT_EQ(expected, Kelu::DescribeSignalInfo(info, nullptr).c_str())
        << c.signo << "/" << c.code;
  }
}

TEST(ErrHnd, SignalDescriptionShowsNullAddressAndContext) {
  siginfo_t info;
  memset(&info, 0, sizeof info);
  info.si_signo = SIGSEGV;
  info.si_code = SEGV_MAPERR;
  info.si_errno = 0;
  const std::string text = Kelu::DescribeSignalInfo(info, reinterpret_cast<void*>(0xabc0)).c_str();
  EXPECT_NE(std::string::npos, text.find("\n  error number    = Success (0)\n"));
  EXPECT_NE(std::string::npos, text.find("\n  roughly address = (nil)\n"));
  const std::string last = "\n  thread context  = 0xabc0";
  EXPECT_EQ(text.size() - last.size(), text.rfind(last));
}

}  // namespace
