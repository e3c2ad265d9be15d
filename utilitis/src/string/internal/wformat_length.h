// The length of a wide formatted text, for the wide string class's format
// members, which size their storage by it. Private to the string component.
#ifndef KELU_STRING_INTERNAL_WFORMAT_LENGTH_H_
#define KELU_STRING_INTERNAL_WFORMAT_LENGTH_H_

#include <cstdarg>

#include "string/throws.h"

namespace Kelu {
namespace internal {

// The number of units WideVFormat would write for format and args (consumed)
// before its NUL, or -1 when a conversion fails or the text has more than
// INT_MAX units. Writes nothing.
int WideVFormatLength(const wchar_t* format, va_list args) KL_NOTHROW;

}  // namespace internal
}  // namespace Kelu

#endif  // KELU_STRING_INTERNAL_WFORMAT_LENGTH_H_
