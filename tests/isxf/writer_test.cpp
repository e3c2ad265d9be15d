// The ISXF writer: the bytes of every kind, identical images over every back
// end, the bound, and sinks that take fewer bytes than given.
#include "isxf/isxfwriter.h"

#include <math.h>

#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "data/buffered.h"
#include "data/genericobj.h"
#include "data/memobj.h"
#include "file/file_test_util.h"
#include "isxf/isxf_test_util.h"

namespace {

using namespace Kelu;
using kelu_test::CatchIsxf;
using kelu_test::Hex;
using kelu_test::RecordingSink;
using kelu_test::Text;
using kelu_test::ToHex;

using Puts = kelu_test::AllKinds;

// Each case writes one value to a fresh image, so the hex holds only that value: a kind byte, then
// its payload, least significant byte first. For example, 258 is 0x0102, so PutUInt32 gives 03 02
// 01 00 00. Zero and empty values (uint32 0, bool false, PutDouble(-0.0), empty text, empty blob)
// all come out as the single byte 00. PutDoubleBits keeps -0 as 07 with eight bytes and folds only
// +0 to 00.
TEST(ISXFWriter, EachKindWritesItsBytes) {
  struct Case {
    const char* what;
    // Applies exactly one Put call to the writer under test.
    std::function<void(CISXFWriter<CByteIO>&)> put;
    // Expected image as space-separated uppercase hex pairs, in the form ToHex(Text(image))
    // produces.
    const char* hex;
  };
  // Float 1.0 has the IEEE bits 0x3F800000, hence 00 00 80 3F. Long doubles take 16 payload bytes
  // after the kind byte, and wide units take four bytes each, as "wide A" shows.
  const Case cases[] = {
      {"uint32 258", [](CISXFWriter<CByteIO>& w) { w.PutUInt32(258); }, "03 02 01 00 00"},
      {"uint32 0", [](CISXFWriter<CByteIO>& w) { w.PutUInt32(0); }, "00"},
      {"uint16 1", [](CISXFWriter<CByteIO>& w) { w.PutUInt16(1); }, "02 01 00"},
      {"bool true", [](CISXFWriter<CByteIO>& w) { w.PutBool(true); }, "09"},
      {"bool false", [](CISXFWriter<CByteIO>& w) { w.PutBool(false); }, "00"},
      {"float 1", [](CISXFWriter<CByteIO>& w) { w.PutFloat(1.0f); }, "06 00 00 80 3F"},
      {"double -0", [](CISXFWriter<CByteIO>& w) { w.PutDouble(-0.0); }, "00"},
      {"double bits -0", [](CISXFWriter<CByteIO>& w) { w.PutDoubleBits(-0.0); },
       "07 00 00 00 00 00 00 00 80"},
      {"double bits +0", [](CISXFWriter<CByteIO>& w) { w.PutDoubleBits(0.0); }, "00"},
      {"double bits -2.5", [](CISXFWriter<CByteIO>& w) { w.PutDoubleBits(-2.5); },
       "07 00 00 00 00 00 00 04 C0"},
      {"long double 1", [](CISXFWriter<CByteIO>& w) { w.PutLongDouble(1.0L); },
       "08 00 00 00 00 00 00 00 80 FF 3F 00 00 00 00 00 00"},
      {"text abc", [](CISXFWriter<CByteIO>& w) { w.PutString(stringEx("abc")); },
       "0A 03 00 00 00 61 62 63"},
      {"empty text", [](CISXFWriter<CByteIO>& w) { w.PutString(stringEx()); }, "00"},
      {"wide A", [](CISXFWriter<CByteIO>& w) { w.PutWString(L"A", 1); },
       "0B 04 00 00 00 41 00 00 00"},
      {"blob FF 01", [](CISXFWriter<CByteIO>& w) { w.PutBlob("\xFF\x01", 2); },
       "0C 02 00 00 00 FF 01"},
      {"empty blob", [](CISXFWriter<CByteIO>& w) { w.PutBlob(byteEx()); }, "00"},
      {"size 0", [](CISXFWriter<CByteIO>& w) { w.PutSize(0); }, "84 00 00 00 00"},
      {"small enum 4", [](CISXFWriter<CByteIO>& w) { w.PutSmallEnum(4); }, "8A 04"},
      {"segment end", [](CISXFWriter<CByteIO>& w) { w.PutEofSegNumber(); }, "8D"},
      {"big segment end", [](CISXFWriter<CByteIO>& w) { w.PutEofBigSegNumber(); }, "8F"},
      {"big segment", [](CISXFWriter<CByteIO>& w) { w.PutBigSegNumber(1); }, "8E 01 00 00 00"},
      {"small version", [](CISXFWriter<CByteIO>& w) { w.PutSmallVersion(1); }, "8B 01"},
      {"compact command", [](CISXFWriter<CByteIO>& w) { w.PutCompactCommand(1); }, "90 01 00"},
      // Every multi-byte number, length and wide unit least significant byte
      // first, on every host.
      {"uint64", [](CISXFWriter<CByteIO>& w) { w.PutUInt64(0x0102030405060708ull); },
       "05 08 07 06 05 04 03 02 01"},
      {"double -2.5", [](CISXFWriter<CByteIO>& w) { w.PutDouble(-2.5); },
       "07 00 00 00 00 00 00 04 C0"},
      {"long double -2.5", [](CISXFWriter<CByteIO>& w) { w.PutLongDouble(-2.5L); },
       "08 00 00 00 00 00 00 00 A0 00 C0 00 00 00 00 00 00"},
      {"long double 2^-1074", [](CISXFWriter<CByteIO>& w) { w.PutLongDouble(ldexpl(1, -1074)); },
       "08 00 00 00 00 00 00 00 80 CD 3B 00 00 00 00 00 00"},
      {"long double -inf",
       [](CISXFWriter<CByteIO>& w) { w.PutLongDouble(-std::numeric_limits<long double>::infinity()); },
       "08 00 00 00 00 00 00 00 80 FF FF 00 00 00 00 00 00"},
      {"wide outside ASCII", [](CISXFWriter<CByteIO>& w) { w.PutWString(wstringEx(L"\u00e9\U0001F600")); },
       "0B 08 00 00 00 E9 00 00 00 00 F6 01 00"},
      {"segment", [](CISXFWriter<CByteIO>& w) { w.PutSegNumber(0x0102); }, "81 02 01"},
      {"enum", [](CISXFWriter<CByteIO>& w) { w.PutEnum(0x01020304); }, "82 04 03 02 01"},
      {"id", [](CISXFWriter<CByteIO>& w) { w.PutID(0x01020304); }, "83 04 03 02 01"},
      {"size 258", [](CISXFWriter<CByteIO>& w) { w.PutSize(258); }, "84 02 01 00 00"},
      {"big size", [](CISXFWriter<CByteIO>& w) { w.PutBigSize(1ull << 40); },
       "85 00 00 00 00 00 01 00 00"},
      {"command", [](CISXFWriter<CByteIO>& w) { w.PutCommand(0x01020304); }, "86 04 03 02 01"},
      {"big id", [](CISXFWriter<CByteIO>& w) { w.PutBigID(0x0102030405060708ull); },
       "87 08 07 06 05 04 03 02 01"},
      {"small id", [](CISXFWriter<CByteIO>& w) { w.PutSmallID(0x0102); }, "88 02 01"},
      {"version", [](CISXFWriter<CByteIO>& w) { w.PutVersion(0x0102); }, "8C 02 01"},
      {"compact command 0x0A0B", [](CISXFWriter<CByteIO>& w) { w.PutCompactCommand(0x0A0B); },
       "90 0B 0A"},
  };
  for (const Case& c : cases) {
    byteEx image;
    CByteIO io(&image);
    // MIN_INT64 is the bound every test here uses when it does not test the bound itself.
    CISXFWriter<CByteIO> writer(io, MIN_INT64);
    c.put(writer);
    EXPECT_EQ(c.hex, ToHex(Text(image))) << c.what;
    // A MIN_INT64 bound is never counted down by a put, unlike the bound of 1000 in
    // MemoryPutsAppendExactlyTheElementSize.
    EXPECT_EQ(MIN_INT64, writer.GetBound());
  }
  // A length whose bytes, swapped, would be a small one.
  byteEx image;
  CByteIO io(&image);
  CISXFWriter<CByteIO>(io, MIN_INT64).PutBlob(byteEx(0x10000, 'b'));
  // Only the header is compared: kind 0C and the length 0x00010000 as 00 00 01 00. The 65536
  // payload bytes follow it.
  EXPECT_EQ("0C 00 00 01 00", ToHex(Text(image).substr(0, 5)));
}

TEST(ISXFWriter, NaNKeepsItsBits) {
  // All exponent bits are set and the mantissa is nonzero, so this is a quiet NaN whose low
  // mantissa bits are 0x123.
  const uint64_t bits = 0x7FF8000000000123ULL;
  double nan;
  // memcpy sets the bits directly, with no conversion that could change the NaN payload.
  memcpy(&nan, &bits, 8);
  byteEx image;
  CByteIO io(&image);
  CISXFWriter<CByteIO>(io, MIN_INT64).PutDouble(nan);
  // The eight bits come back unchanged, least significant byte first, so PutDouble passes a NaN
  // through bit for bit.
  EXPECT_EQ("07 23 01 00 00 00 00 F8 7F", ToHex(Text(image)));
}

// The recorded calls show the shape of the writes. A value stored as the lone byte 00 takes one
// call. uint32 258 takes two (kind, then four bytes). Text takes three (kind, four-byte length,
// characters).
TEST(ISXFWriter, SinkGetsOneWritePerPiece) {
  RecordingSink sink;
  CISXFWriter<TDataSink> writer(sink, MIN_INT64);
  writer.PutUInt32(0);
  writer.PutUInt32(258);
  writer.PutString(stringEx("abc"));
  writer.PutWString(wstringEx(L"A"));
  std::vector<std::string> hex;
  for (const std::string& call : sink.calls) hex.push_back(ToHex(call));
  EXPECT_EQ(std::vector<std::string>({"00", "03", "02 01 00 00", "0A", "03 00 00 00", "61 62 63",
                                      "0B", "04 00 00 00", "41 00 00 00"}),
            hex);
}

// The same Puts::Write sequence goes through four back ends: a CByteIO image, a CMemSink behind
// TDataSink, a buffered file sink and a direct file sink. All four images must be byte-identical.
TEST(ISXFWriter, EveryBackEndWritesTheSameBytes) {
  byteEx memory;
  CByteIO io(&memory);
  CISXFWriter<CByteIO> memWriter(io, MIN_INT64);
  Puts::Write(memWriter);

  CMemSink memSink(0);
  CISXFWriter<TDataSink> sinkWriter(memSink, MIN_INT64);
  Puts::Write(sinkWriter);
  byteEx fromSink;
  memSink.GetBuffer(fromSink);

  kelu_test::ScratchDir dir;
  const std::string bufferedPath = dir.File("buffered"), directPath = dir.File("direct");
  {
    CSysFile file;
    file.Open(kelu_test::S(bufferedPath), FILE_ACCESS_WRITE, FILE_CREATE_ALWAYS, FILE_SHARE_NONE,
              0600, 0);
    CBufferedSeekableSink<CSysFile> buffered(file, 8);
    CISXFWriter<CBufferedSeekableSink<CSysFile>> writer(buffered, MIN_INT64);
    Puts::Write(writer);
  }
  {
    CSysFile file;
    file.Open(kelu_test::S(directPath), FILE_ACCESS_WRITE, FILE_CREATE_ALWAYS, FILE_SHARE_NONE,
              0600, 0);
    CGenericSeekableSink<CSysFile> direct(file);
    CISXFWriter<TDataSink> writer(direct, MIN_INT64);
    Puts::Write(writer);
  }
  EXPECT_EQ(Text(memory), Text(fromSink));
  EXPECT_EQ(Text(memory), kelu_test::ReadFile(bufferedPath));
  EXPECT_EQ(Text(memory), kelu_test::ReadFile(directPath));
  // Guards against all four images matching only because they are nearly empty.
  EXPECT_GT(memory.size(), 150u);
}

TEST(ISXFWriter, MemoryPutsAppendExactlyTheElementSize) {
  byteEx image = kelu_test::Bytes("head");
  CByteIO io(&image);
  // Seeking to the end makes the puts append after "head" rather than overwrite it, so each size
  // is measured as growth.
  io.SeekEnd(0);
  CISXFWriter<CByteIO> writer(io, 1000);
  struct Case {
    std::function<void()> put;
    size_t size;
  };
  // Sizes are the kind byte plus the payload. The blob "xyz" is 1+4+3 = 8, and the wide "ab" is
  // 1+4+2·4 = 13.
  const Case cases[] = {
      {[&] { writer.PutUInt64(1); }, 9},  {[&] { writer.PutVoid(); }, 1},
      {[&] { writer.PutLongDouble(2); }, 17}, {[&] { writer.PutBlob("xyz", 3); }, 8},
      {[&] { writer.PutWString(L"ab", 2); }, 13}, {[&] { writer.PutBigID(0); }, 9},
  };
  int64_t bound = 1000;
  for (const Case& c : cases) {
    const size_t before = image.size();
    c.put();
    EXPECT_EQ(before + c.size, image.size());
    // The bound falls by exactly each element size: 1000 → 991 → 990 → 973 → 965 → 952 → 943.
    bound -= static_cast<int64_t>(c.size);
    EXPECT_EQ(bound, writer.GetBound());
  }
}

TEST(ISXFWriter, BoundOverflowFailsBeforeAnyByte) {
  {
    RecordingSink sink;
    // A bound of 9 fits exactly one PutUInt64 (1+8 bytes) and leaves 0.
    CISXFWriter<TDataSink> writer(sink, 9);
    writer.PutUInt64(1);
    EXPECT_EQ(0, writer.GetBound());
    const auto t = CatchIsxf([&] { writer.PutVoid(); });
    EXPECT_EQ(2, t.code);
    EXPECT_EQ("CISXFBasic::_CheckBound - buffer overflow\n  expected size = 1\n"
              "  check bound   = -1",
              t.message);
    // The failed PutVoid added nothing; the sink still holds only the nine bytes of the uint64.
    EXPECT_EQ(9u, sink.bytes.size());
    // The exhausted bound stays exhausted, so every later put fails too.
    EXPECT_TRUE(CatchIsxf([&] { writer.PutBool(true); }).thrown);
  }
  {
    RecordingSink sink;
    CISXFWriter<TDataSink> writer(sink, 4);
    const auto t = CatchIsxf([&] { writer.PutString(stringEx("abcd")); });
    // "abcd" needs 1+4+4 = 9 bytes against a bound of 4, so the reported bound would be 4-9 = -5.
    EXPECT_EQ("CISXFBasic::_CheckBound - buffer overflow\n  expected size = 9\n"
              "  check bound   = -5",
              t.message);
    EXPECT_TRUE(sink.calls.empty());
    // After the refusal the bound reads 0, not the -5 from the message.
    EXPECT_EQ(0, writer.GetBound());
  }
  {
    RecordingSink sink;
    // Unlike MIN_INT64, a bound of -1 is an actual limit.
    CISXFWriter<TDataSink> writer(sink, -1);  // a negative bound fails at once
    EXPECT_EQ(2, CatchIsxf([&] { writer.PutVoid(); }).code);
  }
}

TEST(ISXFWriter, TooLongPayloadsAreRefusedBeforeAnyByte) {
  RecordingSink sink;
  CISXFWriter<TDataSink> writer(sink, MIN_INT64);
  const char* never = "x";  // not read: the length fails first
  // Each length is checked before the data pointer is read, so the one-byte buffers are safe to
  // pass with huge lengths.
  EXPECT_EQ(2, CatchIsxf([&] { writer.PutString(never, 0xFFFFFFFFu); }).code);
  EXPECT_EQ(2, CatchIsxf([&] { writer.PutBlob(never, ISXF_MAX_PAYLOAD + 1); }).code);
  // At four bytes per wide unit, 0x40000000 units is 2^32 bytes, which does not fit the 32-bit
  // length field.
  EXPECT_EQ(2, CatchIsxf([&] { writer.PutWString(L"x", 0x40000000u); }).code);
  EXPECT_TRUE(sink.calls.empty());
}

TEST(ISXFWriter, ShortWritesAreCompletedOrFail) {
  RecordingSink expected;
  CISXFWriter<TDataSink> plain(expected, MIN_INT64);
  Puts::Write(plain);

  RecordingSink trickle;
  // With a limit of 1 the sink takes fewer bytes than it is given. The writer must keep offering
  // the rest until the image matches the plain one.
  trickle.limit = 1;
  CISXFWriter<TDataSink> writer(trickle, MIN_INT64);
  Puts::Write(writer);
  EXPECT_EQ(expected.bytes, trickle.bytes);

  RecordingSink none;
  // A limit of -1 makes the sink take nothing, which the writer reports as failure code 2 rather
  // than retrying forever.
  none.limit = -1;
  CISXFWriter<TDataSink> failing(none, MIN_INT64);
  const auto t = CatchIsxf([&] { failing.PutUInt32(5); });
  EXPECT_EQ(2, t.code);
  EXPECT_NE(std::string::npos, t.message.find("the data sink took no bytes"));
}

}  // namespace
