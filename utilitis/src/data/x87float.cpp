// The conversions between the x87 extended form and the IEEE interchange
// formats, through one taken-apart value.
#include "data/x87float.h"

#include <stdint.h>

#include "data/byteorder.h"

namespace Kelu {

namespace data_internal {

namespace {

using U128 = unsigned __int128;
constexpr U128 kOne = 1;

// The x87 form: 15-bit exponent, bias 16383, 64-bit significand.
constexpr int32_t kX87Bias = 16383;
constexpr int32_t kX87MaxBiased = 0x7FFF;
constexpr uint64_t kIntegerBit = uint64_t(1) << 63;

enum class Kind { kZero, kFinite, kInfinite, kNaN };

// A value taken apart. A finite one is significand / 2^127 * 2^exponent, with
// bit 127 of significand set; a NaN keeps its quiet bit and its payload (the
// fraction bits below the quiet bit) left-aligned in significand.
struct Parts {
  Kind kind;
  bool negative;
  bool quiet;
  int32_t exponent;
  U128 significand;
};

int HighestBit(U128 v) KL_NOTHROW {
  const uint64_t high = static_cast<uint64_t>(v >> 64);
  return high != 0 ? 127 - __builtin_clzll(high)
                   : 63 - __builtin_clzll(static_cast<uint64_t>(v));
}

// p becomes the finite value m * 2^e. Requires: m != 0.
void SetFinite(Parts& p, U128 m, int32_t e) KL_NOTHROW {
  const int top = HighestBit(m);
  p.kind = Kind::kFinite;
  p.significand = m << (127 - top);
  p.exponent = e + top;
}

// v / 2^drop rounded to nearest, ties to even; drop >= 1, any size.
U128 RoundShift(U128 v, int64_t drop) KL_NOTHROW {
  if (drop > 128) return 0;  // less than half of the last place kept
  const U128 kept = drop == 128 ? 0 : v >> drop;
  const U128 rest = drop == 128 ? v : v & ((kOne << drop) - 1);
  const U128 half = kOne << (drop - 1);
  return rest > half || (rest == half && (kept & 1) != 0) ? kept + 1 : kept;
}

Parts FromX87(const unsigned char* x87) KL_NOTHROW {
  const uint64_t m = LoadLittleEndian<uint64_t>(x87);
  const uint16_t head = LoadLittleEndian<uint16_t>(x87 + 8);
  const int32_t biased = head & kX87MaxBiased;
  const bool integer = (m & kIntegerBit) != 0;
  Parts p{Kind::kZero, (head & 0x8000) != 0, false, 0, 0};
  if (biased == kX87MaxBiased || (biased != 0 && !integer)) {
    if (biased == kX87MaxBiased && m == kIntegerBit) {
      p.kind = Kind::kInfinite;
    } else if (biased == kX87MaxBiased && integer) {
      p.kind = Kind::kNaN;
      p.quiet = (m >> 62 & 1) != 0;
      p.significand = static_cast<U128>(m << 2) << 64;
    } else {
      // Unnormals, pseudo-infinities and pseudo-NaNs: invalid operands, for
      // which the x87 itself answers with a quiet NaN.
      p.kind = Kind::kNaN;
      p.quiet = true;
    }
    return p;
  }
  if (m == 0) return p;
  // A subnormal (and a pseudo-denormal, integer bit set) has the exponent of
  // the smallest normal.
  SetFinite(p, m, (biased == 0 ? 1 : biased) - kX87Bias - 63);
  return p;
}

void ToX87(const Parts& p, unsigned char* x87) KL_NOTHROW {
  uint64_t m = 0;
  int32_t biased = 0;
  switch (p.kind) {
    case Kind::kZero:
      break;
    case Kind::kInfinite:
      biased = kX87MaxBiased;
      m = kIntegerBit;
      break;
    case Kind::kNaN:
      biased = kX87MaxBiased;
      m = kIntegerBit | uint64_t(p.quiet) << 62 | static_cast<uint64_t>(p.significand >> 66);
      if (m == kIntegerBit) m |= 1;  // a payload cut to nothing: still a NaN
      break;
    case Kind::kFinite: {
      constexpr int32_t kMinExponent = 1 - kX87Bias;
      if (p.exponent >= kMinExponent) {
        U128 r = RoundShift(p.significand, 64);
        int32_t exponent = p.exponent;
        if ((r >> 64) != 0) {  // rounded up to the next power of two
          r >>= 1;
          ++exponent;
        }
        if (exponent > kX87Bias) {
          biased = kX87MaxBiased;
          m = kIntegerBit;
        } else {
          biased = exponent + kX87Bias;
          m = static_cast<uint64_t>(r);
        }
      } else {
        m = static_cast<uint64_t>(
            RoundShift(p.significand, 64 + int64_t(kMinExponent) - p.exponent));
        // Rounded up to the smallest normal: exponent 1, integer bit set.
        biased = (m & kIntegerBit) != 0 ? 1 : 0;
      }
      break;
    }
  }
  StoreLittleEndian(x87, m);
  StoreLittleEndian(x87 + 8, static_cast<uint16_t>(biased | (p.negative ? 0x8000 : 0)));
}

Parts FromIEEE(U128 bits, int exponentBits, int fractionBits) KL_NOTHROW {
  const U128 fraction = bits & ((kOne << fractionBits) - 1);
  const int32_t maxBiased = (int32_t(1) << exponentBits) - 1;
  const int32_t bias = maxBiased >> 1;
  const int32_t biased = static_cast<int32_t>(bits >> fractionBits) & maxBiased;
  Parts p{Kind::kZero, (bits >> (exponentBits + fractionBits) & 1) != 0, false, 0, 0};
  if (biased == maxBiased) {
    if (fraction == 0) {
      p.kind = Kind::kInfinite;
    } else {
      p.kind = Kind::kNaN;
      p.quiet = (fraction >> (fractionBits - 1) & 1) != 0;
      p.significand = fraction << (129 - fractionBits);  // the quiet bit shifts out
    }
    return p;
  }
  if (biased == 0) {
    if (fraction != 0) SetFinite(p, fraction, 1 - bias - fractionBits);
  } else {
    SetFinite(p, fraction | kOne << fractionBits, biased - bias - fractionBits);
  }
  return p;
}

U128 ToIEEE(const Parts& p, int exponentBits, int fractionBits) KL_NOTHROW {
  const int32_t maxBiased = (int32_t(1) << exponentBits) - 1;
  const int32_t bias = maxBiased >> 1;
  const U128 sign = U128(p.negative) << (exponentBits + fractionBits);
  const U128 infinity = U128(maxBiased) << fractionBits;
  switch (p.kind) {
    case Kind::kZero:
      return sign;
    case Kind::kInfinite:
      return sign | infinity;
    case Kind::kNaN: {
      U128 fraction = U128(p.quiet) << (fractionBits - 1) | p.significand >> (129 - fractionBits);
      if (fraction == 0) fraction = 1;  // a payload cut to nothing: still a NaN
      return sign | infinity | fraction;
    }
    case Kind::kFinite:
      break;
  }
  if (p.exponent > bias) return sign | infinity;
  const int32_t minExponent = 1 - bias;
  if (p.exponent >= minExponent) {
    // The leading bit of the rounded significand adds one to the exponent
    // field, and a rounding carry one more (up to infinity's field).
    const U128 r = RoundShift(p.significand, 127 - fractionBits);
    return sign | ((U128(p.exponent + bias - 1) << fractionBits) + r);
  }
  // A subnormal; rounding up to the smallest normal carries into the field.
  return sign | RoundShift(p.significand, 127 - fractionBits + int64_t(minExponent) - p.exponent);
}

#if !KELU_X87_LONG_DOUBLE
#if LDBL_MANT_DIG == 113
constexpr int kHostExponentBits = 15;
constexpr int kHostFractionBits = 112;
using HostBits = U128;
#else
constexpr int kHostExponentBits = 11;
constexpr int kHostFractionBits = 52;
using HostBits = uint64_t;
#endif
static_assert(sizeof(long double) == sizeof(HostBits), "long double holds its bits alone");
#endif

}  // namespace

U128 X87ToIEEE(const unsigned char* x87, int exponentBits, int fractionBits) KL_NOTHROW {
  return ToIEEE(FromX87(x87), exponentBits, fractionBits);
}

void IEEEToX87(U128 bits, int exponentBits, int fractionBits, unsigned char* x87) KL_NOTHROW {
  ToX87(FromIEEE(bits, exponentBits, fractionBits), x87);
}

#if !KELU_X87_LONG_DOUBLE
// The long double's bits as the host's number of the same width, whose byte
// order is the host's as the long double's is.
void HostLongDoubleToX87(const long double& value, unsigned char* x87) KL_NOTHROW {
  HostBits bits;
  memcpy(&bits, &value, sizeof bits);
  IEEEToX87(bits, kHostExponentBits, kHostFractionBits, x87);
}

long double HostLongDoubleFromX87(const unsigned char* x87) KL_NOTHROW {
  const HostBits bits = static_cast<HostBits>(X87ToIEEE(x87, kHostExponentBits, kHostFractionBits));
  long double value;
  memcpy(&value, &bits, sizeof value);
  return value;
}
#endif

}  // namespace data_internal

}  // namespace Kelu
