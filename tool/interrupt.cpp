// The signals that stop a run.
#include "interrupt.h"

#include <signal.h>

#include "string/errmsg.h"

namespace Kelu {

interruptExp::~interruptExp() KL_NOTHROW {}

namespace {

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kCount = sizeof(kSignals) / sizeof(kSignals[0]);

// Which of kSignals are caught: set before their handler is installed.
bool g_caught[kCount] = {};

volatile sig_atomic_t g_signal = 0;

// Gives signal its default action back (safe in a signal handler).
void SetDefaultAction(int signal) {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

void OnInterrupt(int signal) {
  if (g_signal == 0) g_signal = signal;
  // Only the first is noted: the next one caught here ends the process. One
  // ignored from the start stays so.
  for (int i = 0; i < kCount; ++i) {
    if (g_caught[i]) SetDefaultAction(kSignals[i]);
  }
}

}  // namespace

void CatchInterrupts() KL_NOTHROW {
  struct sigaction action = {};
  action.sa_handler = OnInterrupt;
  // The calls under way go on: the run looks for the signal between writes.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const int signal : kSignals) sigaddset(&action.sa_mask, signal);
  for (int i = 0; i < kCount; ++i) {
    struct sigaction previous;
    if (sigaction(kSignals[i], nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN) {
      g_caught[i] = true;
      sigaction(kSignals[i], &action, nullptr);
    }
  }
}

int InterruptSignal() KL_NOTHROW { return g_signal; }

void StopIfInterrupted() {
  const int signal = g_signal;
  if (signal == 0) return;
  throw interruptExp(CErrMsg("kestrum", stringEx("interrupted by ") + InterruptName(signal)).Text(),
                     signal);
}

const char* InterruptName(int signal) KL_NOTHROW {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
  }
  return "a signal";
}

void EndBySignal(int signal) KL_NOTHROW {
  SetDefaultAction(signal);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal);
}

}  // namespace Kelu
