#include "platform/loghook.h"

#include <atomic>

namespace Kelu {
namespace {

// Constant-initialised: usable before and after every static object.
std::atomic<const LogHooks*> installed(nullptr);

}  // namespace

void SetLogHooks(const LogHooks* hooks) KL_NOTHROW { installed.store(hooks); }

void HookLog(int level, const stringEx& module, const stringEx& message) KL_NOTHROW {
  const LogHooks* hooks = installed.load();
  if (hooks != nullptr) hooks->log(level, module, message);
}

void HookLogF(int level, const char* module, const char* format, ...) KL_NOTHROW {
  const LogHooks* hooks = installed.load();
  if (hooks == nullptr) return;
  va_list args;
  va_start(args, format);
  hooks->logV(level, module, format, args);
  va_end(args);
}

void HookFlushLog() KL_NOTHROW {
  const LogHooks* hooks = installed.load();
  if (hooks != nullptr) hooks->flush();
}

}  // namespace Kelu
