#include "platform/errhnd.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <new>

#include "platform/internal/signal_text.h"
#include "platform/loghook.h"
#include "platform/nocancel.h"
#include "platform/procinit.h"
#include "string/errmsg.h"
#include "string/klexp.h"

namespace Kelu {

namespace {

// The signals that must not end the process, ignored at start-up.
const int kStartupIgnored[] = {SIGPIPE, SIGURG, SIGTTIN, SIGTTOU, SIGXFSZ, SIGXCPU};

// Zero at load; counted by static initialisers, which run on one thread.
int32_t initCounter = 0;

// Re-entry state of the handlers: the first entry writes the record, a later
// one (on any thread) exits at once.
std::atomic<uint64_t> outOfMemoryEntries(0);
std::atomic<uint64_t> terminateEntries(0);
std::atomic<uint64_t> fatalSignalEntered(0);

const char kModule[] = "util.errhnd";
const char kUnexpected[] = "an unexpected exception has occured, process aborted";
const char kSignalPrefix[] = "unrecoverable underlaying error ocurred: ";

// The signals the installation moved to ignored from another disposition.
// Filled by static initialisers (one thread), read afterwards.
sigset_t startupIgnored;
bool startupIgnoredReady = false;

// Each fatal handler first says in one line on standard error what ended the
// process: the program's name, ": ", and the first line of its record (for an
// unexpected exception, " @ " and the first line of the exception's message
// follow). Built in fixed storage and written with write(2): the handler may
// run with no memory left, or inside a signal that interrupted the allocator.
// Control characters are shown as '?', so that no terminal takes a message's
// bytes as commands.
constexpr size_t kLineCapacity = 1024;

// Appends text up to its first line feed (or its end) to line, as far as
// room allows.
void AppendFirstLine(char* line, size_t& length, const char* text) KL_NOTHROW {
  for (; *text != '\0' && *text != '\n' && length < kLineCapacity - 1; ++text) {
    const unsigned char c = static_cast<unsigned char>(*text);
    line[length++] = c < 0x20 || c == 0x7f ? '?' : *text;
  }
}

// The line: the program's name, ": ", text, and when tail is not empty,
// joiner and tail's first line.
void WriteFatalLine(const char* text, const char* joiner = "",
                    const char* tail = nullptr) KL_NOTHROW {
  char line[kLineCapacity];
  size_t length = 0;
  const char* name = program_invocation_short_name;
  if (name != nullptr && *name != '\0') {
    AppendFirstLine(line, length, name);
    AppendFirstLine(line, length, ": ");
  }
  AppendFirstLine(line, length, text);
  if (tail != nullptr && *tail != '\0') {
    AppendFirstLine(line, length, joiner);
    AppendFirstLine(line, length, tail);
  }
  line[length++] = '\n';
  CNoCancelGuard noCancel;  // the process ends: nothing unwinds here
  // Again with the rest after a short count (a signal may cut a write to a
  // terminal); given up when standard error takes nothing.
  for (size_t done = 0; done < length;) {
    const ssize_t written = write(STDERR_FILENO, line + done, length - done);
    if (written > 0) {
      done += static_cast<size_t>(written);
    } else if (written == 0 || errno != EINTR) {
      break;
    }
  }
}

// A fatal handler never waits for good. Its line may meet a standard error
// that blocks (a full pipe), and its record goes through the default log,
// whose locks another thread may hold while it waits forever (a logger
// blocked on a full pipe), and whose writes may themselves block or need an
// allocator lock that the interrupted code holds. So before it writes
// anything, each handler arms a watchdog: when the line, the record and the
// flush have not finished within kRecordSeconds, the process ends with status
// 255 all the same. Under ThreadSanitizer the record's first allocation stops
// the handler while the run-time reports that call and matches its stack
// against the suppressions (symbolizing it in another process), seconds on a
// loaded machine; the bound is longer there.
#if defined(__SANITIZE_THREAD__)
#define KELU_ERRHND_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KELU_ERRHND_TSAN 1
#endif
#endif
#ifdef KELU_ERRHND_TSAN
const unsigned kRecordSeconds = 10;
#else
const unsigned kRecordSeconds = 2;
#endif

std::atomic<bool> watchdogArmed(false);

void OnWatchdog(int) { _exit(-1); }

// Arms the watchdog. Only the first handler of the process arms it;
// async-signal-safe.
void ArmWatchdog() KL_NOTHROW {
  if (watchdogArmed.exchange(true)) return;
  struct sigaction action;
  memset(&action, 0, sizeof action);
  sigemptyset(&action.sa_mask);
  AddReservedSignals(&action.sa_mask);  // no cancellation unwinds the watchdog
  action.sa_handler = OnWatchdog;
  sigaction(SIGALRM, &action, nullptr);
  sigset_t alarmOnly;
  sigemptyset(&alarmOnly);
  sigaddset(&alarmOnly, SIGALRM);
  pthread_sigmask(SIG_UNBLOCK, &alarmOnly, nullptr);
  alarm(kRecordSeconds);
}

// The memory-exhaustion and terminate handlers share their steps.
[[noreturn]] void LogOnceAndExit(std::atomic<uint64_t>& entries, const char* message) {
  // A process that ends acts on no cancellation: its line and record are
  // written, and a thread unwound here would leave the process running.
  CNoCancelGuard noCancel;
  if (entries.fetch_add(1) == 0) {
    ArmWatchdog();
    WriteFatalLine(message);
    stringEx module, text;
    module.attach(kModule);  // Views of the literals: nothing to allocate.
    text.attach(message);
    HookLog(HOOK_LOG_FATAL, module, text);
    HookFlushLog();
  }
  _exit(-1);
}

CErrHndInit errHndInit;
CProcInit procInit;

}  // namespace

CErrHndInit::CErrHndInit() KL_NOTHROW {
  if (initCounter++ != 0) return;
  PlatformStartupHook();
  InstallHandlers();
}

void CErrHndInit::InstallHandlers() KL_NOTHROW {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  sigemptyset(&action.sa_mask);
  action.sa_handler = SIG_IGN;
  if (!startupIgnoredReady) {
    sigemptyset(&startupIgnored);
    startupIgnoredReady = true;
  }
  for (int signo : kStartupIgnored) {
    struct sigaction previous;
    if (sigaction(signo, &action, &previous) == 0 && previous.sa_handler != SIG_IGN) {
      sigaddset(&startupIgnored, signo);
    }
  }
  // The process ends there: no cancellation may unwind the thread out of the
  // handler and leave the process running.
  AddReservedSignals(&action.sa_mask);
  action.sa_sigaction = OnFatalSignal;
  action.sa_flags = SA_SIGINFO;
  for (int signo : {SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGSYS, SIGTRAP}) {
    sigaction(signo, &action, nullptr);
  }

  // Set during static initialisation on the main thread, so every thread
  // created later inherits the block.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGRTMIN);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

  std::set_new_handler(OnOutOfMemory);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // Declared lists need it.
  std::set_unexpected(OnUnexpectedException);
#pragma GCC diagnostic pop
  std::set_terminate(OnTerminate);
}

void GetStartupIgnoredSignals(sigset_t* set) KL_NOTHROW {
  if (startupIgnoredReady) {
    *set = startupIgnored;
  } else {
    sigemptyset(set);
  }
}

void ResetStartupIgnoredSignals() KL_NOTHROW {
  if (!startupIgnoredReady) return;
  for (int signo : kStartupIgnored) {
    if (sigismember(&startupIgnored, signo) != 1) continue;
    struct sigaction action;
    if (sigaction(signo, nullptr, &action) != 0 || action.sa_handler != SIG_IGN) continue;
    memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    action.sa_handler = SIG_DFL;
    sigaction(signo, &action, nullptr);
  }
}

int32_t* CErrHndInit::GetInitCounter() KL_NOTHROW { return &initCounter; }

void PlatformStartupHook() KL_NOTHROW {}

void AbortProcess(bool flushLog) KL_NOTHROW {
  CNoCancelGuard noCancel;  // as LogOnceAndExit
  if (flushLog) {
    ArmWatchdog();  // the caller has logged why
    HookFlushLog();
  }
  _exit(-1);
}

namespace {
// This thread's out-of-memory hook. Constant-initialised.
thread_local OutOfMemoryHook t_outOfMemoryHook = nullptr;
}  // namespace

OutOfMemoryHook SetThreadOutOfMemoryHook(OutOfMemoryHook hook) KL_NOTHROW {
  const OutOfMemoryHook before = t_outOfMemoryHook;
  t_outOfMemoryHook = hook;
  return before;
}

void OnOutOfMemory() {
  if (t_outOfMemoryHook != nullptr) t_outOfMemoryHook();
  LogOnceAndExit(outOfMemoryEntries, "not enough memory, process aborted");
}

void OnTerminate() KL_NOTHROW {
  LogOnceAndExit(terminateEntries, "process has been terminated in an unexpected way");
}

void OnUnexpectedException() KL_NOTHROW {
  CNoCancelGuard noCancel;  // as LogOnceAndExit
  stringEx message;
  try {
    throw;
  } catch (const klExp& e) {
    message = e.message;
  } catch (const std::exception& e) {
    message.append(e.what());
  } catch (...) {
    message.append("unknown system error");
  }
  ArmWatchdog();
  WriteFatalLine(kUnexpected, " @ ", message.c_str());
  const stringEx text = CErrMsg(kUnexpected).Inner(message).Text();
  HookLogF(HOOK_LOG_FATAL, kModule, "%s", text.c_str());
  HookFlushLog();
  _exit(-1);
}

void OnFatalSignal(int, siginfo_t* info, void* context) KL_NOTHROW {
  CNoCancelGuard noCancel;  // as LogOnceAndExit
  if (fatalSignalEntered.exchange(1) != 0) _exit(-1);
  // Built in fixed storage: the interrupted code may hold the allocator's locks.
  char description[platform_internal::kSignalTextCapacity];
  platform_internal::FormatSignalInfo(*info, context, description, sizeof description);
  ArmWatchdog();
  WriteFatalLine(kSignalPrefix, "", description);
  HookLogF(HOOK_LOG_FATAL, kModule, "%s%s", kSignalPrefix, description);
  HookFlushLog();
  _exit(-1);
}

stringEx DescribeSignalInfo(const siginfo_t& info, const void* context) {
  char description[platform_internal::kSignalTextCapacity];
  platform_internal::FormatSignalInfo(info, context, description, sizeof description);
  return stringEx(description);
}

}  // namespace Kelu
