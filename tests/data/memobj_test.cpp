// The memory cursor and the memory data objects.
#include "data/memobj.h"

#include <stdint.h>

#include <new>
#include <string>

#include <gtest/gtest.h>

#include "data/byteio.h"
#include "data/genericobj.h"

namespace {

using namespace Kelu;

// Bytes and B convert between byteEx and std::string, so contents can be compared as text.
std::string Bytes(const byteEx& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}
byteEx B(const std::string& s) { return byteEx(reinterpret_cast<const unsigned char*>(s.data()), s.size()); }

TEST(ByteIO, ReadsStopAtTheEndWhateverThePosition) {
  byteEx bytes = B("abcdefg");
  struct Case {
    int64_t position;
    size_t asked;
    size_t got;
    const char* text;
    int64_t after;
  };
  // Read copies the lesser of the bytes asked and the bytes left after the position, and nothing
  // once the position is at or past the length. With position 6 and SIZE_MAX asked, one byte is
  // left, so "g" is read and the position becomes 7. Position -1 is taken as a huge unsigned
  // value, so nothing is read.
  const Case cases[] = {
      {0, 3, 3, "abc", 3},
      {3, 10, 4, "defg", 7},   // 10 asked with 4 left
      {7, 1, 0, "", 7},        // at the length
      {9, 1, 0, "", 9},        // beyond it
      {2, 0, 0, "", 2},        // nothing asked
      {6, SIZE_MAX, 1, "g", 7},  // position + length wraps around
      {-1, 4, 0, "", -1},      // a negative seek kept as a huge position
  };
  // Each case gets a new cursor, so no position carries over from the case before.
  for (const Case& c : cases) {
    CByteIO io(&bytes);
    io.SeekBegin(c.position);
    char out[16] = {};
    EXPECT_EQ(c.got, io.Read(out, c.asked)) << c.position << "/" << c.asked;
    EXPECT_EQ(c.text, std::string(out, c.got));
    EXPECT_EQ(c.after, io.GetCurrentPos());
  }
  // A read that reaches the length leaves the cursor at its end.
  CByteIO io(&bytes);
  io.SeekBegin(3);
  char out[8];
  io.Read(out, 10);
  EXPECT_TRUE(io.IsEof());
}

TEST(ByteIO, WritesGrowTheStringAndZeroFillGaps) {
  struct Case {
    const char* start;
    int whence;  // 0 begin, 2 end
    int64_t offset;
    const char* data;
    std::string result;
    int64_t after;
  };
  // In the first case, SeekEnd(5) on "abc" puts the position at 8. Writing "xy" there zero-fills
  // offsets 3 to 7 and leaves the length at 10.
  const Case cases[] = {
      {"abc", 2, 5, "xy", std::string("abc\0\0\0\0\0xy", 10), 10},
      {"abc", 0, 1, "X", "aXc", 2},
      {"abc", 2, 0, "de", "abcde", 5},
      {"", 0, 0, "hello", "hello", 5},
      {"abc", 0, 2, "XYZ", "abXYZ", 5},
  };
  for (const Case& c : cases) {
    byteEx bytes = B(c.start);
    CByteIO io(&bytes);
    if (c.whence == 0) io.SeekBegin(c.offset); else io.SeekEnd(c.offset);
    const size_t n = strlen(c.data);
    EXPECT_EQ(n, io.Write(c.data, n));
    EXPECT_EQ(c.result, Bytes(bytes)) << c.start << "+" << c.data;
    EXPECT_EQ(c.after, io.GetCurrentPos());
  }
}

// A zero-length write at position 8 neither fills the gap nor reallocates, so the data pointer,
// the length 3 and the position 8 stay as they were.
TEST(ByteIO, WritingNothingChangesNothingEvenBeyondTheEnd) {
  byteEx bytes = B("abc");
  CByteIO io(&bytes);
  io.SeekEnd(5);
  const unsigned char* before = bytes.data();
  EXPECT_EQ(0u, io.Write("x", 0));
  EXPECT_EQ("abc", Bytes(bytes));
  EXPECT_EQ(before, bytes.data());
  EXPECT_EQ(8, io.GetCurrentPos());
  EXPECT_EQ(3, io.GetSize());
}

// PutChar at 4 in "ab" zero-fills offsets 2 and 3 before appending. At 0 it overwrites in place.
TEST(ByteIO, PutCharZeroFillsAndAppends) {
  byteEx bytes = B("ab");
  CByteIO io(&bytes);
  io.SeekBegin(4);
  io.PutChar('z');
  EXPECT_EQ(std::string("ab\0\0z", 5), Bytes(bytes));
  EXPECT_EQ(5, io.GetCurrentPos());
  io.SeekBegin(0);
  io.PutChar('A');
  EXPECT_EQ(std::string("Ab\0\0z", 5), Bytes(bytes));
}

// Seeks are not clamped. SeekEnd(5) gives 8, and SeekCurrent(-7) from there gives 1. SeekBegin(-2)
// is stored as -2, and IsEof compares it as unsigned, so it counts as past the end.
TEST(ByteIO, SeeksAreUncheckedAndLeaveTheLength) {
  byteEx bytes = B("abc");
  CByteIO io(&bytes);
  io.SeekEnd(5);
  EXPECT_EQ(8, io.GetCurrentPos());
  EXPECT_EQ(3, io.GetSize());
  EXPECT_TRUE(io.IsEof());
  io.SeekCurrent(-7);
  EXPECT_EQ(1, io.GetCurrentPos());
  EXPECT_FALSE(io.IsEof());
  io.SeekBegin(-2);
  EXPECT_EQ(-2, io.GetCurrentPos());
  EXPECT_TRUE(io.IsEof());  // unsigned: far past the end
}

// 10000 writes of three bytes give 30000 bytes. Fewer than 30 moves of the data pointer show that
// capacity grows geometrically rather than once per write.
TEST(ByteIO, GrowthIsAmortisedAndAppendsKeepEveryByte) {
  byteEx bytes;
  CByteIO io(&bytes);
  size_t reallocations = 0;
  const unsigned char* data = nullptr;
  std::string expected;
  for (int i = 0; i < 10000; ++i) {
    const char piece[3] = {static_cast<char>('a' + i % 26), static_cast<char>(i), '-'};
    io.Write(piece, 3);
    expected.append(piece, 3);
    if (bytes.data() != data) {
      ++reallocations;
      data = bytes.data();
    }
  }
  EXPECT_EQ(expected, Bytes(bytes));
  EXPECT_GE(bytes.capacity(), bytes.size());
  EXPECT_LT(reallocations, 30u);
}

// The copy shares storage, so a write within the reserved 16 bytes is seen through both strings.
// Growing to 68 bytes exceeds the capacity and gives bytes a new buffer, while other keeps "aXcd".
TEST(ByteIO, WriteWithinCapacityChangesSharedBytesInPlace) {
  byteEx bytes;
  bytes.reserve(16);
  bytes.append(reinterpret_cast<const unsigned char*>("abcd"), 4);
  byteEx other(bytes);  // shares the storage
  CByteIO io(&bytes);
  io.SeekBegin(1);
  io.Write("X", 1);
  EXPECT_EQ(bytes.data(), other.data());
  EXPECT_EQ("aXcd", Bytes(other));
  // A write past the capacity gives the cursor's string storage of its own.
  io.SeekEnd(0);
  const std::string big(64, 'q');
  io.Write(big.data(), big.size());
  EXPECT_NE(bytes.data(), other.data());
  EXPECT_EQ("aXcd", Bytes(other));
  EXPECT_EQ("aXcd" + big, Bytes(bytes));
}

// A write to an ATTACH view copies the bytes into owned storage first, so the lent array stays
// unchanged.
TEST(ByteIO, WriteToAViewNeverTouchesTheViewedMemory) {
  const char lent[] = "abcdef";
  byteEx view(byteEx::ATTACH, reinterpret_cast<const unsigned char*>(lent), 3);
  CByteIO io(&view);
  io.SeekEnd(0);
  io.Write("XYZ", 3);
  EXPECT_STREQ("abcdef", lent);
  EXPECT_FALSE(view.is_view());
  EXPECT_EQ("abcXYZ", Bytes(view));
}

// Position -2 read as unsigned makes the end of the write overflow. Write and PutChar then throw
// bad_alloc before changing the bytes or the position.
TEST(ByteIO, WriteBeyondTheAddressRangeFailsWithoutChange) {
  byteEx bytes = B("abc");
  CByteIO io(&bytes);
  io.SeekBegin(-2);
  EXPECT_THROW(io.Write("xyz", 3), std::bad_alloc);
  EXPECT_THROW(io.PutChar('x'), std::bad_alloc);
  EXPECT_EQ("abc", Bytes(bytes));
  EXPECT_EQ(-2, io.GetCurrentPos());
}

// The source holds a reference to the bytes, so the count is 2. GetBuffer hands out a third. A
// second GetBuffer into an out that already shares the bytes adds none.
TEST(MemSource, SharesTheGivenBytesWithoutACopy) {
  byteEx bytes = B("hello");
  CMemSource source(bytes);
  EXPECT_EQ(2, bytes.use_count());
  byteEx out;
  EXPECT_TRUE(source.GetBuffer(out));
  EXPECT_EQ(bytes.data(), out.data());
  EXPECT_EQ(3, bytes.use_count());
  char text[5];
  EXPECT_EQ(5u, source.Read(text, 5));
  EXPECT_EQ("hello", std::string(text, 5));
  EXPECT_TRUE(source.IsEof());
  EXPECT_TRUE(source.GetBuffer(out));  // already shared: nothing new counted
  EXPECT_EQ(3, bytes.use_count());
}

TEST(MemSource, OverAViewReadsTheViewedMemory) {
  const unsigned char lent[] = {1, 2, 3};
  byteEx view(byteEx::ATTACH, lent, 3);
  CMemSource source(view);
  byteEx out;
  source.GetBuffer(out);
  EXPECT_EQ(lent, out.data());
  EXPECT_TRUE(out.is_view());
}

// Over EMPTY the source is at its end at once, and GetBuffer replaces out's content with nothing.
TEST(MemSource, OverNothingIsAtItsEndAtOnce) {
  CMemSource source(byteEx::EMPTY);
  EXPECT_TRUE(source.IsEof());
  byteEx out = B("x");
  EXPECT_TRUE(source.GetBuffer(out));
  EXPECT_TRUE(out.empty());
}

TEST(MemSink, ReservesItsCapacityAndHandsOutWhatWasWritten) {
  CMemSink reserved(100);
  byteEx out;
  reserved.GetBuffer(out);
  EXPECT_EQ(100u, out.capacity());

  CMemSink sink(0);
  sink.Write("abc", 3);
  sink.Write("defg", 4);
  EXPECT_TRUE(sink.GetBuffer(out));
  EXPECT_EQ("abcdefg", Bytes(out));
  EXPECT_EQ(7, sink.GetSize());
  EXPECT_EQ(6, sink.GetTypeCode());
}

// One cursor serves both reading and writing, so after the write it stands at 4, the end, and Read
// returns 0 until the seek back to 0.
TEST(MemSynth, ReadsFromWhereTheLastWriteEnded) {
  byteEx bytes;
  CGenericSeekableSynth<CByteIO> synth{CByteIO(&bytes)};
  synth.Write("abcd", 4);
  char out[4];
  EXPECT_EQ(0u, synth.Read(out, 4));
  synth.SeekBegin(0);
  EXPECT_EQ(4u, synth.Read(out, 4));
  EXPECT_EQ("abcd", std::string(out, 4));
  // The generic objects copy the cursor, not the bytes.
  EXPECT_EQ(&bytes, synth.GetIO().GetBuffer());
}

}  // namespace
