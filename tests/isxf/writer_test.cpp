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

TEST(ISXFWriter, EachKindWritesItsBytes) {
  struct Case {
    const char* what;
    std::function<void(CISXFWriter<CByteIO>&)> put;
    const char* hex;
  };
  const Case cases[] = {
      {"uint32 258", [](CISXFWriter<CByteIO>& w) { w.PutUInt32(258); }, "03 02 01 00 00"},
      {"uint32 0", [](CISXFWriter<CByteIO>& w) { w.PutUInt32(0); }, "00"},
      {"uint16 1", [](CISXFWriter<CByteIO>& w) { w.PutUInt16(1); }, "02 01 00"},
      {"bool true", [](CISXFWriter<CByteIO>& w) { w.PutBool(true); }, "09"},
      {"bool false", [](CISXFWriter<CByteIO>& w) { w.PutBool(false); }, "00"},
      {"float 1", [](CISXFWriter<CByteIO>& w) { w.PutFloat(1.0f); }, "06 00 00 80 3F"},
      {"double -0", [](CISXFWriter<CByteIO>& w) { w.PutDouble(-0.0); }, "00"},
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
  };
  for (const Case& c : cases) {
    byteEx image;
    CByteIO io(&image);
    CISXFWriter<CByteIO> writer(io, MIN_INT64);
    c.put(writer);
    EXPECT_EQ(c.hex, ToHex(Text(image))) << c.what;
    EXPECT_EQ(MIN_INT64, writer.GetBound());
  }
}

TEST(ISXFWriter, NaNKeepsItsBits) {
  const uint64_t bits = 0x7FF8000000000123ULL;
  double nan;
  memcpy(&nan, &bits, 8);
  byteEx image;
  CByteIO io(&image);
  CISXFWriter<CByteIO>(io, MIN_INT64).PutDouble(nan);
  EXPECT_EQ("07 23 01 00 00 00 00 F8 7F", ToHex(Text(image)));
}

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
  EXPECT_GT(memory.size(), 150u);
}

TEST(ISXFWriter, MemoryPutsAppendExactlyTheElementSize) {
  byteEx image = kelu_test::Bytes("head");
  CByteIO io(&image);
  io.SeekEnd(0);
  CISXFWriter<CByteIO> writer(io, 1000);
  struct Case {
    std::function<void()> put;
    size_t size;
  };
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
    bound -= static_cast<int64_t>(c.size);
    EXPECT_EQ(bound, writer.GetBound());
  }
}

TEST(ISXFWriter, BoundOverflowFailsBeforeAnyByte) {
  {
    RecordingSink sink;
    CISXFWriter<TDataSink> writer(sink, 9);
    writer.PutUInt64(1);
    EXPECT_EQ(0, writer.GetBound());
    const auto t = CatchIsxf([&] { writer.PutVoid(); });
    EXPECT_EQ(2, t.code);
    EXPECT_EQ("CISXFBasic::_CheckBound - buffer overflow\n  expected size = 1\n"
              "  check bound   = -1",
              t.message);
    EXPECT_EQ(9u, sink.bytes.size());
    EXPECT_TRUE(CatchIsxf([&] { writer.PutBool(true); }).thrown);
  }
  {
    RecordingSink sink;
    CISXFWriter<TDataSink> writer(sink, 4);
    const auto t = CatchIsxf([&] { writer.PutString(stringEx("abcd")); });
    EXPECT_EQ("CISXFBasic::_CheckBound - buffer overflow\n  expected size = 9\n"
              "  check bound   = -5",
              t.message);
    EXPECT_TRUE(sink.calls.empty());
    EXPECT_EQ(0, writer.GetBound());
  }
  {
    RecordingSink sink;
    CISXFWriter<TDataSink> writer(sink, -1);  // a negative bound fails at once
    EXPECT_EQ(2, CatchIsxf([&] { writer.PutVoid(); }).code);
  }
}

TEST(ISXFWriter, TooLongPayloadsAreRefusedBeforeAnyByte) {
  RecordingSink sink;
  CISXFWriter<TDataSink> writer(sink, MIN_INT64);
  const char* never = "x";  // not read: the length fails first
  EXPECT_EQ(2, CatchIsxf([&] { writer.PutString(never, 0xFFFFFFFFu); }).code);
  EXPECT_EQ(2, CatchIsxf([&] { writer.PutBlob(never, ISXF_MAX_PAYLOAD + 1); }).code);
  EXPECT_EQ(2, CatchIsxf([&] { writer.PutWString(L"x", 0x40000000u); }).code);
  EXPECT_TRUE(sink.calls.empty());
}

TEST(ISXFWriter, ShortWritesAreCompletedOrFail) {
  RecordingSink expected;
  CISXFWriter<TDataSink> plain(expected, MIN_INT64);
  Puts::Write(plain);

  RecordingSink trickle;
  trickle.limit = 1;
  CISXFWriter<TDataSink> writer(trickle, MIN_INT64);
  Puts::Write(writer);
  EXPECT_EQ(expected.bytes, trickle.bytes);

  RecordingSink none;
  none.limit = -1;
  CISXFWriter<TDataSink> failing(none, MIN_INT64);
  const auto t = CatchIsxf([&] { failing.PutUInt32(5); });
  EXPECT_EQ(2, t.code);
  EXPECT_NE(std::string::npos, t.message.find("the data sink took no bytes"));
}

}  // namespace
