// Small text helpers of the text-conversion component: case-insensitive
// comparison of encoding names, the "CP" + number form, trimming, the
// byte-wise fallbacks of the conversions and one-line failure messages.
#ifndef KELU_TEXTCONV_INTERNAL_TEXTUTIL_H_
#define KELU_TEXTCONV_INTERNAL_TEXTUTIL_H_

#include <cstddef>
#include <cstdint>

#include "string/stringex.h"

namespace Kelu {
namespace textconv {

// -1, 0 or 1: both texts folded with the C library's tolower and compared as
// signed chars over the common length; then the shorter one is the smaller.
int CompareNoCase(const char* a, size_t na, const char* b, size_t nb);
inline int CompareNoCase(const stringEx& a, const stringEx& b) {
  return CompareNoCase(a.data(), a.size(), b.data(), b.size());
}
// Equal lengths and equal characters after tolower.
bool EqualsNoCase(const stringEx& a, const char* b);
inline bool EqualsNoCase(const stringEx& a, const stringEx& b) {
  return a.size() == b.size() && CompareNoCase(a, b) == 0;
}
// True when name begins with "CP" in any letter case.
bool HasCodePagePrefix(const stringEx& name);
// The code page of a "CP" name: the number after the first two characters
// (leading NUL, tab, LF, VT, CR and blanks skipped, an optional sign, decimal
// digits to the first other character; none give 0; saturated to 64 bits),
// cut to its low 32 bits.
uint32_t CodePageOfCPName(const stringEx& name);
// "CP" followed by the code page in decimal.
stringEx CPName(uint32_t codePage);
// Decimal text of an unsigned or signed number.
stringEx Decimal(uint64_t value);
stringEx SignedDecimal(int64_t value);

// The text without leading and trailing NUL, tab, LF, VT, CR and blanks (a
// view into text).
stringEx TrimView(const stringEx& text);
// A copy of text that holds its own storage (a view's text is copied), for
// values kept beyond the caller's text.
stringEx Owned(const stringEx& text);

// Byte-wise conversions: each byte sign-extended to one wide unit; the low 8
// bits of each wide unit. Both append.
void AppendSignExtended(wstringEx& out, const stringEx& in);
void AppendLowBytes(stringEx& out, const wstringEx& in);

// Two upper-case hexadecimal digits per byte, no separators.
stringEx HexUpper(const void* bytes, size_t n);

// A message of one line without a line feed: "<where> - <what>".
stringEx OneLineMessage(const char* where, const char* what);

}  // namespace textconv
}  // namespace Kelu

#endif  // KELU_TEXTCONV_INTERNAL_TEXTUTIL_H_
