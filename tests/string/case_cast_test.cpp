// Case conversion, narrow/wide casts and raw byte appends of the text classes.
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "string/bytex.h"
#include "string/stringex.h"
#include "string_test_util.h"

namespace {

using Kelu::byteEx;
using Kelu::stringEx;
using Kelu::wstringEx;
using kelu_test::Str;
using kelu_test::Terminated;
using kelu_test::U;
using kelu_test::WStr;

// npos serves below both as "to the end" for a length and as the start past any text.
constexpr size_t npos = stringEx::npos;

TEST(CaseConversion, RangesAreClampedToTheText) {
  // Each row converts [pos, pos+n) after clamping to the text. A pos at or past the size converts
  // nothing, and a long n stops at the end: "abcdefg" from 5 with n 100 uppercases only "fg".
  struct Case {
    const char* text;
    size_t pos, n;
    const char* lower;
    const char* upper;
  };
  const Case kCases[] = {
      {"MiXeD 42", 0, npos, "mixed 42", "MIXED 42"},
      {"ABCDEFG", 2, 3, "ABcdeFG", "ABCDEFG"},
      {"ABCDEFG", 5, npos, "ABCDEfg", "ABCDEFG"},
      {"abcdefg", 5, 100, "abcdefg", "abcdeFG"},
      {"ABC", 3, npos, "ABC", "ABC"},
      {"abc", 9, 2, "abc", "abc"},
      {"aBc", 1, 0, "aBc", "aBc"},
      {"aBc", 1, 1, "abc", "aBc"},
  };
  for (const Case& c : kCases) {
    stringEx s(c.text);
    EXPECT_EQ(c.lower, Str(s.make_lower(c.pos, c.n))) << c.text << " " << c.pos;
    EXPECT_TRUE(Terminated(s));
    stringEx t(c.text);
    EXPECT_EQ(c.upper, Str(t.make_upper(c.pos, c.n))) << c.text << " " << c.pos;
  }
}

// Even with pos 9, which converts nothing, make_lower leaves s and other on separate blocks. The
// attached view is copied before uppercasing, so it becomes owned and kLent keeps "Lent".
TEST(CaseConversion, AlwaysUnsharesEvenForAnEmptyRange) {
  stringEx s("ABC");
  const stringEx other(s);
  s.make_lower(9, npos);
  EXPECT_NE(other.data(), s.data());
  EXPECT_EQ(1, s.use_count());
  EXPECT_EQ(1, other.use_count());

  const char kLent[] = "Lent";
  stringEx view(stringEx::ATTACH, kLent);
  view.make_upper();
  EXPECT_EQ("LENT", Str(view));
  EXPECT_FALSE(view.is_view());
  EXPECT_STREQ("Lent", kLent);

  stringEx empty;
  empty.make_upper();
  EXPECT_TRUE(empty.empty());
  EXPECT_TRUE(Terminated(empty));
}

// The ASSERT stops the test unless LC_CTYPE is "C". In that locale bytes 0xC9 and 0xE9 have no
// case, so only 'A' and 'z' change.
TEST(CaseConversion, NarrowHighBytesFollowTheCLocale) {
  ASSERT_STREQ("C", std::setlocale(LC_CTYPE, nullptr));
  stringEx s("A\xC9\xE9z");
  s.make_lower();
  EXPECT_EQ("a\xC9\xE9z", Str(s));
  s.make_upper();
  EXPECT_EQ("A\xC9\xE9Z", Str(s));
}

// Uppercasing maps U+00FF to U+0178, U+03B1 to U+0391 and U+0101 to U+0100, while U+00DF stays as
// it is. make_lower(1, 3) then lowers units 1..3 back and leaves the rest.
TEST(CaseConversion, WideUnitsGoThroughTheUnicodeTables) {
  wstringEx w(L"a\x00FF\x03B1\x0101\x00DF-Z");
  w.make_upper();
  EXPECT_EQ(std::wstring(L"A\x0178\x0391\x0100\x00DF-Z"), WStr(w));
  w.make_lower(1, 3);
  EXPECT_EQ(std::wstring(L"A\x00FF\x03B1\x0101\x00DF-Z"), WStr(w));
  EXPECT_TRUE(Terminated(w));
}

// Above the BMP every character takes its own case (Python's str.lower() and
// str.upper() agree): the Deseret letters have theirs, CJK ideographs none,
// and nothing past U+10FFFF has a case.
TEST(CaseConversion, WideCharactersBeyondTheBmpTakeTheirOwnCase) {
  struct Case {
    const wchar_t* text;
    const wchar_t* lower;
    const wchar_t* upper;
  };
  const Case kCases[] = {
      {L"\U00010400\U00010428", L"\U00010428\U00010428", L"\U00010400\U00010400"},
      {L"\U00020041\U00020100", L"\U00020041\U00020100", L"\U00020041\U00020100"},
      {L"A\U00010041a", L"a\U00010041a", L"A\U00010041A"},
      {L"\x110041\x110061", L"\x110041\x110061", L"\x110041\x110061"},
  };
  // The single-character to_lower and to_upper must agree with the whole-text conversions on the
  // first unit of each row.
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << std::hex << "U+" << c.text[0]);
    wstringEx lower(c.text);
    EXPECT_EQ(std::wstring(c.lower), WStr(lower.make_lower()));
    wstringEx upper(c.text);
    EXPECT_EQ(std::wstring(c.upper), WStr(upper.make_upper()));
    EXPECT_EQ(c.lower[0], wstringEx::to_lower(c.text[0]));
    EXPECT_EQ(c.upper[0], wstringEx::to_upper(c.text[0]));
  }
}

// Each 32-bit unit has its four bytes reversed: 0x41 becomes 0x41000000 and 0x01020304 becomes
// 0x04030201. Swapping twice gives back the original text.
TEST(CaseConversion, SwapByteOrderReversesEachUnit) {
  wstringEx w(L"A\x01020304");
  w.swap_byte_order();
  ASSERT_EQ(2u, w.size());
  EXPECT_EQ(static_cast<wchar_t>(0x41000000), w[0]);
  EXPECT_EQ(static_cast<wchar_t>(0x04030201), w[1]);
  EXPECT_TRUE(Terminated(w));
  w.swap_byte_order();
  EXPECT_EQ(std::wstring(L"A\x01020304"), WStr(w));
}

// Widening sign-extends each byte, so 0xE9 becomes 0xFFFFFFE9. Narrowing keeps the low byte, so
// U+0141 becomes 0x41 'A'. An empty source gives null data either way.
TEST(Casts, WideningSignExtendsAndNarrowingKeepsTheLowByte) {
  const stringEx bytes("A\xE9");
  const wstringEx wide = bytes.to_wstring();
  ASSERT_EQ(2u, wide.size());
  EXPECT_EQ(static_cast<wchar_t>(0x41), wide[0]);
  EXPECT_EQ(static_cast<wchar_t>(0xFFFFFFE9), wide[1]);
  EXPECT_TRUE(Terminated(wide));
  EXPECT_EQ("A\xE9", Str(wide.to_string()));

  EXPECT_EQ("A", Str(wstringEx(L"\x0141").to_string()));
  EXPECT_EQ(nullptr, stringEx().to_wstring().data());
  EXPECT_EQ(nullptr, wstringEx().to_string().data());
}

// Every append form casts unit by unit. On the narrow side U+0165 keeps its low byte 0x65 'e'. On
// the wide side the byte 0xFF sign-extends to 0xFFFFFFFF.
TEST(Casts, AppendFormsAgree) {
  stringEx n("x");
  n.append(wstringEx(L"ab"));
  n.append_cast(wstringEx(L"c"));
  n.append(std::wstring(L"d\x0165"));
  n.append(L"e");
  EXPECT_EQ(
      "xabcd\x65"
      "e",
      Str(n));
  EXPECT_TRUE(Terminated(n));

  wstringEx w(L"x");
  w.append(stringEx("ab"));
  w.append_cast(stringEx("c"));
  w.append(std::string("d\xFF"));
  w.append("e");
  EXPECT_EQ(std::wstring(L"xabcd\xFFFFFFFF"
                         L"e"),
            WStr(w));
  EXPECT_TRUE(Terminated(w));
}

// A null pointer or an empty source leaves the text unchanged, and s still shares other's block
// afterwards.
TEST(Casts, EmptyOrNullSourcesChangeNothing) {
  stringEx s("abc");
  const stringEx other(s);
  s.append(static_cast<const wchar_t*>(nullptr));
  s.append(L"");
  s.append(wstringEx());
  s.append(std::wstring());
  EXPECT_EQ("abc", Str(s));
  EXPECT_EQ(other.data(), s.data());

  wstringEx w(L"abc");
  w.append(static_cast<const char*>(nullptr));
  w.append("");
  EXPECT_EQ(L"abc", WStr(w));
}

// Appending a source of known length reserves exactly once, for the final size plus one for the
// terminator: 0+4+1 = 5 narrow and 2+3+1 = 6 wide.
TEST(Casts, ExactFormsReserveOnce) {
  stringEx n;
  n.append(wstringEx(L"abcd"));
  EXPECT_EQ(5u, n.capacity());
  wstringEx w(L"ab");
  w.append(std::string("cde"));
  EXPECT_EQ(6u, w.capacity());
}

TEST(Casts, SourceViewingOwnStorageIsReadBeforeTheGrowth) {
  // A wide view of a narrow string's own block: the growth below moves it.
  stringEx s("abcdefgh");
  // Capacity 9 is 8 chars plus the terminator, so any append moves s, and units reads from the
  // block being replaced. before records the two units so each can be checked as its low byte
  // after the append.
  ASSERT_EQ(9u, s.capacity());
  const wstringEx units(wstringEx::ATTACH, reinterpret_cast<const wchar_t*>(s.data()), 2);
  const std::wstring before = WStr(units);
  s.append(units);
  ASSERT_EQ(10u, s.size());
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(static_cast<char>(before[i] & 0xFF), s[8 + i]);
}

// The bytes are appended as they are, including the zero byte, so the size is 5. An empty byte
// object adds nothing.
TEST(RawAppend, NarrowTextAppendsTheBytes) {
  stringEx s("ab");
  s.append(byteEx(U("c\0d"), 3));
  EXPECT_EQ(std::string("abc\0d", 5), Str(s));
  EXPECT_TRUE(Terminated(s));
  s.append(byteEx());
  EXPECT_EQ(5u, s.size());
}

// s.as_bytes() shares s's own block, yet the append still doubles it. t's capacity of 4 is 3 chars
// plus the terminator, so its own attached bytes are appended across a move.
TEST(RawAppend, SharedStorageDoublesTheText) {
  stringEx s("abc");
  s.append(s.as_bytes());
  EXPECT_EQ("abcabc", Str(s));

  // A view of the string's own exact-size block: the growth moves it.
  stringEx t("xyz");
  ASSERT_EQ(4u, t.capacity());
  t.append(byteEx(byteEx::ATTACH, U(t.data()), 3));
  EXPECT_EQ("xyzxyz", Str(t));
}

// Only whole four-byte units are taken: seven bytes give 'B' and drop "CDE". Bytes starting at
// kBytes+1 are not four-aligned, yet their eight bytes still give 'X' and 'Y'.
TEST(RawAppend, WideTextTakesWholeUnits) {
  wstringEx w(L"a");
  w.append(byteEx(U("B\0\0\0CDE"), 7));
  EXPECT_EQ(L"aB", WStr(w));

  // Units that do not start on a unit boundary.
  alignas(4) const unsigned char kBytes[9] = {0, 'X', 0, 0, 0, 'Y', 0, 0, 0};
  w.append(byteEx(byteEx::ATTACH, kBytes + 1, 8));
  EXPECT_EQ(L"aBXY", WStr(w));

  // v.as_bytes() shares v's own block as eight bytes, and appending them doubles v to "uvuv".
  wstringEx v(L"uv");
  v.append(v.as_bytes());
  EXPECT_EQ(L"uvuv", WStr(v));
}

}  // namespace
