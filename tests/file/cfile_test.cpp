// Standard-I/O files.
#include "file/cfile.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>
#include <wchar.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "TextConv/convfuncs.h"
#include "common/fresh.h"
#include "common/seam.h"
#include "file/file_test_util.h"
#include "file/posix_file.h"

namespace {

using Kelu::CCFile;
using Kelu::cfileExp;
using Kelu::stringEx;
using Kelu::wstringEx;
using kelu_test::Catch;
using kelu_test::Failure;
using kelu_test::ReadFile;
using kelu_test::ScopedSeam;
using kelu_test::ScratchDir;
using kelu_test::WriteFile;

// Builds the last line that every failure text ends with; for example, SystemLine(ENOENT) is "
// system error is : " followed by strerror's text for ENOENT.
std::string SystemLine(int err) { return std::string("  system error is : ") + strerror(err); }

bool EndsWith(const std::string& text, const std::string& end) {
  // The size check comes first, so the subtraction cannot wrap when text is shorter than end.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST(CFile, MissingFileReportsNameModeAndSystemText) {
  ScratchDir dir;
  CCFile file;
  const std::string path = dir.File("missing");
  const Failure f = Catch<cfileExp>([&] { file.Open(path.c_str(), "r"); });
  EXPECT_EQ(4, f.code);
  EXPECT_EQ("CCFile::Open - failed open file\n  file name       : " + path +
                "\n  opening mode    : r\n" + SystemLine(ENOENT),
            f.message);
  // An empty name is refused with the same code 4 as a missing file.
  EXPECT_EQ(4, Catch<cfileExp>([&] { file.Open(stringEx(), stringEx("r")); }).code);
}

TEST(CFile, OpeningAgainLetsGoOfThePreviousStreamEvenOnFailure) {
  ScratchDir dir;
  WriteFile(dir.File("a"), "A");
  WriteFile(dir.File("b"), "B");
  CCFile file;
  file.Open(stringEx(dir.File("a").c_str()), stringEx("rb"));
  // The copy shares the stream opened on "a"; reopening file on "b" must not close it, because the
  // copy still reads 'A'.
  CCFile copy(file);
  file.Open(dir.File("b").c_str(), "rb");
  EXPECT_EQ('B', file.GetChar());
  EXPECT_EQ('A', copy.GetChar()) << "the copy still holds the first stream";

  // After a failed open, file holds no stream at all: Read reports EBADF with code 7, and IsEof
  // stays false.
  EXPECT_EQ(4, Catch<cfileExp>([&] { file.Open(dir.File("none").c_str(), "rb"); }).code);
  char c;
  const Failure f = Catch<cfileExp>([&] { file.Read(&c, 1); });
  EXPECT_EQ(7, f.code);
  EXPECT_EQ("CCFile::Read - failed reading file\n" + SystemLine(EBADF), f.message);
  EXPECT_FALSE(file.IsEof());
  file.ClearErr();
}

// The modes open as fopen's would; a final link is refused.
TEST(CFile, OpeningWithoutFollowingALink) {
  ScratchDir dir;
  const std::string path = dir.File("f");
  const struct {
    const char* mode;
    const char* write;
    const char* after;  // the file's content afterwards ("" also when not made)
    int err;            // 0: opens
  } kCases[] = {
      {"r", "", "old", 0},       {"w", "new", "new", 0},   {"wb", "new", "new", 0},
      {"a", "+", "old+", 0},     {"a+b", "+", "old+", 0},  {"r+", "N", "Nld", 0},
      {"wx", "", "old", EEXIST}, {"q", "", "old", EINVAL},
  };
  for (const auto& c : kCases) {
    WriteFile(path, "old");
    CCFile file;
    if (c.err != 0) {
      const Failure f = Catch<cfileExp>(
          [&] { file.OpenNoFollow(stringEx(path.c_str()), stringEx(c.mode)); });
      EXPECT_EQ(4, f.code) << c.mode;
      EXPECT_TRUE(EndsWith(f.message, SystemLine(c.err))) << f.message;
    } else {
      file.OpenNoFollow(stringEx(path.c_str()), stringEx(c.mode));
      file.Write(c.write, strlen(c.write));
      // Assigning an empty CCFile lets go of the stream, so the written bytes are on disk before
      // ReadFile reads them.
      file = CCFile();
    }
    EXPECT_EQ(c.after, ReadFile(path)) << c.mode;
  }
  // A missing file is made by "w" and "a", not by "r".
  CCFile made;
  made.OpenNoFollow(stringEx(dir.File("made").c_str()), stringEx("w"));
  made = CCFile();
  EXPECT_EQ("", ReadFile(dir.File("made")));
  const Failure missing = Catch<cfileExp>(
      [&] { made.OpenNoFollow(stringEx(dir.File("none").c_str()), stringEx("r")); });
  EXPECT_TRUE(EndsWith(missing.message, SystemLine(ENOENT))) << missing.message;
  // A link is never followed, to a file or to nowhere.
  ASSERT_EQ(0, symlink(path.c_str(), dir.File("link").c_str()));
  ASSERT_EQ(0, symlink(dir.File("nowhere").c_str(), dir.File("dangling").c_str()));
  // Each mode is tried through a link to the real file and through a link to nowhere; every
  // attempt must fail with ELOOP.
  for (const char* name : {"link", "dangling"}) {
    for (const char* mode : {"r", "w", "a"}) {
      const Failure f = Catch<cfileExp>(
          [&] { made.OpenNoFollow(stringEx(dir.File(name).c_str()), stringEx(mode)); });
      EXPECT_EQ(4, f.code);
      EXPECT_TRUE(EndsWith(f.message, SystemLine(ELOOP))) << name << " " << mode;
    }
  }
  // The file behind the link keeps "old", and the dangling link's target was not created by "w" or
  // "a".
  EXPECT_EQ("old", ReadFile(path));
  EXPECT_FALSE(std::ifstream(dir.File("nowhere")).good());
}

// The lowest descriptor free now.
int LowestFreeDescriptor() {
  // open takes the lowest free number and close frees it again, so the returned value is the
  // number the next open would take.
  const int fd = open("/dev/null", O_RDONLY);
  close(fd);
  return fd;
}

FILE* FailingFdopen(int, const char*) {
  // Sets errno and returns null, as a failing fdopen would, so the failure text must carry ENOMEM.
  errno = ENOMEM;
  return nullptr;
}

// A stream that cannot be made over the opened descriptor: the descriptor is
// closed and the failure reported as the open's.
TEST(CFile, OpeningWithoutFollowingLetsGoOfTheDescriptorWhenNoStreamIsMade) {
  ScratchDir dir;
  const std::string path = dir.File("f");
  WriteFile(path, "old");
  CCFile file;
  const int free = LowestFreeDescriptor();
  {
    // The seam swaps the fdopen entry of the call table only until the end of this block.
    ScopedSeam<FILE* (*)(int, const char*)> seam(Kelu::GetFilePosixCalls().fdopen,
                                                 FailingFdopen);
    const Failure f =
        Catch<cfileExp>([&] { file.OpenNoFollow(stringEx(path.c_str()), stringEx("r")); });
    EXPECT_EQ(4, f.code);
    EXPECT_TRUE(EndsWith(f.message, SystemLine(ENOMEM))) << f.message;
  }
  // Had OpenNoFollow kept its descriptor, that number would still be taken and the lowest free one
  // would be higher.
  EXPECT_EQ(free, LowestFreeDescriptor()) << "the descriptor was left open";
}

TEST(CFile, WideNamesAndModes) {
  ScratchDir dir;
  const std::string base = dir.path() + "/";
  // Each byte of base becomes one wide character, and the name ends in an e acute.
  const std::wstring wide = std::wstring(base.begin(), base.end()) + L"w\u00e9.txt";
  Kelu::stringEx sysPath;
  CCFile file;
  // The file is written and read back only when the e acute converts exactly to the system
  // encoding; otherwise the open must be refused.
  if (Kelu::ConvWStrToSysStrExact(sysPath, wstringEx(wide.c_str()), nullptr)) {
    const std::string path = kelu_test::Str(sysPath);
    file.Open(wide.c_str(), L"wb");
    file.Write("wide", 4);
    file.Flush();
    EXPECT_EQ("wide", ReadFile(path));
    file.Open(wstringEx(wide.c_str()), wstringEx(L"rb"));
    EXPECT_EQ('w', file.GetChar());
  } else {
    // The system encoding has no e acute: refused (WideFileNames tests this
    // under every locale).
    EXPECT_EQ(4, Catch<cfileExp>([&] { file.Open(wide.c_str(), L"wb"); }).code);
  }
  const Failure f = Catch<cfileExp>([&] { file.Open(L"/nonexistent/x", L"r"); });
  EXPECT_EQ(
      "CCFile::Open - failed open file\n  file name       : /nonexistent/x\n"
      "  opening mode    : r\n" +
          SystemLine(ENOENT),
      f.message);
}

TEST(CFile, BlocksAndCharactersToTheEnd) {
  ScratchDir dir;
  WriteFile(dir.File("f"), std::string(2500, 'x'));
  // The second byte, 0xFF, reads as char -1, the same value EOF has as a char, so only IsEof can
  // tell them apart.
  WriteFile(dir.File("g"), std::string("a\xff"));
  CCFile file;
  file.Open(dir.File("f").c_str(), "rb");
  char block[1024];
  // 2500 bytes read in blocks of 1024 come as 1024, 1024 and 452, then 0 at the end.
  for (size_t expect : {1024u, 1024u, 452u, 0u}) EXPECT_EQ(expect, file.Read(block, 1024));
  EXPECT_TRUE(file.IsEof());
  EXPECT_EQ(2500, file.GetSize());

  file.Open(dir.File("g").c_str(), "rb");
  EXPECT_EQ('a', file.GetChar());
  // The byte 0xFF comes back as -1 without setting end-of-file; the next GetChar, at the true end,
  // also gives -1 and does set it.
  EXPECT_EQ(static_cast<char>(-1), file.GetTChar());
  EXPECT_FALSE(file.IsEof()) << "the byte 0xFF";
  EXPECT_EQ(static_cast<char>(-1), file.GetChar());
  EXPECT_TRUE(file.IsEof());
}

TEST(CFile, ErrorIndicatorSticksUntilCleared) {
  ScratchDir dir;
  WriteFile(dir.File("f"), "data");
  CCFile file;
  file.Open(dir.File("f").c_str(), "r");
  // Writing to a stream opened with "r" throws code 9 and leaves the stream's error flag set, so
  // Read and GetChar then throw code 7 until ClearErr.
  const Failure put = Catch<cfileExp>([&] { file.PutChar('x'); });
  EXPECT_EQ(9, put.code);
  EXPECT_EQ(0u, put.message.find("CCFile::PutChar - failed putting char\n")) << put.message;
  char c;
  EXPECT_EQ(7, Catch<cfileExp>([&] { file.Read(&c, 1); }).code);
  EXPECT_EQ(7, Catch<cfileExp>([&] { file.GetChar(); }).code);
  file.ClearErr();
  EXPECT_EQ(1u, file.Read(&c, 1));
  // A zero-byte write returns 0 and does not throw.
  EXPECT_EQ(0u, file.Write("", 0));
}

TEST(CFile, PushedBackBytesComeBackWhateverTheirValue) {
  ScratchDir dir;
  WriteFile(dir.File("f"), "ab");
  CCFile file;
  file.Open(dir.File("f").c_str(), "rb");
  // Both bytes are negative as char; UnGetChar must push them back rather than take 0xFF for EOF.
  for (char c : {'\xe9', '\xff'}) {
    file.GetChar();
    file.UnGetChar(c);
    EXPECT_EQ(c, file.GetChar());
  }
  file.UnGetTChar('q');
  EXPECT_EQ('q', file.GetTChar());
}

TEST(CFile, WideCharacters) {
  ScratchDir dir;
  CCFile file;
  file.Open(dir.File("w").c_str(), "w+");
  file.PutWChar(L'H');
  file.PutWChar(L'i');
  file.SeekBegin(0);
  EXPECT_EQ(static_cast<wint_t>(L'H'), file.GetWChar());
  file.UnGetWChar(L'Z');
  EXPECT_EQ(static_cast<wint_t>(L'Z'), file.GetWChar());
  // Pushing back WEOF does not throw and pushes nothing, so the next read still gets 'i'.
  EXPECT_NO_THROW(file.UnGetWChar(static_cast<wchar_t>(WEOF)));
  EXPECT_EQ(static_cast<wint_t>(L'i'), file.GetWChar());
  EXPECT_EQ(WEOF, file.GetWChar());
}

// Where a cancellation can come (a process with another thread), a stream
// is opened by the library's own open and made on its descriptor: each mode
// places it, writes and keeps the file as fopen does. The modes that fail,
// counted.
int ModesOtherThanFopen(const std::string& path) {
  // A thread is started and joined first, so the process has had another thread, the condition
  // named above, before any stream is opened.
  std::thread([] {}).join();
  int failures = 0;
  for (const char* mode : {"r+", "w", "w+", "a", "a+", "ae", "a+b", "w+m"}) {
    WriteFile(path, "0123456789");
    // fopen sets the reference: the position after opening, the position after writing "X", and
    // the file's content afterwards.
    FILE* const stream = fopen(path.c_str(), mode);
    const long placed = ftell(stream);
    fputs("X", stream);
    fflush(stream);
    const long after = ftell(stream);
    fclose(stream);
    const std::string expected = ReadFile(path);
    WriteFile(path, "0123456789");
    CCFile file;
    file.Open(path.c_str(), mode);
    // Both the starting position and the position after the write must match fopen's, and so must
    // the content.
    const bool placedAlike = file.GetCurrentPos() == placed;
    file.Write("X", 1);
    file.Flush();
    const bool alike = placedAlike && file.GetCurrentPos() == after;
    // Letting go of the stream flushes it and closes it before the content is compared.
    file = CCFile();
    if (!alike || ReadFile(path) != expected) {
      fprintf(stderr, "%s: placed or written otherwise than by fopen\n", mode);
      ++failures;
    }
  }
  return failures;
}

TEST(CFile, EveryModeIsPlacedAndWrittenAsFopenDoesItWhereACancellationCanCome) {
  ScratchDir dir;
  const std::string path = dir.File("f");
  // Every mode must behave as fopen's does, so the child must count zero failures.
  EXPECT_EQ(0, kelu_test::RunInForkedChild([&] { return ModesOtherThanFopen(path); }));
}

TEST(CFile, PositionsAndTheirFailures) {
  ScratchDir dir;
  WriteFile(dir.File("f"), "0123456789");
  CCFile file;
  file.Open(dir.File("f").c_str(), "rb");
  // SeekEnd(-2) on 10 bytes lands at 8; GetSize leaves the position at 8; SeekCurrent(-5) then
  // gives 3.
  file.SeekEnd(-2);
  EXPECT_EQ(8, file.GetCurrentPos());
  EXPECT_EQ(10, file.GetSize());
  EXPECT_EQ(8, file.GetCurrentPos());
  file.SeekCurrent(-5);
  EXPECT_EQ(3, file.LargeGetCurrentPos());
  file.LargeSeekBegin(6);
  EXPECT_EQ('6', file.GetChar());

  // A negative position is refused with code 13 by both seeks, each with its own text.
  Failure f = Catch<cfileExp>([&] { file.SeekBegin(-1); });
  EXPECT_EQ(13, f.code);
  EXPECT_EQ("CCFile::SeekBegin - error occur when seeking\n  position = -1\n" + SystemLine(EINVAL),
            f.message);
  f = Catch<cfileExp>([&] { file.LargeSeekBegin(-1); });
  EXPECT_EQ(13, f.code);
  EXPECT_EQ(std::string("CCFile::LargeSeekBegin - failed set file position\n"
                        "  pos from begin of file = -1\n  system error is        : ") +
                strerror(EINVAL),
            f.message);
}

TEST(CFile, BufferingAndFlush) {
  ScratchDir dir;
  CCFile file;
  file.Open(dir.File("f").c_str(), "wb");
  // 0x100000010 does not fit in 32 bits, and the text shows a buffer size of 16, its low bits; 77
  // is not a buffering mode.
  const Failure f = Catch<cfileExp>([&] { file.SetBufOption(77, 0x100000010ULL, nullptr); });
  EXPECT_EQ(16, f.code);
  EXPECT_EQ(0u, f.message.find("CCFile::SetBufOption - failed set buffer\n"
                               "  mode            = 77\n  buf size        = 16\n"
                               "  system error is : "))
      << f.message;
  // The buffer is static, so it outlives the stream that uses it.
  static char buffer[4096];
  file.SetBufOption(_IOFBF, sizeof(buffer), buffer);
  file.Write("abc", 3);
  // With full buffering, the three bytes stay in memory until Flush.
  EXPECT_EQ("", ReadFile(dir.File("f"))) << "still in the buffer";
  file.Flush();
  EXPECT_EQ("abc", ReadFile(dir.File("f")));
}

int FailingClose(FILE* stream) {
  // The stream is really closed, so nothing leaks, and only then is failure reported with EIO.
  fclose(stream);
  errno = EIO;
  return EOF;
}

TEST(CFile, CloseFailureIsThrownByTheLastOwnerOutsideUnwinding) {
  ScratchDir dir;
  // Closing a null stream does not throw.
  CCFile::__Close(nullptr);
  ScopedSeam<int (*)(FILE*)> seam(Kelu::GetFilePosixCalls().fclose, FailingClose);
  // Destroying the copy closes nothing; destroying file, the last owner, calls the failing fclose
  // and throws code 6.
  Failure f = Catch<cfileExp>([&] {
    CCFile file;
    file.Open(dir.File("f").c_str(), "w");
    { CCFile copy(file); }  // not the last owner: nothing is closed
  });
  EXPECT_EQ(6, f.code);
  EXPECT_EQ("CCFile::__Close - failed close file\n" + SystemLine(EIO), f.message);

  // When the body already throws, the close failure during unwinding is not thrown, and the first
  // exception, code 1, arrives.
  f = Catch<cfileExp>([&] {
    CCFile file;
    file.Open(dir.File("f").c_str(), "w");
    throw cfileExp(stringEx("first"), 1);
  });
  EXPECT_EQ(1, f.code);
}

}  // namespace
