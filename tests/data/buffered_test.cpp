// The buffered file source and sink: refills, hand-overs, direct transfers,
// logical positions, and the sink's completion of short writes.
#include "data/buffered.h"

#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data/data_test_util.h"

namespace {

using namespace Kelu;
using kelu_test::IoRecorder;
using kelu_test::OpenScratch;
using kelu_test::ReadFile;
using kelu_test::ScratchDir;
using kelu_test::WriteFile;
using Sizes = std::vector<size_t>;

// Cycles through 53 consecutive characters from 'A', so a byte served from the wrong offset almost
// always differs from the expected one.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + i % 53);
  return s;
}

// Each test opens its scratch file through Make and keeps the written text in content_ to compare
// reads against.
class BufferedSource : public ::testing::Test {
 protected:
  // A file of n pattern bytes, opened for reading.
  CSysFile Make(size_t n) {
    content_ = Pattern(n);
    WriteFile(dir_.File("in"), content_);
    CSysFile file;
    file.Open(kelu_test::S(dir_.File("in")), FILE_ACCESS_READ, FILE_OPEN_EXISTING,
              FILE_SHARE_NONE, 0, 0);
    return file;
  }
  std::string Take(TDataSource& source, size_t n) {
    std::string out(n, '\0');
    // Trims the string to the count Read returns, so a short or empty read shows as a shorter
    // string.
    out.resize(source.Read(&out[0], n));
    return out;
  }
  ScratchDir dir_;
  std::string content_;
};

TEST_F(BufferedSource, ServesSmallReadsFromOneRefillOfTheBufferSize) {
  CBufferedSeekableSource<CSysFile> source(Make(100), 64);
  // The recorder is made after the file is opened, so it sees only the reads the source itself
  // issues.
  IoRecorder io;
  EXPECT_EQ(content_.substr(0, 10), Take(source, 10));
  EXPECT_EQ(Sizes({64}), io.reads);
  // The position is the logical one: 10 bytes were handed out, though 64 were read from the file.
  EXPECT_EQ(10, source.GetCurrentPos());
  // 54 buffered, then 6 from a refill that finds 36.
  EXPECT_EQ(content_.substr(10, 60), Take(source, 60));
  EXPECT_EQ(Sizes({64, 64}), io.reads);
  EXPECT_EQ(70, source.GetCurrentPos());
  // The 30 buffered bytes, then a refill that finds the end.
  EXPECT_EQ(content_.substr(70, 30), Take(source, 50));
  EXPECT_EQ(Sizes({64, 64, 64}), io.reads);
  EXPECT_EQ("", Take(source, 5));
  EXPECT_EQ(100, source.GetCurrentPos());
}

TEST_F(BufferedSource, ReadsOfAtLeastTheBufferSizeGoStraightToTheCaller) {
  CBufferedSeekableSource<CSysFile> source(Make(300), 64);
  IoRecorder io;
  EXPECT_EQ(content_.substr(0, 200), Take(source, 200));
  // 200 is at least the buffer size, so it goes straight to the caller with no refill.
  EXPECT_EQ(Sizes({200}), io.reads);
  // A refill of 64 returns bytes 200 to 263 and serves 5, leaving 59 in the buffer.
  EXPECT_EQ(content_.substr(200, 5), Take(source, 5));
  // 59 buffered + 70 more: the rest (70) is at least 64, so one direct read.
  EXPECT_EQ(content_.substr(205, 95), Take(source, 129));
  EXPECT_EQ(Sizes({200, 64, 70}), io.reads);
  EXPECT_EQ(300, source.GetCurrentPos());
}

TEST_F(BufferedSource, BufferSizeZeroReadsEverythingStraight) {
  // A buffer size of 0 sends every read, however small, straight to the file.
  CBufferedSeekableSource<CSysFile> source(Make(20), 0);
  IoRecorder io;
  EXPECT_EQ(content_.substr(0, 3), Take(source, 3));
  EXPECT_EQ(content_.substr(3, 1), Take(source, 1));
  EXPECT_EQ("", Take(source, 0));
  EXPECT_EQ(Sizes({3, 1}), io.reads);
}

TEST_F(BufferedSource, BufferedBytesAreNotTheEnd) {
  CBufferedSeekableSource<CSysFile> source(Make(10), 64);
  Take(source, 4);
  // GetIO shows the file position. The first refill asked for 64 and got all 10 bytes, so the file
  // is at its end while 6 bytes wait in the buffer.
  EXPECT_EQ(10, source.GetIO().GetCurrentPos());  // the file is at its end
  EXPECT_FALSE(source.IsEof());
  EXPECT_EQ(10, source.GetSize());
  Take(source, 6);
  EXPECT_TRUE(source.IsEof());
}

TEST_F(BufferedSource, SeeksMoveTheLogicalPosition) {
  CBufferedSeekableSource<CSysFile> source(Make(100), 64);
  Take(source, 10);
  IoRecorder io;
  // A relative seek of 0 keeps the buffered bytes, so no read follows.
  source.SeekCurrent(0);  // keeps the buffer
  EXPECT_EQ(content_.substr(10, 5), Take(source, 5));
  EXPECT_TRUE(io.reads.empty());
  source.SeekCurrent(5);
  // 15 after the 5-byte read, plus 5 gives 20.
  EXPECT_EQ(20, source.GetCurrentPos());
  EXPECT_EQ(content_.substr(20, 3), Take(source, 3));
  // 23 minus 13 gives 10, back inside bytes already served.
  source.SeekCurrent(-13);
  EXPECT_EQ(content_.substr(10, 2), Take(source, 2));
  source.SeekBegin(90);
  // Asks for 20 from position 90 of 100 and gets the last 10.
  EXPECT_EQ(content_.substr(90, 10), Take(source, 20));
  source.SeekEnd(-4);
  EXPECT_EQ(96, source.GetCurrentPos());
  EXPECT_EQ(content_.substr(96), Take(source, 8));
}

TEST_F(BufferedSource, RandomReadsAndSeeksAgreeWithTheFile) {
  for (size_t bufferSize : {0u, 1u, 7u, 64u, 4096u}) {
    CBufferedSeekableSource<CSysFile> source(Make(5000), bufferSize);
    // A seed per buffer size makes each run repeat the same operations.
    srand(static_cast<unsigned>(bufferSize) + 1);
    size_t position = 0;
    for (int step = 0; step < 400; ++step) {
      const int op = rand() % 5;
      if (op == 0) {
        // Positions up to 5199 go past the 5000-byte end, where reads must return nothing.
        position = static_cast<size_t>(rand() % 5200);
        source.SeekBegin(static_cast<int64_t>(position));
      } else if (op == 1) {
        const int64_t delta = rand() % 200 - 100;
        // Skips relative seeks that would go before the start.
        if (static_cast<int64_t>(position) + delta < 0) continue;
        source.SeekCurrent(delta);
        position = static_cast<size_t>(static_cast<int64_t>(position) + delta);
      } else {
        const size_t n = static_cast<size_t>(rand() % 300);
        const std::string got = Take(source, n);
        const std::string want = position >= content_.size() ? "" : content_.substr(position, n);
        // A short read before the end is allowed; what arrives must be right.
        ASSERT_EQ(want.substr(0, got.size()), got) << bufferSize << " step " << step;
        // A read may be short, but it returns at least one byte unless nothing is left or nothing
        // was asked for.
        ASSERT_TRUE(got.size() == want.size() || got.size() > 0 || want.empty());
        position += got.size();
      }
      // After every step, the source's logical position must equal the position the test tracks.
      ASSERT_EQ(static_cast<int64_t>(position), source.GetCurrentPos()) << bufferSize;
    }
  }
}

TEST_F(BufferedSource, AFailedRefillDeliversNothingTwice) {
  // After taking 10, the first refill of 16 leaves 6 bytes buffered.
  CBufferedSeekableSource<CSysFile> source(Make(100), 16);
  Take(source, 10);
  {
    // The lambda has no captures, so it converts to the plain function pointer the read entry
    // holds. The original read comes back when the scope ends.
    kelu_test::ScopedSeam<ssize_t (*)(int, void*, size_t)> fail(
        GetFilePosixCalls().read, [](int, void*, size_t) -> ssize_t {
          errno = EIO;
          return -1;
        });
    std::string out(20, '\0');
    EXPECT_THROW(source.Read(&out[0], 20), sysfileExp);  // 6 served, then the refill fails
    EXPECT_EQ(content_.substr(10, 6), out.substr(0, 6));
  }
  // Reading goes on at 16: the 6 bytes served before the failure are not served again.
  EXPECT_EQ(content_.substr(16, 4), Take(source, 4));
}

class BufferedSink : public ::testing::Test {
 protected:
  // dir_ is declared before path_, so it is built before path_'s initialiser calls dir_.File.
  BufferedSink() : path_(dir_.File("out")) {}
  // A new owner of the output file, created empty.
  CSysFile Out() { return OpenScratch(path_); }
  ScratchDir dir_;
  std::string path_;
};

TEST_F(BufferedSink, CollectsSmallWritesIntoOneBatch) {
  CBufferedSeekableSink<CSysFile> sink(Out(), 8);
  IoRecorder io;
  // 5 bytes are below the buffer size of 8, so they are held and nothing reaches the file.
  EXPECT_EQ(5u, sink.Write("abcde", 5));
  EXPECT_TRUE(io.writes.empty());
  EXPECT_EQ(5u, sink.Write("fghij", 5));
  EXPECT_EQ(Sizes({10}), io.writes);  // at most 2 * 8 - 1
  EXPECT_EQ(3u, sink.Write("klm", 3));
  // The position counts the 3 held bytes; the file has only 10 bytes so far.
  EXPECT_EQ(13, sink.GetCurrentPos());
  EXPECT_EQ("abcdefghij", ReadFile(path_));
  EXPECT_EQ(13, sink.GetSize());  // writes the 3 first
  EXPECT_EQ(Sizes({10, 3}), io.writes);
  EXPECT_EQ("abcdefghijklm", ReadFile(path_));
}

TEST_F(BufferedSink, LargeWritesGoOutAfterThePendingBytes) {
  CBufferedSeekableSink<CSysFile> sink(Out(), 8);
  IoRecorder io;
  sink.Write("123", 3);
  sink.Write("ABCDEFGH", 8);
  // The 3 pending bytes go out first. The 8 are not joined to them, because a write of at least
  // the buffer size goes direct.
  EXPECT_EQ(Sizes({3, 8}), io.writes);
  EXPECT_EQ("123ABCDEFGH", ReadFile(path_));
  EXPECT_EQ(11, sink.GetCurrentPos());
}

TEST_F(BufferedSink, BufferSizeZeroWritesEverythingStraight) {
  CBufferedSeekableSink<CSysFile> sink(Out(), 0);
  IoRecorder io;
  sink.Write("ab", 2);
  sink.Write("c", 1);
  EXPECT_EQ(Sizes({2, 1}), io.writes);
  EXPECT_EQ(3, sink.GetCurrentPos());
}

TEST_F(BufferedSink, SeeksAndFlushesHandThePendingBytesOver) {
  CBufferedSeekableSink<CSysFile> sink(Out(), 64);
  sink.Write("hello world", 11);
  // The seek hands the pending bytes over, as the file shows next.
  sink.SeekBegin(6);
  EXPECT_EQ("hello world", ReadFile(path_));
  // Overwrites position 6. SeekCurrent(1) then skips to 8 for the R, and SeekEnd(0) appends the
  // '!'.
  sink.Write("W", 1);
  sink.SeekCurrent(1);
  sink.Write("R", 1);
  sink.SeekEnd(0);
  sink.Write("!", 1);
  sink.FlushBuffer();
  EXPECT_EQ("hello WoRld!", ReadFile(path_));
  int syncs = 0;
  // A static pointer lets the captureless lambda reach the local count.
  static int* counter;
  counter = &syncs;
  kelu_test::ScopedSeam<int (*)(int)> count(GetFilePosixCalls().fsync, [](int fd) {
    ++*counter;
    return ::fsync(fd);
  });
  sink.Flush();  // nothing pending: still forced to the device
  EXPECT_EQ(1, syncs);
}

TEST_F(BufferedSink, DestructionWritesPendingBytesUnlessThereIsNoFile) {
  {
    CBufferedSeekableSink<CSysFile> sink(Out(), 64);
    sink.Write("kept", 4);
  }
  EXPECT_EQ("kept", ReadFile(path_));
  CSysFile none;
  IoRecorder io;
  {
    // A default CSysFile has no open file, so the sink is not ok. Its destructor writes nothing,
    // and the recorder sees no write.
    CBufferedSeekableSink<CSysFile> sink(none, 64);
    sink.Write("lost", 4);
    EXPECT_FALSE(sink.IsOk());
  }
  EXPECT_TRUE(io.writes.empty());
}

TEST_F(BufferedSink, ShortWritesAreCompleted) {
  CBufferedSeekableSink<CSysFile> sink(Out(), 16);
  IoRecorder io;
  // Each write call takes at most 3 bytes, so the sink must loop until all of it is written.
  io.writeLimit = 3;
  sink.Write("0123456789", 10);
  // The first 10 bytes are held under the buffer size of 16. The next 10 make 20 pending, which go
  // out in seven calls: six of 3 and one of 2.
  sink.Write("abcdefghij", 10);  // a hand-over of 20 in 3-byte steps
  sink.Write(Pattern(40).data(), 40);  // direct, also in steps
  EXPECT_EQ(20 + 40, sink.GetCurrentPos());
  EXPECT_EQ("0123456789abcdefghij" + Pattern(40), ReadFile(path_));
}

TEST_F(BufferedSink, AFileThatTakesNothingFailsAndKeepsThePendingBytes) {
  CBufferedSeekableSink<CSysFile> sink(Out(), 16);
  sink.Write("0123456789", 10);
  {
    kelu_test::ScopedSeam<ssize_t (*)(int, const void*, size_t)> none(
        GetFilePosixCalls().write, [](int, const void*, size_t) -> ssize_t { return 0; });
    try {
      sink.FlushBuffer();
      ADD_FAILURE() << "no failure";
    } catch (const sysfileExp& e) {
      EXPECT_EQ(SYSFILE_ERR_WRITE, e.code);
      EXPECT_NE(std::string::npos,
                kelu_test::Str(e.message).find("CBufferedSeekableSink::Write - failed writing file"));
    }
  }
  // The failure leaves the position at 10 and keeps the 10 held bytes, which the later flush
  // writes once the real write is back.
  EXPECT_EQ(10, sink.GetCurrentPos());
  sink.FlushBuffer();
  EXPECT_EQ("0123456789", ReadFile(path_));
}

TEST_F(BufferedSink, AFailedHandOverKeepsOnlyTheBytesNotWritten) {
  CBufferedSeekableSink<CSysFile> sink(Out(), 16);
  sink.Write("0123456789", 10);
  {
    IoRecorder io;
    io.writeLimit = 4;
    // Only the 6 bytes not written stay pending. Adding "ab" and flushing gives exactly 12 bytes
    // with nothing doubled.
    io.failWrites = 1;  // 4 bytes go, then EIO
    EXPECT_THROW(sink.FlushBuffer(), sysfileExp);
  }
  EXPECT_EQ("0123", ReadFile(path_));
  EXPECT_EQ(10, sink.GetCurrentPos());
  sink.Write("ab", 2);
  sink.FlushBuffer();
  EXPECT_EQ("0123456789ab", ReadFile(path_));
}

// WriteAll's done tells what the sink took before it failed: the bytes of a
// direct write that reached the file, and the bytes a small write left
// held back when its hand-over failed; a write that takes nothing throws.
TEST_F(BufferedSink, WriteAllCountsWhatTheSinkTookBeforeItFailed) {
  // 40 bytes are at least the buffer size of 16, so WriteAll writes them directly, 4 bytes per
  // call.
  CBufferedSeekableSink<CSysFile> sink(Out(), 16);
  const std::string data = Pattern(40);
  size_t done = 0;
  {
    IoRecorder io;
    io.writeLimit = 4;
    io.failWrites = 2;  // 8 bytes go, then EIO
    EXPECT_THROW(WriteAll(sink, data.data(), data.size(), done), sysfileExp);
  }
  EXPECT_EQ(8u, done);
  EXPECT_EQ(data.substr(0, 8), ReadFile(path_));
  // WriteAll starts at done, which is 8 here, so only the remaining 32 bytes are written.
  WriteAll(sink, data.data(), data.size(), done);
  EXPECT_EQ(40u, done);
  EXPECT_EQ(data, ReadFile(path_));

  sink.Write("0123456789", 10);
  {
    IoRecorder io;
    io.failWrites = 0;
    done = 0;
    // Pending reaches 20, and the hand-over fails at its first write. The bytes stay held, so done
    // still counts all 10 and nothing is thrown.
    WriteAll(sink, "abcdefghij", 10, done);  // held: the hand-over fails
    EXPECT_EQ(10u, done);
    done = 0;
    // With the hand-over still failing, "klm" is not taken: done stays 0 and the final flush
    // writes no "klm".
    EXPECT_THROW(WriteAll(sink, "klm", 3, done), sysfileExp);
    EXPECT_EQ(0u, done);
  }
  sink.FlushBuffer();
  EXPECT_EQ(data + "0123456789abcdefghij", ReadFile(path_));
}

TEST_F(BufferedSink, AFailedFinalHandOverLeavesTheDestructor) {
  auto* sink = new CBufferedSeekableSink<CSysFile>(Out(), 16);
  sink->Write("abc", 3);
  IoRecorder io;
  io.failWrites = 0;
  // The destructor's final hand-over fails at its first write, and the exception leaves the delete
  // expression.
  EXPECT_THROW(delete sink, sysfileExp);
}

TEST_F(BufferedSink, BytesAreTheSameWrittenBufferedOrDirect) {
  const std::string data = Pattern(70000);
  for (size_t bufferSize : {0u, 1u, 13u, 8192u}) {
    const std::string direct = dir_.File("direct"), buffered = dir_.File("buffered");
    CSysFile a = OpenScratch(direct), b = OpenScratch(buffered);
    CBufferedSeekableSink<CSysFile> sink(b, bufferSize);
    srand(static_cast<unsigned>(bufferSize) + 7);
    size_t at = 0;
    while (at < data.size()) {
      // About one write in three is up to 19999 bytes and goes direct; the rest are under 40 and
      // are buffered.
      size_t n = static_cast<size_t>(rand() % 3 == 0 ? rand() % 20000 : rand() % 40);
      // Clips the last write to the bytes that remain.
      if (n > data.size() - at) n = data.size() - at;
      a.Write(data.data() + at, n);
      sink.Write(data.data() + at, n);
      at += n;
    }
    sink.FlushBuffer();
    // Data written straight through a plain CSysFile must match the sink's output for every buffer
    // size, 0 included.
    EXPECT_EQ(ReadFile(direct), ReadFile(buffered)) << bufferSize;
    EXPECT_EQ(data, ReadFile(buffered));
  }
}

}  // namespace
