#include "string/unicode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

namespace {

using Kelu::kUnicodeCaseClassMax;
using Kelu::UnicodeCaseClass;
using Kelu::UnicodeCategory;
using Kelu::UnicodeFoldCase;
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
      // Every plane has its own characters (Python's unicodedata agrees but
      // for U+10041, which Unicode 4.0 assigned); nothing lies beyond
      // U+10FFFF.
      {0x10428, 2},
      {0x20000, 5},
      {0x1D7CE, 9},
      {0xE0001, 16},
      {0xF0000, 17},
      {0x10FFFD, 17},
      {0x10FFFF, 0},
      {0x10041, 0},
      {0x110000, 0},
      {static_cast<wchar_t>(0xFFFFFFFF), 0},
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
      // Above the BMP each character has its own mappings (Python's lower()
      // and upper() agree); nothing beyond U+10FFFF has one.
      {0x10400, 0x10428, 0x10400},
      {0x10428, 0x10428, 0x10400},
      {0x20041, 0x20041, 0x20041},
      {0x20100, 0x20100, 0x20100},
      {0x110041, 0x110041, 0x110041},
      {static_cast<wchar_t>(0xFFFF0041), static_cast<wchar_t>(0xFFFF0041),
       static_cast<wchar_t>(0xFFFF0041)},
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

TEST(Unicode, MappingsRoundTripOverTheCodePoints) {
  // Every simple mapping leads to a character of the other case whose own
  // mapping leads back, except where the database maps many to one.
  int lower_round_trips = 0;
  for (wchar_t ch = 0; ch < 0x110000; ++ch) {
    const wchar_t lower = UnicodeToLower(ch);
    if (lower != ch && UnicodeToUpper(lower) == ch) ++lower_round_trips;
    if (UnicodeCategory(ch) == 0) {
      EXPECT_EQ(ch, lower);
      EXPECT_EQ(ch, UnicodeToUpper(ch));
    }
  }
  EXPECT_GT(lower_round_trips, 600);
}

// The simple case folding, with Python's str.casefold() where it folds one
// character to one (it folds U+0130 to two, "i" and U+0307, and U+03F2,
// which 4.0 gave an upper case of its own, to itself).
TEST(Unicode, SimpleCaseFolding) {
  struct Case {
    wchar_t ch, fold;
    std::vector<wchar_t> members;  // its whole class
  };
  const wchar_t kBeyond = static_cast<wchar_t>(0xFFFF0041);
  const Case kCases[] = {
      {L'a', L'a', {L'A', L'a'}},
      {L'I', L'i', {L'I', L'i'}},
      {0x03A3, 0x03C3, {0x03A3, 0x03C2, 0x03C3, 0x03F2}},  // sigmas
      {0x03C2, 0x03C3, {0x03A3, 0x03C2, 0x03C3, 0x03F2}},
      {0x212A, L'k', {L'K', L'k', 0x212A}},  // Kelvin sign
      {L'K', L'k', {L'K', L'k', 0x212A}},
      {0x212B, 0x00E5, {0x00C5, 0x00E5, 0x212B}},  // Angstrom sign
      {0x00B5, 0x03BC, {0x00B5, 0x039C, 0x03BC}},  // micro sign
      {0x017F, L's', {L'S', L's', 0x017F}},        // long s
      {0x0345, 0x03B9, {0x0345, 0x0399, 0x03B9, 0x1FBE}},
      {0x1FBE, 0x03B9, {0x0345, 0x0399, 0x03B9, 0x1FBE}},
      {0x03D1, 0x03B8, {0x0398, 0x03B8, 0x03D1, 0x03F4}},  // thetas
      {0x03D0, 0x03B2, {0x0392, 0x03B2, 0x03D0}},
      {0x1E9B, 0x1E61, {0x1E60, 0x1E61, 0x1E9B}},
      {0x01C5, 0x01C6, {0x01C4, 0x01C5, 0x01C6}},  // a titlecase triple
      {0x1F88, 0x1F80, {0x1F80, 0x1F88}},
      // The Turkish letters stay apart from I and i; sharp s has no one-character
      // folding to "ss".
      {0x0130, 0x0130, {0x0130}},
      {0x0131, 0x0131, {0x0131}},
      {0x00DF, 0x00DF, {0x00DF}},
      {0x10400, 0x10428, {0x10400, 0x10428}},  // Deseret
      {0x20041, 0x20041, {0x20041}},
      {0x110041, 0x110041, {0x110041}},
      {kBeyond, kBeyond, {kBeyond}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << std::hex << "U+" << c.ch);
    EXPECT_EQ(c.fold, UnicodeFoldCase(c.ch));
    wchar_t members[kUnicodeCaseClassMax];
    const int n = UnicodeCaseClass(c.ch, members);
    ASSERT_GE(n, 1);
    std::vector<wchar_t> got(members, members + n);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(c.members, got);
  }
}

// Over every code point: the class of a character is exactly the characters
// that fold as it does, and a folding folds to itself.
TEST(Unicode, CaseClassesAreTheCharactersThatFoldAlike) {
  std::map<wchar_t, std::vector<wchar_t>> by_fold;
  for (wchar_t ch = 0; ch < 0x110000; ++ch) {
    const wchar_t fold = UnicodeFoldCase(ch);
    if (fold != ch) by_fold[fold].push_back(ch);
  }
  for (auto& entry : by_fold) {
    entry.second.push_back(entry.first);
    std::sort(entry.second.begin(), entry.second.end());
  }
  int classes = 0;
  for (wchar_t ch = 0; ch < 0x110000; ++ch) {
    const wchar_t fold = UnicodeFoldCase(ch);
    ASSERT_EQ(fold, UnicodeFoldCase(fold)) << std::hex << ch;
    const auto it = by_fold.find(fold);
    const std::vector<wchar_t> expected =
        it != by_fold.end() ? it->second : std::vector<wchar_t>{ch};
    wchar_t members[kUnicodeCaseClassMax];
    const int n = UnicodeCaseClass(ch, members);
    ASSERT_TRUE(n >= 1 && n <= kUnicodeCaseClassMax) << std::hex << ch;
    std::vector<wchar_t> got(members, members + n);
    std::sort(got.begin(), got.end());
    ASSERT_EQ(expected, got) << std::hex << "U+" << ch;
    classes += n > 1 && fold == ch;
  }
  EXPECT_GT(classes, 700);
}

}  // namespace
