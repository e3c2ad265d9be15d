// The library's printf-style formatter for wide text, used by the wide
// string class's format members. Conversions: %c (an int as one unit), %s
// (a wide text, "(null)" for a null pointer), %p (at least eight upper-case
// hex digits), the integer conversions d i u o x X with an optional h or l,
// the floating conversions f F e E g G a A, and %%. Flags, width and
// precision (also as *) apply to the integer and floating conversions.
// Thread-safety: reentrant; it keeps no state.
#ifndef KELU_STRING_WFORMAT_H_
#define KELU_STRING_WFORMAT_H_

#include <cstdarg>
#include <cstddef>

#include "string/throws.h"

namespace Kelu {

// Formats format with args into buffer, which holds size units including the
// terminating NUL. Returns the number of units before the NUL, or -1 when the
// text and its NUL do not fit (what fitted stays in buffer) or a conversion
// fails. An unknown conversion is copied as written and takes no argument;
// %n takes its pointer and stores nothing.
//   WideVFormat(buf, 16, L"%5d|%ls", args)  // "   42|ab"
int WideVFormat(wchar_t* buffer, size_t size, const wchar_t* format, va_list args) KL_NOTHROW;

}  // namespace Kelu

#endif  // KELU_STRING_WFORMAT_H_
