#include "platform/loghook.h"

#include <atomic>

#include "platform/nocancel.h"

namespace Kelu {
namespace {

// Constant-initialised: usable before and after every static object.
std::atomic<const LogHooks*> installed(nullptr);

}  // namespace

void SetLogHooks(const LogHooks* hooks) KL_NOTHROW { installed.store(hooks); }

// Nothing unwinds here: the writers run with cancellation held off (a
// request made meanwhile waits for the caller's next cancellation point).
void HookLog(int level, const stringEx& module, const stringEx& message) KL_NOTHROW {
  const LogHooks* hooks = installed.load();
  if (hooks == nullptr) return;
  CNoCancelGuard noCancel;
  hooks->log(level, module, message);
}

void HookLogF(int level, const char* module, const char* format, ...) KL_NOTHROW {
  const LogHooks* hooks = installed.load();
  if (hooks == nullptr) return;
  CNoCancelGuard noCancel;  // as HookLog
  va_list args;
  va_start(args, format);
  hooks->logV(level, module, format, args);
  va_end(args);
}

void HookFlushLog() KL_NOTHROW {
  const LogHooks* hooks = installed.load();
  if (hooks == nullptr) return;
  CNoCancelGuard noCancel;  // as HookLog
  hooks->flush();
}

}  // namespace Kelu
