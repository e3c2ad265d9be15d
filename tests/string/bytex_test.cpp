// The byte class: storage shared with the text classes, raw appends of text and
// prefix-sharing assignment.
#include "string/bytex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "string/stringex.h"
#include "string_test_util.h"

namespace {

using Kelu::byteEx;
using Kelu::stringEx;
using Kelu::wstringEx;
using kelu_test::Bytes;
using kelu_test::Str;
using kelu_test::U;
using kelu_test::WStr;

// as_bytes gives a byte object on the text's own block with the same capacity, so the two are
// counted as two holders of one block.
TEST(ByteSharing, NarrowTextAsBytesSharesUntilAChange) {
  stringEx s("abc");
  byteEx b = s.as_bytes();
  EXPECT_EQ(s.data(), reinterpret_cast<const char*>(b.data()));
  EXPECT_EQ(3u, b.size());
  EXPECT_EQ(s.capacity(), b.capacity());
  EXPECT_EQ(2, s.use_count());

  // b copies before it writes to the shared block. Afterwards each object holds its own block, and
  // s keeps "abc" while b reads "abcd".
  b.push_back('d');
  EXPECT_NE(s.data(), reinterpret_cast<const char*>(b.data()));
  EXPECT_EQ(1, s.use_count());
  EXPECT_EQ(1, b.use_count());
  EXPECT_EQ("abc", Str(s));
  EXPECT_EQ("abcd", Bytes(b));

  // from_string shares s's block in the same way as as_bytes: same address and the same three
  // bytes.
  byteEx c = byteEx::from_string(s);
  EXPECT_EQ(s.data(), reinterpret_cast<const char*>(c.data()));
  EXPECT_EQ(3u, c.size());
}

// reserve(16) leaves room for "xy", so no growth is needed. After release, b is the only holder
// and may write into the block it already has.
TEST(ByteSharing, LastHolderChangesTheBlockInPlace) {
  stringEx s("abcd");
  s.reserve(16);
  byteEx b = s.as_bytes();
  const unsigned char* block = b.data();
  // If s still held the block, the count would be 2 and the append would copy, as the push_back in
  // the first test does, so the address check below would fail.
  s.release();
  ASSERT_EQ(1, b.use_count());
  b.append("xy");
  EXPECT_EQ(block, b.data());
  EXPECT_EQ("abcdxy", Bytes(b));
}

// Each wide unit becomes four bytes in memory order; 'A' shows up as 'A' followed by three zero
// bytes. The byte capacity is the unit capacity times that four-byte unit size.
TEST(ByteSharing, WideTextAsBytesIsItsUnitsInMemoryOrder) {
  wstringEx w(L"AB");
  byteEx b = w.as_bytes();
  EXPECT_EQ(std::string("A\0\0\0B\0\0\0", 8), Bytes(b));
  EXPECT_EQ(4 * w.capacity(), b.capacity());
  EXPECT_EQ(2, w.use_count());
}

// Nine bytes hold two whole four-byte units. The ninth byte 'C' is outside the wide size, but the
// wide text still starts on the byte block and shares it.
TEST(ByteSharing, BytesAsWideTextDropTrailingBytes) {
  byteEx nine(U("A\0\0\0B\0\0\0C"), 9);
  wstringEx w = nine.as_wstring();
  EXPECT_EQ(2u, w.size());
  EXPECT_EQ(L"AB", WStr(w));
  EXPECT_EQ(reinterpret_cast<const wchar_t*>(nine.data()), w.data());
  EXPECT_EQ(2, nine.use_count());

  // An empty byte object turns into a wide text with null data and size 0, not an allocated empty
  // string.
  const wstringEx none = byteEx().as_wstring();
  EXPECT_EQ(nullptr, none.data());
  EXPECT_EQ(0u, none.size());

  // alignas(4) lets the lent bytes be read in place as wchar_t units. The wide text built from the
  // attached bytes is itself a view over kLent.
  alignas(4) static const unsigned char kLent[8] = {'x', 0, 0, 0, 'y', 0, 0, 0};
  const byteEx view(byteEx::ATTACH, kLent, 8);
  const wstringEx wv = view.as_wstring();
  EXPECT_TRUE(wv.is_view());
  EXPECT_EQ(reinterpret_cast<const wchar_t*>(kLent), wv.data());
  EXPECT_EQ(L"xy", WStr(wv));
}

// The four shared bytes have no terminating unit after them. push_back moves w to its own block,
// ends "AB" with L'\0' at index 2, and leaves b's bytes as they were.
TEST(ByteSharing, ChangedWideSideGetsATerminatedCopy) {
  byteEx b(U("A\0\0\0"), 4);
  wstringEx w = b.as_wstring();
  w.push_back(L'B');
  EXPECT_EQ(L"AB", WStr(w));
  EXPECT_EQ(L'\0', w.c_str()[2]);
  EXPECT_EQ(std::string("A\0\0\0", 4), Bytes(b));
}

// Narrow text adds one byte per char and wide text adds four bytes per unit in memory order, so
// L"\x01020304" lands as 04 03 02 01. The total is 2+4+1+4 = 11, and the four empty sources after
// it add nothing.
TEST(ByteAppend, NarrowAndWideTextAppendTheirRawBytes) {
  byteEx b;
  b.append("ab");
  b.append(L"A");
  EXPECT_EQ(std::string("ab"
                        "A\0\0\0",
                        6),
            Bytes(b));
  EXPECT_EQ(6u, b.size());

  b.append(stringEx("c"));
  b.append(wstringEx(L"\x01020304"));
  EXPECT_EQ(std::string("ab"
                        "A\0\0\0"
                        "c"
                        "\x04\x03\x02\x01",
                        11),
            Bytes(b));

  b.append(stringEx());
  b.append(wstringEx());
  b.append("");
  b.append(L"");
  EXPECT_EQ(11u, b.size());
}

// Appending zero bytes leaves the block shared: b still has other's address, and the count stays
// 2.
TEST(ByteAppend, AppendingNothingKeepsSharedStorage) {
  byteEx b(U("xyz"), 3);
  const byteEx other(b);
  b.append("");
  b.append(stringEx());
  EXPECT_EQ(other.data(), b.data());
  EXPECT_EQ(2, b.use_count());
}

TEST(ByteAppend, OwnContentSurvivesTheGrowth) {
  // byteEx reserves exactly, so each append below moves the storage.
  byteEx b(U("abc\0"), 4);
  // Capacity equals size here, so the append must move the block while its source points into it.
  // The char pointer stops at the zero byte at index 3, so only "bc" is taken: 4+2 = 6 bytes.
  ASSERT_EQ(4u, b.capacity());
  b.append(reinterpret_cast<const char*>(b.data() + 1));  // "bc", read from b itself
  EXPECT_EQ(std::string("abc\0bc", 6), Bytes(b));

  stringEx s("hello");
  byteEx h = s.as_bytes();
  // h must grow while s, its source, sits in the very block being replaced. Both the appended copy
  // and s itself must still read "hello" afterwards.
  h.append(s);  // s shares h's storage
  EXPECT_EQ("hellohello", Bytes(h));
  EXPECT_EQ("hello", Str(s));

  byteEx w(U("A\0\0\0B\0\0\0"), 8);
  // as_wstring views w's eight bytes as two units, and appending them doubles w to 16 bytes.
  w.append(w.as_wstring());
  EXPECT_EQ(std::string("A\0\0\0B\0\0\0A\0\0\0B\0\0\0", 16), Bytes(w));
}

TEST(ByteAppend, SourceLongerThanOwnContentIsClampedToIt) {
  stringEx s("abcdef");
  byteEx b = s.as_bytes();
  // Keeping a prefix shares the block instead of copying it; only the size drops to 2.
  b.assign(b, 0, 2);  // a prefix: still s's storage, size 2
  ASSERT_EQ(reinterpret_cast<const unsigned char*>(s.data()), b.data());
  // s starts inside b's two bytes, so the source is clamped to those two bytes. The result is
  // "ab"+"ab", not "ab"+"abcdef".
  b.append(s);  // s starts in b's content but runs past it
  EXPECT_EQ("abab", Bytes(b));
}

TEST(ByteAssign, PrefixIsSharedOtherPartsAreCopied) {
  const byteEx other(U("01234"), 5);
  byteEx b;
  // A range that starts at 0 is a prefix and shares other's block, keeping its capacity. A range
  // from any other start gets its own copy, and other's count falls back to 1.
  b.assign(other, 0, 2);
  EXPECT_EQ(other.data(), b.data());
  EXPECT_EQ(2u, b.size());
  EXPECT_EQ(other.capacity(), b.capacity());
  EXPECT_EQ(2, other.use_count());

  b.assign(other, 1, 2);
  EXPECT_NE(other.data(), b.data());
  EXPECT_EQ("12", Bytes(b));
  EXPECT_EQ(1, other.use_count());

  // Assigning from itself, position 1 of "12" with length 5 is clamped to the one remaining byte,
  // "2".
  b.assign(b, 1, 5);
  EXPECT_EQ("2", Bytes(b));
}

// A buffer holding a shorter part of another's memory once clamped the copy
// to its own content.
TEST(ByteAssign, PartOfTheLongerSharerIsNotClampedToThisContent) {
  const byteEx other(U("01234"), 5);
  byteEx b;
  // b shares other's block but covers only its first two bytes, yet the range 1..3 is read from
  // other's five bytes, giving "123".
  b.assign(other, 0, 2);
  b.assign(other, 1, 3);
  EXPECT_EQ("123", Bytes(b));

  const stringEx text("abcdef");
  // The view covers text's first two chars. Assigning text's range 1..4 gives "bcde" and leaves
  // text unchanged.
  stringEx view(stringEx::ATTACH, text, 0, 2);
  view.assign(text, 1, 4);
  EXPECT_EQ("bcde", Str(view));
  EXPECT_EQ("abcdef", Str(text));
}

}  // namespace
