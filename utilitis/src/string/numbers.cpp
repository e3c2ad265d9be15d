// The numbers unit: the limit constants' start-up object, the integer and
// double parsers and the integer formatters of the text classes.
#include "string/numbers.h"

#include <stdlib.h>

#include "platform/clocale.h"
#include "platform/errhnd.h"
#include "string/internal/char_class.h"

namespace Kelu {
namespace {

int32_t g_num_limits_counter;  // zero-initialised before any initialiser runs

// Start-up objects of the numbers unit, in the library's order.
const CErrHndInit g_err_hnd_init;
const CNumLimitsInit g_num_limits_init;

// The classes of the members' parsers and of the narrow ParseInteger: the
// class's blanks, ASCII digits and letters only (letters in either case, in
// every locale).
template <class T>
struct member_classes {
  static bool is_space(T ch) { return internal::char_class<T>::is_space(ch); }
  static unsigned digit_value(T ch) { return internal::ascii_digit_value(ch); }
};

// The classes of the wide ParseInteger: digits and letters by the class's own
// tests, a letter's value from its upper-case form, so only what folds to an
// ASCII letter or is an ASCII digit has a value below 36.
struct wide_parse_classes {
  static bool is_space(wchar_t ch) { return internal::char_class<wchar_t>::is_space(ch); }
  static unsigned digit_value(wchar_t ch) {
    if (internal::char_class<wchar_t>::is_digit(ch)) return static_cast<unsigned>(ch - L'0');
    if (internal::char_class<wchar_t>::is_alpha(ch)) {
      return static_cast<unsigned>(UnicodeToUpper(ch) - 55);
    }
    return 36;
  }
};

template <class Classes, class S>
uint64_t parse_whole(const S& text, size_t count, int radix, int flags, size_t* end) {
  if (count > text.size()) count = text.size();
  return internal::parse_integer_core<Classes>(text.data(), count, radix, flags, end);
}

}  // namespace

double internal::read_decimal_double(const char* text) {
  const int saved = errno;  // making the C locale's object may change it
  const locale_t c = CLocaleObject();
  errno = saved;
  if (c != static_cast<locale_t>(0)) return strtod_l(text, nullptr, c);
  // Without memory for the C locale's object: a text without a decimal point
  // is one that every locale reads as the C locale does.
  return strtod(text, nullptr);
}

CNumLimitsInit::CNumLimitsInit() KL_NOTHROW { ++g_num_limits_counter; }

int32_t* CNumLimitsInit::GetCounter() KL_NOTHROW { return &g_num_limits_counter; }

uint64_t ParseInteger(const stringEx& text, size_t count, int radix, int flags,
                      size_t* end) KL_NOTHROW {
  return parse_whole<member_classes<char>>(text, count, radix, flags, end);
}

uint64_t ParseInteger(const wstringEx& text, size_t count, int radix, int flags,
                      size_t* end) KL_NOTHROW {
  return parse_whole<wide_parse_classes>(text, count, radix, flags, end);
}

template <class T, class D>
uint64_t basic_text<T, D>::parse_integer(const T* p, size_t count, int radix, int flags,
                                         size_t* end) KL_NOTHROW {
  return internal::parse_integer_core<member_classes<T>>(p, count, radix, flags, end);
}

namespace {

// The window members' shared steps: nothing (end untouched) at or past the
// end, else the parse of min(len, size - pos) elements with end made an index
// into the whole string.
template <class R, class S, class Parse>
R parse_window(const S& text, size_t pos, size_t len, size_t* end, Parse parse) {
  if (pos >= text.size()) return R();
  const R value = parse(text.data() + pos, internal::min_size(len, text.size() - pos), end);
  if (end != nullptr) *end += pos;
  return value;
}

}  // namespace

template <class T, class D>
long basic_text<T, D>::to_long(size_t pos, size_t len, int radix, size_t* end) const KL_NOTHROW {
  return parse_window<long>(*this, pos, len, end, [radix](const T* p, size_t n, size_t* e) {
    return static_cast<long>(parse_integer(p, n, radix, 0, e));
  });
}

template <class T, class D>
unsigned long basic_text<T, D>::to_ulong(size_t pos, size_t len, int radix,
                                         size_t* end) const KL_NOTHROW {
  return parse_window<unsigned long>(
      *this, pos, len, end, [radix](const T* p, size_t n, size_t* e) {
        return static_cast<unsigned long>(parse_integer(p, n, radix, internal::kParseUnsigned, e));
      });
}

template <class T, class D>
double basic_text<T, D>::to_double(size_t pos, size_t len, size_t* end) const KL_NOTHROW {
  return parse_window<double>(*this, pos, len, end, [](const T* p, size_t n, size_t* e) {
    return internal::parse_double_core<member_classes<T>>(p, n, e);
  });
}

template <class T, class D>
void basic_text<T, D>::append_integer(long value, int radix) {
  NumberAppendTo(value, this->_self(), radix);
}

template <class T, class D>
void basic_text<T, D>::append_integer(unsigned long value, int radix) {
  NumberAppendTo(value, this->_self(), radix);
}

template <class T, class D>
void basic_text<T, D>::assign_integer(long value, int radix) {
  NumberAssignTo(value, this->_self(), radix);
}

template <class T, class D>
void basic_text<T, D>::assign_integer(unsigned long value, int radix) {
  NumberAssignTo(value, this->_self(), radix);
}

#define KELU_NUMBER_MEMBERS(T, D)                                                         \
  template uint64_t basic_text<T, D>::parse_integer(const T*, size_t, int, int, size_t*); \
  template long basic_text<T, D>::to_long(size_t, size_t, int, size_t*) const;            \
  template unsigned long basic_text<T, D>::to_ulong(size_t, size_t, int, size_t*) const;  \
  template double basic_text<T, D>::to_double(size_t, size_t, size_t*) const;             \
  template void basic_text<T, D>::append_integer(long, int);                              \
  template void basic_text<T, D>::append_integer(unsigned long, int);                     \
  template void basic_text<T, D>::assign_integer(long, int);                              \
  template void basic_text<T, D>::assign_integer(unsigned long, int);
KELU_INSTANTIATE_TEXT_FAMILY(KELU_NUMBER_MEMBERS)

}  // namespace Kelu
