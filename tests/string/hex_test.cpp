// Hexadecimal and C-array text of the byte class.
#include <gtest/gtest.h>

#include <string>

#include "string/bytex.h"
#include "string/stringex.h"
#include "string_test_util.h"

namespace {

using Kelu::byteEx;
using Kelu::stringEx;
using Kelu::wstringEx;
using kelu_test::Bytes;
using kelu_test::MakeBytes;
using kelu_test::Str;
using kelu_test::Terminated;
using kelu_test::WStr;

// Each byte becomes two digits, upper or lower case by the flag, and the separator goes only
// between bytes, so three bytes with "--" give "0A--1B--FF" and an empty separator joins the
// digits.
TEST(Hex, WorkedValues) {
  const byteEx b = MakeBytes("\x0A\x1B\xFF", 3);
  EXPECT_EQ("0A 1B FF", Str(b.to_hex(stringEx(" "), true)));
  EXPECT_EQ("0a1bff", Str(b.to_hex(stringEx(), false)));
  EXPECT_EQ("0A--1B--FF", Str(b.to_hex(stringEx("--"), true)));
  EXPECT_EQ(L"0A 1B FF", WStr(b.to_hex(wstringEx(L" "), true)));
  EXPECT_EQ(L"0a1bff", WStr(b.to_hex(wstringEx(), false)));
  // Both the narrow and the wide results must come back terminated, whichever separator is used.
  EXPECT_TRUE(Terminated(b.to_hex(stringEx(" "), true)));
  EXPECT_TRUE(b.to_hex(wstringEx(L"::"), false).is_terminated());

  // An empty byte array gives empty text even when a separator is given.
  EXPECT_TRUE(byteEx().to_hex(stringEx(" "), true).empty());
  EXPECT_TRUE(byteEx().to_hex(wstringEx(L" "), true).empty());
}

TEST(Hex, AppendKeepsTheTextBeforeAndReservesOnce) {
  const byteEx b = MakeBytes("\x01\x02", 2);
  stringEx out("x=");
  b.hex_append_to(out, stringEx(":"), true);
  EXPECT_EQ("x=01:02", Str(out));
  // The capacity must be exactly 2 + 2*2 + 2 + 3*1 = 11 for the 7 characters "x=01:02"; the test
  // takes that exact figure as the sign of a single reservation made before writing.
  EXPECT_EQ(2u + 2 * 2 + 2 + 3 * 1, out.capacity());

  // Appending nothing must leave a string that shares its buffer alone: equal data pointers show
  // that no copy was made.
  stringEx same("x=");
  const stringEx shared(same);
  byteEx().hex_append_to(same, stringEx(":"), true);
  EXPECT_EQ("x=", Str(same));
  EXPECT_EQ(shared.data(), same.data());

  wstringEx wout(L"x=");
  // The bytes 01 and 02 have no letter digits, so the lower-case flag cannot change this result.
  b.hex_append_to(wout, wstringEx(L":"), false);
  EXPECT_EQ(L"x=01:02", WStr(wout));
}

TEST(Hex, AssignReplacesTheText) {
  const byteEx b = MakeBytes("\xAB", 1);
  stringEx out("old text");
  // Assigning drops the old text completely; with no bytes the result is empty.
  b.hex_assign_to(out, stringEx(" "), false);
  EXPECT_EQ("ab", Str(out));
  byteEx().hex_assign_to(out, stringEx(" "), false);
  EXPECT_TRUE(out.empty());

  wstringEx wout(L"old");
  b.hex_assign_to(wout, wstringEx(), true);
  EXPECT_EQ(L"AB", WStr(wout));
}

// The separator is read as it was before the output changed: appending to ":" with itself gives
// ":01:02", and assigning "01-02" into "-" still puts a single "-" between the bytes.
TEST(Hex, SeparatorMayBeTheOutString) {
  const byteEx b = MakeBytes("\x01\x02", 2);
  stringEx out(":");
  b.hex_append_to(out, out, true);
  EXPECT_EQ(":01:02", Str(out));
  stringEx sep("-");
  b.hex_assign_to(sep, sep, true);
  EXPECT_EQ("01-02", Str(sep));
}

// Two characters are read, then as many characters as the separator has are skipped, whatever they
// are; a character that is not a hex digit counts as zero, and a lone last character gives a zero
// byte.
TEST(Hex, ReadingTakesPairsAtEveryStep) {
  struct Case {
    const char* text;
    const char* separator;
    std::string bytes;
  };
  const Case kCases[] = {
      {"0A 1B FF", " ", std::string("\x0A\x1B\xFF", 3)},
      {"0a1bf", "", std::string("\x0A\x1B\x00", 3)},  // a lone last digit
      {"abc", "", std::string("\xAB\x00", 2)},
      {"5", "", std::string("\x00", 1)},
      {"zz", "", std::string("\x00", 1)},  // not digits: zero
      {"1g", "", std::string("\x10", 1)},
      {"01x02y03", ":", std::string("\x01\x02\x03", 3)},  // between pairs: unread
      {"0102", ":", std::string("\x01\x00", 2)},          // "2" is a lone digit at 3
      {"0A", "a long separator", std::string("\x0A", 1)},
      {"", " ", std::string()},
  };
  for (const Case& c : kCases) {
    // Starting from "previous" shows that the old bytes are replaced, not appended to, the empty
    // text included.
    byteEx b = MakeBytes("previous", 8);
    b.from_hex(stringEx(c.text), stringEx(c.separator));
    EXPECT_EQ(c.bytes, Bytes(b)) << c.text;
  }
}

TEST(Hex, WideReadingTestsWholeUnits) {
  byteEx b;
  // Unit 0x0141 is not a hex digit, even though its low byte is 'A', so the first pair reads 0x01;
  // after skipping "-", "fF" reads 0xFF.
  b.from_hex(wstringEx(L"\x0141\x0031-fF"), wstringEx(L"-"));
  EXPECT_EQ(std::string("\x01\xFF", 2), Bytes(b));
}

TEST(Hex, ReadingReplacesSharedContentWithoutTouchingIt) {
  byteEx b = MakeBytes("keep", 4);
  const byteEx other(b);
  b.from_hex(stringEx("ff"), stringEx());
  EXPECT_EQ("\xFF", Bytes(b));
  EXPECT_EQ("keep", Bytes(other));
  // The text "ff" is two characters, so the capacity is 2 / 2 + 1 = 2.
  EXPECT_EQ(2u, b.capacity());  // 2 / 2 + 1, reserved once
}

// All 256 byte values survive the round trip, narrow in lower case with a space separator and wide
// in upper case with none.
TEST(Hex, RoundTripOfEveryByteValue) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  const byteEx b = MakeBytes(all.data(), all.size());
  byteEx back;
  back.from_hex(b.to_hex(stringEx(" "), false), stringEx(" "));
  EXPECT_EQ(all, Bytes(back));
  back.from_hex(b.to_hex(wstringEx(), true), wstringEx());
  EXPECT_EQ(all, Bytes(back));
}

// The flag adds "const ", each byte is written as 0X with two digits, and an empty name gives
// empty text even when there are bytes.
TEST(CArray, TextIsByteExact) {
  EXPECT_EQ("const unsigned char table[] = {\n\t0X01, 0XAB\n};\n",
            Str(MakeBytes("\x01\xAB", 2).to_c_array(stringEx("table"), true)));
  EXPECT_EQ("unsigned char t[] = {\n};\n", Str(byteEx().to_c_array(stringEx("t"), false)));
  EXPECT_TRUE(MakeBytes("\x01", 1).to_c_array(stringEx(), true).empty());

  const std::string twelve(12, '\x0F');
  std::string line = "\t";
  // Twelve bytes fill exactly one line, and the last byte has no comma after it.
  for (int i = 0; i < 12; ++i) line += i < 11 ? "0X0F, " : "0X0F";
  EXPECT_EQ("unsigned char a[] = {\n" + line + "\n};\n",
            Str(MakeBytes(twelve.data(), 12).to_c_array(stringEx("a"), false)));

  const std::string thirteen(13, '\x0F');
  std::string full = "\t";
  for (int i = 0; i < 12; ++i) full += "0X0F, ";
  const stringEx text = MakeBytes(thirteen.data(), 13).to_c_array(stringEx("a"), false);
  // The thirteenth byte starts a new line, so the full first line ends with ", " before the
  // newline.
  EXPECT_EQ("unsigned char a[] = {\n" + full + "\n\t0X0F\n};\n", Str(text));
  EXPECT_TRUE(Terminated(text));
}

TEST(CArray, ReservesEnoughOnce) {
  for (size_t n : {1u, 11u, 12u, 13u, 100u}) {
    const std::string bytes(n, '\x7F');
    const stringEx name("n");
    const stringEx text = MakeBytes(bytes.data(), n).to_c_array(name, true);
    // The capacity must match this formula exactly; for example n = 13 with the name "n" gives 78
    // + 1 + 2 + 33 = 114.
    EXPECT_EQ(6 * n + name.size() + n / 6 + 33, text.capacity()) << n;
  }
}

}  // namespace
