// The binary forms' byte order and the x87 form of a long double: fixed
// bytes on every host, the conversions to and from IEEE binary128 and
// binary64 by fixed vectors, and (on x86-64) agreement with the compiler's
// own conversions.
#include "data/byteorder.h"

#include <float.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "data/x87float.h"

namespace {

using namespace Kelu;
using U128 = unsigned __int128;

// Produces uppercase two-digit hex bytes joined by single spaces, with no leading or trailing
// space, so {0x02, 0x01} gives "02 01"; the four-byte cell holds " XX" plus the terminator, which
// is why every byte after the first gets its leading space from the format.
std::string Hex(const void* data, size_t size) {
  std::string out;
  char cell[4];
  for (size_t i = 0; i < size; ++i) {
    snprintf(cell, sizeof cell, i == 0 ? "%02X" : " %02X", static_cast<const unsigned char*>(data)[i]);
    out += cell;
  }
  return out;
}

// "00 01 ..." into bytes.
void FromHex(const char* text, unsigned char* out) {
  // Each sscanf call skips spaces, takes at most two hex digits and reports through %n how many
  // characters it used; the loop ends at the first place with no digit, the end of the string
  // included, so the caller must supply room for every byte the text names, e.g. "2A 00 00 80"
  // writes four.
  unsigned value;
  int used;
  while (sscanf(text, " %2x%n", &value, &used) == 1) {
    *out++ = static_cast<unsigned char>(value);
    text += used;
  }
}

// A 128-bit number written as 32 hexadecimal digits, most significant first.
U128 Bits128(const char* hex) {
  U128 v = 0;
  for (const char* p = hex; *p != '\0'; ++p) {
    // Only the characters 0-9 and uppercase A-F map correctly here, which is what every vector in
    // this file uses; each digit shifts in four bits, so "3FF0000000000000" becomes the binary64
    // pattern of 1.0.
    v = v << 4 | static_cast<unsigned>(*p <= '9' ? *p - '0' : *p - 'A' + 10);
  }
  return v;
}
std::string Hex128(U128 v, int digits) {
  std::string out(static_cast<size_t>(digits), '0');
  // Fills digits from the right, one low nibble per step, so asking for 16 digits prints only the
  // low 64 bits; the comparisons against binary64 rely on this.
  for (int i = digits - 1; i >= 0; --i, v >>= 4) out[static_cast<size_t>(i)] = "0123456789ABCDEF"[v & 15];
  return out;
}

std::string X87Of(U128 bits, int exponentBits, int fractionBits) {
  // Converts IEEE bits with the given exponent and fraction widths into the ten x87 bytes (eight
  // mantissa bytes with an explicit integer bit, then sign and exponent) and returns them as hex.
  unsigned char x87[X87_SIZE];
  data_internal::IEEEToX87(bits, exponentBits, fractionBits, x87);
  return Hex(x87, X87_SIZE);
}
std::string IEEEOf(const char* x87Hex, int exponentBits, int fractionBits) {
  unsigned char x87[X87_SIZE];
  FromHex(x87Hex, x87);
  // One sign bit plus the fields, in hex digits: (1 + 15 + 112) / 4 = 32 for binary128 and (1 + 11
  // + 52) / 4 = 16 for binary64.
  const int digits = (1 + exponentBits + fractionBits) / 4;
  return Hex128(data_internal::X87ToIEEE(x87, exponentBits, fractionBits), digits);
}

TEST(ByteOrder, NumbersAndWideUnitsAreStoredLeastSignificantByteFirst) {
  unsigned char bytes[8];
  StoreLittleEndian(bytes, uint16_t(0x0102));
  EXPECT_EQ("02 01", Hex(bytes, 2));
  // 258 is 0x102, so the low byte 02 comes first and the two high bytes are zero.
  StoreLittleEndian(bytes, uint32_t(258));
  EXPECT_EQ("02 01 00 00", Hex(bytes, 4));
  StoreLittleEndian(bytes, uint64_t(0x0102030405060708ull));
  EXPECT_EQ("08 07 06 05 04 03 02 01", Hex(bytes, 8));
  EXPECT_EQ(0x0102030405060708ull, LoadLittleEndian<uint64_t>(bytes));
  // 1.0f has the bit pattern 0x3F800000 and -2.5 the pattern 0xC004000000000000, both reversed in
  // storage.
  StoreLittleEndian(bytes, 1.0f);
  EXPECT_EQ("00 00 80 3F", Hex(bytes, 4));
  StoreLittleEndian(bytes, -2.5);
  EXPECT_EQ("00 00 00 00 00 00 04 C0", Hex(bytes, 8));
  EXPECT_EQ(-2.5, LoadLittleEndian<double>(bytes));
  FromHex("2A 00 00 80", bytes);
  EXPECT_EQ(0x8000002Au, LoadLittleEndian<uint32_t>(bytes));

  // Twelve bytes for three units means four bytes per wchar_t; U+1F600 needs one unit here, stored
  // as 00 F6 01 00.
  const wchar_t text[] = L"A\u00e9\U0001F600";
  unsigned char units[12];
  StoreLittleEndianUnits(units, text, 3);
  EXPECT_EQ("41 00 00 00 E9 00 00 00 00 F6 01 00", Hex(units, 12));
  wchar_t back[3];
  memcpy(back, units, sizeof back);
  // After the raw copy the units are in stored order; the conversion in place has to bring them
  // back to host order for wmemcmp to see the original text.
  LittleEndianUnitsInPlace(back, 3);
  EXPECT_EQ(0, wmemcmp(text, back, 3));
}

// Each row: an x87 value and the same value (or, where a row says so, its
// rounding) as binary128 and binary64 bits.
struct Conversion {
  const char* what;
  const char* x87;
  const char* binary128;
  bool exact128;  // binary128 back to x87 gives the x87 bytes again
  const char* binary64;
  bool exact64;   // binary64 back to x87 gives the x87 bytes again
};

// In each x87 string the first eight bytes are the mantissa, least significant first, whose top
// bit is the explicit integer bit, and the last two hold the biased exponent with the sign in the
// top bit; for "1" that is mantissa 0x8000000000000000 and exponent 0x3FFF. The binary64 rows for
// values outside its range or precision show the rounded result, e.g. the largest x87 value
// becomes infinity and 2^-1075 ties down to zero, while 3 * 2^-1076 lies above the tie and rounds
// up to 2^-1074.
const Conversion kFromX87[] = {
    {"1", "00 00 00 00 00 00 00 80 FF 3F", "3FFF0000000000000000000000000000", true,
     "3FF0000000000000", true},
    {"-2.5", "00 00 00 00 00 00 00 A0 00 C0", "C0004000000000000000000000000000", true,
     "C004000000000000", true},
    {"+0", "00 00 00 00 00 00 00 00 00 00", "00000000000000000000000000000000", true,
     "0000000000000000", true},
    {"-0", "00 00 00 00 00 00 00 00 00 80", "80000000000000000000000000000000", true,
     "8000000000000000", true},
    {"+inf", "00 00 00 00 00 00 00 80 FF 7F", "7FFF0000000000000000000000000000", true,
     "7FF0000000000000", true},
    {"-inf", "00 00 00 00 00 00 00 80 FF FF", "FFFF0000000000000000000000000000", true,
     "FFF0000000000000", true},
    {"largest", "FF FF FF FF FF FF FF FF FE 7F", "7FFEFFFFFFFFFFFFFFFE000000000000", true,
     "7FF0000000000000", false},
    {"1/3", "AB AA AA AA AA AA AA AA FD 3F", "3FFD5555555555555556000000000000", true,
     "3FD5555555555555", false},
    {"smallest normal", "00 00 00 00 00 00 00 80 01 00", "00010000000000000000000000000000", true,
     "0000000000000000", false},
    {"smallest subnormal", "01 00 00 00 00 00 00 00 00 00", "00000000000000000002000000000000",
     true, "0000000000000000", false},
    {"largest subnormal", "FF FF FF FF FF FF FF 7F 00 00", "0000FFFFFFFFFFFFFFFE000000000000",
     true, "0000000000000000", false},
    {"2^-1074", "00 00 00 00 00 00 00 80 CD 3B", "3BCD0000000000000000000000000000", true,
     "0000000000000001", true},
    {"2^-1075, a tie", "00 00 00 00 00 00 00 80 CC 3B", "3BCC0000000000000000000000000000", true,
     "0000000000000000", false},
    {"3 * 2^-1076", "00 00 00 00 00 00 00 C0 CC 3B", "3BCC8000000000000000000000000000", true,
     "0000000000000001", false},
    {"quiet NaN with payload", "23 01 00 00 00 00 00 C0 FF 7F", "7FFF8000000000000246000000000000",
     true, "7FF8000000000000", false},
    {"signalling NaN", "01 00 00 00 00 00 00 80 FF FF", "FFFF0000000000000002000000000000", true,
     "FFF0000000000001", false},
    {"NaN, top payload bit", "00 00 00 00 00 00 00 E0 FF 7F", "7FFFC000000000000000000000000000",
     true, "7FFC000000000000", true},
    // Encodings the x87 refuses read as a quiet NaN of their sign; a
    // pseudo-denormal as its value.
    {"unnormal", "00 00 00 00 00 00 00 40 FF 3F", "7FFF8000000000000000000000000000", false,
     "7FF8000000000000", false},
    {"pseudo-infinity", "00 00 00 00 00 00 00 00 FF 7F", "7FFF8000000000000000000000000000", false,
     "7FF8000000000000", false},
    {"pseudo-NaN", "01 00 00 00 00 00 00 00 FF FF", "FFFF8000000000000000000000000000", false,
     "FFF8000000000000", false},
    {"pseudo-denormal", "00 00 00 00 00 00 00 80 00 00", "00010000000000000000000000000000", false,
     "0000000000000000", false},
};

TEST(X87Float, FromX87ToIEEEByFixedBytes) {
  for (const Conversion& c : kFromX87) {
    // Field widths 15/112 select binary128 and 11/52 select binary64; the reverse conversions run
    // only where a row marks the bits as exact, since a rounded or replaced value cannot reproduce
    // the x87 bytes.
    EXPECT_EQ(c.binary128, IEEEOf(c.x87, 15, 112)) << c.what;
    EXPECT_EQ(c.binary64, IEEEOf(c.x87, 11, 52)) << c.what;
    if (c.exact128) {
      EXPECT_EQ(c.x87, X87Of(Bits128(c.binary128), 15, 112)) << c.what;
    }
    if (c.exact64) {
      EXPECT_EQ(c.x87, X87Of(Bits128(c.binary64), 11, 52)) << c.what;
    }
  }
}

// binary128 has 112 fraction bits and x87 keeps 63 below its integer bit, so the low 49 bits are
// dropped and bit 48 is the halfway point; "1 + 2^-64" sets exactly bit 48 and, the kept bits
// being even, stays at 1, while a fraction of 3 << 48 leaves an odd last kept bit and rounds up to
// mantissa 2. The NaN rows expect a signalling payload that lies only in dropped bits to come out
// as mantissa 1, not as infinity, and a quiet NaN to lose those bits.
TEST(X87Float, IntoX87RoundsToNearestEven) {
  struct Case {
    const char* what;
    const char* binary128;
    const char* x87;
  };
  const Case cases[] = {
      {"1 + 2^-64, a tie to even", "3FFF0000000000000001000000000000",
       "00 00 00 00 00 00 00 80 FF 3F"},
      {"just above the tie", "3FFF0000000000000001000000000001", "01 00 00 00 00 00 00 80 FF 3F"},
      {"a tie up to even", "3FFF0000000000000003000000000000", "02 00 00 00 00 00 00 80 FF 3F"},
      {"a carry to the next power of two", "3FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
       "00 00 00 00 00 00 00 80 00 40"},
      {"a carry past the largest value", "7FFEFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
       "00 00 00 00 00 00 00 80 FF 7F"},
      {"negative, past the largest value", "FFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
       "00 00 00 00 00 00 00 80 FF FF"},
      {"the smallest subnormal", "00000000000000000000000000000001",
       "00 00 00 00 00 00 00 00 00 00"},
      {"a negative one", "80000000000000000000000000000001", "00 00 00 00 00 00 00 00 00 80"},
      {"half the smallest x87 subnormal", "00000000000000000001000000000000",
       "00 00 00 00 00 00 00 00 00 00"},
      {"three quarters of it", "00000000000000000001800000000000",
       "01 00 00 00 00 00 00 00 00 00"},
      {"a carry into the smallest normal", "0000FFFFFFFFFFFFFFFF000000000000",
       "00 00 00 00 00 00 00 80 01 00"},
      {"a payload below the kept bits", "7FFF0000000000000000000000000001",
       "01 00 00 00 00 00 00 80 FF 7F"},
      {"a quiet one", "7FFF8000000000000000000000000001", "00 00 00 00 00 00 00 C0 FF 7F"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.x87, X87Of(Bits128(c.binary128), 15, 112)) << c.what;
}

TEST(X87Float, HostLongDoublesConvertBothWays) {
  struct Case {
    long double value;
    const char* x87;
  };
  const Case cases[] = {
      {1.0L, "00 00 00 00 00 00 00 80 FF 3F"},
      {-2.5L, "00 00 00 00 00 00 00 A0 00 C0"},
      {-0.0L, "00 00 00 00 00 00 00 00 00 80"},
      {static_cast<long double>(INFINITY), "00 00 00 00 00 00 00 80 FF 7F"},
      {ldexpl(1.0L, -1074), "00 00 00 00 00 00 00 80 CD 3B"},
#if LDBL_MANT_DIG >= 64
      {ldexpl(1.0L, 16000), "00 00 00 00 00 00 00 80 7F 7E"},
      {ldexpl(1.0L, -16445), "01 00 00 00 00 00 00 00 00 00"},
      {1.0L + ldexpl(1.0L, -63), "01 00 00 00 00 00 00 80 FF 3F"},
#endif
  };
  for (const Case& c : cases) {
    unsigned char x87[X87_SIZE];
    LongDoubleToX87(c.value, x87);
    EXPECT_EQ(c.x87, Hex(x87, X87_SIZE)) << static_cast<double>(c.value);
    const long double back = LongDoubleFromX87(x87);
    // An x87 long double carries only ten meaningful bytes and its padding beyond them has no
    // fixed value, so only those ten are compared when LDBL_MANT_DIG is 64.
    EXPECT_EQ(0, memcmp(&back, &c.value, LDBL_MANT_DIG == 64 ? 10 : sizeof back))
        << static_cast<double>(c.value);
  }
  unsigned char nan[X87_SIZE];
  LongDoubleToX87(static_cast<long double>(NAN), nan);
  // The expected result for NAN is the positive quiet NaN with only the top two mantissa bits set.
  EXPECT_EQ("00 00 00 00 00 00 00 C0 FF 7F", Hex(nan, X87_SIZE));
  EXPECT_TRUE(isnan(LongDoubleFromX87(nan)));
}

#if LDBL_MANT_DIG == 64 && defined(__SIZEOF_FLOAT128__)
// The compiler's own conversions between the x87 long double and __float128
// and double are the reference: random values, many of them at the edges of
// the ranges and at rounding ties. NaNs are compared by being NaNs.
bool Canonical(const unsigned char* x87) {
  // True when the explicit integer bit equals "exponent is nonzero", the condition the generator
  // below always meets, so none of the refused x87 encodings reach the compiler's conversions.
  const uint64_t m = LoadLittleEndian<uint64_t>(x87);
  const int biased = LoadLittleEndian<uint16_t>(x87 + 8) & 0x7FFF;
  return (m >> 63) == (biased != 0 ? 1u : 0u);
}

TEST(X87Float, AgreesWithTheCompilersConversions) {
  // A fixed seed makes every run draw the same 200000 cases, so a failure can be reproduced.
  std::mt19937_64 random(55);
  // 0x3BCD is 2^-1074 and 0x3BCC the binary64 rounding tie at 2^-1075, 0x3FFF is 2^0, 0x43FE and
  // 0x43FF are 2^1023 and 2^1024 at the edge of binary64 overflow, and 0x7FFF is infinity or NaN.
  const int edges[] = {0, 1, 2, 3, 62, 63, 64, 0x3BCB, 0x3BCC, 0x3BCD, 0x3FFF, 0x43FE,
                       0x43FF, 0x7FFD, 0x7FFE, 0x7FFF};
  for (int i = 0; i < 200000; ++i) {
    // x87 into binary128 and binary64.
    unsigned char x87[X87_SIZE];
    uint64_t m = random();
    if (i % 3 == 0) m &= ~((uint64_t(1) << (random() % 64)) - 1);  // trailing zeros
    // The x87 mantissa has 11 more bits than binary64's 53-bit significand; setting them to 0x400
    // puts the value exactly halfway between two doubles.
    if (i % 5 == 0) m = (m & ~uint64_t(0x7FF)) | 0x400;            // a binary64 tie
    int biased = i % 2 == 0 ? edges[random() % (sizeof edges / sizeof *edges)]
                            : static_cast<int>(random() % 0x8000);
    m = biased == 0 ? m & ~(uint64_t(1) << 63) : m | uint64_t(1) << 63;
    StoreLittleEndian(x87, m);
    StoreLittleEndian(x87 + 8, static_cast<uint16_t>(biased | (random() % 2 ? 0x8000 : 0)));
    ASSERT_TRUE(Canonical(x87));
    long double ld = 0;
    // ld was zeroed first, so the bytes past the ten copied ones are defined.
    memcpy(&ld, x87, X87_SIZE);
    const __float128 quad = ld;
    const double dbl = static_cast<double>(ld);
    U128 quadBits;
    uint64_t dblBits;
    memcpy(&quadBits, &quad, 16);
    memcpy(&dblBits, &dbl, 8);
    const U128 got128 = data_internal::X87ToIEEE(x87, 15, 112);
    const U128 got64 = data_internal::X87ToIEEE(x87, 11, 52);
    if (isnan(ld)) {
      EXPECT_EQ(0x7FFFu, static_cast<unsigned>(got128 >> 112) & 0x7FFF);
      // For NaN only the class is checked: the binary128 exponent must be all ones and the
      // binary64 fraction, the low 52 bits shifted up by 12, nonzero.
      EXPECT_NE(0u, static_cast<uint64_t>(got64 << 12));
      continue;
    }
    ASSERT_EQ(Hex128(quadBits, 32), Hex128(got128, 32)) << Hex(x87, X87_SIZE);
    ASSERT_EQ(Hex128(dblBits, 16), Hex128(got64, 16)) << Hex(x87, X87_SIZE);

    // binary128 into x87: the low 49 bits decide the rounding.
    U128 bits = U128(random()) << 64 | random();
    // Clearing the low 49 bits and setting bit 48 makes the dropped part exactly one half, the
    // case round-to-even decides.
    if (i % 4 == 0) bits = (bits & ~((U128(1) << 49) - 1)) | U128(1) << 48;  // a tie
    const int exponent = edges[random() % (sizeof edges / sizeof *edges)];
    if (i % 2 == 0) bits = (bits & ~(U128(0x7FFF) << 112)) | U128(exponent) << 112;
    __float128 in;
    memcpy(&in, &bits, 16);
    // A binary128 NaN stays NaN when cast to double, which is how NaN inputs are skipped here.
    if (isnan(static_cast<double>(in))) continue;
    const long double want = static_cast<long double>(in);
    unsigned char got[X87_SIZE];
    data_internal::IEEEToX87(bits, 15, 112, got);
    // Only the first ten bytes of the compiler's long double are compared.
    ASSERT_EQ(Hex(&want, X87_SIZE), Hex(got, X87_SIZE)) << Hex128(bits, 32);

    // binary64 into x87 is exact.
    const uint64_t d = random();
    double dIn;
    memcpy(&dIn, &d, 8);
    if (isnan(dIn)) continue;
    const long double dWant = dIn;
    data_internal::IEEEToX87(d, 11, 52, got);
    ASSERT_EQ(Hex(&dWant, X87_SIZE), Hex(got, X87_SIZE)) << Hex128(d, 16);
  }
}
#endif

}  // namespace
