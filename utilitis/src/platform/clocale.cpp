#include "platform/clocale.h"

#include <langinfo.h>
#include <limits.h>  // Defines the C library's identification macros.

#include <atomic>
#include <new>

namespace Kelu {

namespace {

// The C locale's object, made at the first use and kept to the exit.
std::atomic<locale_t> g_cLocale(static_cast<locale_t>(0));

locale_t CLocale() {
  const locale_t c = CLocaleObject();
  if (c == static_cast<locale_t>(0)) throw std::bad_alloc();
  return c;
}

}  // namespace

locale_t CLocaleObject() {
  locale_t c = g_cLocale.load(std::memory_order_acquire);
  if (c != static_cast<locale_t>(0)) return c;
  locale_t made = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  if (made == static_cast<locale_t>(0)) return made;
  if (g_cLocale.compare_exchange_strong(c, made, std::memory_order_acq_rel)) return made;
  freelocale(made);  // another thread's came first
  return c;
}

CCLocaleScope::CCLocaleScope() : previous_(uselocale(CLocale())) {}

CCLocaleScope::~CCLocaleScope() { uselocale(previous_); }

const char* ThreadCtypeName() {
#ifdef __GLIBC__
  return nl_langinfo(_NL_LOCALE_NAME(LC_CTYPE));
#else
  return setlocale(LC_CTYPE, nullptr);  // the process's: no portable query of the thread's
#endif
}

}  // namespace Kelu
