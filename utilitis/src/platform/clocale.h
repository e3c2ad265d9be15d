// The calling thread under the C locale for a scope: while a CCLocaleScope
// lives, the C library formats and reads numbers, classifies characters and
// maps case as the C locale does, whatever locale the process or the thread
// chose. For what a program stores and reads back, and for names that must
// compare the same in every locale. Also the name of the thread's character
// locale. Thread-safety: a scope changes the locale of its own thread only;
// the C locale's object is made once per process and shared.
#ifndef KELU_PLATFORM_CLOCALE_H_
#define KELU_PLATFORM_CLOCALE_H_

#include <locale.h>

namespace Kelu {

class CCLocaleScope {
 public:
  // Throws std::bad_alloc when the C locale's object cannot be made (a later
  // scope tries again).
  CCLocaleScope();
  // Gives the thread back the locale it had before.
  ~CCLocaleScope();
  CCLocaleScope(const CCLocaleScope&) = delete;
  CCLocaleScope& operator=(const CCLocaleScope&) = delete;

 private:
  locale_t previous_;
};

// The C locale's object, made at the first call and kept to the exit, for the
// C library's *_l functions; 0 when it cannot be made (no memory), and a later
// call tries again. Never throws.
locale_t CLocaleObject();

// The name of the locale by which the calling thread classifies characters
// and maps case: the LC_CTYPE of the locale it took with uselocale, else the
// process's. Valid until the thread's or the process's locale changes.
const char* ThreadCtypeName();

}  // namespace Kelu

#endif  // KELU_PLATFORM_CLOCALE_H_
