// The budget of a load: see regbudget.h.
#include "registry/internal/regbudget.h"

#include "platform/errhnd.h"
#include "registry/internal/regcore.h"
#include "registry/regimage.h"
#include "string/errmsg.h"

namespace Kelu {
namespace reg_internal {

thread_local bool t_loadOpen = false;

namespace {

// The load under way on this thread: what it may still build, its limit,
// and how its failures read. Constant-initialised.
thread_local int64_t t_left = 0;
thread_local int64_t t_limit = 0;
thread_local const char* t_where = nullptr;
thread_local regExp (*t_wrap)(const stringEx& text) = nullptr;
thread_local const stringEx* t_outOfMemory = nullptr;

[[noreturn]] void TooLarge() {
  ThrowBuilt([] {
    const stringEx text = CErrMsg(t_where, "store too large for one load")
                              .Field("load limit", static_cast<long long>(t_limit))
                              .Text();
    return t_wrap != nullptr ? t_wrap(text) : regExp(text, 4);
  });
}

}  // namespace

void LoadBudget::Open(const char* where, regExp (*wrap)(const stringEx& text),
                      const stringEx& outOfMemory) KL_NOTHROW {
  SetThreadOutOfMemoryHook(ThrowLoadMemory);
  t_loadOpen = true;
  t_limit = RegLoadLimit.load(std::memory_order_relaxed);
  t_left = t_limit;
  t_where = where;
  t_wrap = wrap;
  t_outOfMemory = &outOfMemory;
}

void LoadBudget::Close() KL_NOTHROW {
  t_loadOpen = false;
  SetThreadOutOfMemoryHook(nullptr);
}

void Charge(int64_t bytes) KL_THROWS(regExp) {
  if (!t_loadOpen) return;
  t_left -= bytes;
  if (t_left < 0) TooLarge();
}

void CheckRoom(int64_t bytes) KL_THROWS(regExp) {
  if (t_loadOpen && bytes > t_left) TooLarge();
}

void ThrowLoadMemory() {
  // A load run before the store's start-up built the text says it plainly.
  if (t_outOfMemory == nullptr || t_outOfMemory->empty()) {
    throw LoadMemoryExp(stringEx(stringEx::ATTACH, "not enough memory for the load"));
  }
  throw LoadMemoryExp(*t_outOfMemory);
}

void RethrowOutOfMemory() {
  if (t_loadOpen) ThrowLoadMemory();
  throw;
}

}  // namespace reg_internal
}  // namespace Kelu
