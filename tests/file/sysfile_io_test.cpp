// Reading, writing, positioning, sizing and truncating system files.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/seam.h"
#include "file/file_test_util.h"
#include "file/pipe.h"
#include "file/posix_file.h"
#include "file/sysfile.h"

namespace {

using Kelu::CPipe;
using Kelu::CSysFile;
using Kelu::stringEx;
using Kelu::sysfileExp;
using kelu_test::Catch;
using kelu_test::Failure;
using kelu_test::ReadFile;
using kelu_test::ScopedSeam;
using kelu_test::ScratchDir;
using kelu_test::WriteFile;

using namespace Kelu;  // the FILE_* constants

// A fixture holding the ten bytes "0123456789" in a file opened for reading and writing, so each
// test starts at position 0 of a known file.
class SysFileIo : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("data");
    WriteFile(path_, "0123456789");
    // The file already exists when it is opened, having been written just above.
    file_.Open(stringEx(path_.c_str()), FILE_ACCESS_READWRITE, 0, 0, 0666, 0);
  }

  ScratchDir dir_;
  std::string path_;
  // Held by pointer: the fixture's destructor may not throw, the file's may.
  std::unique_ptr<CSysFile> held_{new CSysFile};
  // Members are built in the order they are declared, so this reference is bound only after held_
  // holds its object; moving it above held_ would bind it to nothing.
  CSysFile& file_ = *held_;
};

TEST_F(SysFileIo, ReadWriteAndPositionsMoveTogether) {
  char buffer[16] = {};
  EXPECT_EQ(4u, file_.Read(buffer, 4));
  EXPECT_EQ("0123", std::string(buffer, 4));
  // Reading 4 bytes moves the position from 0 to 4; the write of "ab" then overwrites bytes 4 and
  // 5 and leaves it at 6, so SeekCurrent(-3) gives 3.
  EXPECT_EQ(4, file_.GetCurrentPos());
  EXPECT_EQ(2u, file_.Write("ab", 2));
  file_.SeekCurrent(-3);
  EXPECT_EQ(3, file_.GetCurrentPos());
  // From the end at 10, minus 1 is 9, where the last byte '9' lies.
  file_.SeekEnd(-1);
  EXPECT_EQ(1u, file_.Read(buffer, sizeof(buffer)));
  EXPECT_EQ('9', buffer[0]);
  EXPECT_EQ(0u, file_.Read(buffer, sizeof(buffer))) << "end of file";
  EXPECT_EQ(0u, file_.Read(buffer, 0));
  file_.SeekBegin(0);
  // 16 bytes are asked for and the 10 the file has come back.
  EXPECT_EQ(10u, file_.Read(buffer, sizeof(buffer))) << "a short count is returned as it is";
  file_.Flush();
  // The content shows that "ab" replaced "45" in place, not that it was inserted.
  EXPECT_EQ("0123ab6789", ReadFile(path_));
}

TEST_F(SysFileIo, GetSizeLeavesThePositionAlone) {
  file_.SeekBegin(3);
  EXPECT_EQ(10, file_.GetSize());
  EXPECT_EQ(3, file_.GetCurrentPos());
  // A position past the end is accepted; GetSize still reports 10 and leaves the position at 25.
  file_.SeekBegin(25);  // beyond the end
  EXPECT_EQ(10, file_.GetSize());
  EXPECT_EQ(25, file_.GetCurrentPos());
}

TEST_F(SysFileIo, ResizeCutsOrExtendsAtThePosition) {
  file_.SeekBegin(4);
  file_.ResizeToCurrentPos();
  EXPECT_EQ("0123", ReadFile(path_));
  EXPECT_EQ(4, file_.GetCurrentPos());
  file_.SeekBegin(6);
  // Growing from 4 to 6 bytes fills the new bytes with zeros.
  file_.ResizeToCurrentPos();
  EXPECT_EQ(std::string("0123\0\0", 6), ReadFile(path_));
  file_.SeekBegin(0);
  file_.ResizeToCurrentPos();
  EXPECT_EQ("", ReadFile(path_));
}

TEST_F(SysFileIo, NegativeSeekWrapsThePositionFailure) {
  // The message carries two layers: the CSysFile line, then after "@" the PosixSeekFile line with
  // the system error.
  const Failure f = Catch<sysfileExp>([&] { file_.SeekBegin(-1); });
  EXPECT_EQ(13, f.code);
  EXPECT_EQ(
      "CSysFile::SeekBegin - failed seeking in file\n  file path = " + path_ +
          "\n@ PosixSeekFile - error seek file pointer\n  sys error  = " + std::to_string(EINVAL) +
          "\n  error desc = invalide argument, or the resulting file offset would be "
          "negative for the file",
      f.message);
  // The position stays at 0, where SetUp left it.
  EXPECT_EQ(0, file_.GetCurrentPos()) << "a failed seek does not move";
}

// The wiping tool's road: exclusive direct and synchronous writes over the
// whole file, forced to the device, then the file cut to nothing.
TEST(SysFileWipeRoad, OverwriteFlushAndTruncate) {
  ScratchDir dir;
  const std::string path = dir.File("victim");
  WriteFile(path, std::string(3 * 4096, 's'));
  void* block = nullptr;
  // The block is 4096-aligned and each write is a whole 4096 bytes at a multiple of 4096, so the
  // direct writes meet the alignment such writes can need.
  ASSERT_EQ(0, posix_memalign(&block, 4096, 4096));
  std::memset(block, 0xFF, 4096);
  {
    CSysFile file;
    file.Open(stringEx(path.c_str()), FILE_ACCESS_WRITE, FILE_OPEN_EXISTING, FILE_SHARE_EXCLUSIVE,
              0666, FILE_OPTION_DIRECT | FILE_OPTION_SYNC);
    // While the exclusive open holds the file, an open asking for a shared lock is refused with
    // code 4.
    EXPECT_EQ(4, Catch<sysfileExp>([&] {
                   CSysFile reader;
                   reader.Open(stringEx(path.c_str()), FILE_ACCESS_READ, 0, FILE_SHARE_SHARED, 0666,
                               0);
                 }).code)
        << "nobody else opens the file with a sharing lock meanwhile";
    const int64_t size = file.GetSize();
    EXPECT_EQ(3 * 4096, size);
    file.SeekBegin(0);
    // For 3 * 4096 = 12288 bytes this writes three blocks, at 0, 4096 and 8192.
    for (int64_t done = 0; done < size; done += 4096) EXPECT_EQ(4096u, file.Write(block, 4096));
    file.Flush();
    EXPECT_EQ(std::string(3 * 4096, '\xff'), ReadFile(path));
    file.SeekBegin(0);
    // Back at 0, resizing to the position cuts the file to nothing.
    file.ResizeToCurrentPos();
    EXPECT_EQ(0, file.GetSize());
    file.Close();
  }
  // The block is freed only once the file that wrote from it is closed at the end of the scope
  // above.
  free(block);
  EXPECT_EQ("", ReadFile(path));
}

// Every operation on an object without a descriptor, with its code and first line.
TEST(SysFileIoWithoutDescriptor, EveryOperationFailsWithEbadf) {
  CSysFile file;
  char c;
  const std::string ebadf = "invalid file descriptor";
  struct Case {
    const char* name;
    int code;
    const char* first;
    std::function<void()> call;
  };
  // Resize fails while getting the position it would resize to, so it reports GetCurrentPos's code
  // 14 and message; size fails in the seek it uses, hence the PosixSeekFile layer.
  const std::vector<Case> cases = {
      {"read", 7, "CSysFile::Read - failed reading file\n  file path  = \n",
       [&] { file.Read(&c, 1); }},
      {"write", 9, "CSysFile::Write - ", [&] { file.Write(&c, 1); }},
      {"flush", 15, "CSysFile::Flush - failed flush the file\n", [&] { file.Flush(); }},
      {"size", 17, "CSysFile::GetSize - failed retrive file size\n  file path = \n@ PosixSeekFile",
       [&] { file.GetSize(); }},
      {"pos", 14, "CSysFile::GetCurrentPos - failed get current position\n",
       [&] { file.GetCurrentPos(); }},
      {"seek", 13, "CSysFile::SeekEnd - failed seeking in file\n", [&] { file.SeekEnd(0); }},
      {"resize", 14, "CSysFile::GetCurrentPos - ", [&] { file.ResizeToCurrentPos(); }},
  };
  for (const Case& k : cases) {
    const Failure f = Catch<sysfileExp>(k.call);
    EXPECT_EQ(k.code, f.code) << k.name;
    EXPECT_EQ(0u, f.message.find(k.first)) << f.message;
    EXPECT_NE(std::string::npos, f.message.find("error desc = " + ebadf)) << f.message;
    // Each refused call leaves EBADF in errno after the exception.
    EXPECT_EQ(EBADF, errno) << k.name << ": errno is left as the call set it";
  }
}

TEST(SysFileIoOnPipes, PositionsFailWithEspipeAndWritesToNoReaderWithCode34) {
  CPipe in, out;
  CPipe::CreatePair(in, out, 0, false);
  const std::string espipe = "the fildes argument is associated with a pipe, fifo, or socket";
  // Asking a pipe for its size, its position or a seek fails with codes 17, 14 and 13.
  EXPECT_EQ(17, Catch<sysfileExp>([&] { out.GetSize(); }).code);
  EXPECT_EQ(14, Catch<sysfileExp>([&] { out.GetCurrentPos(); }).code);
  const Failure seek = Catch<sysfileExp>([&] { out.SeekCurrent(1); });
  EXPECT_EQ(13, seek.code);
  EXPECT_NE(std::string::npos, seek.message.find(espipe)) << seek.message;

  // With the reading end closed, the write finds no reader and fails with EPIPE, reported as code
  // 34 with the pipe's name as the path.
  in.Close();
  const Failure broken = Catch<sysfileExp>([&] { out.Write("x", 1); });
  EXPECT_EQ(34, broken.code);
  EXPECT_NE(std::string::npos,
            broken.message.find(
                "  file path  = unnamed pipe for sending\n  error code = " + std::to_string(EPIPE) +
                "\n  error desc = error writing pipe, pipe has been broken"))
      << broken.message;
}

// What has no device behind it (a pipe, a socket, a character device) has
// nothing to force: fsync refuses it with EINVAL, and a flush of it is no
// failure. A regular file that refuses is one.
int RefusedFsync(int) {
  // A refusal with EINVAL that the test puts in place of fsync.
  errno = EINVAL;
  return -1;
}

TEST(SysFileFlush, PipesSocketsAndDevicesHaveNothingToForce) {
  CPipe in, out;
  CPipe::CreatePair(in, out, 0, false);
  int pair[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
  // The socket end is wrapped as a CSysFile named "socket", so Flush goes through the same path as
  // for files.
  CSysFile socket(pair[0], stringEx("socket"));
  CSysFile null;
  null.Open(stringEx("/dev/null"), FILE_ACCESS_WRITE, 0, 0, 0666, 0);
  struct Case {
    const char* what;
    CSysFile* file;
  };
  const Case kCases[] = {
      {"pipe", &out}, {"pipe's reading end", &in}, {"socket", &socket}, {"/dev/null", &null}};
  for (const Case& c : kCases) {
    EXPECT_NO_THROW(c.file->Flush()) << c.what;
  }
  ScratchDir dir;
  CSysFile file;
  file.Open(stringEx(dir.File("regular").c_str()), FILE_ACCESS_WRITE, FILE_CREATE, 0, 0666, 0);
  // fsync is replaced only after the pipe, socket and device cases have used the real one, so
  // EINVAL here comes from a regular file and must be a failure, code 15.
  ScopedSeam<int (*)(int)> seam(Kelu::GetFilePosixCalls().fsync, RefusedFsync);
  EXPECT_EQ(15, Catch<sysfileExp>([&] { file.Flush(); }).code);
  close(pair[0]);
  close(pair[1]);
}

int interrupts;
// Fails with EINTR as long as interrupts is above zero, counting it down, then reads for real.
ssize_t InterruptedRead(int fd, void* buffer, size_t length) {
  if (interrupts > 0) {
    --interrupts;
    errno = EINTR;
    return -1;
  }
  return read(fd, buffer, length);
}
int NoSpace(int, off_t) {
  errno = ENOSPC;
  return -1;
}

TEST_F(SysFileIo, InterruptedCallsRestartAndUnknownErrnoGetsTheSystemText) {
  // Three interrupted reads come before the real one; Read restarting after each gives 4 bytes and
  // uses the counter up to 0.
  interrupts = 3;
  {
    ScopedSeam<ssize_t (*)(int, void*, size_t)> seam(Kelu::GetFilePosixCalls().read,
                                                     InterruptedRead);
    char buffer[4];
    EXPECT_EQ(4u, file_.Read(buffer, 4));
    EXPECT_EQ(0, interrupts);
  }
  ScopedSeam<int (*)(int, off_t)> seam(Kelu::GetFilePosixCalls().ftruncate, NoSpace);
  // The read above left the position at 4, which the message shows as the size to resize to.
  const Failure f = Catch<sysfileExp>([&] { file_.ResizeToCurrentPos(); });
  EXPECT_EQ(23, f.code);
  // ENOSPC has no text of its own here, so the description is "unexpect system error: " followed
  // by the system's text.
  EXPECT_EQ("CSysFile::ResizeToCurrentPos - failed set file size\n  file path  = " + path_ +
                "\n  resize to  = 4\n  error code = " + std::to_string(ENOSPC) +
                "\n  error desc = unexpect system error: " + std::strerror(ENOSPC),
            f.message);
}

}  // namespace
