// The data-object interfaces: type codes and names, the defaults, the synth's
// two sides, and the order of the virtual operations.
#include "data/dataobject.h"

#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "common/text.h"
#include "data/buffered.h"
#include "data/byteio.h"
#include "data/genericobj.h"
#include "data/memobj.h"
#include "file/file_test_util.h"
#include "file/sysfile.h"

namespace {

using namespace Kelu;

TEST(DataObject, EveryObjectAnswersItsTypeCodeAndName) {
  byteEx bytes;
  CByteIO io(&bytes);
  // Both memory-backed and file-backed generics report code 1; the buffered wrappers report 4 and
  // the CMem objects 6, whose names still say "Generic".
  CSysFile file;  // no descriptor: construction and these queries touch nothing
  CGenericSeekableSource<CByteIO> memSource(io);
  CGenericSeekableSink<CByteIO> memSink(io);
  CGenericSeekableSynth<CByteIO> memSynth(io);
  CGenericSeekableSource<CSysFile> fileSource(file);
  CGenericSeekableSink<CSysFile> fileSink(file);
  CGenericSeekableSynth<CSysFile> fileSynth(file);
  CBufferedSeekableSource<CSysFile> bufSource(file, 16);
  CBufferedSeekableSink<CSysFile> bufSink(file, 16);
  CMemSource source(bytes);
  CMemSink sink(0);

  struct Case {
    IDataObject* object;
    int code;
    const char* name;
  };
  const Case cases[] = {
      {&memSource, 1, "Generic Seekable Data Source"},
      {&memSink, 1, "Generic Seekable Data Sink"},
      {static_cast<TSeekableSource*>(&memSynth), 1, "Generic Seekable Data Synth"},
      {static_cast<TSeekableSink*>(&memSynth), 1, "Generic Seekable Data Synth"},
      {&fileSource, 1, "Generic Seekable Data Source"},
      {&fileSink, 1, "Generic Seekable Data Sink"},
      {static_cast<TSeekableSink*>(&fileSynth), 1, "Generic Seekable Data Synth"},
      {&bufSource, 4, "Buffered Seekable Data Source"},
      {&bufSink, 4, "Buffered Seekable Data Sink"},
      {&source, 6, "Generic Seekable Data Source"},
      {&sink, 6, "Generic Seekable Data Sink"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.code, c.object->GetTypeCode()) << c.name;
    EXPECT_STREQ(c.name, c.object->GetTypeName());
  }
}

// The smallest implementations, to see the defaults of each interface.
class NullSource : public TDataSource {
 public:
  bool IsOk() override { return ok; }
  bool IsEof() override { return true; }
  size_t Read(void*, size_t) override { return 0; }
  bool ok = true;
};
class NullSink : public TDataSink {
 public:
  bool IsOk() override { return true; }
  size_t Write(const void*, size_t length) override { return length; }
  void Flush() override {}
};
class NullSeekSource : public TSeekableSource {
 public:
  bool IsOk() override { return true; }
  bool IsEof() override { return true; }
  size_t Read(void*, size_t) override { return 0; }
  void SeekBegin(const int64_t&) override {}
  void SeekCurrent(const int64_t&) override {}
  void SeekEnd(const int64_t&) override {}
  int64_t GetCurrentPos() override { return 0; }
  int64_t GetSize() override { return 0; }
};
class NullSeekSink : public TSeekableSink {
 public:
  bool IsOk() override { return true; }
  size_t Write(const void*, size_t length) override { return length; }
  void Flush() override {}
  void SeekBegin(const int64_t&) override {}
  void SeekCurrent(const int64_t&) override {}
  void SeekEnd(const int64_t&) override {}
  int64_t GetCurrentPos() override { return 0; }
  int64_t GetSize() override { return 0; }
};
// One position serves both bases and the size is fixed at 100, so SeekEnd(offset) lands at 100 +
// offset.
class NullSynth : public TSeekableSynth {
 public:
  bool IsOk() override { return ok; }
  bool IsEof() override { return true; }
  size_t Read(void*, size_t) override { return 0; }
  void SeekBegin(const int64_t& offset) override { position = offset; }
  void SeekCurrent(const int64_t& offset) override { position += offset; }
  void SeekEnd(const int64_t& offset) override { position = 100 + offset; }
  int64_t GetCurrentPos() override { return position; }
  int64_t GetSize() override { return 100; }
  size_t Write(const void*, size_t length) override { return length; }
  void Flush() override {}
  bool ok = true;
  int64_t position = 0;
};

TEST(DataObject, InterfaceDefaultsNameTheInterfaceAndHandOutNoBuffer) {
  NullSource source;
  NullSink sink;
  NullSeekSource seekSource;
  NullSeekSink seekSink;
  NullSynth synth;
  struct Case {
    IDataObject* object;
    const char* name;
  };
  const Case cases[] = {
      {&source, "Unknown Data Source"},
      {&sink, "Unknown Data Sink"},
      {&seekSource, "Unknown Seekable Data Source"},
      {&seekSink, "Unknown Seekable Data Sink"},
      {static_cast<TSeekableSource*>(&synth), "Unknown Seekable Data Synth"},
      {static_cast<TSeekableSink*>(&synth), "Unknown Seekable Data Synth"},
  };
  const byteEx original(reinterpret_cast<const unsigned char*>("keep"), 4);
  for (const Case& c : cases) {
    // Each interface default reports -1 and its own "Unknown ..." name.
    EXPECT_EQ(-1, c.object->GetTypeCode()) << c.name;
    EXPECT_STREQ(c.name, c.object->GetTypeName());
    byteEx out(original);
    EXPECT_FALSE(c.object->GetBuffer(out)) << c.name;
    // Same data pointer and length 4 show GetBuffer returned false without replacing or resizing
    // the caller's buffer.
    EXPECT_EQ(original.data(), out.data()) << c.name;
    EXPECT_EQ(4u, out.size());
    // The hooks are only called, to show each default can be invoked on every interface.
    c.object->ReservedHookA();
    c.object->ReservedHookB();
    c.object->ReservedHookC();
  }
}

TEST(DataObject, IsBadIsTheNegationOfIsOkOnBothSidesOfASynth) {
  NullSource source;
  NullSynth synth;
  IDataObject& viaSource = static_cast<TSeekableSource&>(synth);
  IDataObject& viaSink = static_cast<TSeekableSink&>(synth);
  // IsBad is checked as the negation of IsOk for both values of ok, through either base of the
  // synth.
  for (bool ok : {true, false}) {
    source.ok = ok;
    synth.ok = ok;
    EXPECT_EQ(!ok, source.IsBad());
    EXPECT_EQ(ok, viaSource.IsOk());
    EXPECT_EQ(ok, viaSink.IsOk());
    EXPECT_EQ(!ok, viaSource.IsBad());
    EXPECT_EQ(!ok, viaSink.IsBad());
  }
}

TEST(DataObject, SynthSeeksThroughEitherSideMoveOnePosition) {
  NullSynth synth;
  ISeekableObj& viaSource = static_cast<TSeekableSource&>(synth);
  ISeekableObj& viaSink = static_cast<TSeekableSink&>(synth);
  // 10, then 5 more, gives 15; SeekEnd(-1) against the size of 100 gives 99, read through the
  // other base to show the position is shared.
  viaSource.SeekBegin(10);
  viaSink.SeekCurrent(5);
  EXPECT_EQ(15, viaSource.GetCurrentPos());
  viaSink.SeekEnd(-1);
  EXPECT_EQ(99, viaSource.GetCurrentPos());
  EXPECT_EQ(viaSource.GetSize(), viaSink.GetSize());
}

// The position of a virtual operation in its class's main virtual table, as
// the Itanium C++ ABI (g++, clang) encodes a pointer to a virtual member:
// 1 + the byte offset of its slot; ARM's variant of the ABI gives the offset
// itself and marks the pointer virtual in the low bit of the adjustment. The
// destructor fills slots 0 and 1.
template <class M>
long Slot(M member) {
  // Mirrors the two-word layout of a pointer to member function; the static_assert stops the test
  // where the size differs.
  struct Rep {
    uintptr_t ptr;
    ptrdiff_t adj;
  } rep;
  static_assert(sizeof(M) == sizeof(Rep), "Itanium member pointer");
  memcpy(&rep, &member, sizeof(rep));
#if defined(__arm__) || defined(__aarch64__)
  if ((rep.adj & 1) == 0) return -1;  // not virtual
  return static_cast<long>(rep.ptr / sizeof(void*));
#else
  if ((rep.ptr & 1) == 0) return -1;  // not virtual
  // An odd ptr marks a virtual member; ptr - 1 is the slot's byte offset, so on a 64-bit host
  // IsOk's ptr of 17 gives (17 - 1) / 8 = 2, and a non-virtual member returns -1.
  return static_cast<long>((rep.ptr - 1) / sizeof(void*));
#endif
}

TEST(DataObject, VirtualOperationsKeepTheirDeclarationOrder) {
  using Source = CGenericSeekableSource<CByteIO>;
  using Sink = CGenericSeekableSink<CByteIO>;
  using Synth = CGenericSeekableSynth<CByteIO>;
  struct Case {
    const char* what;
    long slot;
    long expected;
  };
  // IDataObject fills slots 0 to 9, so TDataSource continues at 10 and 11 and TDataSink at 10 to
  // 12; the seek operations follow those in each class's main table (source 12-16, sink 13-17),
  // while ISeekableObj's own table starts them at 2. The synth's main table takes the source
  // order, then Write at 17 and Flush at 18.
  const Case cases[] = {
      {"IsOk", Slot(&IDataObject::IsOk), 2},
      {"IsBad", Slot(&IDataObject::IsBad), 3},
      {"ReservedHookA", Slot(&IDataObject::ReservedHookA), 4},
      {"ReservedHookB", Slot(&IDataObject::ReservedHookB), 5},
      {"GetTypeCode", Slot(&IDataObject::GetTypeCode), 6},
      {"GetTypeName", Slot(&IDataObject::GetTypeName), 7},
      {"ReservedHookC", Slot(&IDataObject::ReservedHookC), 8},
      {"GetBuffer", Slot(&IDataObject::GetBuffer), 9},
      {"source IsEof", Slot(&TDataSource::IsEof), 10},
      {"source Read", Slot(&TDataSource::Read), 11},
      {"sink Write", Slot(&TDataSink::Write), 10},
      {"sink Flush", Slot(&TDataSink::Flush), 11},
      {"sink FlushBuffer", Slot(&TDataSink::FlushBuffer), 12},
      {"seekable SeekBegin", Slot(&ISeekableObj::SeekBegin), 2},
      {"seekable GetSize", Slot(&ISeekableObj::GetSize), 6},
      {"source SeekBegin", Slot(&Source::SeekBegin), 12},
      {"source SeekCurrent", Slot(&Source::SeekCurrent), 13},
      {"source SeekEnd", Slot(&Source::SeekEnd), 14},
      {"source GetCurrentPos", Slot(&Source::GetCurrentPos), 15},
      {"source GetSize", Slot(&Source::GetSize), 16},
      {"sink SeekBegin", Slot(&Sink::SeekBegin), 13},
      {"sink GetSize", Slot(&Sink::GetSize), 17},
      {"synth IsEof", Slot(&Synth::IsEof), 10},
      {"synth Read", Slot(&Synth::Read), 11},
      {"synth SeekBegin", Slot(&TSeekableSynth::SeekBegin), 12},
      {"synth GetSize", Slot(&TSeekableSynth::GetSize), 16},
      {"synth Write", Slot(&Synth::Write), 17},
      {"synth Flush", Slot(&Synth::Flush), 18},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, c.slot) << c.what;
}

}  // namespace
