// Search, comparison and hashing.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "string/bytex.h"
#include "string/stringex.h"

namespace {

using Kelu::byteEx;
using Kelu::stringEx;
using Kelu::wstringEx;

// Short name for the not-found result that the tables compare against.
constexpr size_t npos = stringEx::npos;

TEST(BufferSearch, FindAndRfind) {
  const stringEx s("abcabc");
  struct Case {
    const char* what;
    size_t got, expect;
  };
  // Each search runs when the table is built. An empty needle is found at any start up to size()
  // (6 here) but not past it (7). For rfind, the position is the last start allowed: "bc" from 3
  // finds 1, from 0 finds none. rfind's start of 10 is clamped to 6.
  const Case cases[] = {
      {"find bc from 0", s.find("bc", 0), 1},
      {"find bc from 2", s.find("bc", 2), 4},
      {"find bc from 5", s.find("bc", 5), npos},
      {"find empty at size", s.find("", 6), 6},
      {"find empty past size", s.find("", 7), npos},
      {"find counted", s.find("cax", 0, 2), 2},
      {"find buffer", s.find(stringEx("cab")), 2},
      {"find element", s.find('c', 3), 5},
      {"find element past end", s.find('c', 9), npos},
      {"find longer than rest", s.find("abcx"), npos},
      {"rfind bc", s.rfind("bc"), 4},
      {"rfind bc from 3", s.rfind("bc", 3), 1},
      {"rfind bc from 0", s.rfind("bc", 0), npos},
      {"rfind empty from 10", s.rfind("", 10), 6},
      {"rfind element", s.rfind('a'), 3},
      {"rfind element from 2", s.rfind('a', 2), 0},
      {"rfind too long", stringEx("ab").rfind("abc"), npos},
      {"rfind element in empty", stringEx().rfind('a'), npos},
      {"find in empty", stringEx().find("a"), npos},
      {"find empty in empty", stringEx().find(""), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expect, c.got) << c.what;
}

TEST(BufferSearch, SetSearches) {
  const stringEx s("hello world");
  const stringEx e;
  struct Case {
    const char* what;
    size_t got, expect;
  };
  // Offsets in "hello world": o is at 4 and 7, space at 5, w at 6, l at 2, 3 and 9, d at 10. An
  // empty set never matches in find_first_of or find_last_of. find_first_not_of with an empty set
  // returns pos when pos < size(). A start past the end, like 99, is clamped to the last index 10.
  const Case cases[] = {
      {"first_of", s.find_first_of("ow"), 4},
      {"first_of from", s.find_first_of("ow", 5), 6},
      {"first_of empty set", s.find_first_of(""), npos},
      {"first_of element", s.find_first_of('o', 5), 7},
      {"first_of past end", s.find_first_of("h", 11), npos},
      {"last_of", s.find_last_of("lo"), 9},
      {"last_of from", s.find_last_of("lo", 8), 7},
      {"last_of empty set", s.find_last_of(""), npos},
      {"last_of in empty", e.find_last_of("a"), npos},
      {"last_of past end", s.find_last_of("d", 99), 10},
      {"first_not_of", s.find_first_not_of("hel"), 4},
      {"first_not_of empty set", s.find_first_not_of("", 3), 3},
      {"first_not_of empty set past end", s.find_first_not_of("", 11), npos},
      {"first_not_of element", s.find_first_not_of('h'), 1},
      {"first_not_of all", stringEx("aaa").find_first_not_of('a'), npos},
      {"last_not_of", s.find_last_not_of("dlr"), 7},
      {"last_not_of empty set", s.find_last_not_of("", 99), 10},
      {"last_not_of in empty", e.find_last_not_of("", 5), npos},
      {"last_not_of element", s.find_last_not_of('d'), 9},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expect, c.got) << c.what;
}

TEST(BufferSearch, CompareReturnsExactSigns) {
  struct Case {
    const char* what;
    int got, expect;
  };
  const stringEx abc("abc");
  // compare returns exactly -1, 0 or 1, not a difference: "a" against "z" gives -1. Narrow
  // elements compare as unsigned, so a 0x80 byte sorts above 'A'. Window lengths are clamped like
  // substr: (2, 9) of "abc" and (1, 9) of "xc" are both "c".
  const Case cases[] = {
      {"ab vs abc", stringEx("ab").compare(abc), -1},
      {"abc vs ab", abc.compare("ab"), 1},
      {"empty vs empty", stringEx().compare(stringEx()), 0},
      {"equal", abc.compare("abc"), 0},
      {"shared", abc.compare(stringEx(abc)), 0},
      {"magnitude a vs z", stringEx("a").compare("z"), -1},
      {"magnitude z vs a", stringEx("z").compare("a"), 1},
      {"unsigned bytes", stringEx("\x80").compare("A"), 1},
      {"window", abc.compare(1, 2, "bc"), 0},
      {"window clamped", abc.compare(1, 99, "bc"), 0},
      {"window empty at size", abc.compare(3, 5, "", 0), 0},
      {"window empty vs text", abc.compare(3, 5, "x", 1), -1},
      {"window vs counted", abc.compare(0, 2, "abz", 2), 0},
      {"window vs buffer", abc.compare(0, 3, stringEx("abd")), -1},
      {"two windows", abc.compare(1, 1, stringEx("xbx"), 1, 1), 0},
      {"two windows clamped", abc.compare(2, 9, stringEx("xc"), 1, 9), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expect, c.got) << c.what;

  // Wide elements are compared as wchar_t values, not as unsigned bytes: this top-bit value sorts
  // below L'A', unlike the narrow 0x80 case above.
  const wchar_t high[] = {static_cast<wchar_t>(0x80000000u), 0};
  EXPECT_EQ(-1, wstringEx(high).compare(L"A"));
  EXPECT_EQ(1, wstringEx(L"B").compare(L"A"));
}

TEST(BufferSearch, Fnv1aHash) {
  // The empty string hashes to the starting value, since no byte is folded in.
  EXPECT_EQ(0xCBF29CE484222325ull, stringEx().hash());
  EXPECT_EQ(0xAF63DC4C8601EC8Cull, stringEx("a").hash());
  EXPECT_EQ(0x85944171F73967E8ull, stringEx("foobar").hash());
  // L"A" hashes the same as the four bytes 41 00 00 00, so the hash runs over the stored bytes,
  // not over elements. Here the low byte of a wide unit comes first.
  const unsigned char le[] = {0x41, 0, 0, 0};
  EXPECT_EQ(byteEx(le, 4).hash(), wstringEx(L"A").hash());
  EXPECT_EQ(stringEx(std::string("A\0\0\0", 4).c_str(), 4).hash(), wstringEx(L"A").hash());
}

TEST(BufferSearch, WideSearch) {
  // Units of L"été été": é at 0, 2, 4 and 6, t at 1 and 5, space at 3. So a find from 1 lands at
  // 4, and rfind of é gives 6.
  const wstringEx w(L"\u00e9t\u00e9 \u00e9t\u00e9");
  EXPECT_EQ(4u, w.find(L"\u00e9t", 1));
  EXPECT_EQ(6u, w.rfind(L'\u00e9'));
  EXPECT_EQ(3u, w.find_first_of(L" "));
}

TEST(BufferSearch, SearchesWorkOnViewsWithoutChangingThem) {
  const char text[] = "key=value";
  // ATTACH over a char array. Searching and comparing a substr_view only read, so v stays a view
  // afterwards.
  const stringEx v(stringEx::ATTACH, text);
  EXPECT_EQ(3u, v.find('='));
  EXPECT_EQ(0, v.substr_view(4).compare("value"));
  EXPECT_TRUE(v.is_view());
}

}  // namespace
