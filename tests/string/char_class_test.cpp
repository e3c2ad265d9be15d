/*
 * Tests the static character-class tests and case maps of the narrow and wide text classes, then
 * the case-blind members: comparison, equality, search, set search, wildcard matching,
 * replacement, and prefix and suffix tests, plus the ASCII-only keyword helpers. Narrow results
 * follow fixed rules or the C locale, and wide results follow Unicode categories and simple case
 * folding. Most tests are tables. Each row is fed to several related members at once, so those
 * members must agree with one another as well as with the expected answer.
 */
#include <gtest/gtest.h>

#include "string/ascii_case.h"
#include "string/stringex.h"

namespace {

using Kelu::stringEx;
using Kelu::wstringEx;

// npos is used below as "from the end" for positions and as the not-found result.
const size_t npos = stringEx::npos;

TEST(CharClass, NarrowTestsFollowFixedRulesAndTheCLocale) {
  // The narrow space set is fixed: 0, tab, newline, vertical tab, carriage return and space. '\f',
  // 0xA0 and -96 (0xA0 as a signed char) are not in it.
  for (int ch : {0, int('\t'), int('\n'), int('\v'), int('\r'), int(' ')})
    EXPECT_TRUE(stringEx::is_space(ch)) << ch;
  for (int ch : {int('\f'), int('a'), 0xA0, -96}) EXPECT_FALSE(stringEx::is_space(ch)) << ch;
  EXPECT_TRUE(stringEx::is_digit('7'));
  EXPECT_FALSE(stringEx::is_digit('a'));
  // Negative arguments are accepted and simply fail the tests. fits_char accepts exactly the
  // signed char range, so -128 passes and 128 fails.
  EXPECT_FALSE(stringEx::is_digit(-1));
  EXPECT_TRUE(stringEx::is_alpha('Q'));
  EXPECT_FALSE(stringEx::is_alpha(0xE9));    // C locale
  EXPECT_EQ(true, stringEx::is_upper('Q'));  // normalised to exactly true
  EXPECT_TRUE(stringEx::is_xdigit('f'));
  EXPECT_TRUE(stringEx::is_punct('!'));
  EXPECT_TRUE(stringEx::is_cntrl('\x7f'));
  EXPECT_TRUE(stringEx::is_print(' '));
  EXPECT_FALSE(stringEx::is_graph(' '));
  EXPECT_TRUE(stringEx::is_ascii(127));
  EXPECT_FALSE(stringEx::is_ascii(-1));
  EXPECT_TRUE(stringEx::fits_char(-128));
  EXPECT_FALSE(stringEx::fits_char(128));
  EXPECT_EQ('a', stringEx::to_lower('A'));
  EXPECT_EQ('A', stringEx::to_upper('a'));
}

// Each row gives the expected answer of seven predicates for one unit. Note that print includes
// space characters while graph excludes them, and that U+FEFF is a control but not printable.
TEST(CharClass, WideTestsFollowUnicodeCategories) {
  struct Case {
    wchar_t ch;
    bool space, alpha, digit, punct, cntrl, print, graph;
  };
  const Case kCases[] = {
      // ch       space  alpha  digit  punct  cntrl  print  graph
      {L'\0', true, false, false, false, true, true, false},
      {L'\t', true, false, false, false, true, true, false},
      {0x00A0, true, false, false, false, false, true, false},
      {0x2028, true, false, false, false, false, true, false},
      {0x200B, true, false, false, false, false, true, false},    // Zs in 3.1
      {0x0903, true, false, false, false, false, true, false},    // Mc
      {0x00AD, false, false, false, true, false, true, true},     // Pd in 3.1
      {0xFEFF, false, false, false, false, true, false, false},   // Cf
      {0x0378, false, false, false, false, false, false, false},  // unassigned
      {0x0661, false, false, true, false, false, true, true},
      {0x2160, false, true, false, false, false, true, true},  // Nl counts as alpha
      {0x00A9, false, false, false, true, false, true, true},
      {L'x', false, true, false, false, false, true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << c.ch);
    EXPECT_EQ(c.space, wstringEx::is_space(c.ch));
    EXPECT_EQ(c.alpha, wstringEx::is_alpha(c.ch));
    EXPECT_EQ(c.digit, wstringEx::is_digit(c.ch));
    EXPECT_EQ(c.punct, wstringEx::is_punct(c.ch));
    EXPECT_EQ(c.cntrl, wstringEx::is_cntrl(c.ch));
    EXPECT_EQ(c.print, wstringEx::is_print(c.ch));
    EXPECT_EQ(c.graph, wstringEx::is_graph(c.ch));
  }
  // is_xdigit also accepts the digit U+0661, and is_alnum accepts U+00B2. U+2126 lowercases to
  // U+03C9.
  EXPECT_TRUE(wstringEx::is_xdigit(L'F'));
  EXPECT_TRUE(wstringEx::is_xdigit(0x0661));
  EXPECT_FALSE(wstringEx::is_xdigit(L'g'));
  EXPECT_TRUE(wstringEx::is_alnum(0x00B2));
  EXPECT_TRUE(wstringEx::is_lower(0x0101));
  EXPECT_TRUE(wstringEx::is_upper(0x0100));
  EXPECT_FALSE(wstringEx::is_defined(0x0220));
  EXPECT_EQ(26, wstringEx::category(L'+'));
  EXPECT_EQ(0x03C9, wstringEx::to_lower(0x2126));
  EXPECT_FALSE(wstringEx::is_ascii(static_cast<wchar_t>(-1)));
}

// Boundary checks for is_wide_char: U+A4CF is in and U+A4D0 out, U+2FA1F is in and U+30000 out.
// Fullwidth U+FF21 and ASCII 'A' are out.
TEST(CharClass, EastAsianWideRanges) {
  for (wchar_t ch : {0x4E00, 0x3042, 0xAC00, 0x20000, 0x2E80, 0xA4CF, 0x2FA1F}) {
    EXPECT_TRUE(wstringEx::is_wide_char(ch)) << std::hex << ch;
  }
  for (wchar_t ch : {0x1100, 0xFF21, 0x30000, 0xA4D0, 0x41}) {
    EXPECT_FALSE(wstringEx::is_wide_char(ch)) << std::hex << ch;
  }
}

TEST(CharClass, ElementHelpers) {
  char buf[8] = {};
  // copy_chars returns its destination. move_chars copes with overlapping ranges: moving "abc" one
  // place right over itself gives "aabc".
  EXPECT_EQ(buf, stringEx::copy_chars(buf, "abc", npos));
  EXPECT_STREQ("abc", buf);
  stringEx::move_chars(buf + 1, buf, 3);
  EXPECT_STREQ("aabc", buf);
  // With npos the comparison ends with "abc", so it equals the start of "abcdef". Bytes compare
  // unsigned, so 0xE9 ranks after 'a'.
  EXPECT_EQ(0, stringEx::compare_chars("abc", "abcdef", npos));
  EXPECT_EQ(1, stringEx::compare_chars("\xE9", "a", 1));  // unsigned bytes
  EXPECT_EQ(-1, wstringEx::compare_chars(L"ab", L"ac", 2));
}

TEST(CaseInsensitive, ComparisonFoldsAndOrdersNarrowBytesAsSigned) {
  // compare_nocase orders bytes as signed, so 0xE9 is negative and sorts before 'a' (-1). Plain
  // compare ranks the same pair the other way (1).
  EXPECT_EQ(-1, stringEx("ABC").compare_nocase("abd"));
  EXPECT_EQ(1, stringEx("abc").compare_nocase("AB"));
  EXPECT_EQ(0, stringEx("ABC").compare_nocase("abc"));
  EXPECT_EQ(-1, stringEx("\xE9").compare_nocase("a"));
  EXPECT_EQ(1, stringEx("\xE9").compare(stringEx("a")));
  EXPECT_EQ(0, stringEx().compare_nocase(stringEx()));
  EXPECT_EQ(-1, stringEx().compare_nocase("a"));
  // Window: "BCD" of "aBCDe".
  EXPECT_EQ(0, stringEx("aBCDe").compare_nocase(1, 3, "bcd"));
  EXPECT_EQ(1, stringEx("aBCDe").compare_nocase(1, 9, "bcd"));
  EXPECT_EQ(-1, stringEx("aBCDe").compare_nocase(1, 2, "bcd"));
  EXPECT_TRUE(stringEx("Hello").equals_nocase("hELLO"));
  EXPECT_FALSE(stringEx("Hello").equals_nocase("Hell"));
  EXPECT_TRUE(wstringEx(L"\x0100\x03A3").equals_nocase(L"\x0101\x03C3"));
  EXPECT_EQ(-1, wstringEx(L"\x0100").compare_nocase(L"\x0102"));
}

// Keywords fold the ASCII letters alone; the order is that of signed bytes,
// found a word at a time, so differences are placed in each part of a word.
TEST(AsciiCase, ComparisonFoldsAsciiLettersOnlyAndOrdersBytesAsSigned) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  // Each row is checked both ways, with the sign flipped, and through AsciiEqualsNoCase. For
  // example, in "0123456789AbcZ" against "0123456789abcy", 'Z' folds to 'z' (0x7A), which is above
  // 'y' (0x79), so the result is 1. Likewise 0xDD is negative as a signed byte and sorts before
  // 'i'.
  const Case kCases[] = {
      {"utf-8", "UTF-8", 0},
      {"B", "c", -1},
      {"ab", "abc", -1},
      {"", "", 0},
      {"\x80", "a", -1},  // a byte at or above 0x80 first
      {"\xE9", "\xC9", 1},  // no other byte folds
      {"\xDD", "i", -1},
      {"[", "a", -1},  // after folding: '[' 0x5B < 'a' 0x61, though above 'A'
      {"Configuration.Name", "configuration.namE", 0},
      {"Configuration.Name", "configuration.nbme", -1},
      {"0123456789abcdeX", "0123456789ABCDEy", -1},
      {"0123456789AbcZ", "0123456789abcy", 1},
      {"01234567Z", "01234567y", 1},
  };
  for (const Case& c : kCases) {
    const stringEx a(c.a);
    const stringEx b(c.b);
    EXPECT_EQ(c.order, Kelu::AsciiCompareNoCase(a, b)) << c.a << " " << c.b;
    EXPECT_EQ(-c.order, Kelu::AsciiCompareNoCase(b, a)) << c.b << " " << c.a;
    EXPECT_EQ(c.order == 0, Kelu::AsciiEqualsNoCase(a, b)) << c.a << " " << c.b;
  }
  EXPECT_TRUE(Kelu::AsciiEqualsNoCase(stringEx("HIGH"), "high"));
  EXPECT_FALSE(Kelu::AsciiEqualsNoCase(stringEx("highest"), "high"));
  EXPECT_TRUE(Kelu::AsciiStartsWithNoCase(stringEx("Highest"), "high"));
  EXPECT_FALSE(Kelu::AsciiStartsWithNoCase(stringEx("hig"), "high"));
  // AsciiMakeLower returns a lowered copy of the attached view. Byte 0xC9 is not folded, and raw
  // itself is not written to.
  const char raw[] = "MiXed \xC9";
  stringEx view(stringEx::ATTACH, raw);
  EXPECT_EQ("mixed \xC9", std::string(Kelu::AsciiMakeLower(view).c_str()));
  EXPECT_STREQ("MiXed \xC9", raw);
}

TEST(CaseInsensitive, ForwardAndBackwardSearch) {
  const stringEx hello("hello world");
  // An empty needle is found at 10 but not at 11, which is the size of "hello world".
  EXPECT_EQ(3u, hello.find_nocase("LO", 0));
  EXPECT_EQ(npos, hello.find_nocase("LO", 4));
  EXPECT_EQ(npos, hello.find_nocase("", 11));
  EXPECT_EQ(10u, hello.find_nocase("", 10));
  EXPECT_EQ(6u, hello.find_nocase('W', 0));
  EXPECT_EQ(npos, hello.find_nocase("WORLDS", 0));

  const stringEx abab("xabab");
  // rfind_nocase accepts only matches that lie wholly at or before pos. The match at 3 covers
  // 3..4, so it counts for pos 4 but not for pos 3, which falls back to 1.
  EXPECT_EQ(3u, abab.rfind_nocase("AB", npos));
  EXPECT_EQ(3u, abab.rfind_nocase("AB", 4));
  EXPECT_EQ(1u, abab.rfind_nocase("AB", 3));  // the match at 3 ends beyond 3
  EXPECT_EQ(npos, abab.rfind_nocase("AB", 1));
  EXPECT_EQ(npos, stringEx().rfind_nocase("", npos));
  // The empty needle from the end is found at the last index, 4, not at the size; on an empty text
  // it is not found at all.
  EXPECT_EQ(4u, abab.rfind_nocase("", npos));
  EXPECT_EQ(4u, abab.rfind_nocase('B', npos));
  EXPECT_EQ(npos, stringEx().rfind_nocase('a', npos));

  // Bytes 0x80 and above match themselves only.
  EXPECT_EQ(1u, stringEx("a\xC9\xE9").find_nocase("\xC9", 0));
  EXPECT_EQ(2u, stringEx("a\xC9\xE9").find_nocase("\xE9", 0));
  // Narrow bytes 0xC9 and 0xE9 do not fold into each other, but wide U+00C9 and U+00E9 match.
  EXPECT_EQ(1u, wstringEx(L"x\x00C9").find_nocase(L"\x00E9", 0));
}

// Wide letters are equal case-blind exactly when their simple case foldings
// are, in both directions and in every case-blind member; Python's
// str.casefold() gives the same answers (where it folds one character to
// one: it folds U+0130 to "i" and U+0307).
TEST(CaseInsensitive, WideLettersAreEqualWhenTheirSimpleFoldingsAre) {
  struct Case {
    const wchar_t* a;
    const wchar_t* b;
    bool same;
  };
  const Case kCases[] = {
      // LOGOS in capitals and in small letters, with a final sigma
      {L"\u039B\u038C\u0393\u039F\u03A3", L"\u03BB\u03CC\u03B3\u03BF\u03C2", true},
      {L"\u03C3", L"\u03C2", true},  // sigma, final sigma
      {L"\u03A3", L"\u03C2", true},  // capital sigma, final sigma
      {L"\u00B5", L"\u039C", true},  // micro sign, capital mu
      {L"\u00B5", L"\u03BC", true},  // micro sign, mu
      {L"\u017F", L"s", true},       // long s
      {L"\u017F", L"S", true},
      {L"\u03D0\u03F5\u03D1\u03F0\u03D6\u03F1\u03D5",  // the Greek letter symbols
       L"\u0392\u0395\u0398\u039A\u03A0\u03A1\u03A6", true},
      {L"\u1E9B", L"\u1E61", true},
      {L"\u0345", L"\u03B9", true},  // ypogegrammeni, iota
      {L"\u1FBE", L"\u0399", true},
      {L"\u0130", L"i", false},
      // Beyond the BMP each character has its own case: the Deseret long I
      // in both cases, and two CJK ideographs, a Deseret and a Shavian
      // letter that share their low 16 bits with letters of another case.
      {L"\U00010400", L"\U00010428", true},
      {L"\U00020041", L"\U00020061", false},
      {L"\U00020100", L"\U00020101", false},
      {L"\U00010400", L"\U00010450", false},
      {L"\U00010428", L"\U00010448", false},
  };
  // Each text is framed as "<a>", so every search must find b at offset 1. The pattern "?b*" lets
  // '?' match '<' and '*' match the rest. A successful replace_nocase changes exactly one
  // occurrence, leaving "<_>".
  for (const Case& c : kCases) {
    const wstringEx a(c.a);
    const wstringEx b(c.b);
    SCOPED_TRACE(testing::Message() << std::hex << "U+" << a[0] << ", U+" << b[0]);
    EXPECT_EQ(c.same, a.equals_nocase(b));
    EXPECT_EQ(c.same, a.compare_nocase(b) == 0);
    EXPECT_EQ(c.same, b.compare_nocase(a) == 0);
    EXPECT_EQ(c.same, a.starts_with_nocase(b));
    const std::wstring framed = L"<" + std::wstring(c.a) + L">";
    const wstringEx text(framed.c_str());
    EXPECT_EQ(c.same ? 1u : npos, text.find_nocase(b, 0));
    EXPECT_EQ(c.same ? 1u : npos, text.rfind_nocase(b, npos));
    // The set holds only b's first unit, and the search starts at 1, past '<'.
    EXPECT_EQ(c.same ? 1u : npos, text.find_first_of_nocase(wstringEx(b.substr(0, 1)), 1));
    const std::wstring pattern = L"?" + std::wstring(c.b) + L"*";
    EXPECT_EQ(c.same, text.wildcard_match(pattern.c_str(), 0, L'?', L'*', true));
    wstringEx replaced(text);
    EXPECT_EQ(c.same ? 1 : 0, replaced.replace_nocase(b, L"_", 0, true));
    EXPECT_EQ(c.same ? std::wstring(L"<_>") : framed, std::wstring(replaced.c_str()));
  }
}

TEST(CaseInsensitive, SetSearches) {
  const stringEx text("abcxyz");
  // An empty set matches nothing. So find_first_not_of_nocase gives 0, find_last_not_of_nocase
  // gives the last index 5, and both "of" forms give npos.
  EXPECT_EQ(3u, text.find_first_of_nocase("XY", 0));
  EXPECT_EQ(4u, text.find_last_not_of_nocase("Z", npos));
  EXPECT_EQ(0u, text.find_first_not_of_nocase("", 0));
  EXPECT_EQ(npos, text.find_first_of_nocase("", 0));
  EXPECT_EQ(5u, text.find_last_not_of_nocase("", npos));
  EXPECT_EQ(npos, text.find_last_of_nocase("", npos));
  // Searching back from 3 over the set "CB" meets 'c' at index 2 first.
  EXPECT_EQ(2u, text.find_last_of_nocase("CB", 3));
  EXPECT_EQ(3u, text.find_first_not_of_nocase("CBA", 0));
  // On an empty text all four set searches give npos, whether or not the set is empty.
  for (const stringEx& set : {stringEx("a"), stringEx()}) {
    EXPECT_EQ(npos, stringEx().find_first_of_nocase(set, 0));
    EXPECT_EQ(npos, stringEx().find_first_not_of_nocase(set, 0));
    EXPECT_EQ(npos, stringEx().find_last_of_nocase(set, npos));
    EXPECT_EQ(npos, stringEx().find_last_not_of_nocase(set, npos));
  }
  // A wide set larger than the folded cache.
  std::wstring set(40, L'Q');
  set += L"\x03A3";
  // Only the last of the 41 set units, U+03A3, folds to σ at index 1.
  EXPECT_EQ(1u, wstringEx(L"a\x03C3").find_first_of_nocase(set.c_str(), 0));
}

TEST(CaseInsensitive, PrefixAndSuffixTests) {
  const stringEx file("Report.TXT");
  // An empty prefix or suffix always matches, even on an empty text. A suffix longer than the text
  // never matches, and starts_with_any_of with an empty set is false.
  EXPECT_TRUE(file.starts_with(""));
  EXPECT_TRUE(stringEx().starts_with(""));
  EXPECT_TRUE(stringEx().ends_with(""));
  EXPECT_FALSE(file.ends_with("xReport.TXT"));
  EXPECT_TRUE(file.ends_with(".TXT"));
  EXPECT_FALSE(file.ends_with(".txt"));
  EXPECT_TRUE(file.ends_with_nocase(".txt"));
  EXPECT_TRUE(file.starts_with_nocase("rEPORT"));
  EXPECT_TRUE(file.starts_with(file));
  EXPECT_TRUE(file.starts_with_any_of("XR"));
  EXPECT_FALSE(file.starts_with_any_of("r"));
  EXPECT_TRUE(file.starts_with_any_of_nocase("r"));
  EXPECT_TRUE(file.ends_with_any_of_nocase("t"));
  EXPECT_FALSE(file.starts_with_any_of(""));
  EXPECT_FALSE(stringEx().ends_with_any_of("a"));
  EXPECT_TRUE(stringEx("abc").is_ascii());
  EXPECT_FALSE(stringEx("ab\xC3").is_ascii());
  EXPECT_FALSE(wstringEx(L"a\x00E9").is_ascii());
}

TEST(TwoUnitCharacters, WideSurrogatePairs) {
  // D83D DE00 is one character of two units. char_units_at(1) on the trail unit still reports 2
  // for that character, while char_start(1) steps back to 0.
  const wstringEx pair_then_a(L"\xD83D\xDE00\x41");
  EXPECT_EQ(2u, pair_then_a.next_char(0));
  EXPECT_EQ(1u, wstringEx(L"AB").next_char(0));
  // next_char on the last character, and char_offset or char_units past the last character, report
  // npos or -1 instead of a position.
  EXPECT_EQ(npos, wstringEx(L"A").next_char(0));
  EXPECT_EQ(2, pair_then_a.char_units_at(1));
  EXPECT_EQ(1, pair_then_a.char_units_at(2));
  EXPECT_EQ(-1, pair_then_a.char_units_at(3));
  EXPECT_EQ(2u, pair_then_a.char_count());
  EXPECT_EQ(0u, pair_then_a.char_start(1));
  EXPECT_EQ(2u, pair_then_a.char_offset(1));
  EXPECT_EQ(npos, pair_then_a.char_offset(2));
  EXPECT_EQ(2, pair_then_a.char_units(0));
  EXPECT_EQ(-1, pair_then_a.char_units(2));
}

TEST(TwoUnitCharacters, NarrowLeadAndTrailBytes) {
  // Here 0x81 acts as a lead byte, so 0x81 0x41 forms one two-byte character, and the text counts
  // 3 characters in 4 bytes.
  const stringEx text("a\x81\x41z");  // a, a two-byte character, z
  EXPECT_EQ(3u, text.char_count());
  EXPECT_EQ(1u, text.char_start(2));
  EXPECT_EQ(3u, text.next_char(1));
  EXPECT_EQ(npos, text.next_char(3));
  EXPECT_EQ(2, text.char_units_at(1));
  EXPECT_EQ(3u, text.char_offset(2));
  EXPECT_EQ(1, text.char_units(2));
}

}  // namespace
