// Representation, sharing, views and the storage routines of basic_buffer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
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

TEST(BufferStorage, DefaultBufferIsFourZeroWords) {
  // A default buffer holds no block: data is null, and size and capacity are 0. c_str() still
  // returns a non-null empty string, for wide buffers too, and each EMPTY constant is in the same
  // state.
  stringEx s;
  EXPECT_EQ(nullptr, s.data());
  EXPECT_EQ(0u, s.size());
  EXPECT_EQ(0u, s.capacity());
  EXPECT_FALSE(s.is_view());
  ASSERT_NE(nullptr, s.c_str());
  EXPECT_STREQ("", s.c_str());
  wstringEx w;
  ASSERT_NE(nullptr, w.c_str());
  EXPECT_EQ(L'\0', w.c_str()[0]);
  EXPECT_EQ(nullptr, stringEx::EMPTY.data());
  EXPECT_EQ(0u, wstringEx::EMPTY.capacity());
  EXPECT_EQ(nullptr, byteEx::EMPTY.data());
}

TEST(BufferStorage, MaxSizeByElementType) {
  // These values equal SIZE_MAX / sizeof(element) - 1, with 4-byte wide elements.
  EXPECT_EQ(0xFFFFFFFFFFFFFFFEull, stringEx::max_size());
  EXPECT_EQ(0xFFFFFFFFFFFFFFFEull, byteEx::max_size());
  EXPECT_EQ(0x3FFFFFFFFFFFFFFEull, wstringEx::max_size());
}

TEST(BufferStorage, ConstructorsCopyExactlyWithTerminator) {
  // Text constructors allocate exactly size + 1 for the terminator: "hello" gets 6. L"ab" with
  // count 1 gets 2. Byte buffers get only their content.
  stringEx a("hello");
  EXPECT_EQ("hello", Str(a));
  EXPECT_EQ(6u, a.capacity());
  EXPECT_TRUE(Terminated(a));
  EXPECT_EQ(1, a.use_count());

  stringEx e("");
  ASSERT_NE(nullptr, e.data());  // an empty source still allocates its terminator
  EXPECT_EQ(1u, e.capacity());
  EXPECT_TRUE(Terminated(e));

  stringEx f(3, 'x');
  EXPECT_EQ("xxx", Str(f));
  wstringEx w(L"ab", 1);
  EXPECT_EQ(L"a", WStr(w));
  EXPECT_EQ(2u, w.capacity());

  byteEx b = MakeBytes("abc");
  EXPECT_EQ(3u, b.capacity());  // no terminator slot
}

TEST(BufferStorage, CopySharesUntilTheFirstChange) {
  stringEx a("hello");
  // The copy shares the block and bumps the count to 2. The first change, append, gives b a
  // private block, and both counts drop to 1.
  stringEx b(a);
  EXPECT_EQ(a.data(), b.data());
  EXPECT_EQ(2, a.use_count());
  b.append("!");
  EXPECT_NE(a.data(), b.data());
  EXPECT_EQ(1, a.use_count());
  EXPECT_EQ(1, b.use_count());
  EXPECT_EQ("hello", Str(a));
  EXPECT_EQ("hello!", Str(b));
}

TEST(BufferStorage, AssigningNewContentLeavesTheOtherHolderAlone) {
  stringEx a("hello");
  // Both assignments hit b while it shares a's block, so each must give b new storage rather than
  // write over "hello".
  stringEx b = a;
  b = "xy";
  EXPECT_EQ("hello", Str(a));
  EXPECT_EQ("xy", Str(b));
  b = a;
  b.assign(4, 'z');
  EXPECT_EQ("hello", Str(a));
  EXPECT_EQ("zzzz", Str(b));
}

TEST(BufferStorage, MoveTakesTheStorageWithoutCounting) {
  stringEx a("hello");
  const char* p = a.data();
  // Moving hands over the same pointer, so the count stays 1, and the source is left with no
  // block.
  stringEx b(std::move(a));
  EXPECT_EQ(p, b.data());
  EXPECT_EQ(1, b.use_count());
  EXPECT_EQ(nullptr, a.data());  // NOLINT(bugprone-use-after-move)
  stringEx c;
  c = std::move(b);
  EXPECT_EQ(p, c.data());
}

TEST(BufferStorage, SubstringSharesOnlyTheWholeTextButBytesShareAnyPrefix) {
  stringEx s("hello");
  // A substring shares only when it covers the whole text; a count of 99 is clamped to 5 and so
  // counts as whole. "hell" needs its own terminator after the 'l', so it is copied.
  EXPECT_EQ(s.data(), stringEx(s, 0).data());
  EXPECT_EQ(s.data(), stringEx(s, 0, 99).data());
  stringEx cut(s, 0, 4);
  EXPECT_NE(s.data(), cut.data());
  EXPECT_EQ("hell", Str(cut));
  EXPECT_TRUE(Terminated(cut));
  EXPECT_EQ("ll", Str(s.substr(2, 2)));
  EXPECT_EQ("llo", Str(s.substr(2)));

  byteEx b = MakeBytes("hello");
  // Byte buffers have no terminator, so any prefix from offset 0 can share: same data, same
  // capacity, count 2. A part starting at offset 1 cannot, and is copied.
  byteEx prefix(b, 0, 4);
  EXPECT_EQ(b.data(), prefix.data());
  EXPECT_EQ(4u, prefix.size());
  EXPECT_EQ(b.capacity(), prefix.capacity());
  EXPECT_EQ(2, b.use_count());
  byteEx mid(b, 1, 2);
  EXPECT_NE(b.data(), mid.data());
  EXPECT_EQ("el", Bytes(mid));
}

TEST(BufferStorage, ViewsBorrowWithoutCountingAndCopiesStayViews) {
  const char text[] = "literal";
  // A view reports max_size() as its capacity and a use_count of 0. It counts as terminated
  // because the array ends with a zero right after the 7 elements.
  stringEx v(stringEx::ATTACH, text);
  EXPECT_TRUE(v.is_view());
  EXPECT_EQ(text, v.data());
  EXPECT_EQ(7u, v.size());
  EXPECT_EQ(stringEx::max_size(), v.capacity());
  EXPECT_EQ(0, v.use_count());
  EXPECT_TRUE(v.is_terminated());

  // Copying a view yields another view of the same memory. make_owned then copies 7 elements plus
  // the terminator, giving capacity 8.
  stringEx copy = v;
  EXPECT_TRUE(copy.is_view());
  EXPECT_EQ(text, copy.data());
  copy.make_owned();
  EXPECT_FALSE(copy.is_view());
  EXPECT_NE(text, copy.data());
  EXPECT_EQ(8u, copy.capacity());
  EXPECT_EQ("literal", Str(copy));
  EXPECT_TRUE(Terminated(copy));

  // part covers only "lit"; text[3] is 'e', not a zero, so part is not terminated.
  stringEx part(stringEx::ATTACH, text, 3);
  EXPECT_EQ("lit", Str(part));
  EXPECT_FALSE(part.is_terminated());
  // The count 99 is clamped: from offset 4 of "literal" only "ral" remains.
  stringEx slice(stringEx::ATTACH, copy, 4, 99);
  EXPECT_EQ("ral", Str(slice));
  EXPECT_EQ("ter", Str(copy.substr_view(2, 3)));
}

TEST(BufferStorage, ViewOfEmptyIsReadAsEmptyAndChangesSafely) {
  stringEx empty;
  // A view over a buffer with no block has null data, and c_str() still gives "". The first append
  // allocates, and the buffer stops being a view.
  stringEx v(stringEx::ATTACH, empty, 0, 5);
  EXPECT_EQ(nullptr, v.data());
  EXPECT_EQ(stringEx::max_size(), v.capacity());
  EXPECT_STREQ("", v.c_str());
  v.append("ab");
  EXPECT_EQ("ab", Str(v));
  EXPECT_FALSE(v.is_view());
  stringEx w(stringEx::ATTACH, empty, 0, 0);
  w.push_back('x');
  EXPECT_EQ("x", Str(w));
}

TEST(BufferStorage, ChangingAViewCopiesItAndNeverWritesTheLentMemory) {
  char lent[] = "abcdef";
  struct Case {
    const char* name;
    void (*change)(stringEx&);
    const char* expect;
  };
  // lent is writable memory, yet every change below, including writes through at, [], front, back
  // and begin, must copy first, so lent keeps "abcdef".
  const Case cases[] = {
      {"append", [](stringEx& s) { s.append("XY"); }, "abcdefXY"},
      {"push_back", [](stringEx& s) { s.push_back('X'); }, "abcdefX"},
      {"erase", [](stringEx& s) { s.erase(1, 2); }, "adef"},
      {"insert", [](stringEx& s) { s.insert(0, "X"); }, "Xabcdef"},
      {"replace", [](stringEx& s) { s.replace(0, 6, "Q"); }, "Q"},
      {"assign", [](stringEx& s) { s.assign("zz"); }, "zz"},
      {"assign inside", [](stringEx& s) { s.assign(s.data() + 2); }, "cdef"},
      {"resize", [](stringEx& s) { s.resize(2); }, "ab"},
      {"pop_back", [](stringEx& s) { s.pop_back(); }, "abcde"},
      {"clear", [](stringEx& s) { s.clear(); }, ""},
      {"set_length", [](stringEx& s) { s.set_length(3); }, "abc"},
      {"at", [](stringEx& s) { s.at(0) = 'X'; }, "Xbcdef"},
      {"index", [](stringEx& s) { s[1] = 'X'; }, "aXcdef"},
      {"front", [](stringEx& s) { s.front() = 'X'; }, "Xbcdef"},
      {"back", [](stringEx& s) { s.back() = 'X'; }, "abcdeX"},
      {"begin", [](stringEx& s) { *s.begin() = 'X'; }, "Xbcdef"},
  };
  for (const Case& c : cases) {
    stringEx v(stringEx::ATTACH, lent);
    c.change(v);
    EXPECT_EQ(c.expect, Str(v)) << c.name;
    // A view is accepted only when it is empty, as after clear.
    EXPECT_FALSE(v.is_view() && v.size() != 0) << c.name;
    EXPECT_STREQ("abcdef", lent) << c.name;
  }
}

TEST(BufferStorage, ClearAndResetKeepPrivateStorageAndLetGoOfShared) {
  stringEx a("hello");
  const char* p = a.data();
  // clear on a private block keeps the block and writes the terminator at offset 0.
  a.clear();
  EXPECT_EQ(p, a.data());
  EXPECT_EQ(0u, a.size());
  EXPECT_EQ('\0', a.data()[0]);

  stringEx b("hello");
  stringEx c = b;
  // reset drops c's hold on the shared block, so b is left alone with count 1. On a view, reset
  // likewise leaves no block.
  c.reset();
  EXPECT_EQ(nullptr, c.data());
  EXPECT_EQ(0u, c.capacity());
  EXPECT_EQ("hello", Str(b));
  EXPECT_EQ(1, b.use_count());

  stringEx v(stringEx::ATTACH, "text");
  v.reset();
  EXPECT_EQ(nullptr, v.data());
  EXPECT_EQ(0u, v.capacity());
}

// Capacities of the growth rule: (need | 31) + capacity / 2 for one-byte
// elements, (need | 7) + capacity / 2 for wide ones; a copy of shared storage
// takes (max(size + 1, need) | mask) in the text classes.
TEST(BufferStorage, GrowRoundsAndAddsHalfTheOldCapacity) {
  stringEx s;
  // Worked through the rule: grow(6) on empty gives (6 | 31) + 0 = 31. grow(40) gives (40 | 31) +
  // 31 / 2 = 63 + 15 = 78. grow(100) gives 127 + 78 / 2 = 166. grow(10) already fits in 166, so
  // nothing changes.
  s.grow(6);
  EXPECT_EQ(31u, s.capacity());
  EXPECT_TRUE(Terminated(s));
  s.grow(40);
  EXPECT_EQ(78u, s.capacity());
  s.grow(100);
  EXPECT_EQ(166u, s.capacity());
  s.grow(10);
  EXPECT_EQ(166u, s.capacity());

  stringEx shared("hello");
  stringEx other = shared;
  // Shared storage is copied with max(5 + 1, 6) | 31 = 31.
  shared.grow(6);
  EXPECT_EQ(31u, shared.capacity());
  EXPECT_NE(other.data(), shared.data());
  EXPECT_EQ("hello", Str(shared));

  wstringEx w;
  // The wide mask is 7: grow(6) gives 7, and grow(10) gives (10 | 7) + 7 / 2 = 15 + 3 = 18. The
  // shared 40-unit wide copy takes max(41, 6) | 7 = 47.
  w.grow(6);
  EXPECT_EQ(7u, w.capacity());
  w.grow(10);
  EXPECT_EQ(18u, w.capacity());
  wstringEx wide(40, L'x');
  wstringEx wide2 = wide;
  wide.grow(6);
  EXPECT_EQ(47u, wide.capacity());

  stringEx p;
  // The first push_back on an empty buffer grows by the same rule: 31 narrow, 7 wide.
  p.push_back('a');
  EXPECT_EQ(31u, p.capacity());
  wstringEx wp;
  wp.push_back(L'a');
  EXPECT_EQ(7u, wp.capacity());
}

TEST(BufferStorage, ReserveIsExactAndCopiesSharedStorage) {
  stringEx s;
  s.grow(6);  // capacity 31
  // reserve never rounds and never shrinks: 10 fits in 31, so nothing changes, while 40 gives
  // exactly 40.
  s.reserve(10);
  EXPECT_EQ(31u, s.capacity());
  s.reserve(40);
  EXPECT_EQ(40u, s.capacity());

  // A copy of shared storage holds the content and its terminator; the byte
  // class copies its content exactly.
  stringEx big(50, 'q');
  stringEx other = big;
  // big is shared, so even a small request copies it: 50 elements plus terminator gives 51. The
  // byte copy of 50 takes exactly 50.
  big.reserve(10);
  EXPECT_EQ(51u, big.capacity());
  EXPECT_NE(other.data(), big.data());
  EXPECT_EQ(std::string(50, 'q'), Str(big));
  EXPECT_EQ(50u, std::strlen(big.c_str()));

  byteEx bytes = MakeBytes(std::string(50, 'q'));
  const byteEx held = bytes;
  bytes.reserve(10);
  EXPECT_EQ(50u, bytes.capacity());
  EXPECT_EQ(std::string(50, 'q'), Bytes(bytes));
}

TEST(BufferStorage, ReserveDiscardKeepsRoomyPrivateStorage) {
  stringEx s("hello");
  s.reserve(31);
  const char* p = s.data();
  // The private block already has room for 20, so reserve_discard keeps both the block and the
  // content.
  s.reserve_discard(20);
  EXPECT_EQ(p, s.data());
  EXPECT_EQ("hello", Str(s));
  stringEx other = s;
  // On shared storage it takes a new block of exactly 3, and the other holder keeps "hello"; s's
  // own content is not checked here.
  s.reserve_discard(3);
  EXPECT_NE(p, s.data());
  EXPECT_EQ(3u, s.capacity());
  EXPECT_EQ("hello", Str(other));
}

TEST(BufferStorage, ShrinkToFit) {
  stringEx s("abc");
  // On a private block, shrink_to_fit cuts capacity to size + 1 = 4. On a shared block it changes
  // nothing (31 stays). After clear it frees the block entirely, and a view is left as it is.
  s.grow(31);
  s.shrink_to_fit();
  EXPECT_EQ(4u, s.capacity());
  EXPECT_EQ("abc", Str(s));

  stringEx shared("abc");
  shared.reserve(31);
  stringEx other = shared;
  shared.shrink_to_fit();
  EXPECT_EQ(31u, shared.capacity());

  stringEx e("abc");
  e.clear();
  e.shrink_to_fit();
  EXPECT_EQ(nullptr, e.data());
  EXPECT_EQ(0u, e.capacity());

  stringEx v(stringEx::ATTACH, "abc");
  v.shrink_to_fit();
  EXPECT_TRUE(v.is_view());
  EXPECT_EQ("abc", Str(v));
}

TEST(BufferStorage, MakeUniqueAndSetLength) {
  stringEx e;
  // make_unique on a buffer with no block allocates the terminator alone, capacity 1.
  e.make_unique();
  ASSERT_NE(nullptr, e.data());
  EXPECT_EQ(1u, e.capacity());

  stringEx a("hello");
  stringEx b = a;
  // b shares "hello", so set_length(3) copies exactly 3 elements plus the terminator.
  b.set_length(3);
  EXPECT_EQ("hel", Str(b));
  EXPECT_EQ(4u, b.capacity());  // the private copy holds the new length exactly
  EXPECT_TRUE(Terminated(b));
  EXPECT_EQ("hello", Str(a));

  // Past the size on shared storage: the new elements are zero.
  stringEx c = a;
  c.set_length(7);
  ASSERT_EQ(7u, c.size());
  EXPECT_EQ(std::string("hello\0\0", 7), Str(c));
  EXPECT_TRUE(Terminated(c));

  // Private storage: the caller wrote the elements itself.
  stringEx d("ab");
  d.reserve(10);
  std::memcpy(const_cast<char*>(d.data()) + 2, "cd", 2);
  d.set_length(4);
  EXPECT_EQ("abcd", Str(d));
}

TEST(BufferStorage, AttachOwnDataHandsTheBlockOver) {
  stringEx s("hello");
  char* block = const_cast<char*>(s.data());
  // attach on the buffer's own block turns s into a view of it, and the block's ownership passes
  // to the caller. release then lets go without freeing it, so the test frees the block with
  // std::free.
  s.attach(block, 5);
  EXPECT_TRUE(s.is_view());
  EXPECT_EQ(block, s.data());
  s.release();
  EXPECT_STREQ("hello", block);  // still alive: the caller owns it now
  std::free(block);
}

TEST(BufferStorage, AttachOwnDataWhileSharedKeepsTheOtherHolderValid) {
  stringEx s("hello");
  stringEx other = s;
  // s attaches the block it shares. other keeps the block, now counted 1, while s only views it.
  s.attach(s.data(), 5);
  EXPECT_TRUE(s.is_view());
  EXPECT_EQ(1, other.use_count());
  EXPECT_EQ("hello", Str(other));
  EXPECT_EQ("hello", Str(s));
}

TEST(BufferStorage, AdoptTakesAMallocBlockSizedInBytes) {
  wstringEx w;
  void* block = std::malloc(64);
  std::memset(block, 0, 64);
  // adopt takes sizes in bytes: 40 bytes are 10 four-byte units and 64 bytes are 16 of capacity.
  // The buffer then owns the block with count 1.
  w.adopt(block, 40, 64);
  EXPECT_EQ(10u, w.size());
  EXPECT_EQ(16u, w.capacity());
  EXPECT_EQ(1, w.use_count());
  EXPECT_FALSE(w.is_view());
}

TEST(BufferStorage, AssigningAViewOfOwnStorageTakesOnlyTheSize) {
  stringEx s("hello");
  stringEx v = s.substr_view(0, 3);
  // v views the first 3 elements of s's own block. Assigning it keeps s private and sets its size
  // to 3, so the append writes 'p' in place.
  s = v;
  EXPECT_FALSE(s.is_view());
  EXPECT_EQ(1, s.use_count());
  EXPECT_EQ(3u, s.size());
  s.append("p");  // private storage: changed in place, capacity kept
  EXPECT_EQ("help", Str(s));
}

TEST(BufferStorage, ReleaseLeavesTheBufferEmpty) {
  stringEx s("hello");
  stringEx t = s;
  // release leaves s empty and drops its share, so t holds the block alone.
  s.release();
  EXPECT_EQ(nullptr, s.data());
  EXPECT_EQ(0u, s.size());
  EXPECT_EQ(1, t.use_count());
}

TEST(BufferStorage, SwapExchangesTheFourWords) {
  stringEx a("one");
  stringEx b(stringEx::ATTACH, "two");
  const char* pa = a.data();
  // The swap moves the view into a and the owned block into b, whose count stays 1. Swapping a
  // with itself changes nothing.
  a.swap(b);
  EXPECT_TRUE(a.is_view());
  EXPECT_EQ(pa, b.data());
  EXPECT_EQ(1, b.use_count());
  a.swap(a);
  EXPECT_EQ("two", Str(a));
}

}  // namespace

// The allocation-failure test asks malloc for impossible sizes: under the
// sanitizers, let such requests fail with NULL as they do without them.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }

namespace {

using Kelu::byteEx;
using Kelu::stringEx;
using Kelu::wstringEx;
using kelu_test::Str;

TEST(BufferStorage, FailedAllocationLeavesTheBufferAsItWas) {
  stringEx s("hello");
  stringEx other = s;
  const char* p = s.data();
  const size_t cap = s.capacity();
  // s is shared. Each of these requests fails, and s keeps its pointer, capacity, count of 2 and
  // content. The insert asks for max_size() - 2 more on top of 5 elements, which passes
  // max_size().
  EXPECT_THROW(s.grow(stringEx::max_size()), std::bad_alloc);
  EXPECT_THROW(s.reserve(stringEx::max_size()), std::bad_alloc);
  EXPECT_THROW(s.append(stringEx::max_size(), 'x'), std::bad_alloc);
  EXPECT_THROW(s.insert(0, stringEx::max_size() - 2, 'x'), std::bad_alloc);
  EXPECT_EQ(p, s.data());
  EXPECT_EQ(cap, s.capacity());
  EXPECT_EQ(2, s.use_count());
  EXPECT_EQ("hello", Str(s));

  stringEx alone("hello");
  alone.reserve(31);
  p = alone.data();
  // On a private block with room, failed growth and resize also leave the block, its capacity of
  // 31 and "hello" untouched.
  EXPECT_THROW(alone.grow(stringEx::max_size()), std::bad_alloc);
  EXPECT_THROW(alone.resize(stringEx::max_size()), std::bad_alloc);
  EXPECT_EQ(p, alone.data());
  EXPECT_EQ(31u, alone.capacity());
  EXPECT_EQ("hello", Str(alone));

  wstringEx w(L"ab");
  EXPECT_THROW(w.append(wstringEx::max_size(), L'x'), std::bad_alloc);
  EXPECT_EQ(2u, w.size());
}

TEST(BufferStorage, BytesAndTextShareOneStorage) {
  stringEx text("abc");
  byteEx bytes;
  // __share_converted makes bytes hold text's block, so the count goes to 2. The append then
  // copies, leaving text alone with "abc".
  bytes.__share_converted(text);
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(text.data()), bytes.data());
  EXPECT_EQ(3u, bytes.size());
  EXPECT_EQ(2, text.use_count());
  bytes.append(reinterpret_cast<const unsigned char*>("d"), 1);
  EXPECT_EQ(1, text.use_count());
  EXPECT_EQ("abc", Str(text));

  wstringEx wide(L"AB");
  byteEx wbytes;
  // The wide block read as bytes gives 2 units × 4 = 8, with the low byte of each unit first.
  wbytes.__share_converted(wide);
  EXPECT_EQ(8u, wbytes.size());
  EXPECT_EQ(0x41, wbytes.data()[0]);
  EXPECT_EQ(0x00, wbytes.data()[1]);
  byteEx nine(wbytes.data(), 8);
  nine.append(1, 0x7F);
  wstringEx back;
  // Read back as wide, the 9 bytes give 2 whole units; the last byte is not part of the size.
  back.__share_converted(nine);
  EXPECT_EQ(2u, back.size());
  EXPECT_EQ(L'B', back.data()[1]);
}

}  // namespace
