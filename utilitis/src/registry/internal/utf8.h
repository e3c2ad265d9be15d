// The UTF-8 form of a code point, for the store's text readers (the JSON row
// reader's \u escapes, the XML reader's character references).
#ifndef KELU_REGISTRY_INTERNAL_UTF8_H_
#define KELU_REGISTRY_INTERNAL_UTF8_H_

#include <stddef.h>
#include <stdint.h>

#include "string/stringex.h"

namespace Kelu {
namespace reg_internal {

// Appends the UTF-8 form of cp. Requires: cp <= 0x10FFFF.
inline void AppendUtf8(stringEx& out, uint32_t cp) {
  char units[4];
  size_t n;
  if (cp < 0x80) {
    units[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    units[0] = static_cast<char>(0xC0 | (cp >> 6));
    units[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    units[0] = static_cast<char>(0xE0 | (cp >> 12));
    units[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    units[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    units[0] = static_cast<char>(0xF0 | (cp >> 18));
    units[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    units[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    units[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  out.append(units, n);
}

}  // namespace reg_internal
}  // namespace Kelu

#endif  // KELU_REGISTRY_INTERNAL_UTF8_H_
