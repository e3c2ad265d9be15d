// The system encoding and the converters of the process and of each thread.
//
// Once per process the library determines the system's default encoding (the
// character set of the locale the environment names), its code page, the
// user's locale name and the back ends switched off through
// KELU_TEXTCONV_IGNORE_LIST (a list of ICONV, ICU, MSW and ISOC separated by
// ",", ";", "/" or "|"), and builds two prototype converters, one for the
// system encoding and one for UTF-8, from the first back end that can be made:
// libiconv, ICU, the locale converter (the C library's functions in the
// environment's locale, whatever locale the process selected), the plain byte
// converter. None of these choices changes afterwards.
//
// Each thread converts through its own clones of the prototypes, made at its
// first conversion and released by ReleaseThreadConverters (called when the
// thread ends: by the library's thread start routine, and for any other thread
// by its thread-exit cleanup). The functions here throw nothing, so they act
// on no cancellation: a request made (or pending) while a converter is made
// acts at the caller's next cancellation point.
//
// Thread-safety: every function may be called from any thread; the one-time
// work runs under GetProcessEnvLock, which callers may already hold. What is
// made for the process lasts to its end, so threads may convert while exit()
// runs in another. A fork waits for the one-time work and the back ends'
// opening and closing of converters under way in other threads (never for a
// conversion), so a forked child converts whatever they were doing.
#ifndef KELU_TEXTCONV_SYSCONV_H_
#define KELU_TEXTCONV_SYSCONV_H_

#include <cstdint>

#include "TextConv/textconv.h"
#include "string/sharedhandle.h"
#include "string/stringex.h"
#include "string/throws.h"

namespace Kelu {

// The name of the system's default encoding: the character set of the locale
// the environment names (LC_ALL, LC_CTYPE, LANG), such as "UTF-8", read from a
// locale object of its own (the process's locale is never switched); when the
// C library does not know that locale, the character set of the process's
// locale at the first call; "ASCII" when it cannot be read. The locale
// converter converts in this encoding.
stringEx GetSysDefaultEncName() KL_NOTHROW;
// True when that name is "UTF-8" in any letter case ("UTF8" is not).
bool IsSysDefaultUTF8() KL_NOTHROW;
// The code page of the system encoding; 20127 (US-ASCII) when the table of
// known encodings does not know it.
uint32_t GetSysDefaultCodePage() KL_NOTHROW;
// The user's locale name without encoding and modifier (LANG, else LC_CTYPE,
// else LC_ALL), e.g. "de_DE"; "en_US" when none is set.
stringEx GetSysLocaleName() KL_NOTHROW;

// A new converter (owned by the caller) for the system encoding, from the first
// back end that can be made.
TTextConv* CreateSysDefaultConv() KL_NOTHROW;
// The same for UTF-8; the locale converter only when the system encoding is
// UTF-8, else the plain converter.
TTextConv* CreateUTF8Conv() KL_NOTHROW;
// A new clone of the system prototype (made on first use).
CSharedHandle<TTextConv> GetSysDefaultConv() KL_NOTHROW;
// A new clone of the UTF-8 prototype (made on first use).
CSharedHandle<TTextConv> GetUTF8Conv() KL_NOTHROW;
// A converter for codePage or name; silently the plain byte copier when no
// back end knows the encoding (a misspelt name such as "UTF16-LE" included).
// The system or UTF-8 converter when either matches, else libiconv, else ICU.
// A name "CP" + number stands for that code page ("CP65001" is UTF-8).
//   CreateTextConv(0, "KOI8-R"); CreateTextConv(0, "CP1252")
CSharedHandle<TTextConv> CreateTextConv(uint32_t codePage, const stringEx& name) KL_NOTHROW;

// The calling thread's converter for the system encoding; it belongs to the
// thread (do not delete it).
TTextConv* GetThreadSysConv() KL_NOTHROW;
// The calling thread's UTF-8 converter, on the same terms. Throws
// std::bad_alloc only when even its fallback cannot be made.
TTextConv* GetThreadUTF8Conv();
// Releases the calling thread's converters; the next conversion in the thread
// makes new ones.
void ReleaseThreadConverters() KL_NOTHROW;

}  // namespace Kelu

#endif  // KELU_TEXTCONV_SYSCONV_H_
