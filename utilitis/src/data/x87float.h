// The x87 80-bit extended form in which the binary forms keep a long double
// (the ISXF long double element), whatever the host's own long double is:
// bytes 0 to 7 the 64-bit significand with its explicit integer bit, bytes 8
// and 9 the sign bit and the 15-bit exponent (bias 16383), both little-endian.
//
// Where the host's long double is that form (x86-64) the conversions copy the
// 10 bytes, so every encoding passes unchanged. Elsewhere they convert, keeping
// sign, exponent, significand, zeros, infinities, subnormals and NaNs as
// exactly as the two formats allow:
//  - x87 into IEEE binary128 (aarch64, s390x: 16-byte IEEE long double) is
//    exact for every value; a NaN keeps its sign, quiet bit and payload.
//  - binary128 into x87 rounds: the 113-bit significand to 64 bits, to
//    nearest with ties to even; a rounding that carries past the largest x87
//    value gives infinity; magnitudes below 2^-16382 become x87 subnormals,
//    rounded the same way, and below 2^-16446 a zero of their sign. A NaN
//    keeps its sign, its quiet bit and the top 62 bits of its payload (a
//    signalling NaN whose kept payload bits are all zero gets the lowest one
//    set, so it stays a NaN).
//  - With a long double that is an IEEE double (53 bits), x87 into it rounds
//    to 53 bits the same way, overflowing to infinity and underflowing to
//    subnormals and zeros, and a NaN keeps the top 51 bits of its payload; the
//    other way is exact.
//  - x87 encodings the x87 itself refuses as invalid operands (a non-zero
//    exponent with the integer bit clear: unnormals, pseudo-infinities,
//    pseudo-NaNs) read as a quiet NaN of their sign; pseudo-denormals (exponent
//    0, integer bit set) read as the value they stand for.
//
// Thread-safety: plain functions over the caller's memory.
#ifndef KELU_DATA_X87FLOAT_H_
#define KELU_DATA_X87FLOAT_H_

#include <float.h>
#include <stddef.h>
#include <string.h>

#include "string/throws.h"

namespace Kelu {

// The bytes of one x87 extended value.
constexpr size_t X87_SIZE = 10;

#if LDBL_MANT_DIG == 64 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define KELU_X87_LONG_DOUBLE 1
#elif LDBL_MANT_DIG == 113 || LDBL_MANT_DIG == 53
#define KELU_X87_LONG_DOUBLE 0
#else
#error "long double is neither the x87 form, IEEE binary128 nor IEEE binary64"
#endif

#ifndef __SIZEOF_INT128__
#error "the x87 conversions need a 128-bit integer type"
#endif

namespace data_internal {

// The conversions between the x87 form and an IEEE 754 binary interchange
// value of 1 + exponentBits + fractionBits bits, right-aligned in bits, by the
// rules above (binary128: 15 and 112; binary64: 11 and 52). Requires:
// 2 <= exponentBits <= 15, 2 <= fractionBits, exponentBits + fractionBits <= 127.
unsigned __int128 X87ToIEEE(const unsigned char* x87, int exponentBits,
                            int fractionBits) KL_NOTHROW;
void IEEEToX87(unsigned __int128 bits, int exponentBits, int fractionBits,
               unsigned char* x87) KL_NOTHROW;

#if !KELU_X87_LONG_DOUBLE
void HostLongDoubleToX87(const long double& value, unsigned char* x87) KL_NOTHROW;
long double HostLongDoubleFromX87(const unsigned char* x87) KL_NOTHROW;
#endif

}  // namespace data_internal

// Stores value's x87 form in the X87_SIZE bytes at x87.
inline void LongDoubleToX87(const long double& value, unsigned char* x87) KL_NOTHROW {
#if KELU_X87_LONG_DOUBLE
  memcpy(x87, &value, X87_SIZE);
#else
  data_internal::HostLongDoubleToX87(value, x87);
#endif
}

// The long double of the x87 form in the X87_SIZE bytes at x87.
inline long double LongDoubleFromX87(const unsigned char* x87) KL_NOTHROW {
#if KELU_X87_LONG_DOUBLE
  long double value = 0.0L;
  memcpy(&value, x87, X87_SIZE);
  return value;
#else
  return data_internal::HostLongDoubleFromX87(x87);
#endif
}

}  // namespace Kelu

#endif  // KELU_DATA_X87FLOAT_H_
