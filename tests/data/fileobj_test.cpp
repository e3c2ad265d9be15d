// The generic data objects over system files.
#include <string>

#include <gtest/gtest.h>

#include "data/data_test_util.h"
#include "data/genericobj.h"

namespace {

using namespace Kelu;
using kelu_test::IoRecorder;
using kelu_test::OpenScratch;
using kelu_test::ReadFile;
using kelu_test::ScratchDir;
using kelu_test::WriteFile;

// The source and the sink wrap the same CSysFile, so the sink's five-byte write is the size the
// source checks. IsEof holds whenever the position is at or past the size. SeekEnd(3) on a size of
// 5 lands at 8, beyond the data, and still counts as the end.
TEST(FileObject, IsEofComparesThePositionWithTheSize) {
  ScratchDir dir;
  CSysFile file = OpenScratch(dir.File("f"));
  CGenericSeekableSource<CSysFile> source(file);
  EXPECT_TRUE(source.IsEof());  // empty file at 0
  CGenericSeekableSink<CSysFile> sink(file);
  sink.Write("hello", 5);
  source.SeekBegin(0);
  EXPECT_FALSE(source.IsEof());
  source.SeekBegin(5);
  EXPECT_TRUE(source.IsEof());
  source.SeekEnd(3);
  EXPECT_TRUE(source.IsEof());
  EXPECT_EQ(8, source.GetCurrentPos());
}

// One file handle is under both objects, so they share one position. After the write, both stand
// at 5. GetSize reports 5 without moving the position from 1, so the next Read starts at offset 1
// and returns "2345".
TEST(FileObject, SourceAndSinkOfOneFileShareItsPosition) {
  ScratchDir dir;
  CSysFile file = OpenScratch(dir.File("f"));
  CGenericSeekableSource<CSysFile> source(file);
  CGenericSeekableSink<CSysFile> sink(file);
  EXPECT_EQ(5u, sink.Write("12345", 5));
  EXPECT_EQ(5, source.GetCurrentPos());
  source.SeekBegin(1);
  EXPECT_EQ(5, sink.GetSize());
  EXPECT_EQ(1, sink.GetCurrentPos());  // GetSize left the position
  char out[4];
  EXPECT_EQ(4u, source.Read(out, 4));
  EXPECT_EQ("2345", std::string(out, 4));
}

// The recorder's write limit is 3, so a six-byte Write returns 3 and is not retried for the rest.
// The recorder then holds exactly one write and one read. A further Read at the end returns 0.
TEST(FileObject, EachTransferIsOneSystemCallAndShortCountsPass) {
  ScratchDir dir;
  CSysFile file = OpenScratch(dir.File("f"));
  CGenericSeekableSynth<CSysFile> synth(file);
  IoRecorder io;
  io.writeLimit = 3;
  EXPECT_EQ(3u, synth.Write("abcdef", 6));  // the short count is the caller's
  synth.SeekBegin(0);
  char out[10];
  EXPECT_EQ(3u, synth.Read(out, 10));
  EXPECT_EQ(1u, io.writes.size());
  EXPECT_EQ(1u, io.reads.size());
  EXPECT_EQ(0u, synth.Read(out, 10));
}

// The objects are made with new so that their order of destruction can be set. The sink is built
// from the source's IO, so deleting the source leaves the descriptor open. Deleting the sink
// through IDataObject closes it.
TEST(FileObject, LastOwnerClosesTheDescriptor) {
  ScratchDir dir;
  int fd;
  {
    auto* source = new CGenericSeekableSource<CSysFile>(OpenScratch(dir.File("f")));
    fd = static_cast<int>(source->GetIO().GetDescriptor());
    auto* sink = new CGenericSeekableSink<CSysFile>(source->GetIO());
    delete source;
    EXPECT_TRUE(kelu_test::IsOpenDescriptor(fd));
    EXPECT_TRUE(sink->IsOk());
    delete static_cast<IDataObject*>(sink);
  }
  EXPECT_FALSE(kelu_test::IsOpenDescriptor(fd));
}

// A default CSysFile has no descriptor. The object reports not ok and bad, and each transfer or
// query throws sysfileExp instead of returning a count.
TEST(FileObject, AHandleWithoutDescriptorIsBadAndFailsItsCalls) {
  CSysFile none;
  CGenericSeekableSynth<CSysFile> synth(none);
  EXPECT_FALSE(synth.IsOk());
  EXPECT_TRUE(static_cast<TSeekableSink&>(synth).IsBad());
  char c;
  EXPECT_THROW(synth.Read(&c, 1), sysfileExp);
  EXPECT_THROW(synth.Write(&c, 1), sysfileExp);
  EXPECT_THROW(synth.IsEof(), sysfileExp);
  EXPECT_THROW(synth.GetSize(), sysfileExp);
}

}  // namespace
