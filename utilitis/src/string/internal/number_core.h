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

// Significant digits kept of a decimal mantissa. Every point halfway between
// two doubles has at most 767 significant digits, so the first 768 digits of
// a text, followed by a 1 when any digit after them is not 0, round to the
// same double as the whole text.
const size_t kDecimalDigitsKept = 768;

// Reads text, an optional '-', decimal digits, 'e' and a decimal exponent
// with an optional '-', as strtod does in the C locale: correctly rounded,
// subnormals included, errno ERANGE on overflow and underflow. Defined in
// numbers.cpp.
double read_decimal_double(const char* text);

// Where the digits of a decimal text lie: the integer digits [int_begin,
// int_end) and the fraction digits [fraction_begin, fraction_end) of c.
struct decimal_digits {
  size_t int_begin, int_end, fraction_begin, fraction_end;
};

// The double nearest to the digits of c times 10^exponent (sign applied), as
// strtod gives it, errno included: the digits are written out as a text for
// read_decimal_double, with at most kDecimalDigitsKept significant ones.
// Requires: the digits hold one that is not 0.
template <class T>
double decimal_text_to_double(const T* c, const decimal_digits& at, int64_t exponent,
                              bool negative) {
  // A sign, the kept digits and the one that stands for the rest, "e", a
  // sign, six exponent digits and NUL.
  char text[1 + kDecimalDigitsKept + 1 + 2 + 6 + 1];
  char* p = text;
  if (negative) *p++ = '-';
  size_t kept = 0;
  bool rest_nonzero = false;
  const auto take = [&](size_t begin, size_t end, bool fraction) {
    for (size_t k = begin; k < end; ++k) {
      const unsigned digit = ascii_digit_value(c[k]);
      if (kept == 0 && digit == 0) {
        if (fraction) --exponent;
      } else if (kept < kDecimalDigitsKept) {
        *p++ = static_cast<char>('0' + digit);
        ++kept;
        if (fraction) --exponent;
      } else {
        rest_nonzero = rest_nonzero || digit != 0;
        if (!fraction) ++exponent;
      }
    }
  };
  take(at.int_begin, at.int_end, false);
  take(at.fraction_begin, at.fraction_end, true);
  if (rest_nonzero) {
    *p++ = '1';
    --exponent;
  }
  // With at most 769 digits, an exponent past ±99999 gives infinity or zero
  // as any larger one does.
  const int64_t kExponentBound = 99999;
  if (exponent > kExponentBound) exponent = kExponentBound;
  if (exponent < -kExponentBound) exponent = -kExponentBound;
  *p++ = 'e';
  if (exponent < 0) *p++ = '-';
  uint64_t magnitude = exponent < 0 ? 0 - static_cast<uint64_t>(exponent) : exponent;
  char reversed[6];
  size_t n = 0;
  do {
    reversed[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  while (n != 0) *p++ = reversed[--n];
  *p = '\0';
  return read_decimal_double(text);
}

// 10^k for k in 0 to 22: the powers of ten a double holds exactly.
constexpr double kExactPowersOf10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                       1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Parses decimal text to double as strtod reads it in the C locale (nearest
// double, subnormals included, infinity or zero with errno ERANGE past the
// range), over the library's own forms: blanks (Space::is_space), sign,
// digits, an optional fraction and exponent; no hexadecimal, infinity or NaN
// forms. A text without digits gives 0 with end 0; "1e" takes the 'e'.
template <class Space, class T>
double parse_double_core(const T* c, size_t count, size_t* end) {
  if (end != nullptr) *end = 0;
  if (count == 0) return 0.0;
  size_t i = 0;
  while (Space::is_space(c[i])) {
    if (++i == count) return 0.0;
  }
  bool negative = false;
  if (c[i] == T('-') || c[i] == T('+')) {
    negative = c[i] == T('-');
    if (++i == count) return 0.0;
  }
  // The first 19 significant digits as an integer; significant counts them
  // all (leading zeros aside) and says whether that integer is the mantissa.
  uint64_t leading = 0;
  size_t significant = 0;
  decimal_digits at;
  at.int_begin = i;
  for (unsigned digit; i < count && (digit = ascii_digit_value(c[i])) < 10; ++i) {
    if (significant < 19) leading = leading * 10 + digit;
    significant += leading != 0;
  }
  at.int_end = at.fraction_begin = at.fraction_end = i;
  bool ended = i == count;
  if (!ended && c[i] == T('.')) {
    ended = ++i == count;
    at.fraction_begin = i;
    for (unsigned digit; i < count && (digit = ascii_digit_value(c[i])) < 10; ++i) {
      if (significant < 19) leading = leading * 10 + digit;
      significant += leading != 0;
    }
    at.fraction_end = i;
    ended = ended || i == count;
  }
  if (at.int_end == at.int_begin && at.fraction_end == at.fraction_begin && !ended) return 0.0;

  int64_t exponent = 0;
  if (!ended && (c[i] == T('e') || c[i] == T('E')) && ++i < count) {
    bool negative_exponent = false;
    if (c[i] == T('-') || c[i] == T('+')) {
      negative_exponent = c[i] == T('-');
      ++i;
    }
    // Counted only as far as it matters: past 2^50 the exponent gives
    // infinity or zero, as no text in memory has digits enough to offset it.
    const int64_t kBeyond = int64_t(1) << 50;
    for (; i < count && ascii_digit_value(c[i]) < 10; ++i) {
      if (exponent < kBeyond) exponent = exponent * 10 + ascii_digit_value(c[i]);
    }
    if (negative_exponent) exponent = -exponent;
  }
  if (end != nullptr) *end = i;
  if (significant == 0) return negative ? -0.0 : 0.0;
#if FLT_EVAL_METHOD == 0
  // Both factors exact and one rounding of the product or quotient: the
  // correctly rounded result, a normal double, so without ERANGE.
  const int64_t scale = exponent - static_cast<int64_t>(at.fraction_end - at.fraction_begin);
  if (significant <= 19 && leading <= (uint64_t(1) << 53) && scale >= -22 && scale <= 22) {
    const double mantissa = static_cast<double>(leading);
    const double value =
        scale < 0 ? mantissa / kExactPowersOf10[-scale] : mantissa * kExactPowersOf10[scale];
    return negative ? -value : value;
  }
#endif
  return decimal_text_to_double(c, at, exponent, negative);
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
