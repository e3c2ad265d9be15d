// Number conversion over raw element arrays, shared by the narrow and wide
// string classes and the free number templates. Element-generic: T is char
// or wchar_t. Nothing here allocates, throws or touches state but errno.
#ifndef KELU_STRING_INTERNAL_NUMBER_CORE_H_
#define KELU_STRING_INTERNAL_NUMBER_CORE_H_

#include <cerrno>
#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace Kelu {
namespace internal {

// Per radix and per ASCII character: the digit values, how many digits of a
// radix always fit 64 bits, and the powers of ten.
struct number_tables {
  unsigned char digit[128];       // 0-9, 10-35 for letters of either case, else 36
  unsigned char safe_digits[37];  // largest k with radix^k - 1 <= 2^64 - 1
  uint64_t power10[20];           // 10^k

  constexpr number_tables() : digit(), safe_digits(), power10() {
    power10[0] = 1;
    for (unsigned k = 1; k < 20; ++k) power10[k] = power10[k - 1] * 10;
    for (unsigned c = 0; c < 128; ++c) {
      digit[c] = c - '0' < 10 ? c - '0' : ((c | 0x20) - 'a' < 26 ? (c | 0x20) - 'a' + 10 : 36);
    }
    for (unsigned radix = 2; radix <= 36; ++radix) {
      uint64_t power = 1;
      while (power <= UINT64_MAX / radix) {
        power *= radix;
        ++safe_digits[radix];
      }
    }
  }
};

constexpr number_tables kNumberTables{};

// The value of an ASCII digit or letter (0-9, 10-35), or 36 for anything else.
template <class T>
inline unsigned ascii_digit_value(T ch) {
  const uint32_t c = static_cast<uint32_t>(ch) & (sizeof(T) == 1 ? 0xFF : 0xFFFFFFFF);
  return c < 128 ? kNumberTables.digit[c] : 36;
}

// Accumulates the digits of c[i, count) in radix base into *magnitude and
// returns the index of the first element that is not one. The first
// safe_digits digits cannot overflow; past them an overflow sets *overflow
// and leaves *magnitude alone while the digits go on being consumed.
template <class Classes, class T>
inline size_t accumulate_digits(const T* c, size_t i, size_t count, unsigned base,
                                uint64_t* magnitude, bool* overflow) {
  uint64_t value = 0;
  const size_t safe = kNumberTables.safe_digits[base];
  const size_t unchecked_end = count - i > safe ? i + safe : count;
  for (; i < unchecked_end; ++i) {
    const unsigned digit = Classes::digit_value(c[i]);
    if (digit >= base) break;
    value = value * base + digit;
  }
  for (; i < count; ++i) {
    const unsigned digit = Classes::digit_value(c[i]);
    if (digit >= base) break;
    uint64_t next;
    if (__builtin_mul_overflow(value, base, &next) || __builtin_add_overflow(next, digit, &next)) {
      *overflow = true;
    } else {
      value = next;
    }
  }
  *magnitude = value;
  return i;
}

// Flags of the integer parser; callers pass 0 or kParseUnsigned.
const int kParseUnsigned = 1;

// Parses an integer from the count elements at c: whitespace (Classes::is_space),
// one sign, the radix prefix when radix is -1 (0x, 0b, 0, bare x or b), then
// digits (Classes::digit_value gives 36 or more for a non-digit). Overflow
// saturates and sets errno to ERANGE; an unsigned result after '-' is negated
// modulo 2^64. end, when given, receives the index after the number: 0 when
// the text ran out before the digits, else where the digits stopped.
// Returns the 64 bits of the value.
template <class Classes, class T>
uint64_t parse_integer_core(const T* c, size_t count, int radix, int flags, size_t* end) {
  if (end != nullptr) *end = 0;
  if (count == 0) return 0;
  size_t i = 0;
  while (Classes::is_space(c[i])) {
    if (++i == count) return 0;
  }
  bool negative = false;
  if (c[i] == T('-') || c[i] == T('+')) {
    negative = c[i] == T('-');
    if (++i == count) return 0;
  }
  if (radix == -1) {
    if (c[i] == T('0')) {
      if (i + 1 == count) return 0;
      const T next = c[i + 1];
      if (next == T('x') || next == T('X')) {
        radix = 16;
        i += 2;
      } else if (next == T('b') || next == T('B')) {
        radix = 2;
        i += 2;
      } else {
        radix = 8;
        i += 1;
      }
    } else if (c[i] == T('x') || c[i] == T('X')) {
      radix = 16;
      i += 1;
    } else if (c[i] == T('b') || c[i] == T('B')) {
      radix = 2;
      i += 1;
    } else {
      radix = 10;
    }
    if (i == count) return 0;
  } else if (radix < 2 || radix > 36) {
    return 0;
  }

  const unsigned base = static_cast<unsigned>(radix);
  uint64_t magnitude = 0;
  bool overflow = false;
  const size_t first_digit = i;
  // The common radixes get their own loops, with the radix a constant.
  switch (base) {
    case 10:
      i = accumulate_digits<Classes>(c, i, count, 10u, &magnitude, &overflow);
      break;
    case 16:
      i = accumulate_digits<Classes>(c, i, count, 16u, &magnitude, &overflow);
      break;
    default:
      i = accumulate_digits<Classes>(c, i, count, base, &magnitude, &overflow);
      break;
  }
  if (end != nullptr) *end = i;
  if (i == first_digit) return 0;

  const uint64_t kMaxSigned = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (flags & kParseUnsigned) {
    if (overflow) {
      errno = ERANGE;
      magnitude = std::numeric_limits<uint64_t>::max();
    }
    return negative ? 0 - magnitude : magnitude;
  }
  if (overflow || magnitude > kMaxSigned + (negative ? 1 : 0)) {
    errno = ERANGE;
    return negative ? kMaxSigned + 1 : kMaxSigned;
  }
  return negative ? 0 - magnitude : magnitude;
}

// Parses decimal text to double, accumulating in extended precision: blanks
// (Space::is_space), sign, digits, an optional fraction and exponent. An exponent
// step past the largest double gives infinity, one below the smallest normal
// double gives zero, both with errno ERANGE; an exponent beyond the 32-bit
// range thus gives infinity or zero. A text without digits gives 0 with end 0.
template <class Space, class T>
double parse_double_core(const T* c, size_t count, size_t* end) {
  if (end != nullptr) *end = 0;
  if (count == 0) return 0.0;
  size_t i = 0;
  while (Space::is_space(c[i])) {
    if (++i == count) return 0.0;
  }
  long double sign = 1.0L;
  if (c[i] == T('-') || c[i] == T('+')) {
    if (c[i] == T('-')) sign = -1.0L;
    if (++i == count) return 0.0;
  }
  long double value = 0.0L;
  bool any_digit = false;
  for (; i < count && ascii_digit_value(c[i]) < 10; ++i) {
    value = value * 10.0L + static_cast<long double>(ascii_digit_value(c[i]));
    any_digit = true;
  }
  bool ended = i == count;
  if (!ended && c[i] == T('.')) {
    ended = ++i == count;
    long double scale = 0.1L;
    for (; i < count && ascii_digit_value(c[i]) < 10; ++i) {
      value += static_cast<long double>(ascii_digit_value(c[i])) * scale;
      scale *= 0.1L;
      any_digit = true;
    }
    ended = ended || i == count;
  }
  if (!any_digit && !ended) return 0.0;

  if (!ended && (c[i] == T('e') || c[i] == T('E')) && ++i < count) {
    bool negative_exponent = false;
    if (c[i] == T('-') || c[i] == T('+')) {
      negative_exponent = c[i] == T('-');
      ++i;
    }
    // Past 2^32 the exponent is only counted as far as it matters: every
    // step changes a finite non-zero value until it reaches infinity or
    // zero, after which the remaining steps change nothing.
    const int64_t kBeyond = int64_t(1) << 32;
    int64_t exponent = 0;
    for (; i < count && ascii_digit_value(c[i]) < 10; ++i) {
      if (exponent < kBeyond) exponent = exponent * 10 + ascii_digit_value(c[i]);
    }
    const long double kInfinity = std::numeric_limits<long double>::infinity();
    for (int64_t k = 0; k < exponent && value != kInfinity; ++k) {
      if (negative_exponent) {
        value *= 0.1L;
        if (value < static_cast<long double>(DBL_MIN)) {
          errno = ERANGE;
          value = 0.0L;
          break;
        }
      } else {
        if (value == 0.0L) break;
        value *= 10.0L;
        if (value > static_cast<long double>(DBL_MAX)) {
          errno = ERANGE;
          value = kInfinity;
          break;
        }
      }
    }
  }
  if (end != nullptr) *end = i;
  return static_cast<double>(value * sign);
}

// Writes the digits of value in radix (2 to 36) backwards, ending just before
// out_end, and returns a pointer to the first; a negative value in radix 10
// gets a '-', in other radixes its magnitude is written. Upper-case letters.
// Requires: room for 65 elements before out_end.
template <class T>
T* format_integer_core(uint64_t magnitude, bool negative, unsigned radix, T* out_end) {
  static const char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  static const char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  T* p = out_end;
  switch (radix) {
    case 10:
      while (magnitude >= 100) {
        const unsigned pair = static_cast<unsigned>(magnitude % 100) * 2;
        magnitude /= 100;
        *--p = T(kPairs[pair + 1]);
        *--p = T(kPairs[pair]);
      }
      if (magnitude >= 10) {
        const unsigned pair = static_cast<unsigned>(magnitude) * 2;
        *--p = T(kPairs[pair + 1]);
        *--p = T(kPairs[pair]);
      } else {
        *--p = T('0' + magnitude);
      }
      if (negative) *--p = T('-');
      return p;
    case 16:
      while (magnitude >= 256) {
        const unsigned byte = static_cast<unsigned>(magnitude & 0xFF);
        magnitude >>= 8;
        *--p = T(kDigits[byte & 15]);
        *--p = T(kDigits[byte >> 4]);
      }
      *--p = T(kDigits[magnitude & 15]);
      if (magnitude >= 16) *--p = T(kDigits[magnitude >> 4]);
      return p;
    case 2:
      do {
        *--p = T('0' + (magnitude & 1));
        magnitude >>= 1;
      } while (magnitude != 0);
      return p;
    default:
      do {
        *--p = T(kDigits[magnitude % radix]);
        magnitude /= radix;
      } while (magnitude != 0);
      return p;
  }
}

inline bool is_negative(int64_t value) { return value < 0; }
inline bool is_negative(uint64_t) { return false; }

// The number of digits of magnitude in radix 2, 10 or 16; 1 for 0.
inline size_t count_digits(uint64_t magnitude, unsigned radix) {
  const unsigned bits = 64 - static_cast<unsigned>(__builtin_clzll(magnitude | 1));
  if (radix == 16) return (bits + 3) / 4;
  if (radix == 2) return bits;
  // bits * log10(2) rounded down is the count or one less.
  const unsigned guess = (bits * 1233) >> 12;
  return guess + ((magnitude | 1) >= kNumberTables.power10[guess] ? 1 : 0);
}

// Room for any text of a 64-bit value: 64 binary digits and a sign.
const size_t kIntegerTextMax = 65;

}  // namespace internal
}  // namespace Kelu

#endif  // KELU_STRING_INTERNAL_NUMBER_CORE_H_
