#include "string/unicode.h"

#include <gtest/gtest.h>

namespace {

using Kelu::UnicodeCategory;
using Kelu::UnicodeToLower;
using Kelu::UnicodeToTitle;
using Kelu::UnicodeToUpper;

TEST(Unicode, CategoriesFollowUnicode31) {
  struct Case {
    wchar_t ch;
    int category;
  };
  const Case kCases[] = {
      {0x0041, 1},
      {0x0061, 2},
      {0x01C5, 3},
      {0x02B0, 4},
      {0x05D0, 5},
      {0x0300, 6},
      {0x20DD, 7},
      {0x0903, 8},
      {0x0030, 9},
      {0x2160, 10},
      {0x00B2, 11},
      {0x0020, 12},
      {0x2028, 13},
      {0x2029, 14},
      {0x0009, 15},
      {0xFEFF, 16},
      {0xE000, 17},
      {0xD800, 18},
      {0x005F, 19},
      {0x002D, 20},
      {0x0028, 21},
      {0x0029, 22},
      {0x00AB, 23},
      {0x00BB, 24},
      {0x0021, 25},
      {0x002B, 26},
      {0x0024, 27},
      {0x005E, 28},
      {0x00A9, 29},
      {0x0378, 0},
      // Ranges of the database, the two special rows and 3.1-only assignments.
      {0x4E00, 5},
      {0x9FA5, 5},
      {0x9FA6, 0},
      {0xAC00, 5},
      {0xD7A3, 5},
      {0xDFFF, 18},
      {0xF8FF, 17},
      {0xFFFE, 5},
      {0xFFFF, 11},
      {0x0220, 0},
      {0x20B0, 0},
      {0x00AD, 20},
      {0x200B, 12},
      {0x13A0, 5},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.category, UnicodeCategory(c.ch)) << std::hex << "U+" << c.ch;
  }
}

TEST(Unicode, SimpleCaseMappings) {
  struct Case {
    wchar_t ch, lower, upper;
  };
  const Case kCases[] = {
      {0x0041, 0x0061, 0x0041},
      {0x0061, 0x0061, 0x0041},
      {0x0130, 0x0069, 0x0130},
      {0x0131, 0x0131, 0x0049},
      {0x00FF, 0x00FF, 0x0178},
      {0x00DF, 0x00DF, 0x00DF},
      {0x0345, 0x0345, 0x0399},
      {0x2160, 0x2170, 0x2160},
      {0x24B6, 0x24D0, 0x24B6},
      {0x0178, 0x00FF, 0x0178},
      {0x01C5, 0x01C6, 0x01C4},
      {0x1F88, 0x1F80, 0x1F88},
      // The five mappings further than a 10-bit offset.
      {0x00B5, 0x00B5, 0x039C},
      {0x1FBE, 0x1FBE, 0x0399},
      {0x2126, 0x03C9, 0x2126},
      {0x212A, 0x006B, 0x212A},
      {0x212B, 0x00E5, 0x212B},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.lower, UnicodeToLower(c.ch)) << std::hex << "U+" << c.ch;
    EXPECT_EQ(c.upper, UnicodeToUpper(c.ch)) << std::hex << "U+" << c.ch;
  }
}

TEST(Unicode, TitleFormIsTheMiddleOfATripleElseTheUpperCase) {
  for (wchar_t first : {0x01C4, 0x01C7, 0x01CA, 0x01F1}) {
    for (wchar_t ch = first; ch < first + 3; ++ch) {
      EXPECT_EQ(first + 1, UnicodeToTitle(ch)) << std::hex << "U+" << ch;
    }
  }
  EXPECT_EQ(0x0041, UnicodeToTitle(0x0061));
  EXPECT_EQ(0x0041, UnicodeToTitle(0x0041));
  EXPECT_EQ(0x0399, UnicodeToTitle(0x1FBE));
  EXPECT_EQ(0x1F88, UnicodeToTitle(0x1F88));
}

TEST(Unicode, ValuesBeyondThePlaneUseTheirLow16Bits) {
  EXPECT_EQ(1, UnicodeCategory(0x10041));
  EXPECT_EQ(0x10061, UnicodeToLower(0x10041));
  EXPECT_EQ(0x10041, UnicodeToUpper(0x10061));
  // Any 32-bit value is accepted, negative ones included.
  EXPECT_EQ(static_cast<wchar_t>(0xFFFF0061), UnicodeToLower(static_cast<wchar_t>(0xFFFF0041)));
  EXPECT_EQ(static_cast<wchar_t>(0x7FFF0041), UnicodeToUpper(static_cast<wchar_t>(0x7FFF0061)));
}

TEST(Unicode, MappingsRoundTripOverThePlane) {
  // Every simple mapping leads to a character of the other case whose own
  // mapping leads back, except where the database maps many to one.
  int lower_round_trips = 0;
  for (wchar_t ch = 0; ch < 0x10000; ++ch) {
    const wchar_t lower = UnicodeToLower(ch);
    if (lower != ch && UnicodeToUpper(lower) == ch) ++lower_round_trips;
    if (UnicodeCategory(ch) == 0) {
      EXPECT_EQ(ch, lower);
      EXPECT_EQ(ch, UnicodeToUpper(ch));
    }
  }
  EXPECT_GT(lower_round_trips, 600);
}

}  // namespace
