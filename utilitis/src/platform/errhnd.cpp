#include "platform/errhnd.h"

#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <new>

#include "platform/internal/signal_text.h"
#include "platform/loghook.h"
#include "platform/procinit.h"
#include "string/errmsg.h"
#include "string/klexp.h"

namespace Kelu {

namespace {

// Zero at load; counted by static initialisers, which run on one thread.
int32_t initCounter = 0;

// Re-entry state of the handlers: the first entry writes the record, a later
// one (on any thread) exits at once.
std::atomic<uint64_t> outOfMemoryEntries(0);
std::atomic<uint64_t> terminateEntries(0);
std::atomic<uint64_t> fatalSignalEntered(0);

const char kModule[] = "util.errhnd";

// The memory-exhaustion and terminate handlers share their steps.
[[noreturn]] void LogOnceAndExit(std::atomic<uint64_t>& entries, const char* message) {
  if (entries.fetch_add(1) == 0) {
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
  for (int signo : {SIGPIPE, SIGURG, SIGTTIN, SIGTTOU, SIGXFSZ, SIGXCPU}) {
    sigaction(signo, &action, nullptr);
  }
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

int32_t* CErrHndInit::GetInitCounter() KL_NOTHROW { return &initCounter; }

void PlatformStartupHook() KL_NOTHROW {}

void AbortProcess(bool flushLog) KL_NOTHROW {
  if (flushLog) HookFlushLog();
  _exit(-1);
}

void OnOutOfMemory() KL_NOTHROW {
  LogOnceAndExit(outOfMemoryEntries, "not enough memory, process aborted");
}

void OnTerminate() KL_NOTHROW {
  LogOnceAndExit(terminateEntries, "process has been terminated in an unexpected way");
}

void OnUnexpectedException() KL_NOTHROW {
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
  const stringEx text =
      CErrMsg("an unexpected exception has occured, process aborted").Inner(message).Text();
  HookLogF(HOOK_LOG_FATAL, kModule, "%s", text.c_str());
  HookFlushLog();
  _exit(-1);
}

void OnFatalSignal(int, siginfo_t* info, void* context) KL_NOTHROW {
  if (fatalSignalEntered.exchange(1) != 0) _exit(-1);
  // Built in fixed storage: the interrupted code may hold the allocator's locks.
  char description[platform_internal::kSignalTextCapacity];
  platform_internal::FormatSignalInfo(*info, context, description, sizeof description);
  HookLogF(HOOK_LOG_FATAL, kModule, "unrecoverable underlaying error ocurred: %s", description);
  HookFlushLog();
  _exit(-1);
}

stringEx DescribeSignalInfo(const siginfo_t& info, const void* context) {
  char description[platform_internal::kSignalTextCapacity];
  platform_internal::FormatSignalInfo(info, context, description, sizeof description);
  return stringEx(description);
}

}  // namespace Kelu
