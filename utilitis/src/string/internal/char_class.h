// The character tests of the text classes, one specialisation per element
// type: narrow through the C library's classification in the current locale
// (digits and whitespace by fixed ASCII rules), wide through the library's
// Unicode 3.1 tables. Private to the string component; stateless.
#ifndef KELU_STRING_INTERNAL_CHAR_CLASS_H_
#define KELU_STRING_INTERNAL_CHAR_CLASS_H_

#include <cctype>
#include <cstdint>

#include "string/unicode.h"

namespace Kelu {
namespace internal {

template <class T>
struct char_class;

template <>
struct char_class<char> {
  using arg = int;
  static bool is_digit(int ch) { return static_cast<unsigned>(ch - '0') < 10; }
  static bool is_alpha(int ch) { return isalpha(ch) != 0; }
  static bool is_alnum(int ch) { return isalnum(ch) != 0; }
  static bool is_xdigit(int ch) { return isxdigit(ch) != 0; }
  static bool is_lower(int ch) { return islower(ch) != 0; }
  static bool is_upper(int ch) { return isupper(ch) != 0; }
  static bool is_punct(int ch) { return ispunct(ch) != 0; }
  static bool is_cntrl(int ch) { return iscntrl(ch) != 0; }
  static bool is_print(int ch) { return isprint(ch) != 0; }
  static bool is_graph(int ch) { return isgraph(ch) != 0; }
  // NUL, TAB, LF, VT, CR and space; not form feed.
  static bool is_space(int ch) {
    const uint64_t kBlanks =
        1ull << 0 | 1ull << '\t' | 1ull << '\n' | 1ull << '\v' | 1ull << '\r' | 1ull << ' ';
    return static_cast<unsigned>(ch) <= ' ' && ((kBlanks >> ch) & 1) != 0;
  }
  static bool is_ascii(int ch) { return static_cast<unsigned>(ch) <= 127; }
  static int to_lower(int ch) { return tolower(ch); }
  static int to_upper(int ch) { return toupper(ch); }
};

template <>
struct char_class<wchar_t> {
  using arg = wchar_t;
  static int category(wchar_t ch) { return UnicodeCategory(ch); }
  // Bit k set: category k belongs to the class.
  static bool in(wchar_t ch, uint32_t categories) { return (categories >> category(ch)) & 1; }
  static constexpr uint32_t bits(int k) { return uint32_t(1) << k; }

  static bool is_digit(wchar_t ch) { return category(ch) == kUnicodeDecimalDigit; }
  static bool is_alpha(wchar_t ch) {
    return in(ch, bits(1) | bits(2) | bits(3) | bits(4) | bits(5) | bits(10));
  }
  static bool is_alnum(wchar_t ch) {
    return in(ch, bits(1) | bits(2) | bits(3) | bits(4) | bits(5) | bits(9) | bits(10) | bits(11));
  }
  static bool is_xdigit(wchar_t ch) {
    return is_digit(ch) || static_cast<uint32_t>((ch | 0x20) - 'a') < 6;
  }
  static bool is_lower(wchar_t ch) { return category(ch) == kUnicodeLowercaseLetter; }
  static bool is_upper(wchar_t ch) { return category(ch) == kUnicodeUppercaseLetter; }
  // Punctuation and symbols, categories 19 to 29.
  static bool is_punct(wchar_t ch) { return static_cast<unsigned>(category(ch) - 19) <= 10; }
  static bool is_cntrl(wchar_t ch) { return in(ch, bits(15) | bits(16)); }
  static bool is_print(wchar_t ch) { return !in(ch, bits(0) | bits(16)); }
  static bool is_graph(wchar_t ch) {
    return !in(ch, bits(0) | bits(8) | bits(12) | bits(13) | bits(14) | bits(15) | bits(16));
  }
  static bool is_space(wchar_t ch) {
    return in(ch, bits(8) | bits(12) | bits(13) | bits(14) | bits(15));
  }
  static bool is_ascii(wchar_t ch) { return static_cast<uint32_t>(ch) <= 127; }
  static wchar_t to_lower(wchar_t ch) { return UnicodeToLower(ch); }
  static wchar_t to_upper(wchar_t ch) { return UnicodeToUpper(ch); }
};

}  // namespace internal
}  // namespace Kelu

#endif  // KELU_STRING_INTERNAL_CHAR_CLASS_H_
