// The ISXF reader: round trips over every back end, peeking and the bound,
// every getter family with its messages, views into the buffer, skipping,
// and data that ends inside an element.
#include "isxf/isxfreader.h"

#include <math.h>

#include <string>

#include <gtest/gtest.h>

#include "data/buffered.h"
#include "data/byteorder.h"
#include "data/genericobj.h"
#include "data/memobj.h"
#include "file/file_test_util.h"
#include "isxf/isxf_test_util.h"
#include "isxf/isxfwriter.h"

namespace {

using namespace Kelu;
using kelu_test::AllKinds;
using kelu_test::CatchIsxf;
using kelu_test::Hex;
using kelu_test::RecordingSource;
using kelu_test::Text;

// Serialises the AllKinds sequence into a fresh in-memory image through the writer, with MIN_INT64
// as the bound, and returns the bytes as a std::string so tests can cut and replay them.
std::string Image() {
  byteEx image;
  CByteIO io(&image);
  CISXFWriter<CByteIO> writer(io, MIN_INT64);
  AllKinds::Write(writer);
  return Text(image);
}

// Runs fn(reader, name) with a reader over bytes through each back end.
template <class Fn>
void ForEachBackEnd(const std::string& bytes, int64_t bound, Fn fn) {
  {
    // Each back end lives in its own block, so its buffer, source and reader are destroyed before
    // the next one is built; CByteIO works on this local copy of the bytes.
    byteEx buffer = kelu_test::Bytes(bytes);
    CByteIO io(&buffer);
    CISXFReader<CByteIO> reader(io, bound);
    fn(reader, "memory");
  }
  {
    // The generic TDataSource path, over an owned copy of the bytes.
    CMemSource source(kelu_test::Bytes(bytes));
    CISXFReader<TDataSource> reader(source, bound);
    fn(reader, "data source");
  }
  {
    RecordingSource source(bytes);
    // With limit 1 each Read returns a single byte, so the reader must keep reading until a
    // multi-byte value or payload is complete.
    source.limit = 1;  // every Read delivers one byte
    CISXFReader<TDataSource> reader(source, bound);
    fn(reader, "one byte a read");
  }
  {
    // Static, so one scratch directory serves every call; each call rewrites the image file before
    // opening it for reading.
    static kelu_test::ScratchDir dir;
    kelu_test::WriteFile(dir.File("image"), bytes);
    CSysFile file;
    file.Open(kelu_test::S(dir.File("image")), FILE_ACCESS_READ, FILE_OPEN_EXISTING,
              FILE_SHARE_NONE, 0, 0);
    CBufferedSeekableSource<CSysFile> source(file, 8);
    CISXFReader<CBufferedSeekableSource<CSysFile>> reader(source, bound);
    fn(reader, "buffered file");
  }
}

// Runs once with no bound and once with a bound equal to the image size; in the bounded run,
// reading the whole sequence must charge the bound down to exactly 0.
TEST(ISXFReader, EveryKindReadsBackOverEveryBackEnd) {
  const std::string image = Image();
  for (int64_t bound : {MIN_INT64, static_cast<int64_t>(image.size())}) {
    ForEachBackEnd(image, bound, [&](auto& reader, const char* where) {
      AllKinds::Check(reader, where);
      EXPECT_TRUE(reader.IsEof()) << where;
      if (bound != MIN_INT64) {
        EXPECT_EQ(0, reader.GetBound()) << where;
      }
    });
  }
}

// Every proper prefix of the image, from empty up to one byte short, must fail with code 2 on
// every back end; the bounded run still passes the full image size, so the failure comes from the
// data ending, not from the bound.
TEST(ISXFReader, EveryTruncationFailsCleanly) {
  const std::string image = Image();
  for (size_t cut = 0; cut < image.size(); ++cut) {
    const std::string part = image.substr(0, cut);
    for (int64_t bound : {MIN_INT64, static_cast<int64_t>(image.size())}) {
      ForEachBackEnd(part, bound, [&](auto& reader, const char* where) {
        const auto t = CatchIsxf([&] { AllKinds::ReadAll(reader); });
        EXPECT_EQ(2, t.code) << where << " cut " << cut << " " << t.message;
        // Even the unbounded run expects a bound of 0 after the failure.
        EXPECT_EQ(0, reader.GetBound());
      });
    }
  }
}

// The writer emits one element per Put call in AllKinds::Write, 36 in all counting the void, so
// skipping them one at a time must land exactly on the end.
TEST(ISXFReader, SkippingEveryElementReachesTheEnd) {
  const std::string image = Image();
  ForEachBackEnd(image, MIN_INT64, [&](auto& reader, const char* where) {
    int elements = 0;
    while (!reader.IsEof()) {
      reader.IgnoreNext();
      ++elements;
    }
    EXPECT_EQ(36, elements) << where;
  });
}

// The type byte 03 is charged once when first peeked: the bound goes from 10 to 9 however many
// predicates ask, then the 4-byte payload takes it to 5, and the held type is released (-1) once
// GetUInt32 consumes it.
TEST(ISXFReader, PeekingHoldsOneChargedByte) {
  ForEachBackEnd(Hex("03 2A 00 00 00"), 10, [](auto& r, const char* where) {
    EXPECT_TRUE(r.IsNextUInt32()) << where;
    // False because a size element carries type 0x84 (132), not 3.
    EXPECT_FALSE(r.IsNextSize());
    EXPECT_TRUE(r.IsNextType(3));
    EXPECT_EQ(3, r.PeekNextType());
    EXPECT_EQ(9, r.GetBound());
    EXPECT_EQ(42u, r.GetUInt32());
    EXPECT_EQ(5, r.GetBound());
    EXPECT_EQ(-1, r.GetPeekedType());
  });
  // A lone void byte over memory with no bound, so the bound starts at the one byte left.
  byteEx voidByte = kelu_test::Bytes(Hex("00"));
  CByteIO io(&voidByte);
  CISXFReader<CByteIO> r(io, MIN_INT64);
  struct Case {
    const char* what;
    bool (CISXFReader<CByteIO>::*predicate)();
    bool expected;
  };
  const Case cases[] = {
      {"void", &CISXFReader<CByteIO>::IsNextVoid, true},
      {"uint32", &CISXFReader<CByteIO>::IsNextUInt32, true},
      {"string", &CISXFReader<CByteIO>::IsNextString, true},
      {"blob", &CISXFReader<CByteIO>::IsNextBlob, true},
      {"size", &CISXFReader<CByteIO>::IsNextSize, false},
      {"ctrl", &CISXFReader<CByteIO>::IsNextCtrlCode, false},
      {"eof segment", &CISXFReader<CByteIO>::IsNextEofSegNumber, false},
  };
  // Void answers true for value kinds such as uint32, string and blob, but false for the size,
  // control code and segment ending kinds.
  for (const Case& c : cases) EXPECT_EQ(c.expected, (r.*c.predicate)()) << c.what;
  EXPECT_TRUE(r.IsNextType(ISXF_SIZE));  // void matches any kind here
  EXPECT_EQ(0, r.GetBound());             // one byte charged for all of them
  // The peeked void is still held after every predicate, so verifying type 0 consumes it without
  // another read.
  EXPECT_TRUE(r._GetAndVerifyType(0));
}

// With a bound of 0 the reader reports end even though a byte is present; each charge fails as 0 -
// 1 = -1 and is not kept, so the second call reports -1 again rather than -2 and the position
// stays at 0.
TEST(ISXFReader, ABoundOfZeroFailsEveryChargeTheSameWay) {
  byteEx bytes = kelu_test::Bytes(Hex("09"));
  CByteIO io(&bytes);
  CISXFReader<CByteIO> r(io, 0);
  EXPECT_TRUE(r.IsEof());
  for (int i = 0; i < 2; ++i) {
    const auto t = CatchIsxf([&] { r.IsNextBool(); });
    EXPECT_EQ(2, t.code);
    EXPECT_EQ("CISXFBasic::_CheckBound - buffer overflow\n  expected size = 1\n"
              "  check bound   = -1",
              t.message);
    EXPECT_EQ(0, io.GetCurrentPos());
  }
}

// Without a bound, a memory reader takes the bytes left after the current position as its bound:
// 10 - 4 = 6. Positioned past the end, construction still succeeds but the first peek fails with
// code 2.
TEST(ISXFReader, MemoryReaderWithoutBoundIsBoundedByTheBytesLeft) {
  byteEx bytes = kelu_test::Bytes(std::string(10, '\0'));
  CByteIO io(&bytes);
  io.SeekBegin(4);
  EXPECT_EQ(6, CISXFReader<CByteIO>(io, MIN_INT64).GetBound());
  io.SeekBegin(12);
  CISXFReader<CByteIO> past(io, MIN_INT64);
  EXPECT_EQ(2, CatchIsxf([&] { past.PeekNextType(); }).code);
}

TEST(ISXFReader, NumbersComeBackBitForBit) {
  struct Case {
    const char* hex;
    std::function<std::string(CISXFReader<TDataSource>&)> get;
    std::string value;
    size_t consumed;
  };
  using R = CISXFReader<TDataSource>;
  auto num = [](uint64_t v) { return std::to_string(v); };
  // Payloads are little-endian: 34 12 is 0x1234 = 4660, and 8C 07 01 is 0x0107 = 263. A long
  // double takes 16 bytes, an x87-style 64-bit significand then sign and 15-bit exponent, and the
  // last 6 bytes do not affect the value (AA to FF in the first case): exponent 3FFF with 80 is
  // 1.0, C000 with A0 is -(1.25 x 2) = -2.5, 3BCD gives 15309 - 16383 = -1074. Void (00) reads as
  // false, 0 or +0.
  const Case cases[] = {
      {"01 FF", [&](R& r) { return num(r.GetUInt8()); }, "255", 2},
      {"02 34 12", [&](R& r) { return num(r.GetUInt16()); }, "4660", 3},
      {"03 FF FF FF FF", [&](R& r) { return num(r.GetUInt32()); }, "4294967295", 5},
      {"05 01 02 03 04 05 06 07 08", [&](R& r) { return num(r.GetUInt64()); },
       "578437695752307201", 9},
      {"06 00 00 80 3F", [](R& r) { return std::to_string(r.GetFloat()); }, "1.000000", 5},
      {"07 00 00 00 00 00 00 F0 3F", [](R& r) { return std::to_string(r.GetDouble()); },
       "1.000000", 9},
      {"07 00 00 00 00 00 00 00 80",
       [](R& r) { return std::signbit(r.GetDouble()) ? "-0" : "+0"; }, "-0", 9},
      {"08 00 00 00 00 00 00 00 80 FF 3F AA BB CC DD EE FF",
       [](R& r) { return std::to_string(static_cast<double>(r.GetLongDouble())); }, "1.000000",
       17},
      {"08 00 00 00 00 00 00 00 A0 00 C0 00 00 00 00 00 00",
       [](R& r) { return std::to_string(static_cast<double>(r.GetLongDouble())); }, "-2.500000",
       17},
      {"08 00 00 00 00 00 00 00 80 CD 3B 00 00 00 00 00 00",
       [](R& r) { return r.GetLongDouble() == ldexpl(1, -1074) ? "2^-1074" : "other"; },
       "2^-1074", 17},
      {"08 00 00 00 00 00 00 00 80 FF FF 00 00 00 00 00 00",
       [](R& r) { return std::to_string(static_cast<double>(r.GetLongDouble())); }, "-inf", 17},
      {"08 00 00 00 00 00 00 00 C0 FF 7F 00 00 00 00 00 00",
       [](R& r) { return std::isnan(r.GetLongDouble()) ? "nan" : "number"; }, "nan", 17},
      {"09", [](R& r) { return r.GetBool() ? "true" : "false"; }, "true", 1},
      {"00", [](R& r) { return r.GetBool() ? "true" : "false"; }, "false", 1},
      {"00", [&](R& r) { return num(r.GetUInt64()); }, "0", 1},
      {"00", [](R& r) { return std::signbit(r.GetDouble()) ? "-0" : "+0"; }, "+0", 1},
      {"84 2A 00 00 00", [&](R& r) { return num(r.GetSize()); }, "42", 5},
      {"87 01 02 03 04 05 06 07 08", [&](R& r) { return num(r.GetBigID()); },
       "578437695752307201", 9},
      {"85 00 00 00 00 00 01 00 00", [&](R& r) { return num(r.GetBigSize()); }, "1099511627776",
       9},
      {"81 02 01", [&](R& r) { return num(r.GetSegNumber()); }, "258", 3},
      {"82 04 03 02 01", [&](R& r) { return num(r.GetEnum()); }, "16909060", 5},
      {"83 04 03 02 01", [&](R& r) { return num(r.GetID()); }, "16909060", 5},
      {"88 02 01", [&](R& r) { return num(r.GetSmallID()); }, "258", 3},
      {"8A FF", [&](R& r) { return num(r.GetSmallEnum()); }, "255", 2},
      {"8E 01 00 00 00", [&](R& r) { return num(r.GetBigSegNumber()); }, "1", 5},
      {"8B 07", [&](R& r) { return num(r.GetSmallVersion()); }, "7", 2},
      {"8C 07 01", [&](R& r) { return num(r.GetVersion()); }, "263", 3},
      {"90 07 01", [&](R& r) { return num(r.GetCompactCommand()); }, "263", 3},
      {"86 07 01 00 00", [&](R& r) { return num(r.GetCommand()); }, "263", 5},
      {"8D", [](R& r) { r.GetEofSegNumber(); return std::string("end"); }, "end", 1},
  };
  for (const Case& c : cases) {
    const std::string bytes = Hex(c.hex);
    // A trailing 09 follows each element and the bound is the element's own length, so the checks
    // below show the getter read exactly its bytes and charged exactly the bound.
    CMemSource source(kelu_test::Bytes(bytes + "\x09"));
    R reader(source, static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(c.value, c.get(reader)) << c.hex;
    EXPECT_EQ(static_cast<int64_t>(c.consumed), source.GetCurrentPos()) << c.hex;
    EXPECT_EQ(0, reader.GetBound()) << c.hex;
  }
}

// Getting the wrong kind throws code 1 naming the expected and real type codes, for example 132
// (0x84) for GetSize against string type 10, or 10 against blob type 12; only the type byte is
// consumed and the held type is cleared, so the payload stays in place.
TEST(ISXFReader, WrongKindNamesBothCodesAndLeavesThePayload) {
  struct Case {
    const char* hex;
    std::function<void(CISXFReader<CByteIO>&)> get;
    int expected;
    int real;
  };
  using R = CISXFReader<CByteIO>;
  const Case cases[] = {
      {"0A 03 00 00 00 61 62 63", [](R& r) { r.GetUInt32(); }, 3, 10},
      {"0A 03 00 00 00 61 62 63", [](R& r) { r.GetBool(); }, 9, 10},
      {"0A 03 00 00 00 61 62 63", [](R& r) { r.GetSize(); }, 132, 10},
      {"0C 02 00 00 00 FF 01", [](R& r) { r.GetString(); }, 10, 12},
      {"04", [](R& r) { r.GetUInt8(); }, 1, 4},
  };
  for (const Case& c : cases) {
    byteEx bytes = kelu_test::Bytes(Hex(c.hex));
    CByteIO io(&bytes);
    R reader(io, MIN_INT64);
    const auto t = CatchIsxf([&] { c.get(reader); });
    EXPECT_EQ(1, t.code);
    EXPECT_EQ("CISXFReader::_GetAndVerifyType - wrong data type\n  expected = " +
                  std::to_string(c.expected) + "\n  real     = " + std::to_string(c.real),
              t.message);
    EXPECT_EQ(1, io.GetCurrentPos()) << c.hex;
    EXPECT_EQ(-1, reader.GetPeekedType());
  }
}

// Every identifier kind rejects void with code 1 and its own message, yet consumes the void byte,
// so the small enumeration 8A 04 after it still reads as 4.
TEST(ISXFReader, VoidIdentifiersFailWithTheirOwnMessage) {
  using R = CISXFReader<CByteIO>;
  struct Case {
    std::function<void(R&)> get;
    const char* message;
  };
  const Case cases[] = {
      {[](R& r) { r.GetCtrlCode(); }, "CISXFReader::GetCtrlCode - control code can't be void"},
      {[](R& r) { r.GetSegNumber(); }, "CISXFReader::GetSegNumber - segment number can't be void"},
      {[](R& r) { r.GetEnum(); }, "CISXFReader::GetEnum - enumeration can't be void"},
      {[](R& r) { r.GetID(); }, "CISXFReader::GetID - identification can't be void"},
      {[](R& r) { r.GetSize(); }, "CISXFReader::GetSize - size can't be void"},
      {[](R& r) { r.GetBigSize(); }, "CISXFReader::GetBigSize - big size can't be void"},
      {[](R& r) { r.GetCommand(); }, "CISXFReader::GetCommand - command code can't be void"},
      {[](R& r) { r.GetBigID(); }, "CISXFReader::GetBigID - identification can't be void"},
      {[](R& r) { r.GetSmallID(); },
       "CISXFReader::GetSmallID - small identification can't be void"},
      {[](R& r) { r.GetTinyID(); }, "CISXFReader::GetTinyID - tiny identification can't be void"},
      {[](R& r) { r.GetSmallEnum(); },
       "CISXFReader::GetSmallEnum - small enumeration can't be void"},
      {[](R& r) { r.GetSmallVersion(); },
       "CISXFReader::GetSmallVersion - small version can't be void"},
      {[](R& r) { r.GetVersion(); }, "CISXFReader::GetVersion - version can't be void"},
      {[](R& r) { r.GetEofSegNumber(); },
       "CISXFReader::GetEofSegNumber - segment ending number can't be void"},
      {[](R& r) { r.GetBigSegNumber(); },
       "CISXFReader::GetBigSegNumber - big segment number can't be void"},
      {[](R& r) { r.GetEofBigSegNumber(); },
       "CISXFReader::GetEofBigSegNumber - big segment ending number can't be void"},
      {[](R& r) { r.GetCompactCommand(); },
       "CISXFReader::GetCompactCommand - compact command code can't be void"},
  };
  for (const Case& c : cases) {
    byteEx bytes = kelu_test::Bytes(Hex("00 8A 04"));
    CByteIO io(&bytes);
    R reader(io, MIN_INT64);
    const auto t = CatchIsxf([&] { c.get(reader); });
    EXPECT_EQ(1, t.code);
    EXPECT_EQ(c.message, t.message);
    EXPECT_EQ(4u, reader.GetSmallEnum());  // the void byte was consumed
  }
}

// Bound 3 against a uint32: the type byte leaves 2 and the 4-byte payload would reach -2, after
// which the bound reads 0. For the string, bound 6 minus type and length leaves 1, its 3 bytes
// would reach -2, and the target keeps its old text.
TEST(ISXFReader, PayloadOverflowLeavesThePayloadAndTheTarget) {
  ForEachBackEnd(Hex("03 2A 00 00 00"), 3, [](auto& r, const char* where) {
    const auto t = CatchIsxf([&] { r.GetUInt32(); });
    EXPECT_EQ("CISXFBasic::_CheckBound - buffer overflow\n  expected size = 4\n"
              "  check bound   = -2",
              t.message)
        << where;
    EXPECT_EQ(0, r.GetBound());
  });
  ForEachBackEnd(Hex("0A 03 00 00 00 61 62 63"), 6, [](auto& r, const char* where) {
    stringEx target("keep");
    const auto t = CatchIsxf([&] { r.GetString(target); });
    EXPECT_EQ("CISXFBasic::_CheckBound - buffer overflow\n  expected size = 3\n"
              "  check bound   = -2",
              t.message)
        << where;
    EXPECT_EQ("keep", kelu_test::Str(target));
  });
}

// Reading into existing targets replaces their content: text becomes "abc" and terminated, and a
// void or zero-length element leaves it empty. The 6-byte wide payload holds one 4-byte character
// 'A' and 2 stray bytes, which are dropped.
TEST(ISXFReader, TextAndBlobsIntoTargetsByValueAndCallerBuffers) {
  ForEachBackEnd(Hex("0A 03 00 00 00 61 62 63 00 0A 00 00 00 00 0B 06 00 00 00 41 00 00 00 42 00 "
                     "0C 02 00 00 00 FF 01 00"),
                 MIN_INT64, [](auto& r, const char* where) {
                   stringEx text("xyz");
                   r.GetString(text);
                   EXPECT_EQ("abc", kelu_test::Str(text)) << where;
                   EXPECT_TRUE(text.is_terminated());
                   r.GetString(text);  // void
                   EXPECT_EQ("", kelu_test::Str(text));
                   EXPECT_EQ("", kelu_test::Str(r.GetString()));  // length 0
                   EXPECT_EQ(L"A", kelu_test::WStr(r.GetWString()));  // 2 stray bytes dropped
                   byteEx blob;
                   r.GetBlob(blob);
                   EXPECT_EQ(Hex("FF 01"), Text(blob));
                   r.GetBlob(blob);  // void
                   EXPECT_TRUE(blob.empty());
                   EXPECT_TRUE(r.IsEof());
                 });
  RecordingSource source(Hex("0A 03 00 00 00 61 62 63 0A 03 00 00 00 61 62 63 00"));
  CISXFReader<TDataSource> r(source, MIN_INT64);
  char buffer[4] = {'-', '-', '-', '-'};
  // A caller buffer of 4 takes the 3 text bytes and a terminator, and the call returns the text
  // length.
  EXPECT_EQ(3u, r.GetString(buffer, 4));
  EXPECT_EQ(std::string("abc\0", 4), std::string(buffer, 4));
  // A size of 3 leaves no room for the terminator, so the call fails with code 2 after consuming
  // the type and length: position 8 + 1 + 4 = 13.
  const auto t = CatchIsxf([&] { r.GetString(buffer, 3); });
  EXPECT_EQ(2, t.code);
  EXPECT_EQ("CISXFReader::GetString - overflow: buffer too small\n  requested size = 3\n"
            "  user supplied  = 3",
            t.message);
  EXPECT_EQ(13u, source.position);  // the text stays unread
  // Moves the source to the trailing void byte, which returns 0 and writes only the terminator.
  source.position = 16;
  buffer[0] = 'x';
  EXPECT_EQ(0u, r.GetString(buffer, 4));  // void
  EXPECT_EQ('\0', buffer[0]);
}

TEST(ISXFReader, WideAndBlobCallerBuffers) {
  RecordingSource source(Hex("0B 04 00 00 00 41 00 00 00 0B 04 00 00 00 41 00 00 00 "
                             "0C 02 00 00 00 FF 01 0C 02 00 00 00 FF 01"));
  CISXFReader<TDataSource> r(source, MIN_INT64);
  wchar_t wide[2] = {L'-', L'-'};
  // The size given to GetWString counts characters, while the message reports both sizes in bytes:
  // 1 character is 4 bytes, the same as the payload, leaving no room for the terminator.
  const auto t = CatchIsxf([&] { r.GetWString(wide, 1); });
  EXPECT_EQ("CISXFReader::GetWString - overflow: buffer too small\n  requested size = 4\n"
            "  user supplied  = 4",
            t.message);
  // The failed call consumed the first element's header, so the source is moved to the second
  // element at 1 + 4 + 4 = 9.
  source.position = 9;
  EXPECT_EQ(1u, r.GetWString(wide, 2));
  EXPECT_EQ(L'A', wide[0]);
  EXPECT_EQ(L'\0', wide[1]);
  unsigned char bytes[2];
  // A blob needs no terminator; 1 byte fails only because the 2-byte payload exceeds it.
  const auto small = CatchIsxf([&] { r.GetBlob(bytes, 1); });
  EXPECT_EQ("CISXFReader::GetBlob - overflow: buffer too small\n  requested size = 2\n"
            "  user supplied  = 1",
            small.message);
  // The second blob starts at 9 + 9 + 7 = 25.
  source.position = 25;
  EXPECT_EQ(2u, r.GetBlob(bytes, 2));
  EXPECT_EQ(0xFF, bytes[0]);
  EXPECT_EQ(0x01, bytes[1]);
}

TEST(ISXFReader, MemoryViewsPointIntoTheBuffer) {
  byteEx buffer = kelu_test::Bytes(Hex("0C 02 00 00 00 FF 01 0A 03 00 00 00 61 62 63 0A "
                                       "0C 02 00 00 00 FF 01"));
  CByteIO io(&buffer);
  CISXFReader<CByteIO> r(io, MIN_INT64);
  // On a CByteIO reader the blob target becomes a view at offset 5, past the type byte and 4-byte
  // length, discarding its owned bytes, and the position moves to 7. GetStringView is likewise a
  // view and is not terminated: the byte after "abc" is the next element's type 0A.
  byteEx blob = kelu_test::Bytes("owned");
  r.GetBlob(blob);
  EXPECT_EQ(buffer.data() + 5, blob.data());
  EXPECT_TRUE(blob.is_view());
  EXPECT_EQ(2u, blob.size());
  EXPECT_EQ(7, io.GetCurrentPos());
  const stringEx view = r.GetStringView();
  EXPECT_TRUE(view.is_view());
  EXPECT_EQ("abc", kelu_test::Str(view));
  EXPECT_EQ('\x0A', view.data()[3]);  // the next element, no terminator
  // 0A is the string type, so asking for a uint8 there fails with code 1.
  EXPECT_EQ(1, CatchIsxf([&] { r.GetUInt8(); }).code);  // 0A there: a string type
}

// By contrast, the by-value GetBlob and GetString into a stringEx copy the payload, so both
// results own their bytes even over a memory buffer.
TEST(ISXFReader, MemoryCopiesAreOwned) {
  byteEx buffer = kelu_test::Bytes(Hex("0C 02 00 00 00 FF 01 0A 01 00 00 00 7A"));
  CByteIO io(&buffer);
  CISXFReader<CByteIO> r(io, MIN_INT64);
  const byteEx copy = r.GetBlob();
  EXPECT_FALSE(copy.is_view());
  EXPECT_EQ(Hex("FF 01"), Text(copy));
  stringEx text;
  r.GetString(text);
  EXPECT_FALSE(text.is_view());
  EXPECT_EQ("z", kelu_test::Str(text));
}

// Unknown type bytes make IgnoreNext throw code 3 every time, but the byte is fetched once and
// held: a following GetUInt8 reports it as the real type and clears it.
TEST(ISXFReader, IgnoreNextSkipsKnownKindsAndHoldsUnknownOnes) {
  for (int type : {0x04, 0x0D, 0x7F, 0x91, 0xFF}) {
    std::string bytes(1, static_cast<char>(type));
    byteEx buffer = kelu_test::Bytes(bytes);
    CByteIO io(&buffer);
    CISXFReader<CByteIO> r(io, MIN_INT64);
    for (int i = 0; i < 2; ++i) {
      const auto t = CatchIsxf([&] { r.IgnoreNext(); });
      EXPECT_EQ(3, t.code);
      EXPECT_EQ("CISXFReader::IgnoreNext - unknown data type\n  type = " + std::to_string(type),
                t.message);
    }
    EXPECT_EQ(1, io.GetCurrentPos());  // fetched once
    const auto wrong = CatchIsxf([&] { r.GetUInt8(); });
    EXPECT_EQ(1, wrong.code);
    EXPECT_NE(std::string::npos, wrong.message.find("real     = " + std::to_string(type)));
    EXPECT_EQ(-1, r.GetPeekedType());
  }
  struct Case {
    std::string bytes;
    std::vector<size_t> reads;  // the Read calls of one IgnoreNext
  };
  auto blob = [&](uint32_t n) {
    char length[4];
    StoreLittleEndian(length, n);
    return Hex("0C") + std::string(length, 4) + std::string(n, 'b');
  };
  // An ignored element is read as its type byte, then a 4-byte length or fixed payload, then blob
  // payloads in pieces of at most 384 bytes: 1000 = 384 + 384 + 232. Void and the 8D segment end
  // take only the type byte. The trailing 09 must still read as true afterwards.
  const Case cases[] = {
      {Hex("00"), {1}},
      {Hex("8D"), {1}},
      {Hex("84 01 02 03 04"), {1, 4}},
      {blob(0), {1, 4}},
      {blob(384), {1, 4, 384}},
      {blob(385), {1, 4, 384, 1}},
      {blob(1000), {1, 4, 384, 384, 232}},
  };
  for (const Case& c : cases) {
    RecordingSource source(c.bytes + "\x09");
    CISXFReader<TDataSource> r(source, MIN_INT64);
    r.IgnoreNext();
    EXPECT_EQ(c.reads, source.reads) << kelu_test::ToHex(c.bytes.substr(0, 8));
    EXPECT_EQ(c.bytes.size(), source.position);
    EXPECT_TRUE(r.GetBool());
  }
  // Bound 55 minus type and length leaves 50 for a 100-byte payload, so the check fails at -50
  // before any payload byte is read, leaving the position at 5.
  RecordingSource source(blob(100));
  CISXFReader<TDataSource> r(source, 1 + 4 + 50);
  const auto t = CatchIsxf([&] { r.IgnoreNext(); });
  EXPECT_EQ("CISXFBasic::_CheckBound - buffer overflow\n  expected size = 100\n"
            "  check bound   = -50",
            t.message);
  EXPECT_EQ(5u, source.position);
}

// A length of 0xFFFFFFFF with only 15 bytes behind it fails with code 2, and the target's capacity
// stays under 2 MiB, so nothing was reserved from the claimed length.
TEST(ISXFReader, HugeLengthInShortInputFailsAtOnce) {
  const std::string bytes = Hex("0C FF FF FF FF") + std::string(15, 'x');
  ForEachBackEnd(bytes, MIN_INT64, [](auto& r, const char* where) {
    byteEx blob;
    EXPECT_EQ(2, CatchIsxf([&] { r.GetBlob(blob); }).code) << where;
    EXPECT_LT(blob.capacity(), 2u << 20) << where;  // nothing near 4 GiB was reserved
  });
  // A memory reader told a bound larger than its buffer still stops at its end.
  byteEx buffer = kelu_test::Bytes(Hex("0A 10 00 00 00 61 62"));
  CByteIO io(&buffer);
  // The string claims 16 bytes but only 2 remain in the 7-byte buffer, so the memory reader fails
  // with code 2 although the bound of 1000 would allow more.
  CISXFReader<CByteIO> r(io, 1000);
  EXPECT_EQ(2, CatchIsxf([&] { r.GetStringView(); }).code);
}

TEST(ISXFReader, LengthsAreLittleEndianWhereASwapWouldFitTheBound) {
  // 00 00 01 00 is 64 KiB; read in the other order it would be 256 bytes,
  // well within the bound.
  const std::string bytes = Hex("0C 00 00 01 00") + std::string(0x10000, 'b') + Hex("09");
  // The bound is the exact total, so the 64 KiB payload and the trailing true byte together charge
  // it to 0.
  ForEachBackEnd(bytes, static_cast<int64_t>(bytes.size()), [](auto& r, const char* where) {
    EXPECT_EQ(0x10000u, r.GetBlob().size()) << where;
    EXPECT_TRUE(r.GetBool()) << where;
    EXPECT_EQ(0, r.GetBound());
  });
}

// A 3 MiB string written into memory and read back through the generic source must arrive with its
// full length and content, and terminated.
TEST(ISXFReader, LongStreamPayloadsArriveWhole) {
  const std::string payload(3 << 20, 'p');
  byteEx image;
  CByteIO io(&image);
  CISXFWriter<CByteIO>(io, MIN_INT64).PutString(payload.data(), static_cast<uint32_t>(payload.size()));
  CMemSource source(image);
  CISXFReader<TDataSource> r(source, MIN_INT64);
  const stringEx text = r.GetString();
  EXPECT_EQ(payload.size(), text.size());
  EXPECT_TRUE(text.is_terminated());
  EXPECT_EQ(payload, kelu_test::Str(text));
}

}  // namespace
