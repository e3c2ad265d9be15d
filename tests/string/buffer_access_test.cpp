// Element access, iteration, copying out, equality and prefixes.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "string/stringex.h"
#include "string_test_util.h"

namespace {

using Kelu::stringEx;
using Kelu::wstringEx;
using kelu_test::Str;

// at() checks the offset against size(). On "abc", offset 2 is the last element and 3 is one past
// it, so 3 throws with the exact message checked below. An empty buffer has no valid offset, not
// even 0.
TEST(BufferAccess, AtTestsTheRange) {
  const stringEx s("abc");
  EXPECT_EQ('c', s.at(2));
  try {
    s.at(3);
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ("basic_buffer::at - offset out of range", e.what());
  }
  stringEx empty;
  EXPECT_THROW(empty.at(0), std::out_of_range);
}

// Each writer runs on b, a copy that starts out sharing a's block. A non-const accessor must give
// b its own block before handing out a writable element. So afterwards each holds its storage
// alone (use_count 1) and a still reads "abc".
TEST(BufferAccess, WritesThroughNonConstAccessorsChangeOnlyThisBuffer) {
  struct Case {
    const char* name;
    void (*write)(stringEx&);
    const char* expect;
  };
  const Case cases[] = {
      {"at", [](stringEx& s) { s.at(1) = 'X'; }, "aXc"},
      {"index", [](stringEx& s) { s[0] = 'X'; }, "Xbc"},
      {"front", [](stringEx& s) { s.front() = 'X'; }, "Xbc"},
      {"back", [](stringEx& s) { s.back() = 'X'; }, "abX"},
      {"begin", [](stringEx& s) { s.begin()[2] = 'X'; }, "abX"},
      {"end", [](stringEx& s) { s.end()[-1] = 'X'; }, "abX"},
      {"rbegin", [](stringEx& s) { *s.rbegin() = 'X'; }, "abX"},
  };
  // Fresh a and b for every case, so a write from one case cannot carry over into the next.
  for (const Case& c : cases) {
    stringEx a("abc");
    stringEx b = a;
    c.write(b);
    EXPECT_EQ(c.expect, Str(b)) << c.name;
    EXPECT_EQ("abc", Str(a)) << c.name;
    EXPECT_EQ(1, a.use_count()) << c.name;
    EXPECT_EQ(1, b.use_count()) << c.name;
  }
}

// A default buffer has no block, but a non-const begin() must return a pointer that can be used.
// It allocates a block holding only the terminator: capacity 1, and begin equals end.
TEST(BufferAccess, NonConstBeginOnEmptyGivesAOneElementBlock) {
  stringEx s;
  stringEx::iterator b = s.begin();
  ASSERT_NE(nullptr, b.base());
  EXPECT_EQ(0, s.end() - b);
  EXPECT_EQ(1u, s.capacity());
}

TEST(BufferAccess, ReverseIteration) {
  const stringEx s("abc");
  std::string out(s.rbegin(), s.rend());
  EXPECT_EQ("cba", out);
  const wstringEx w(L"xy");
  EXPECT_EQ(L"yx", std::wstring(w.rbegin(), w.rend()));
}

// copy_to(dst, n, pos) copies at most n-1 elements from pos and then writes a terminator. n=4 at
// pos 1 gives "ell" and returns 3; n=1 writes only the terminator; n=0 writes nothing, which the
// '#' left in dst[0] shows; without pos it starts at 0.
TEST(BufferAccess, CopyToAlwaysTerminates) {
  const stringEx s("hello");
  char dst[8] = "#######";
  EXPECT_EQ(3u, s.copy_to(dst, 4, 1));
  EXPECT_STREQ("ell", dst);
  EXPECT_EQ(0u, s.copy_to(dst, 1, 0));
  EXPECT_EQ('\0', dst[0]);
  dst[0] = '#';
  EXPECT_EQ(0u, s.copy_to(dst, 0, 0));
  EXPECT_EQ('#', dst[0]);
  EXPECT_EQ(5u, s.copy_to(dst, 8));
  EXPECT_STREQ("hello", dst);
}

TEST(BufferAccess, EqualityAndPrefixes) {
  const stringEx abc("abc");
  const stringEx abc2("abc");
  const stringEx shared = abc;
  EXPECT_TRUE(abc == abc2);
  EXPECT_TRUE(abc == shared);
  EXPECT_FALSE(abc == stringEx("abd"));
  EXPECT_TRUE(abc != stringEx("ab"));
  // A default buffer has a null data pointer while "" allocates a terminator, yet the two compare
  // equal because only the content counts.
  EXPECT_TRUE(stringEx() == stringEx(""));
  EXPECT_TRUE(abc == "abc");

  struct Case {
    const char* a;
    const char* b;
    bool has, has_proper, is, is_proper;
  };
  // has_prefix(a, b) asks whether a starts with b; is_prefix_of(a, b) asks whether a starts b. The
  // proper forms exclude equal strings, so "" is a proper prefix only of a non-empty string.
  const Case cases[] = {
      {"abc", "ab", true, true, false, false},  {"ab", "abc", false, false, true, true},
      {"abc", "abc", true, false, true, false}, {"abc", "", true, true, false, false},
      {"", "", true, false, true, false},       {"abc", "abd", false, false, false, false},
  };
  for (const Case& c : cases) {
    const stringEx a(c.a), b(c.b);
    EXPECT_EQ(c.has, has_prefix(a, b)) << c.a << "/" << c.b;
    EXPECT_EQ(c.has_proper, has_proper_prefix(a, b)) << c.a << "/" << c.b;
    EXPECT_EQ(c.is, is_prefix_of(a, b)) << c.a << "/" << c.b;
    EXPECT_EQ(c.is_proper, is_proper_prefix_of(a, b)) << c.a << "/" << c.b;
  }
}

}  // namespace
