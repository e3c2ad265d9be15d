// Assignment, appending, inserting, replacing, erasing and resizing.
#include <gtest/gtest.h>

#include <functional>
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
using kelu_test::WStr;

// One named edit applied to a fresh buffer built from start. expect is compared as text through
// Str, so it cannot hold embedded zero elements.
struct EditCase {
  const char* name;
  const char* start;
  std::function<void(stringEx&)> edit;
  const char* expect;
};

// Every edit runs three times: on private storage, on shared storage (the other
// holder must keep the old content) and on private storage with no spare room.
void RunEditCases(const EditCase* cases, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const EditCase& c = cases[i];
    {
      // reserve(64) leaves spare room, so edits that grow can work inside the same block.
      stringEx s(c.start);
      s.reserve(64);
      c.edit(s);
      EXPECT_EQ(c.expect, Str(s)) << c.name << " (private)";
      EXPECT_TRUE(Terminated(s)) << c.name;
    }
    {
      stringEx s(c.start);
      // other shares the block, so the edit must copy before writing; the check below proves other
      // still reads start.
      const stringEx other = s;
      c.edit(s);
      EXPECT_EQ(c.expect, Str(s)) << c.name << " (shared)";
      EXPECT_EQ(c.start, Str(other)) << c.name << " (other holder)";
      EXPECT_TRUE(Terminated(s)) << c.name;
    }
    {
      stringEx s(c.start);
      // shrink_to_fit leaves no spare room, so any growing edit must move to a new block. The
      // cases whose source points into s (s.data() + k) check that the source still gives the
      // right text across that move.
      s.shrink_to_fit();
      c.edit(s);
      EXPECT_EQ(c.expect, Str(s)) << c.name << " (tight)";
    }
  }
}

TEST(BufferEdit, Assign) {
  // The "inside" sources point into s's own block. A counted source that starts inside is cut at
  // the end of the content: from offset 4 of "abcdef" only 2 elements remain, so the count 10
  // becomes 2 and the result is "ef". assign(s, 2, 3) takes "cde" from the buffer itself.
  const EditCase cases[] = {
      {"text", "abc", [](stringEx& s) { s.assign("xyz12"); }, "xyz12"},
      {"counted", "abc", [](stringEx& s) { s.assign("xyz12", 2); }, "xy"},
      {"fill", "abc", [](stringEx& s) { s.assign(4, 'q'); }, "qqqq"},
      {"element", "abc", [](stringEx& s) { s = 'q'; }, "q"},
      {"empty", "abc", [](stringEx& s) { s.assign(""); }, ""},
      {"inside tail", "abcdef", [](stringEx& s) { s.assign(s.data() + 2); }, "cdef"},
      {"inside part", "abcdef", [](stringEx& s) { s.assign(s.data() + 1, 3); }, "bcd"},
      {"inside clamped", "abcdef", [](stringEx& s) { s.assign(s.data() + 4, 10); }, "ef"},
      {"own whole", "abcdef", [](stringEx& s) { s.assign(s.data(), s.size()); }, "abcdef"},
      {"self part", "abcdef", [](stringEx& s) { s.assign(s, 2, 3); }, "cde"},
      {"self whole", "abcdef", [](stringEx& s) { s.assign(s); }, "abcdef"},
      {"other part", "abc",
       [](stringEx& s) { s.assign(stringEx("hello"), 1, Kelu::stringEx::npos); }, "ello"},
  };
  RunEditCases(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST(BufferEdit, AssignWholeBufferShares) {
  stringEx a("hello");
  stringEx b;
  // A whole-buffer source with pos 0 and npos is taken by sharing a's block (same data pointer).
  // Starting at 1, the text "ello" needs its own terminator, so b gets new storage.
  b.assign(a, 0, stringEx::npos);
  EXPECT_EQ(a.data(), b.data());
  b.assign(a, 1, stringEx::npos);
  EXPECT_NE(a.data(), b.data());
  EXPECT_EQ("ello", Str(b));
}

TEST(BufferEdit, Append) {
  // Self appends read the source as it was before the append: "ab" + itself gives "abab".
  // append(s.data() + 1, 10) on "abc" is cut to the 2 elements left, giving "abcbc", as does the
  // iterator range begin()+1 to begin()+3.
  const EditCase cases[] = {
      {"text", "ab", [](stringEx& s) { s.append("cd"); }, "abcd"},
      {"counted", "ab", [](stringEx& s) { s.append("cdef", 1); }, "abc"},
      {"buffer", "ab", [](stringEx& s) { s.append(stringEx("cd")); }, "abcd"},
      {"buffer part", "ab", [](stringEx& s) { s.append(stringEx("cdef"), 1, 2); }, "abde"},
      {"fill", "ab", [](stringEx& s) { s.append(3, 'x'); }, "abxxx"},
      {"range", "ab",
       [](stringEx& s) {
         const char* r = "xyz";
         s.append(r, r + 2);
       },
       "abxy"},
      {"element", "ab", [](stringEx& s) { s += 'c'; }, "abc"},
      {"self", "ab", [](stringEx& s) { s.append(s); }, "abab"},
      {"self operator", "ab", [](stringEx& s) { s += s; }, "abab"},
      {"inside text", "hello", [](stringEx& s) { s.append(s.data() + 3); }, "hellolo"},
      {"inside clamped", "abc", [](stringEx& s) { s.append(s.data() + 1, 10); }, "abcbc"},
      {"inside range", "abc", [](stringEx& s) { s.append(s.begin() + 1, s.begin() + 3); }, "abcbc"},
      {"self part", "abcd", [](stringEx& s) { s.append(s, 1, 2); }, "abcdbc"},
      {"nothing", "ab", [](stringEx& s) { s.append(""); }, "ab"},
  };
  RunEditCases(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST(BufferEdit, Insert) {
  // Sources inside the buffer are read as they were before the shift, whichever side of pos they
  // lie on. Inserting offsets 1..3 ("bcd") at 3 in "abcd" gives "abc" + "bcd" + "d" = "abcbcdd";
  // inserting the buffer itself at 1 in "abc" gives "a" + "abc" + "bc".
  const EditCase cases[] = {
      {"text front", "abc", [](stringEx& s) { s.insert(0, "XY"); }, "XYabc"},
      {"text end", "abc", [](stringEx& s) { s.insert(3, "XY"); }, "abcXY"},
      {"counted", "abc", [](stringEx& s) { s.insert(1, "XYZ", 2); }, "aXYbc"},
      {"fill", "abc", [](stringEx& s) { s.insert(1, 2, 'x'); }, "axxbc"},
      {"self", "abc", [](stringEx& s) { s.insert(1, s); }, "aabcbc"},
      {"self part", "abcd", [](stringEx& s) { s.insert(2, s, 1, 2); }, "abbccd"},
      {"inside after pos", "abcd", [](stringEx& s) { s.insert(1, s.data() + 2, 2); }, "acdbcd"},
      {"inside before pos", "abcd", [](stringEx& s) { s.insert(3, s.data() + 1, 3); }, "abcbcdd"},
      {"inside at pos", "abcd", [](stringEx& s) { s.insert(2, s.data() + 2, 2); }, "abcdcd"},
      {"iterator element", "abc", [](stringEx& s) { s.insert(s.begin() + 1, 'X'); }, "aXbc"},
      {"iterator fill", "abc", [](stringEx& s) { s.insert(s.begin() + 3, 2, 'X'); }, "abcXX"},
      {"iterator range", "abc",
       [](stringEx& s) {
         const char* r = "XY";
         s.insert(s.begin(), r, r + 2);
       },
       "XYabc"},
      {"iterator inside range", "abc",
       [](stringEx& s) { s.insert(s.begin() + 1, s.begin(), s.end()); }, "aabcbc"},
  };
  RunEditCases(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST(BufferEdit, Replace) {
  // The cut is clamped to the content: replace(4, 99, "W") cuts only "ef". A fill of 0 copies only
  // erases. For inside sources the text is taken from before the change: replace(1, 3, data+2, 5)
  // on "abcdefgh" cuts "bcd", inserts the old "cdefg" and keeps "efgh", giving "acdefgefgh".
  const EditCase cases[] = {
      {"longer", "abcdef", [](stringEx& s) { s.replace(1, 2, "WXYZ"); }, "aWXYZdef"},
      {"shorter", "abcdef", [](stringEx& s) { s.replace(1, 3, "W"); }, "aWef"},
      {"same", "abcdef", [](stringEx& s) { s.replace(1, 2, "WX"); }, "aWXdef"},
      {"cut clamped", "abcdef", [](stringEx& s) { s.replace(4, 99, "W"); }, "abcdW"},
      {"fill", "abcdef", [](stringEx& s) { s.replace(1, 1, 3, 'x'); }, "axxxcdef"},
      {"erase by fill", "abcdef", [](stringEx& s) { s.replace(1, 4, 0, 'x'); }, "af"},
      {"buffer part", "abc", [](stringEx& s) { s.replace(1, 1, stringEx("wxyz"), 1, 2); }, "axyc"},
      {"self grow", "abc", [](stringEx& s) { s.replace(1, 1, s, 0, 3); }, "aabcc"},
      {"self shrink", "abc", [](stringEx& s) { s.replace(0, 3, s, 1, 1); }, "b"},
      // Inside sources for every relation of source and cut.
      {"cut>=len source in tail", "abcdefgh", [](stringEx& s) { s.replace(1, 3, s.data() + 5, 2); },
       "afgefgh"},
      {"cut<len source before", "abcdefgh", [](stringEx& s) { s.replace(3, 1, s.data() + 1, 4); },
       "abcbcdeefgh"},
      {"cut<len source in tail", "abcdefgh", [](stringEx& s) { s.replace(1, 1, s.data() + 4, 3); },
       "aefgcdefgh"},
      {"cut<len source in cut", "abcdefgh", [](stringEx& s) { s.replace(1, 3, s.data() + 2, 5); },
       "acdefgefgh"},
      {"whole self", "abc", [](stringEx& s) { s.replace(0, 3, s); }, "abc"},
      {"iterators", "abcdef", [](stringEx& s) { s.replace(s.begin() + 1, s.begin() + 3, "XYZ"); },
       "aXYZdef"},
      {"iterators fill", "abcdef", [](stringEx& s) { s.replace(s.begin(), s.begin() + 1, 2, 'x'); },
       "xxbcdef"},
      {"iterators empty range erases", "abcdef",
       [](stringEx& s) {
         const char* r = "x";
         // r to r is an empty range, so this only erases offsets 1 and 2: "abcdef" becomes "adef".
         s.replace(s.begin() + 1, s.begin() + 3, r, r);
       },
       "adef"},
      {"iterators inside range", "abcdef",
       [](stringEx& s) { s.replace(s.begin(), s.begin() + 1, s.begin() + 3, s.end()); },
       "defbcdef"},
  };
  RunEditCases(cases, sizeof(cases) / sizeof(cases[0]));
}

// A source given as another buffer is taken whole, also where it reaches past
// the content of the buffer being changed: a longer view of the same memory,
// or the whole of a byte string whose prefix this one shares.
TEST(BufferEdit, OtherBufferOverTheSameMemoryIsTakenWhole) {
  struct Case {
    const char* name;
    void (*edit)(stringEx& s, const stringEx& whole);
    const char* expect;
  };
  const Case cases[] = {
      {"append", [](stringEx& s, const stringEx& w) { s.append(w); }, "abcabcdef"},
      {"append part", [](stringEx& s, const stringEx& w) { s.append(w, 1, 4); }, "abcbcde"},
      {"operator+=", [](stringEx& s, const stringEx& w) { s += w; }, "abcabcdef"},
      {"insert", [](stringEx& s, const stringEx& w) { s.insert(1, w); }, "aabcdefbc"},
      {"insert part", [](stringEx& s, const stringEx& w) { s.insert(1, w, 2, 3); }, "acdebc"},
      {"replace", [](stringEx& s, const stringEx& w) { s.replace(1, 1, w); }, "aabcdefc"},
      {"replace part", [](stringEx& s, const stringEx& w) { s.replace(0, 2, w, 3, 3); }, "defc"},
  };
  for (const Case& c : cases) {
    const stringEx whole("abcdef");
    {
      // head has size 3 but lies over the same block as whole. Its source, whole, reaches past
      // head's content and is read in full: append gives "abc" + "abcdef".
      stringEx head = whole.substr_view(0, 3);  // a view of the same memory
      c.edit(head, whole);
      EXPECT_EQ(c.expect, Str(head)) << c.name << " (view)";
      EXPECT_TRUE(Terminated(head)) << c.name;
    }
    {
      // ATTACH lends whole's memory to two views with no counting: lent covers 3 elements and all
      // covers 6, both at the same address.
      stringEx lent(stringEx::ATTACH, whole.data(), 3);  // two views of one lent text
      const stringEx all(stringEx::ATTACH, whole.data(), 6);
      c.edit(lent, all);
      EXPECT_EQ(c.expect, Str(lent)) << c.name << " (two views)";
    }
    // Every edit copied before writing, so the text both views were lent stays unchanged.
    EXPECT_EQ("abcdef", Str(whole)) << c.name;
  }

  const byteEx bytes = kelu_test::MakeBytes("abcdef");
  byteEx prefix(bytes, 0, 2);  // shares the storage of bytes
  ASSERT_EQ(bytes.data(), prefix.data());
  // prefix covers "ab" of the shared block; appending all of bytes gives "ab" + "abcdef", while
  // bytes keeps its content.
  prefix.append(bytes);
  EXPECT_EQ("ababcdef", kelu_test::Bytes(prefix));
  byteEx front(bytes, 0, 2);
  // The source part is "cdef" (offset 2, count 4) inserted at 1 of "ab", which gives "a" + "cdef"
  // + "b".
  front.insert(1, bytes, 2, 4);
  EXPECT_EQ("acdefb", kelu_test::Bytes(front));
  EXPECT_EQ("abcdef", kelu_test::Bytes(bytes));
}

TEST(BufferEdit, EraseResizeAndPop) {
  const EditCase cases[] = {
      {"erase middle", "abcdef", [](stringEx& s) { s.erase(1, 2); }, "adef"},
      {"erase to end", "abcdef", [](stringEx& s) { s.erase(2); }, "ab"},
      {"erase clamped", "abcdef", [](stringEx& s) { s.erase(4, 99); }, "abcd"},
      {"erase iterator", "abcdef", [](stringEx& s) { s.erase(s.begin() + 1); }, "acdef"},
      {"erase range", "abcdef", [](stringEx& s) { s.erase(s.begin() + 1, s.begin() + 4); }, "aef"},
      {"pop_back", "abc", [](stringEx& s) { s.pop_back(); }, "ab"},
      {"pop_back empty", "", [](stringEx& s) { s.pop_back(); }, ""},
      {"resize longer", "ab", [](stringEx& s) { s.resize(5, 'x'); }, "abxxx"},
      {"resize shorter", "ab", [](stringEx& s) { s.resize(1); }, "a"},
      {"resize zeros", "ab", [](stringEx& s) { s.resize(4); }, "ab\0\0"},
  };
  // "resize zeros" compares only up to the first zero through the table; check it apart.
  RunEditCases(cases, sizeof(cases) / sizeof(cases[0]) - 1);
  // resize without a fill value pads with zero elements, so the check uses a std::string of length
  // 4 rather than text that would stop at the first zero.
  stringEx z("ab");
  z.resize(4);
  EXPECT_EQ(std::string("ab\0\0", 4), Str(z));
}

// b starts out sharing a's block. Edits that change nothing leave that sharing in place (same data
// pointer), but replace and resize give b its own copy even though the content stays "abc".
TEST(BufferEdit, ChangesOfNothingKeepSharingExceptReplaceAndResize) {
  struct Case {
    const char* name;
    void (*edit)(stringEx&);
    bool unshares;
  };
  const Case cases[] = {
      {"erase 0", [](stringEx& s) { s.erase(1, 0); }, false},
      {"append empty", [](stringEx& s) { s.append(""); }, false},
      {"append 0 fill", [](stringEx& s) { s.append(0, 'x'); }, false},
      {"insert empty", [](stringEx& s) { s.insert(1, ""); }, false},
      {"erase at end", [](stringEx& s) { s.erase(s.size(), 3); }, false},
      {"replace nothing", [](stringEx& s) { s.replace(1, 0, ""); }, true},
      {"resize same", [](stringEx& s) { s.resize(s.size()); }, true},
  };
  for (const Case& c : cases) {
    stringEx a("abc");
    stringEx b = a;
    c.edit(b);
    EXPECT_EQ(c.unshares, a.data() != b.data()) << c.name;
    EXPECT_EQ("abc", Str(b)) << c.name;
  }
}

TEST(BufferEdit, IteratorResults) {
  stringEx s("abc");
  stringEx::iterator end = s.end();
  // Erasing at end() removes nothing and returns end().
  stringEx::iterator r = s.erase(end);
  EXPECT_EQ(s.end(), r);
  EXPECT_EQ("abc", Str(s));

  stringEx t("ab");
  t.shrink_to_fit();
  stringEx::iterator it = t.insert(t.begin() + 1, 'X');  // the block moves
  // The returned iterator points into the new block, at offset 1 where 'X' now sits.
  EXPECT_EQ('X', *it);
  EXPECT_EQ(1, it - t.begin());
  // insert with only a position inserts one zero element: "aXb" becomes "\0aXb", size 4.
  it = t.insert(t.begin());
  EXPECT_EQ('\0', *it);
  EXPECT_EQ(4u, t.size());

  stringEx u("abcdef");
  stringEx::iterator e = u.erase(u.begin() + 2, u.begin() + 99);
  EXPECT_EQ("ab", Str(u));
  // Nothing follows the erased range, so the returned iterator is end().
  EXPECT_EQ(u.end(), e);
}

TEST(BufferEdit, ConcatenationAllocatesOnce) {
  // The result is sized once, from both operands: 4 elements plus the terminator gives capacity 5
  // exactly, with no growth rounding. Two empty operands still give a terminated empty string from
  // c_str().
  stringEx r = stringEx("ab") + stringEx("cd");
  EXPECT_EQ("abcd", Str(r));
  EXPECT_EQ(5u, r.capacity());
  stringEx e = stringEx() + stringEx();
  EXPECT_EQ(0u, e.size());
  EXPECT_STREQ("", e.c_str());
  wstringEx w = wstringEx(L"a") + L"b";
  EXPECT_EQ(L"ab", WStr(w));
}

TEST(BufferEdit, WideEditsUseWholeUnits) {
  // Each code point here is one wchar_t unit. replace swaps one unit for two, and append(w, 0, 2)
  // copies "h" and the emoji as exactly two units.
  wstringEx w(L"h\u00e9llo");
  w.replace(1, 1, L"\U0001F600\u00e8");
  EXPECT_EQ(L"h\U0001F600\u00e8llo", WStr(w));
  w.append(w, 0, 2);
  EXPECT_EQ(L"h\U0001F600\u00e8lloh\U0001F600", WStr(w));
  EXPECT_TRUE(Terminated(w));
}

TEST(BufferEdit, BytesKeepNoTerminatorAndGrowExactly) {
  byteEx b;
  const unsigned char raw[] = {1, 0, 2};
  // A byte buffer holds exactly the given bytes with no terminator slot, so capacity is 3. The
  // zero in the middle is content, not an end mark, which is why the check below uses memcmp.
  b.assign(raw, 3);
  EXPECT_EQ(3u, b.capacity());
  // A self append reads the 3 original bytes and doubles them to 6.
  b.append(b);
  EXPECT_EQ(6u, b.size());
  const unsigned char expect[] = {1, 0, 2, 1, 0, 2};
  EXPECT_EQ(0, std::memcmp(expect, b.data(), 6));
  b.erase(1, 1);
  EXPECT_EQ(5u, b.size());
  b.clear();
  EXPECT_EQ(0u, b.size());
}

TEST(BufferEdit, SwapOfSharedAndViewKeepsCounts) {
  stringEx a("one");
  stringEx a2 = a;
  stringEx v(stringEx::ATTACH, "view");
  // a shares "one" with a2, and v views a literal. After the swap, v holds the shared block and
  // its count is still 2, while a becomes the view of "view".
  a.swap(v);
  EXPECT_EQ("view", Str(a));
  EXPECT_EQ("one", Str(v));
  EXPECT_EQ(2, v.use_count());
}

}  // namespace
