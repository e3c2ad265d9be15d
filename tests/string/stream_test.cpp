/*
 * Checks the library's stream operators for the narrow and wide text classes. Insertion pads to
 * the stream's width with its fill and adjustment, then resets the width. Extraction reads one
 * whitespace-delimited word, capped by the width, and getline splits at a delimiter. 64-bit
 * integers print in the stream's current base. Each test runs a standard string stream through the
 * operator and compares the resulting text and state bits.
 */
#include "string/stream.h"

#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>

#include "string_test_util.h"

namespace {

using Kelu::stringEx;
using Kelu::wstringEx;
using kelu_test::Str;
using kelu_test::WStr;

TEST(StreamInsert, WidthFillAndAdjustment) {
  struct Case {
    int width;
    bool left;
    const char* expected;
  };
  // Width 2 is narrower than "abc", so the whole text is written with no padding and no cut.
  const Case kCases[] = {{6, false, "...abc"}, {6, true, "abc..."}, {2, false, "abc"}};
  for (const Case& c : kCases) {
    std::ostringstream os;
    os.fill('.');
    if (c.left) os << std::left;
    os << std::setw(c.width) << stringEx("abc");
    EXPECT_EQ(c.expected, os.str());
    // Each insertion must leave the width at zero, as standard formatted output does.
    EXPECT_EQ(0, os.width());
  }
  std::ostringstream os;
  // The length form keeps the embedded NUL, so all three bytes reach the stream.
  os << stringEx("a\0b", 3);
  EXPECT_EQ(std::string("a\0b", 3), os.str());
  std::wostringstream wos;
  wos << std::setw(4) << wstringEx(L"\x03A3");
  EXPECT_EQ(L"   \x03A3", wos.str());
}

TEST(StreamInsert, FailedStreamGetsBadbitAndNothing) {
  std::ostringstream os;
  os.setstate(std::ios_base::failbit);
  os << stringEx("abc");
  // Inserting into an already failed stream is expected to make it bad and to write nothing.
  EXPECT_TRUE(os.bad());
  EXPECT_EQ("", os.str());
}

TEST(StreamInsert, AFailingPutSetsBadbit) {
  // A stream buffer with room for two characters and no overflow.
  char storage[2];
  struct FixedBuf : std::streambuf {
    // The default overflow returns end-of-file, so the third character's put fails once the two
    // slots are full.
    FixedBuf(char* b, size_t n) { setp(b, b + n); }
  } fixed(storage, sizeof(storage));
  std::ostream os(&fixed);
  os << stringEx("abc");
  EXPECT_TRUE(os.bad());
  os.clear();
  os.exceptions(std::ios_base::badbit);
  // With badbit in the exception mask, the same failing put throws instead of only setting the
  // bit.
  EXPECT_THROW(os << stringEx("abc"), std::ios_base::failure);
}

TEST(StreamExtract, ReadsOneWordLimitedByWidth) {
  std::istringstream is("  two words");
  stringEx s("old");
  is >> s;
  EXPECT_EQ("two", Str(s));
  EXPECT_EQ(' ', is.peek());
  EXPECT_EQ(0, is.width());

  std::istringstream limited("two");
  limited >> std::setw(2) >> s;
  EXPECT_EQ("tw", Str(s));
  EXPECT_EQ('o', limited.get());

  std::wistringstream wis(L"\x03A3x y");
  wstringEx w;
  wis >> w;
  EXPECT_EQ(L"\x03A3x", WStr(w));
}

TEST(StreamExtract, EndOfInput) {
  std::istringstream is("  ");
  stringEx s("old");
  is >> s;
  EXPECT_TRUE(is.eof());
  EXPECT_TRUE(is.fail());
  EXPECT_EQ("old", Str(s));  // the sentry failed: s untouched

  std::istringstream empty_word(" x");
  // With noskipws the leading space ends the word at once: nothing is stored, failbit is set, and
  // eof stays clear because input remains.
  empty_word >> std::noskipws >> s;
  EXPECT_TRUE(empty_word.fail());
  EXPECT_FALSE(empty_word.eof());
  EXPECT_EQ("", Str(s));  // emptied, then nothing stored
}

TEST(StreamGetline, SplitsAtTheDelimiter) {
  std::istringstream is("a;b");
  stringEx s;
  Kelu::getline(is, s, ';');
  EXPECT_EQ("a", Str(s));
  EXPECT_TRUE(is.good());
  Kelu::getline(is, s, ';');
  EXPECT_EQ("b", Str(s));
  // The last piece ends at end of input with no delimiter: eof is set but not fail, since
  // characters were read.
  EXPECT_TRUE(is.eof());
  EXPECT_FALSE(is.fail());
  Kelu::getline(is, s, ';');
  EXPECT_TRUE(is.fail());

  std::istringstream leading(";x");
  Kelu::getline(leading, s, ';');
  EXPECT_EQ("", Str(s));
  EXPECT_FALSE(leading.fail());

  std::istringstream high(
      "a\xFF"
      "b");
  // As a signed char '\xFF' is negative, yet it must still match the 0xFF byte.
  Kelu::getline(high, s, '\xFF');
  EXPECT_EQ("a", Str(s));  // the delimiter compares as an unsigned byte

  std::wistringstream wis(L"\x03A3\n");
  wstringEx w;
  Kelu::getline(wis, w);
  EXPECT_EQ(L"\x03A3", WStr(w));
}

TEST(StreamInsert, SixtyFourBitValuesInTheStreamsBase) {
  std::ostringstream os;
  // The explicit call selects the library's 64-bit overload. In hex, -255 is expected as FF with
  // no sign, while decimal keeps the minus.
  Kelu::operator<<(os << std::hex, int64_t(-255));
  os << '|';
  Kelu::operator<<(os << std::dec, int64_t(-255));
  os << '|';
  Kelu::operator<<(os << std::oct, uint64_t(255));
  os << '|' << std::dec << std::setw(5);
  Kelu::operator<<(os, uint64_t(42));
  EXPECT_EQ("FF|-255|377|   42", os.str());
  std::ostringstream plain;
  plain << int64_t(-5);  // the stream's own operator still serves plain use
  EXPECT_EQ("-5", plain.str());
}

}  // namespace
