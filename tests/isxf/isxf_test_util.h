// Helpers shared by the serialisation tests: hexadecimal byte texts, a sink
// and a source that record their calls and can deliver short counts, and the
// failure a call throws.
#ifndef KELU_TESTS_ISXF_ISXF_TEST_UTIL_H_
#define KELU_TESTS_ISXF_ISXF_TEST_UTIL_H_

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/text.h"
#include "data/dataobject.h"
#include "string/bytex.h"
#include "string/klexp.h"

namespace kelu_test {

// "03 02 01" -> the bytes 03 02 01.
inline std::string Hex(const char* text) {
  std::string out;
  for (const char* p = text; *p != '\0';) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    char digits[3] = {p[0], p[1], 0};
    out.push_back(static_cast<char>(strtoul(digits, nullptr, 16)));
    p += 2;
  }
  return out;
}

// The bytes as "03 02 01".
inline std::string ToHex(const std::string& bytes) {
  std::string out;
  char digits[4];
  for (unsigned char c : bytes) {
    snprintf(digits, sizeof(digits), out.empty() ? "%02X" : " %02X", c);
    if (!out.empty()) out += digits; else out = digits;
  }
  return out;
}

inline Kelu::byteEx Bytes(const std::string& s) {
  return Kelu::byteEx(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}
inline std::string Text(const Kelu::byteEx& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// A sink that keeps every Write call's bytes; with limit > 0 it takes at
// most that many bytes a call (0 bytes when limit is -1).
class RecordingSink : public Kelu::TDataSink {
 public:
  bool IsOk() override { return true; }
  size_t Write(const void* buffer, size_t length) override {
    calls.emplace_back(static_cast<const char*>(buffer), length);
    size_t n = length;
    if (limit < 0) n = 0;
    if (limit > 0 && n > static_cast<size_t>(limit)) n = static_cast<size_t>(limit);
    bytes.append(static_cast<const char*>(buffer), n);
    return n;
  }
  void Flush() override {}
  std::vector<std::string> calls;
  std::string bytes;
  long limit = 0;
};

// A source over bytes that records the length of each Read; with limit > 0
// it delivers at most that many bytes a call.
class RecordingSource : public Kelu::TDataSource {
 public:
  explicit RecordingSource(const std::string& data) : data(data) {}
  bool IsOk() override { return true; }
  bool IsEof() override { return position >= data.size(); }
  size_t Read(void* buffer, size_t length) override {
    reads.push_back(length);
    size_t n = position >= data.size() ? 0 : data.size() - position;
    if (n > length) n = length;
    if (limit > 0 && n > limit) n = limit;
    memcpy(buffer, data.data() + position, n);
    position += n;
    return n;
  }
  std::string data;
  size_t position = 0;
  size_t limit = 0;
  std::vector<size_t> reads;
};

// One sequence holding every kind, zero and non-zero values, written by
// Write and read back (values checked) by Check or (unchecked) by ReadAll.
struct AllKinds {
  template <class W>
  static void Write(W& w) {
    w.PutVoid();
    w.PutUInt8(0);
    w.PutUInt8(200);
    w.PutUInt16(0xBEEF);
    w.PutUInt32(258);
    w.PutUInt64(0x0102030405060708ULL);
    w.PutFloat(1.0f);
    w.PutFloat(-0.0f);
    w.PutDouble(-2.5);
    w.PutDouble(std::numeric_limits<double>::quiet_NaN());
    w.PutLongDouble(1.0L);
    w.PutBool(true);
    w.PutBool(false);
    w.PutString(Kelu::stringEx("abc"));
    w.PutString(Kelu::stringEx(""));
    w.PutString(static_cast<const char*>(nullptr), 0);
    w.PutWString(Kelu::wstringEx(L"A\u00e9"));
    w.PutBlob("\xFF\x00\x01", 3);
    w.PutBlob(Kelu::byteEx());
    w.PutCtrlCode(0);
    w.PutSegNumber(7);
    w.PutEnum(0);
    w.PutID(9);
    w.PutSize(0);
    w.PutBigSize(1ULL << 40);
    w.PutCommand(3);
    w.PutBigID(5);
    w.PutSmallID(6);
    w.PutTinyID(1);
    w.PutSmallEnum(4);
    w.PutSmallVersion(2);
    w.PutVersion(0x0102);
    w.PutEofSegNumber();
    w.PutBigSegNumber(77);
    w.PutEofBigSegNumber();
    w.PutCompactCommand(0x0A0B);
  }

  // Reads the sequence; fails the test at the first wrong value.
  template <class R>
  static void Check(R& r, const char* where) {
    SCOPED_TRACE(where);
    EXPECT_EQ(0u, r.GetUInt8());
    EXPECT_EQ(0u, r.GetUInt8());
    EXPECT_EQ(200u, r.GetUInt8());
    EXPECT_EQ(0xBEEFu, r.GetUInt16());
    EXPECT_EQ(258u, r.GetUInt32());
    EXPECT_EQ(0x0102030405060708ULL, r.GetUInt64());
    EXPECT_EQ(1.0f, r.GetFloat());
    const float zero = r.GetFloat();
    EXPECT_TRUE(zero == 0.0f && !std::signbit(zero));
    EXPECT_EQ(-2.5, r.GetDouble());
    EXPECT_TRUE(std::isnan(r.GetDouble()));
    EXPECT_EQ(1.0L, r.GetLongDouble());
    EXPECT_TRUE(r.GetBool());
    EXPECT_FALSE(r.GetBool());
    EXPECT_EQ("abc", Str(r.GetString()));
    Kelu::stringEx text("old");
    r.GetString(text);
    EXPECT_EQ("", Str(text));
    EXPECT_EQ("", Str(r.GetString()));
    EXPECT_EQ(L"A\u00e9", WStr(r.GetWString()));
    EXPECT_EQ(std::string("\xFF\x00\x01", 3), Text(r.GetBlob()));
    EXPECT_TRUE(r.GetBlob().empty());
    EXPECT_EQ(0u, r.GetCtrlCode());
    EXPECT_EQ(7u, r.GetSegNumber());
    EXPECT_EQ(0u, r.GetEnum());
    EXPECT_EQ(9u, r.GetID());
    EXPECT_EQ(0u, r.GetSize());
    EXPECT_EQ(1ULL << 40, r.GetBigSize());
    EXPECT_EQ(3u, r.GetCommand());
    EXPECT_EQ(5u, r.GetBigID());
    EXPECT_EQ(6u, r.GetSmallID());
    EXPECT_EQ(1u, r.GetTinyID());
    EXPECT_EQ(4u, r.GetSmallEnum());
    EXPECT_EQ(2u, r.GetSmallVersion());
    EXPECT_EQ(0x0102u, r.GetVersion());
    r.GetEofSegNumber();
    EXPECT_EQ(77u, r.GetBigSegNumber());
    r.GetEofBigSegNumber();
    EXPECT_EQ(0x0A0Bu, r.GetCompactCommand());
  }

  // Reads the sequence without looking at the values.
  template <class R>
  static void ReadAll(R& r) {
    r.GetUInt8(); r.GetUInt8(); r.GetUInt8(); r.GetUInt16(); r.GetUInt32(); r.GetUInt64();
    r.GetFloat(); r.GetFloat(); r.GetDouble(); r.GetDouble(); r.GetLongDouble(); r.GetBool();
    r.GetBool(); r.GetString(); r.GetString(); r.GetString(); r.GetWString(); r.GetBlob();
    r.GetBlob(); r.GetCtrlCode(); r.GetSegNumber(); r.GetEnum(); r.GetID(); r.GetSize();
    r.GetBigSize(); r.GetCommand(); r.GetBigID(); r.GetSmallID(); r.GetTinyID();
    r.GetSmallEnum(); r.GetSmallVersion(); r.GetVersion(); r.GetEofSegNumber();
    r.GetBigSegNumber(); r.GetEofBigSegNumber(); r.GetCompactCommand();
  }
};

struct Thrown {
  bool thrown = false;
  int code = 0;
  std::string message;
};

template <class Fn>
Thrown CatchIsxf(Fn fn) {
  Thrown t;
  try {
    fn();
  } catch (const Kelu::isxfExp& e) {
    t.thrown = true;
    t.code = e.code;
    t.message = Str(e.message);
  }
  return t;
}

}  // namespace kelu_test

#endif  // KELU_TESTS_ISXF_ISXF_TEST_UTIL_H_
