// Small text helpers of the text-conversion component: the "CP" + number form
// of encoding names, trimming, decimal text and the settings read from the
// environment.
#ifndef KELU_TEXTCONV_INTERNAL_TEXTUTIL_H_
#define KELU_TEXTCONV_INTERNAL_TEXTUTIL_H_

#include <cstdint>

#include "string/ascii_case.h"
#include "string/stringex.h"
#include "string/throws.h"

namespace Kelu {
namespace textconv {

// Orders encoding names and settings without regard to the case of ASCII
// letters, whatever the process's locale (AsciiCompareNoCase).
inline int CompareNoCase(const stringEx& a, const stringEx& b) {
  return AsciiCompareNoCase(a, b);
}
inline bool EqualsNoCase(const stringEx& a, const stringEx& b) { return AsciiEqualsNoCase(a, b); }

// True when name begins with "CP" in any letter case.
bool HasCodePagePrefix(const stringEx& name);
// The code page of a "CP" name: the number after the first two characters as
// stringEx::to_long reads it (blanks skipped, a sign, decimal digits; none
// give 0; saturated), cut to its low 32 bits.
uint32_t CodePageOfCPName(const stringEx& name);
// "CP" followed by the code page in decimal.
stringEx CPName(uint32_t codePage);
// Decimal text of a number.
stringEx Decimal(uint64_t value);

// The text without leading and trailing NUL, tab, LF, VT, CR and blanks (a
// view into text).
stringEx TrimView(const stringEx& text);
// A copy of text that holds its own storage (a view's text is copied), for
// values kept beyond the caller's text.
stringEx Owned(const stringEx& text);
// The value of the environment variable name (through PosixGetEnv); empty
// when it is unset or empty.
stringEx EnvValue(const char* name) KL_NOTHROW;
// A view of a literal.
inline stringEx Literal(const char* text) { return stringEx(stringEx::ATTACH, text); }

}  // namespace textconv
}  // namespace Kelu

#endif  // KELU_TEXTCONV_INTERNAL_TEXTUTIL_H_
