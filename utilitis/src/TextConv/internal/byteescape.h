// System text as wide text that goes back to the same bytes. A byte that the
// system encoding cannot decode is kept in the wide text as one escape unit,
// U+DC80 to U+DCFF for the bytes 0x80 to 0xFF: a lone low surrogate, which no
// converter makes of valid text and which is no character anywhere else. The
// system forms of the conversion functions read and write these units, so a
// name read from the system as wide text and handed back names the same file.
#ifndef KELU_TEXTCONV_INTERNAL_BYTEESCAPE_H_
#define KELU_TEXTCONV_INTERNAL_BYTEESCAPE_H_

#include <cstdint>

#include "TextConv/textconv.h"
#include "string/stringex.h"

namespace Kelu {
namespace textconv {

// A Unicode scalar value: no surrogate, nothing past U+10FFFF.
inline bool IsCharacter(wchar_t unit) {
  const uint32_t u = static_cast<uint32_t>(unit);
  return u <= 0x10FFFF && (u < 0xD800 || u > 0xDFFF);
}

// Whether unit stands for a byte the encoding could not decode.
inline bool IsByteEscape(wchar_t unit) {
  const uint32_t u = static_cast<uint32_t>(unit);
  return u >= 0xDC80 && u <= 0xDCFF;
}

// The byte an escape unit stands for.
inline char EscapedByte(wchar_t unit) { return static_cast<char>(unit - 0xDC00); }

// Appends in, decoded by conv, to out. A byte that conv reads as no
// character, or as characters it does not write back as that byte, becomes
// its escape unit (a byte below 0x80, which every system encoding reads,
// would stay its ASCII unit), so that every character appended writes back
// to the bytes it came from. Throws what conv throws; out may then hold part
// of the text.
void AppendDecodedKeepingBytes(TTextConv* conv, wstringEx& out, const stringEx& in);

// Appends in, encoded by conv, to out, each escape unit as its byte. Throws
// what conv throws.
void AppendEncodedKeepingBytes(TTextConv* conv, stringEx& out, const wstringEx& in);

}  // namespace textconv
}  // namespace Kelu

#endif  // KELU_TEXTCONV_INTERNAL_BYTEESCAPE_H_
