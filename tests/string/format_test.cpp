/*
 * Checks printf-style formatting into stringEx and wstringEx, where format replaces the content
 * and append_format adds to it under a limit that counts the terminator. Narrow text longer than
 * the limit is cut to limit - 1 units, while wide text that does not fit produces nothing: format
 * then empties the string and append_format leaves it unchanged. A limit of 0 formats nothing, a
 * limit near SIZE_MAX or max_size throws std::bad_alloc and keeps the text, and a large limit is
 * only a bound, so capacity follows the formatted length. The static format_buffer forms write
 * into a caller's buffer and report length or failure.
 */
#include <gtest/gtest.h>

#include <string>

#include "string/stringex.h"
#include "string_test_util.h"

namespace {

using Kelu::stringEx;
using Kelu::wstringEx;
using kelu_test::Str;
using kelu_test::Terminated;
using kelu_test::WStr;

// format gives s a block of its own: the copy keeps the old text and s's use count drops to 1.
TEST(Format, ReplacesTheContentAndUnsharesIt) {
  stringEx s("previous content");
  const stringEx other = s;
  s.format(24, "%d", 42);
  EXPECT_EQ("42", Str(s));
  EXPECT_EQ(1, s.use_count());
  EXPECT_EQ("previous content", Str(other));
  wstringEx w(L"old");
  w.format(24, L"%d-%ls", 7, L"x");
  EXPECT_EQ(L"7-x", WStr(w));
  EXPECT_TRUE(Terminated(w));
}

TEST(Format, ATextLongerThanTheLimitIsCutNarrowAndDroppedWide) {
  stringEx s("zz");
  // A limit of 4 includes the terminator, so three narrow characters remain; the wide text needs 7
  // units and fits nowhere, so w ends empty.
  s.format(4, "%s", "abcdef");
  EXPECT_EQ("abc", Str(s));
  EXPECT_TRUE(Terminated(s));
  wstringEx w(L"zz");
  w.format(4, L"%ls", L"abcdef");
  EXPECT_EQ(L"", WStr(w));

  stringEx a("xy");
  a.append_format(4, "%s", "abcdef");
  EXPECT_EQ("xyabc", Str(a));
  wstringEx wa(L"xy");
  wa.append_format(4, L"%ls", L"abcdef");
  EXPECT_EQ(L"xy", WStr(wa));
  EXPECT_EQ(2u, wa.size());
  EXPECT_TRUE(Terminated(wa));
}

TEST(Format, NoTextClearsOrLeavesUnchanged) {
  stringEx s("keep");
  // An empty result clears the string under format but leaves it unchanged under append_format.
  s.format("");
  EXPECT_TRUE(s.empty());
  EXPECT_TRUE(Terminated(s));
  stringEx a("keep");
  a.append_format("%s", "");
  EXPECT_EQ("keep", Str(a));
  wstringEx w(L"keep");
  w.append_format(L"%ls", L"");
  EXPECT_EQ(L"keep", WStr(w));
}

TEST(Format, DefaultLimitHolds255Characters) {
  // Without a limit argument, 255 characters plus the terminator fit; 256 narrow characters are
  // cut to 255, and 256 wide ones give nothing.
  const std::string fits(255, 'a');
  const std::string longer(256, 'b');
  stringEx s;
  EXPECT_EQ(fits, Str(s.format("%s", fits.c_str())));
  EXPECT_EQ(std::string(255, 'b'), Str(s.format("%s", longer.c_str())));
  const std::wstring wfits(255, L'a');
  const std::wstring wlonger(256, L'b');
  wstringEx w;
  EXPECT_EQ(wfits, WStr(w.format(L"%ls", wfits.c_str())));
  EXPECT_EQ(L"", WStr(w.format(L"%ls", wlonger.c_str())));
  w.assign(L"x");
  EXPECT_EQ(L"x", WStr(w.append_format(L"%ls", wlonger.c_str())));
}

TEST(Format, AppendsAtTheEnd) {
  stringEx s("n=");
  // append_format returns the string, so calls chain.
  s.append_format("%d,", 1).append_format(8, "%s", "two");
  EXPECT_EQ("n=1,two", Str(s));
  wstringEx w(L"n=");
  w.append_format(L"%5.2f|%-3d|", 3.14159, 7);
  EXPECT_EQ(L"n= 3.14|7  |", WStr(w));
}

TEST(Format, BufferFormatters) {
  char narrow[4];
  // The narrow form returns the full length 6 and writes "abc" plus the terminator; the wide form
  // returns 5 when text and terminator fill 6 units and -1 when they need 7.
  EXPECT_EQ(6, stringEx::format_buffer(narrow, sizeof(narrow), "%s", "abcdef"));
  EXPECT_STREQ("abc", narrow);
  wchar_t wide[6];
  EXPECT_EQ(5, wstringEx::format_buffer(wide, 6, L"abcde"));
  EXPECT_EQ(-1, wstringEx::format_buffer(wide, 6, L"abcdef"));
}

TEST(Format, ALimitOfZeroFormatsNothing) {
  // Limit 0: append_format changes nothing and format empties the string, which stays terminated.
  stringEx s("keep");
  s.append_format(0, "%s", "abc");
  EXPECT_EQ("keep", Str(s));
  EXPECT_TRUE(Terminated(s));
  s.format(0, "%s", "abc");
  EXPECT_TRUE(s.empty());
  EXPECT_TRUE(Terminated(s));
  wstringEx w(L"keep");
  w.append_format(0, L"%ls", L"abc");
  EXPECT_EQ(L"keep", WStr(w));
  w.format(0, L"%ls", L"abc");
  EXPECT_TRUE(w.empty());
}

TEST(Format, AHugeLimitThrowsAndKeepsTheText) {
  const std::string longText(300, 'x');
  stringEx s("keep");
  // SIZE_MAX - 4 still throws, and after each throw s is still "keep".
  EXPECT_THROW(s.append_format(SIZE_MAX, "%s", longText.c_str()), std::bad_alloc);
  EXPECT_THROW(s.append_format(SIZE_MAX - 4, "%s", longText.c_str()), std::bad_alloc);
  EXPECT_THROW(s.format(SIZE_MAX, "%s", longText.c_str()), std::bad_alloc);
  EXPECT_EQ("keep", Str(s));
  wstringEx w(L"keep");
  EXPECT_THROW(w.append_format(wstringEx::max_size(), L"%d", 1), std::bad_alloc);
  EXPECT_EQ(L"keep", WStr(w));
}

// A large limit is a bound, not a size: the text is formatted into what it
// needs, so a short text keeps a small capacity whatever the limit.
TEST(Format, ALargeLimitReservesOnlyWhatTheTextNeeds) {
  // A limit of 2^28 units; the capacity bound 2 * length + 512 shows the limit was not reserved.
  const size_t kLarge = size_t(1) << 28;
  const std::string longText(3000, 'x');
  struct Case {
    const char* text;
    size_t length;
  };
  const Case kCases[] = {{"42", 2}, {longText.c_str(), longText.size()}};
  for (const Case& c : kCases) {
    stringEx s;
    s.format(kLarge, "%s", c.text);
    EXPECT_EQ(c.length, s.size());
    EXPECT_LT(s.capacity(), 2 * c.length + 512);
    EXPECT_TRUE(Terminated(s));
    stringEx a("head:");
    a.append_format(kLarge, "%s", c.text);
    EXPECT_EQ(5 + c.length, a.size());
    EXPECT_LT(a.capacity(), 2 * c.length + 512);
    EXPECT_EQ("head:", Str(a).substr(0, 5));
    wstringEx w;
    const std::wstring wide(c.text, c.text + c.length);
    w.format(kLarge, L"%ls", wide.c_str());
    EXPECT_EQ(wide, WStr(w));
    EXPECT_LT(w.capacity(), 2 * c.length + 512);
    wstringEx wa(L"head:");
    wa.append_format(kLarge, L"%ls", wide.c_str());
    EXPECT_EQ(L"head:" + wide, WStr(wa));
    EXPECT_LT(wa.capacity(), 2 * c.length + 512);
  }
  stringEx n;
  n.format(kLarge, "%d", 42);
  EXPECT_EQ("42", Str(n));
  EXPECT_LT(n.capacity(), size_t(1024));
}

// Texts longer than a first small try still obey the limit: narrow ones are
// cut at limit - 1, wide ones that do not fit leave nothing.
TEST(Format, TextsBeyondTheFirstTryAreCutAtTheLimit) {
  // With 5000 characters: a limit of 1000 keeps 999, 5001 fits exactly with the terminator, and
  // 5000 keeps 4999.
  const std::string text(5000, 'y');
  const std::wstring wtext(5000, L'y');
  stringEx s;
  EXPECT_EQ(std::string(999, 'y'), Str(s.format(1000, "%s", text.c_str())));
  EXPECT_EQ(text, Str(s.format(5001, "%s", text.c_str())));
  EXPECT_EQ(std::string(4999, 'y'), Str(s.format(5000, "%s", text.c_str())));
  stringEx a("ab");
  EXPECT_EQ("ab" + std::string(1999, 'y'), Str(a.append_format(2000, "%s", text.c_str())));
  EXPECT_TRUE(Terminated(a));
  wstringEx w(L"old");
  // The wide text needs 5001 units, so a limit of 5000 empties w, and in the next call 5001 fits.
  EXPECT_EQ(L"", WStr(w.format(5000, L"%ls", wtext.c_str())));
  EXPECT_EQ(wtext, WStr(w.format(5001, L"%ls", wtext.c_str())));
  wstringEx wa(L"ab");
  // The failed wide append leaves "ab" unchanged and terminated.
  EXPECT_EQ(L"ab", WStr(wa.append_format(5000, L"%ls", wtext.c_str())));
  EXPECT_TRUE(Terminated(wa));
  EXPECT_EQ(L"ab" + wtext, WStr(wa.append_format(5001, L"%ls", wtext.c_str())));
}

}  // namespace
