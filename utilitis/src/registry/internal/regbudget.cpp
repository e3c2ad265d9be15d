// The budget of a load: see regbudget.h.
#include "registry/internal/regbudget.h"

#include "registry/internal/regcore.h"
#include "registry/regimage.h"
#include "string/errmsg.h"

namespace Kelu {
namespace reg_internal {

namespace {

// The load under way on this thread: what it may still build, its limit,
// and how its failure reads. Constant-initialised.
thread_local bool t_open = false;
thread_local int64_t t_left = 0;
thread_local int64_t t_limit = 0;
thread_local const char* t_where = nullptr;
thread_local regExp (*t_wrap)(const stringEx& text) = nullptr;

[[noreturn]] void TooLarge() {
  const stringEx text = CErrMsg(t_where, "store too large for one load")
                            .Field("load limit", static_cast<long long>(t_limit))
                            .Text();
  if (t_wrap != nullptr) throw t_wrap(text);
  throw regExp(text, 4);
}

}  // namespace

LoadBudget::LoadBudget(const char* where, regExp (*wrap)(const stringEx& text)) KL_NOTHROW
    : outer_(!t_open) {
  if (!outer_) return;
  t_open = true;
  t_limit = RegLoadLimit.load(std::memory_order_relaxed);
  t_left = t_limit;
  t_where = where;
  t_wrap = wrap;
}

LoadBudget::~LoadBudget() {
  if (outer_) t_open = false;
}

void Charge(int64_t bytes) KL_THROWS(regExp) {
  if (!t_open) return;
  t_left -= bytes;
  if (t_left < 0) TooLarge();
}

void CheckRoom(int64_t bytes) KL_THROWS(regExp) {
  if (t_open && bytes > t_left) TooLarge();
}

}  // namespace reg_internal
}  // namespace Kelu
