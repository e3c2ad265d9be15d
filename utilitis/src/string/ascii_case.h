// The case of the ASCII letters alone, the same in every locale: for the
// keywords and names the library compares (priority, month, weekday and zone
// names, encoding and option names, the store's names and keywords). Under a
// Turkish locale the C library's tolower leaves "I" alone (UTF-8) or makes it
// a dotless i (ISO-8859-9), and makes 0xDD an "i"; these fold 'A' to 'Z' and
// nothing else. Users' text folds by the locale instead (the string classes'
// _nocase members, make_lower and make_upper).
// Thread-safety: functions of their arguments alone.
#ifndef KELU_STRING_ASCII_CASE_H_
#define KELU_STRING_ASCII_CASE_H_

#include <stdint.h>
#include <string.h>

#include "string/stringex.h"
#include "string/throws.h"

namespace Kelu {

// c with 'A' to 'Z' made 'a' to 'z'; every other byte as it is.
inline char AsciiToLower(char c) KL_NOTHROW {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}
// c with 'a' to 'z' made 'A' to 'Z'; every other byte as it is.
inline char AsciiToUpper(char c) KL_NOTHROW {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c;
}

namespace internal {

// The index of the first differing byte of two words of width bytes loaded
// from memory, given their exclusive or (not zero).
inline size_t FirstDifferingByte(uint64_t diff, size_t width) KL_NOTHROW {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  (void)width;
  return static_cast<size_t>(__builtin_ctzll(diff)) / 8;
#else
  return static_cast<size_t>(__builtin_clzll(diff)) / 8 - (8 - width);
#endif
}

}  // namespace internal

// Orders a and b without regard to the case of ASCII letters: bytes compared
// as signed chars after AsciiToLower, then the shorter first; -1, 0 or 1.
//   AsciiCompareNoCase("utf-8", 5, "UTF-8", 5) == 0   // and "B" < "c", "ab" < "abc"
inline int AsciiCompareNoCase(const char* p, size_t pSize, const char* q,
                              size_t qSize) KL_NOTHROW {
  const size_t n = pSize < qSize ? pSize : qSize;
  // Names compared tend to share a long prefix: equal bytes fold alike, so
  // the folding starts at the first byte that differs, found a word at a time.
  size_t i = 0;
  bool differs = false;
  for (; i + 8 <= n; i += 8) {
    uint64_t x;
    uint64_t y;
    memcpy(&x, p + i, 8);
    memcpy(&y, q + i, 8);
    if (x != y) {
      i += internal::FirstDifferingByte(x ^ y, 8);
      differs = true;
      break;
    }
  }
  if (!differs && i + 4 <= n) {
    uint32_t x;
    uint32_t y;
    memcpy(&x, p + i, 4);
    memcpy(&y, q + i, 4);
    i += x != y ? internal::FirstDifferingByte(x ^ y, 4) : 4;
  }
  for (; i < n; ++i) {
    const signed char x = static_cast<signed char>(AsciiToLower(p[i]));
    const signed char y = static_cast<signed char>(AsciiToLower(q[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return pSize == qSize ? 0 : pSize < qSize ? -1 : 1;
}
inline int AsciiCompareNoCase(const stringEx& a, const stringEx& b) KL_NOTHROW {
  return AsciiCompareNoCase(a.data(), a.size(), b.data(), b.size());
}

// a and b are the same but for the case of ASCII letters.
inline bool AsciiEqualsNoCase(const stringEx& a, const stringEx& b) KL_NOTHROW {
  return a.size() == b.size() && AsciiCompareNoCase(a, b) == 0;
}
// text is keyword (a NUL-terminated literal) but for the case of ASCII letters.
inline bool AsciiEqualsNoCase(const stringEx& text, const char* keyword) KL_NOTHROW {
  const size_t n = strlen(keyword);
  return text.size() == n && AsciiCompareNoCase(text.data(), n, keyword, n) == 0;
}
// text begins with keyword (a NUL-terminated literal) but for the case of
// ASCII letters.
inline bool AsciiStartsWithNoCase(const stringEx& text, const char* keyword) KL_NOTHROW {
  const size_t n = strlen(keyword);
  return text.size() >= n && AsciiCompareNoCase(text.data(), n, keyword, n) == 0;
}

// Makes the ASCII letters of text lower case; returns text. Throws
// std::bad_alloc (a shared or viewed text is copied first).
inline stringEx& AsciiMakeLower(stringEx& text) {
  if (text.empty()) return text;
  for (char& c : text) c = AsciiToLower(c);
  return text;
}

}  // namespace Kelu

#endif  // KELU_STRING_ASCII_CASE_H_
