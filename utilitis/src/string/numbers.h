// Number conversion between 64-bit integers and text in radixes 2 to 36, the
// library-wide limit constants and their start-up object. The string classes'
// own members (stringEx::to_long, append_integer, ...) are in stringex.h;
// these free templates take the value first and work for stringEx and
// wstringEx alike. Thread-safety: no shared state (errno is per thread).
#ifndef KELU_STRING_NUMBERS_H_
#define KELU_STRING_NUMBERS_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "string/bytex.h"
#include "string/internal/number_core.h"
#include "string/stringex.h"
#include "string/throws.h"

namespace Kelu {

// Library-wide limits. Constant-initialised, so they hold their values before
// any static initialiser runs. MIN_INT64 also stands for a position or size
// that was not given.
constexpr int64_t MAX_INT64 = INT64_MAX;
constexpr int64_t MIN_INT64 = INT64_MIN;
constexpr uint64_t MAX_UINT64 = UINT64_MAX;
constexpr uint64_t MIN_UINT64 = 0;

// Start-up object of the limit constants: every unit with a static initialiser
// that relies on them constructs one (after its CErrHndInit); the process-wide
// counter tells how many were built. Construct only during single-threaded
// start-up.
class CNumLimitsInit {
 public:
  CNumLimitsInit() KL_NOTHROW;
  // The process-wide construction counter.
  static int32_t* GetCounter() KL_NOTHROW;
};

namespace internal {

// The 64-bit type of an integer value: int64_t or uint64_t.
template <class I>
using wide_integer_t = typename std::conditional<std::is_signed<I>::value, int64_t, uint64_t>::type;

template <class T>
using require_integer_t = typename std::enable_if<std::is_integral<T>::value>::type;

}  // namespace internal

// Appends the text of value in radix (upper-case digits; a '-' in radix 10
// only; "0" for a radix outside 2 to 36). Throws std::bad_alloc.
//   NumberAppendTo(-255, s, 16)  // appends "FF"
template <class T, class S, class = internal::require_integer_t<T>>
void NumberAppendTo(const T& value, S& out, int radix = 10) {
  using E = typename S::value_type;
  if (radix < 2 || radix > 36) {
    out.push_back(E('0'));
    return;
  }
  const internal::wide_integer_t<T> v = value;
  const bool negative = internal::is_negative(v);
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  const unsigned base = static_cast<unsigned>(radix);
  if (base != 10 && base != 16 && base != 2) {
    // No cheap digit count: the text is built backwards aside.
    E text[internal::kIntegerTextMax];
    E* const end = text + internal::kIntegerTextMax;
    const E* first = internal::format_integer_core(magnitude, negative, base, end);
    out.append(first, static_cast<size_t>(end - first));
    return;
  }
  const size_t length = internal::count_digits(magnitude, base) + (negative && base == 10 ? 1 : 0);
  // The digits go straight into the string's own storage, made private by grow.
  const size_t old_size = out.size();
  out.grow(old_size + length + 1);
  E* text = const_cast<E*>(out.data()) + old_size;
  internal::format_integer_core(magnitude, negative, base, text + length);
  out.terminate_at(old_size + length);
}

// Empties out (as clear()), then appends the text of value. Throws std::bad_alloc.
template <class T, class S, class = internal::require_integer_t<T>>
void NumberAssignTo(const T& value, S& out, int radix = 10) {
  out.clear();
  NumberAppendTo(value, out, radix);
}

// A new stringEx holding the text of value. Throws std::bad_alloc.
template <class T, class = internal::require_integer_t<T>>
stringEx NumberToString(const T& value, int radix = 10) {
  stringEx text;
  NumberAppendTo(value, text, radix);
  return text;
}

// The integer parser over the first count elements of text (at most its size);
// flags 0 for a signed, 1 for an unsigned result. Whitespace by the class's
// test (is_space); narrow digits and letters are the ASCII ones in either
// case, whatever the locale; wide ones by the class's tests (is_digit,
// is_alpha, to_upper), so a wide text takes no non-ASCII digit. Overflow
// saturates with errno = ERANGE. end (may be null) receives the index after
// the number, 0 when the text ran out before the digits. Returns the value's
// 64 bits. Never throws.
uint64_t ParseInteger(const stringEx& text, size_t count, int radix, int flags,
                      size_t* end) KL_NOTHROW;
uint64_t ParseInteger(const wstringEx& text, size_t count, int radix, int flags,
                      size_t* end) KL_NOTHROW;

// out = the value parsed from the whole of text (radix 2 to 36, or -1 to
// detect 0x, 0b, 0 and bare x or b prefixes); returns out. T is a signed or
// unsigned 64-bit type. Never throws.
//   StringToNumber(n, stringEx("0x1F"), -1, nullptr)  // n = 31
template <class T, class S>
T& StringToNumber(T& out, const S& text, int radix, size_t* end) KL_NOTHROW {
  static_assert(std::is_integral<T>::value && sizeof(T) == 8, "a 64-bit integer type");
  out = static_cast<T>(ParseInteger(text, text.size(), radix,
                                    std::is_signed<T>::value ? 0 : internal::kParseUnsigned, end));
  return out;
}

// A new byteEx of the value's eight bytes in memory order. Throws std::bad_alloc.
template <class T>
byteEx NumberToBytes(const T& value) {
  static_assert(std::is_integral<T>::value && sizeof(T) == 8, "a 64-bit integer type");
  return byteEx(reinterpret_cast<const unsigned char*>(&value), sizeof(value));
}

// out = the value of the first eight bytes of bytes (missing bytes read as 0);
// returns out.
template <class T>
T& BytesToNumber(T& out, const byteEx& bytes) KL_NOTHROW {
  static_assert(std::is_integral<T>::value && sizeof(T) == 8, "a 64-bit integer type");
  unsigned char raw[sizeof(T)] = {};
  if (!bytes.empty())
    memcpy(raw, bytes.data(), bytes.size() < sizeof(T) ? bytes.size() : sizeof(T));
  memcpy(&out, raw, sizeof(T));
  return out;
}

// out = in; returns out.
template <class T>
T& NumberCopyFrom(T& out, const T& in) KL_NOTHROW {
  out = in;
  return out;
}

// out = in.
template <class T>
void NumberCopyTo(const T& in, T& out) KL_NOTHROW {
  out = in;
}

}  // namespace Kelu

#endif  // KELU_STRING_NUMBERS_H_
