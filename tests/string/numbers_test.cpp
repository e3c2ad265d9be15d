#include "string/numbers.h"

#include <gtest/gtest.h>

#include <locale.h>
#include <stdlib.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "common/locales.h"
#include "string_test_util.h"

namespace {

using Kelu::stringEx;
using Kelu::wstringEx;
using kelu_test::Str;
using kelu_test::WStr;

const size_t npos = stringEx::npos;
const size_t kUntouched = 999;

struct IntCase {
  const char* text;
  int radix;
  long value;
  size_t end;
  bool erange;
};

// Runs one case through the narrow and wide window parsers.
void ExpectLong(const IntCase& c) {
  SCOPED_TRACE(testing::Message() << '"' << c.text << "\" radix " << c.radix);
  errno = 0;
  size_t end = kUntouched;
  EXPECT_EQ(c.value, stringEx(c.text).to_long(0, npos, c.radix, &end));
  EXPECT_EQ(c.end, end);
  EXPECT_EQ(c.erange, errno == ERANGE);

  std::wstring wide(c.text, c.text + strlen(c.text));
  errno = 0;
  end = kUntouched;
  EXPECT_EQ(c.value, wstringEx(wide.c_str()).to_long(0, npos, c.radix, &end));
  EXPECT_EQ(c.end, end);
  EXPECT_EQ(c.erange, errno == ERANGE);
}

TEST(NumberParse, SignedIntegersWithRadixDetectionAndEndPositions) {
  const IntCase kCases[] = {
      {"12abc", 10, 12, 2, false},
      {"12abc", 16, 0x12ABC, 5, false},
      {"0x1F", -1, 31, 4, false},
      {"0X1f", -1, 31, 4, false},
      {"0b101", -1, 5, 5, false},
      {"017", -1, 15, 3, false},
      {"x1F", -1, 31, 3, false},
      {"b101", -1, 5, 4, false},
      {"42", -1, 42, 2, false},
      {"beef", -1, 0, 1, false},  // radix 2 chosen by the b, no binary digit
      {"0", -1, 0, 0, false},
      {"0x", -1, 0, 0, false},
      {"08", -1, 0, 1, false},  // octal: the 8 ends the number at once
      {"-", 10, 0, 0, false},
      {"  \t-0x10", -1, -16, 8, false},
      {"+7", 10, 7, 2, false},
      {"-10", 16, -16, 3, false},
      {"--5", 10, 0, 1, false},
      {"   ", 10, 0, 0, false},
      {"zz", 36, 35 * 36 + 35, 2, false},
      {"12", 1, 0, 0, false},
      {"12", 37, 0, 0, false},
      {"9223372036854775807", 10, INT64_MAX, 19, false},
      {"9223372036854775808", 10, INT64_MAX, 19, true},
      {"-9223372036854775808", 10, INT64_MIN, 20, false},
      {"-9223372036854775809", 10, INT64_MIN, 20, true},
      {"99999999999999999999999x", 10, INT64_MAX, 23, true},  // digits consumed after overflow
  };
  for (const IntCase& c : kCases) ExpectLong(c);
}

TEST(NumberParse, UnsignedIntegersNegateAfterMinusAndSaturate) {
  struct Case {
    const char* text;
    unsigned long value;
    bool erange;
  };
  const Case kCases[] = {
      {"18446744073709551615", UINT64_MAX, false},
      {"18446744073709551616", UINT64_MAX, true},
      {"-18446744073709551616", 1, true},
      {"-1", UINT64_MAX, false},
  };
  for (const Case& c : kCases) {
    errno = 0;
    EXPECT_EQ(c.value, stringEx(c.text).to_ulong(0, npos, 10, nullptr)) << c.text;
    EXPECT_EQ(c.erange, errno == ERANGE) << c.text;
  }
  EXPECT_EQ(18446744073709551600ul, stringEx("-10").to_ulong(0, npos, 16, nullptr));
}

TEST(NumberParse, NarrowBlanksExcludeFormFeed) {
  size_t end = kUntouched;
  EXPECT_EQ(0, stringEx("\f5").to_long(0, npos, 10, &end));
  EXPECT_EQ(0u, end);
  // Every wide control is a blank, form feed included.
  EXPECT_EQ(5, wstringEx(L"\f5").to_long(0, npos, 10, &end));
  EXPECT_EQ(2u, end);
}

TEST(NumberParse, WindowEndIsAnIndexIntoTheWholeString) {
  const stringEx text("ab 123 cd");
  size_t end = kUntouched;
  EXPECT_EQ(12, text.to_long(2, 3, 10, &end));  // window " 12"
  EXPECT_EQ(5u, end);
  end = kUntouched;
  EXPECT_EQ(0, text.to_long(text.size(), npos, 10, &end));
  EXPECT_EQ(kUntouched, end);  // past the end: end left alone
  const stringEx spaces("x   ");
  EXPECT_EQ(0, spaces.to_long(1, npos, 10, &end));
  EXPECT_EQ(1u, end);  // only blanks: end is pos
}

TEST(NumberParse, NoDigitsLeavesErrnoAlone) {
  errno = EINTR;
  EXPECT_EQ(0, stringEx("abc").to_long(0, npos, 10, nullptr));
  EXPECT_EQ(EINTR, errno);
}

TEST(NumberParse, WideParsersTakeOnlyAsciiDigits) {
  size_t end = kUntouched;
  // U+0661 is an Arabic-Indic digit one; U+3000 an ideographic space.
  EXPECT_EQ(0, wstringEx(L"\x0661").to_long(0, npos, 10, &end));
  EXPECT_EQ(0u, end);
  EXPECT_EQ(5, wstringEx(L"\x3000\x2028 5").to_long(0, npos, 10, &end));
  EXPECT_EQ(4u, end);
  uint64_t n = 7;
  EXPECT_EQ(0u, Kelu::StringToNumber(n, wstringEx(L"\x0661"), 10, &end));
  // ParseInteger takes a letter by its upper-case form: dotless i is 'I'.
  int64_t v = 0;
  EXPECT_EQ(18, Kelu::StringToNumber(v, wstringEx(L"\x0131"), 36, &end));
  EXPECT_EQ(0, wstringEx(L"\x0131").to_long(0, npos, 36, nullptr));
}

// The digits past 9 are the ASCII letters in every locale: also where
// toupper('i') is not 'I' (tr_TR.UTF-8), or where a dotless i (0xFD in
// ISO-8859-9) upper-cases to 'I'.
TEST(NumberParse, LetterDigitsReadAlikeInEveryLocale) {
  const std::string missing = kelu_test::RunInLocales(kelu_test::kKeywordLocales, [] {
    const struct {
      const char* text;
      uint64_t value;
      size_t end;
    } kCases[] = {
        {"zi", 35 * 36 + 18, 2}, {"IZ", 18 * 36 + 35, 2}, {"\xFD", 0, 0}, {"1\xDD", 1, 1},
    };
    for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
      const stringEx text(kCases[i].text);
      size_t end = kUntouched;
      if (Kelu::ParseInteger(text, text.size(), 36, 1, &end) != kCases[i].value ||
          end != kCases[i].end) {
        return 10 + static_cast<int>(i);
      }
    }
    return 0;
  });
  if (!missing.empty()) GTEST_SKIP() << "localedef could not build " << missing;
}

TEST(NumberParse, StringToNumberParsesTheWholeText) {
  int64_t s = 0;
  uint64_t u = 0;
  size_t end = kUntouched;
  EXPECT_EQ(31, Kelu::StringToNumber(s, stringEx(" 0x1F!"), -1, &end));
  EXPECT_EQ(5u, end);
  EXPECT_EQ(UINT64_MAX, Kelu::StringToNumber(u, stringEx("-1"), 10, nullptr));
  EXPECT_EQ(0, Kelu::StringToNumber(s, stringEx(), 10, &end));
  EXPECT_EQ(0u, end);
  EXPECT_EQ(12u, Kelu::ParseInteger(stringEx("123"), 2, 10, 0, &end));
  EXPECT_EQ(2u, end);
}

TEST(NumberParse, DoubleEdgeForms) {
  struct Case {
    const char* text;
    double value;
    size_t end;
    bool erange;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case kCases[] = {
      {"1.5e3", 1500, 5, false},
      {".5", 0.5, 2, false},
      {"5.", 5, 2, false},
      {"1e", 1, 2, false},
      {"1e+", 1, 3, false},
      {"2ex", 2, 2, false},
      {".", 0, 1, false},
      {".x", 0, 0, false},
      {"-", 0, 0, false},
      {" \t-2.25E-2z", -0.0225, 10, false},
      {"1e400", inf, 5, true},
      {"-1e400", -inf, 6, true},
      {"1e-400", 0, 6, true},
      {"0e-1", 0, 4, false},  // an exact zero, as strtod reads it
      {"0e400", 0, 5, false},
      {"123456789", 123456789, 9, false},
      {"1e99999999999999999999", inf, 22, true},     // beyond 32 bits: no stepping
      {"-1e-99999999999999999999", -0.0, 24, true},  // beyond 32 bits: no stepping
      {"1e2147483647", inf, 12, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    errno = 0;
    size_t end = kUntouched;
    const double v = stringEx(c.text).to_double(0, npos, &end);
    EXPECT_EQ(c.value, v);
    EXPECT_EQ(std::signbit(c.value), std::signbit(v));
    EXPECT_EQ(c.end, end);
    EXPECT_EQ(c.erange, errno == ERANGE);
  }
  EXPECT_TRUE(std::signbit(stringEx("-0").to_double(0, npos, nullptr)));
  // A mantissa past the largest double without an exponent overflows too.
  errno = 0;
  EXPECT_EQ(inf, stringEx(std::string(400, '9').c_str()).to_double(0, npos, nullptr));
  EXPECT_EQ(ERANGE, errno);
  size_t end = kUntouched;
  EXPECT_EQ(0.25, wstringEx(L"x\x2028 .25").to_double(1, npos, &end));
  EXPECT_EQ(6u, end);
}

uint64_t Bits(double value) {
  uint64_t bits;
  memcpy(&bits, &value, sizeof bits);
  return bits;
}

// Decimal text reads as strtod reads it in the C locale, to the bit and with
// its ERANGE: subnormals, the ends of the range, texts an accumulation in
// extended precision rounded one unit in the last place off, and mantissas
// longer than the digits kept, whose dropped digits still decide a tie.
TEST(NumberParse, DoubleReadsAsStrtodInTheCLocale) {
  const std::string tie = "9007199254740993";  // 2^53 + 1, halfway between two doubles
  const std::string zeros(800, '0');
  const std::string kTexts[] = {
      // DBL_MIN and the smallest denormal as "%g" writes them, both exactly,
      // the rounding at the bottom of the subnormals.
      "2.22507e-308",
      "-2.22507e-308",
      "4.94066e-324",
      "-4.94066e-324",
      "2.2250738585072014e-308",
      "2.2250738585072011e-308",
      "2.4703282292062328e-324",
      "2.4703282292062327e-324",
      "1e-320",
      "0.000000000000000000000000000000001e-290",
      // The top of the range and past it.
      "1.79769e+308",
      "1.7976931348623158e308",
      "1.7976931348623159e308",
      // Read one unit in the last place off before.
      "4.43943e-44",
      "-1.1058e-38",
      "1.70405e+209",
      "4.35401e+294",
      "2.51099e-63",
      "-8.64679e-281",
      // Plain values, zeros and huge exponents.
      "0.1",
      "3.14159",
      "123456789012345678901234567890",
      "-0",
      "-0e-400",
      "0e99999999999999999999",
      // Ties, to even unless a digit past the kept ones says otherwise.
      tie,
      tie + zeros + "e-800",
      tie + zeros + "1e-801",
      "0." + zeros + "1e801",
      tie.substr(0, 1) + "." + tie.substr(1) + zeros + "1e15",
      std::string(1000, '9') + "e-1000",
  };
  const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  ASSERT_NE(static_cast<locale_t>(0), c);
  for (const std::string& text : kTexts) {
    SCOPED_TRACE(text.substr(0, 40));
    errno = 0;
    const double expected = strtod_l(text.c_str(), nullptr, c);
    const int expected_errno = errno;
    errno = 0;
    size_t end = kUntouched;
    const double narrow = stringEx(text.c_str()).to_double(0, npos, &end);
    EXPECT_EQ(expected_errno, errno);
    EXPECT_EQ(text.size(), end);
    EXPECT_EQ(Bits(expected), Bits(narrow)) << expected << " read as " << narrow;
    errno = 0;
    const std::wstring wide(text.begin(), text.end());
    const double w = wstringEx(wide.c_str()).to_double(0, npos, &end);
    EXPECT_EQ(expected_errno, errno);
    EXPECT_EQ(Bits(expected), Bits(w));
  }
  freelocale(c);
  // A window ends the digits as a terminator would, and a rounding decided
  // by a digit past the window is not made.
  const stringEx text((tie + ".1").c_str());
  EXPECT_EQ(9007199254740992.0, text.to_double(0, tie.size(), nullptr));
  EXPECT_EQ(9007199254740994.0, text.to_double(0, npos, nullptr));
}

TEST(NumberFormat, AnyRadixWithUpperCaseDigits) {
  struct Case {
    int64_t value;
    int radix;
    const char* text;
  };
  const Case kCases[] = {
      {0, 10, "0"},
      {0, 2, "0"},
      {255, 16, "FF"},
      {-255, 16, "FF"},
      {-255, 10, "-255"},
      {35, 36, "Z"},
      {-1, 2, "1"},
      {5, 1, "0"},
      {5, 37, "0"},
      {123456789, 10, "123456789"},
      {8, 8, "10"},
      {INT64_MIN, 16, "8000000000000000"},
      {INT64_MIN, 10, "-9223372036854775808"},
      {INT64_MAX, 36, "1Y2P0IJ32E8E7"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.text, Str(Kelu::NumberToString(c.value, c.radix))) << c.value << " " << c.radix;
  }
  EXPECT_EQ("1" + std::string(63, '0'), Str(Kelu::NumberToString(INT64_MIN, 2)));
  EXPECT_EQ("18446744073709551615", Str(Kelu::NumberToString(UINT64_MAX, 10)));
  EXPECT_EQ(std::string(64, '1'), Str(Kelu::NumberToString(UINT64_MAX, 2)));
}

TEST(NumberFormat, EveryRadixRoundTrips) {
  const int64_t kValues[] = {1, 7, 35, 36, 1000, 123456789012345, INT64_MAX};
  for (int radix = 2; radix <= 36; ++radix) {
    for (int64_t v : kValues) {
      const stringEx text = Kelu::NumberToString(v, radix);
      size_t end = 0;
      EXPECT_EQ(v, text.to_long(0, npos, radix, &end)) << Str(text) << " radix " << radix;
      EXPECT_EQ(text.size(), end);
    }
  }
}

TEST(NumberFormat, DigitCountsAtEveryPowerBoundary) {
  char expected[32];
  for (uint64_t power = 1; power != 0; power = power > UINT64_MAX / 10 ? 0 : power * 10) {
    for (uint64_t v : {power - 1, power, power + 1}) {
      snprintf(expected, sizeof(expected), "%lu", static_cast<unsigned long>(v));
      EXPECT_EQ(expected, Str(Kelu::NumberToString(v, 10)));
    }
  }
  for (int shift = 0; shift < 64; ++shift) {
    const uint64_t v = uint64_t(1) << shift;
    snprintf(expected, sizeof(expected), "%lX", static_cast<unsigned long>(v - 1));
    EXPECT_EQ(expected, Str(Kelu::NumberToString(v - 1, 16)));
    snprintf(expected, sizeof(expected), "%lX", static_cast<unsigned long>(v));
    EXPECT_EQ(expected, Str(Kelu::NumberToString(v, 16)));
    EXPECT_EQ(static_cast<size_t>(shift + 1), Kelu::NumberToString(v, 2).size());
  }
}

TEST(NumberFormat, AppendAndAssignForms) {
  stringEx s("n=");
  s.append_integer(42L);
  s.append_integer(-3);  // an int takes the long form
  s.append_integer(255u, 16);
  EXPECT_EQ("n=42-3FF", Str(s));
  const stringEx shared = s;
  Kelu::NumberAssignTo(int64_t(-7), s, 10);
  EXPECT_EQ("-7", Str(s));
  EXPECT_EQ("n=42-3FF", Str(shared));  // the other copy keeps its text
  s.assign_integer(10ul, 2);
  EXPECT_EQ("1010", Str(s));

  wstringEx w(L"x");
  Kelu::NumberAppendTo(uint64_t(0xABC), w, 16);
  w.append_integer(-5L, 10);
  EXPECT_EQ(L"xABC-5", WStr(w));
  EXPECT_TRUE(kelu_test::Terminated(w));
}

TEST(NumberBytes, EightBytesInMemoryOrder) {
  const int64_t v = 0x0102030405060708;
  const Kelu::byteEx bytes = Kelu::NumberToBytes(v);
  ASSERT_EQ(8u, bytes.size());
  EXPECT_EQ(0x08, bytes.data()[0]);
  int64_t back = 0;
  EXPECT_EQ(v, Kelu::BytesToNumber(back, bytes));
  uint64_t short_read = 99;
  EXPECT_EQ(0x0201u, Kelu::BytesToNumber(short_read, kelu_test::MakeBytes("\x01\x02")));
}

TEST(NumLimits, ConstantsHoldAndEveryConstructionCounts) {
  EXPECT_EQ(INT64_MAX, Kelu::MAX_INT64);
  EXPECT_EQ(INT64_MIN, Kelu::MIN_INT64);
  EXPECT_EQ(UINT64_MAX, Kelu::MAX_UINT64);
  EXPECT_EQ(0u, Kelu::MIN_UINT64);
  const int32_t before = *Kelu::CNumLimitsInit::GetCounter();
  Kelu::CNumLimitsInit again;
  EXPECT_EQ(before + 1, *Kelu::CNumLimitsInit::GetCounter());
}

}  // namespace
