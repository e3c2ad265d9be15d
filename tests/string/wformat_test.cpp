/*
 * Tests WideVFormat, a wide printf-style formatter that writes into a caller's buffer of a given
 * size. It covers flags, width, precision and length modifiers, and the -1 result when the text
 * plus its terminator does not fit. It also covers very long fields and the copying of a trailing
 * percent or an unknown conversion.
 */
#include "string/wformat.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Runs WideVFormat into a buffer of size units; returns its result and text.
struct Formatted {
  int result;
  std::wstring text;
};

Formatted Format(size_t size, const wchar_t* format, ...) {
  std::wstring buffer(size + 1, L'#');
  va_list args;
  va_start(args, format);
  const int r = Kelu::WideVFormat(&buffer[0], size, format, args);
  va_end(args);
  // A negative result gives empty text, so tests read failure from result alone.
  return {r, r >= 0 ? buffer.substr(0, r) : std::wstring()};
}

TEST(WideVFormat, ConversionsFollowTheirFlagsWidthAndPrecision) {
  const Formatted f = Format(64, L"%5d|%-5d|%05.1f|%x|%ls|%c|%%", 42, 42, 3.14159, 255, L"ab", 'Z');
  EXPECT_EQ(L"   42|42   |003.1|ff|ab|Z|%", f.text);
  EXPECT_EQ(static_cast<int>(f.text.size()), f.result);

  EXPECT_EQ(L"   7", Format(64, L"%*d", 4, 7).text);
  // A negative star width acts as the '-' flag: left-justified in four units.
  EXPECT_EQ(L"7   |", Format(64, L"%*d|", -4, 7).text);
  EXPECT_EQ(L"1.50", Format(64, L"%.*f", 2, 1.5).text);
  EXPECT_EQ(L"(null)", Format(64, L"%s", static_cast<const wchar_t*>(nullptr)).text);
  EXPECT_EQ(L"ab", Format(64, L"%5s", L"ab").text);
  EXPECT_EQ(L"00000ABC", Format(64, L"%p", reinterpret_cast<void*>(0xABC)).text);
  EXPECT_EQ(L"-1|4294967295|-5|ffffffffffffffff",
            Format(64, L"%d|%u|%ld|%lx", -1, -1, -5L, -1L).text);
  EXPECT_EQ(L"-7|65535", Format(64, L"%hd|%hu", -7, 65535).text);
  EXPECT_EQ(L"1.500000e+00|2.5|0X1P+0", Format(64, L"%e|%g|%A", 1.5, 2.5, 1.0).text);
}

TEST(WideVFormat, ResultIsMinusOneWhenTheTextAndItsNulDoNotFit) {
  // Size 6 holds five characters plus the NUL, giving 5; six characters need 7 units, giving -1.
  EXPECT_EQ(5, Format(6, L"abcde").result);
  EXPECT_EQ(-1, Format(6, L"abcdef").result);
  EXPECT_EQ(-1, Format(4, L"%d", 12345).result);
  EXPECT_EQ(-1, Format(4, L"%s", L"abcd").result);
  // Empty output needs only the terminator, so size 1 suffices.
  EXPECT_EQ(0, Format(1, L"").result);
}

TEST(WideVFormat, LongFieldsDoNotOverrunAnyScratch) {
  const Formatted wide = Format(1000, L"%600d|", 1);
  ASSERT_EQ(601, wide.result);
  EXPECT_EQ(std::wstring(599, L' ') + L"1|", wide.text);
  const Formatted huge = Format(1000, L"%f", 1e308);
  char expected[400];
  snprintf(expected, sizeof(expected), "%f", 1e308);
  EXPECT_EQ(std::wstring(expected, expected + strlen(expected)), huge.text);
  // 1e308 has 309 integer digits, plus the point and six decimals, giving 316.
  EXPECT_EQ(316u, huge.text.size());
  EXPECT_EQ(-1, Format(100, L"%600d", 1).result);
  // A conversion longer than any real one is a formatting error.
  EXPECT_EQ(-1, Format(1000, (L"%" + std::wstring(100, L'0') + L"5d").c_str(), 1).result);
}

TEST(WideVFormat, LoneTrailingPercentIsCopied) {
  EXPECT_EQ(L"100%", Format(64, L"100%").text);
  EXPECT_EQ(L"%5", Format(64, L"%5").text);
}

TEST(WideVFormat, UnknownConversionIsCopiedAndTakesNoArgument) {
  // The unknown %q is copied verbatim and takes no argument, so 7 still reaches %d.
  EXPECT_EQ(L"%q|7", Format(64, L"%q|%d", 7).text);
  int count = -1;
  EXPECT_EQ(L"ab|7", Format(64, L"ab%n|%d", &count, 7).text);
  // %n is handled the same way: nothing is written through the pointer.
  EXPECT_EQ(-1, count);
}

}  // namespace
