// Whole-file read and write.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "common/fresh.h"
#include "common/sanitizer.h"
#include "common/seam.h"
#include "dir/dir.h"
#include "dir_test_util.h"
#include "dir_tree_util.h"
#include "file/posix_file.h"
#include "file/sysfile.h"
#include "string/klexp.h"

namespace {

using Kelu::byteEx;
using Kelu::CDir;
using Kelu::stringEx;
using Kelu::wstringEx;
using kelu_test::CatchDirExp;
using kelu_test::ReadText;
using kelu_test::S;
using kelu_test::ScopedSeam;
using kelu_test::Str;
using kelu_test::TempDir;
using kelu_test::WriteText;

class DirWholeFile : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(tmp_.path().empty()); }
  TempDir tmp_;
};

TEST_F(DirWholeFile, EachBufferTypeMakesTheRoundTrip) {
  const std::string f = tmp_ / "f";
  std::string raw(70000, '\0');
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char>(i % 253);

  const stringEx narrow(raw.data(), raw.size());
  CDir::WriteFile(S(f), narrow, true, false);
  EXPECT_EQ(raw, ReadText(f));
  stringEx narrowBack("old content");
  CDir::ReadFile(S(f), narrowBack);
  EXPECT_TRUE(narrowBack == narrow);

  const byteEx bytes(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  CDir::WriteFile(S(f), bytes, false, false);
  byteEx bytesBack;
  CDir::ReadFile(S(f), bytesBack);
  EXPECT_TRUE(bytesBack == bytes);

  const wstringEx wide(L"\u00e9t\u00e9 \U0001F600");
  CDir::WriteFile(S(f), wide, false, false);
  EXPECT_EQ(wide.size() * sizeof(wchar_t), ReadText(f).size());
  wstringEx wideBack;
  CDir::ReadFile(S(f), wideBack);
  EXPECT_TRUE(wideBack == wide);
}

TEST_F(DirWholeFile, WideReadsDropATrailingPartOfAUnit) {
  const std::string f = tmp_ / "ten";
  ASSERT_TRUE(WriteText(f, "0123456789"));
  wstringEx wide;
  CDir::ReadFile(S(f), wide);
  EXPECT_EQ(2u, wide.size());
  ASSERT_TRUE(WriteText(f, ""));
  CDir::ReadFile(S(f), wide);
  EXPECT_TRUE(wide.empty());
  byteEx bytes;
  CDir::ReadFile(S(f), bytes);
  EXPECT_TRUE(bytes.empty());
}

TEST_F(DirWholeFile, WritingReplacesOrAppends) {
  const std::string f = tmp_ / "f";
  ASSERT_TRUE(WriteText(f, "a much longer text"));
  CDir::WriteFile(S(f), stringEx("abc"), false, false);
  EXPECT_EQ("abc", ReadText(f));
  CDir::WriteFile(S(f), stringEx("def"), false, true);
  EXPECT_EQ("abcdef", ReadText(f));
  CDir::WriteFile(S(f), stringEx(), false, false);
  EXPECT_EQ("", ReadText(f));
  CDir::WriteFile(S(tmp_ / "new"), stringEx(), false, false);
  EXPECT_EQ("", ReadText(tmp_ / "new"));

  CDir dir;
  dir.Open(S(tmp_.path()), false, false);
  dir.WriteFileHere("here", stringEx("xyz"), false, false);
  stringEx back;
  dir.ReadFileHere("here", back);
  EXPECT_EQ("xyz", Str(back));
}

// The close of a file written without flush is where a file system that
// writes back late (NFS) reports a failed write: it fails the call, as a
// failed flush does. The close of what was only read is not looked at.
TEST_F(DirWholeFile, AFailedCloseOfAWrittenFileIsReported) {
  ASSERT_EQ(0, mkdir((tmp_ / "tree").c_str(), 0755));
  ASSERT_TRUE(WriteText(tmp_ / "tree/f", "tree"));
  const struct {
    const char* what;
    std::function<void()> call;
  } kCases[] = {
      {"WriteFile", [&] { CDir::WriteFile(S(tmp_ / "f"), stringEx("abc"), false, false); }},
      {"WriteFile with flush",
       [&] { CDir::WriteFile(S(tmp_ / "f"), stringEx("abc"), true, false); }},
      {"DuplicateDir",
       [&] { CDir::DuplicateDir(S(tmp_ / "tree"), S(tmp_ / "copy"), false, true, true, false); }},
  };
  ScopedSeam<int (*)(int)> failing(Kelu::GetFilePosixCalls().close, [](int fd) {
    const int flags = fcntl(fd, F_GETFL);
    const int rc = ::close(fd);
    if (rc != 0 || flags == -1 || (flags & O_ACCMODE) == O_RDONLY) return rc;
    errno = EIO;
    return -1;
  });
  for (const auto& c : kCases) {
    std::string failure;
    try {
      c.call();
    } catch (const Kelu::klExp& e) {
      failure = Str(e.message);
    }
    EXPECT_NE(std::string::npos, failure.find(" = 5\n")) << c.what << ": " << failure;
  }
  EXPECT_FALSE(kelu_test::Exists(tmp_ / "copy/f"));
}

TEST_F(DirWholeFile, FailuresLeaveTheBufferEmpty) {
  stringEx out("previous");
  try {
    CDir::ReadFile(S(tmp_ / "none"), out);
    ADD_FAILURE() << "no exception";
  } catch (const Kelu::sysfileExp& e) {
    EXPECT_EQ(4, e.code);
  }
  EXPECT_TRUE(out.empty());

  out = "previous";
  kelu_test::Thrown t = CatchDirExp([&] { CDir::ReadFile(stringEx(), out); });
  EXPECT_EQ(2, t.code);
  EXPECT_EQ("CDir::ReadFile - read what ?", t.message);
  EXPECT_TRUE(out.empty());
  t = CatchDirExp([&] { CDir::WriteFile(stringEx(), stringEx("x"), false, false); });
  EXPECT_EQ(2, t.code);
  EXPECT_EQ("CDir::WriteFile - write what ?", t.message);
}

TEST_F(DirWholeFile, ShortTransfersAreCompleted) {
  const std::string f = tmp_ / "f";
  const std::string text(10000, 'k');
  {
    ScopedSeam<ssize_t (*)(int, const void*, size_t)> shortWrites(
        Kelu::GetFilePosixCalls().write,
        [](int fd, const void* p, size_t n) { return ::write(fd, p, n < 7 ? n : 7); });
    CDir::WriteFile(S(f), stringEx(text.c_str()), false, false);
  }
  EXPECT_EQ(text, ReadText(f));
  ScopedSeam<ssize_t (*)(int, void*, size_t)> shortReads(
      Kelu::GetFilePosixCalls().read,
      [](int fd, void* p, size_t n) { return ::read(fd, p, n < 5 ? n : 5); });
  stringEx back;
  CDir::ReadFile(S(f), back);
  EXPECT_EQ(text, Str(back));
}

TEST_F(DirWholeFile, AWriteThatTakesNothingFailsAsNoSpace) {
  ScopedSeam<ssize_t (*)(int, const void*, size_t)> full(
      Kelu::GetFilePosixCalls().write, [](int, const void*, size_t) -> ssize_t { return 0; });
  try {
    CDir::WriteFile(S(tmp_ / "f"), stringEx("abc"), false, false);
    ADD_FAILURE() << "no exception";
  } catch (const Kelu::sysfileExp& e) {
    EXPECT_EQ(9, e.code);
    EXPECT_EQ("CSysFile::Write - failed writing file\n  file path  = " + tmp_ / "f" +
                  "\n  bytes left = 3\n  error code = 28\n  error desc = the file takes no more bytes",
              Str(e.message));
  }
}

// What a read of path into each buffer type throws: 0 when nothing, else the
// code of the fileExp, whose message must begin with head; -1 for anything
// else. Every buffer must be empty afterwards.
int ReadRefusal(const std::string& path, const std::string& head) {
  int code = 0;
  stringEx narrow("previous");
  wstringEx wide(L"previous");
  byteEx bytes(reinterpret_cast<const unsigned char*>("previous"), 8);
  for (int form = 0; form < 3; ++form) {
    try {
      if (form == 0) CDir::ReadFile(S(path), narrow);
      if (form == 1) CDir::ReadFile(S(path), wide);
      if (form == 2) CDir::ReadFile(S(path), bytes);
      return 0;
    } catch (const Kelu::fileExp& e) {
      if (Str(e.message).compare(0, head.size(), head) != 0) {
        fprintf(stderr, "%s\n", Str(e.message).c_str());
        return -1;
      }
      code = e.code;
    } catch (...) {
      return -1;
    }
  }
  return narrow.empty() && wide.empty() && bytes.empty() ? code : -1;
}

// A directory, a FIFO (without a writer: opening it would wait for one) and
// a device are refused with their reason, each in a child with a time bound,
// also a FIFO put in a regular file's place after it was looked at; so is a
// sparse file larger than memory, before anything is allocated.
TEST_F(DirWholeFile, WhatIsNoRegularFileOrTooLargeIsRefused) {
  ASSERT_EQ(0, mkfifo((tmp_ / "fifo").c_str(), 0600));
  const std::string swapped = kelu_test::FifoAtOpen::Path() = tmp_ / "swapped";
  ASSERT_TRUE(WriteText(swapped, "regular"));
  const std::string sparse = tmp_ / "sparse";
  const int fd = open(sparse.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_LE(0, fd);
  const bool made = ftruncate(fd, off_t(1) << 40) == 0;  // 1 TiB
  close(fd);
  const struct {
    std::string path;
    std::string head;
    bool swap = false;
  } kCases[] = {
      {tmp_.path(), "CDir::ReadFile - not a regular file\n  file path = " + tmp_.path() +
                        "\n  file type = directory"},
      {"/etc", "CDir::ReadFile - not a regular file\n  file path = /etc\n"},
      {tmp_ / "fifo", "CDir::ReadFile - not a regular file\n  file path = " + tmp_ / "fifo" +
                          "\n  file type = fifo"},
      {"/dev/zero",
       "CDir::ReadFile - not a regular file\n  file path = /dev/zero\n"
       "  file type = character device"},
      {made ? sparse : std::string(),
       "CDir::ReadFile - the file is too large to hold\n  file path = " + sparse +
           "\n  file size = 1099511627776"},
      {swapped,
       "CDir::ReadFile - not a regular file\n  file path = " + swapped + "\n  file type = fifo",
       true},
  };
  for (const auto& c : kCases) {
    if (c.path.empty()) continue;
    EXPECT_EQ(Kelu::SYSFILE_ERR_READ, kelu_test::RunInForkedChild(
                                          [&] {
                                            ScopedSeam<int (*)(int, const char*, int, mode_t)>
                                                swap(Kelu::GetFilePosixCalls().openat,
                                                     c.swap ? kelu_test::FifoAtOpen::OpenAt
                                                            : Kelu::GetFilePosixCalls().openat);
                                            return ReadRefusal(c.path, c.head);
                                          },
                                          20))
        << c.path;
  }
}

// What a write of "data" to path in each form (narrow, wide, byte; static and
// instance) throws, append or not: 0 when nothing, else the code of the
// fileExp, whose message must begin with head; -1 for anything else.
int WriteRefusal(const std::string& path, const std::string& head) {
  const size_t slash = path.rfind('/');
  CDir dir;
  dir.Open(S(path.substr(0, slash)), false, false);
  const stringEx name(path.substr(slash + 1).c_str());
  const stringEx narrow("data");
  const wstringEx wide(L"data");
  const byteEx bytes(reinterpret_cast<const unsigned char*>("data"), 4);
  const std::function<void(bool append)> kForms[] = {
      [&](bool append) { CDir::WriteFile(S(path), narrow, false, append); },
      [&](bool append) { CDir::WriteFile(S(path), wide, false, append); },
      [&](bool append) { CDir::WriteFile(S(path), bytes, true, append); },
      [&](bool append) { dir.WriteFileHere(name, narrow, false, append); },
      [&](bool append) { dir.WriteFileHere(name, wide, true, append); },
      [&](bool append) { dir.WriteFileHere(name, bytes, false, append); },
  };
  int code = 0;
  for (int form = 0; form < 12; ++form) {
    try {
      kForms[form / 2](form % 2 == 1);
      fprintf(stderr, "form %d: nothing thrown\n", form);
      return 0;
    } catch (const Kelu::fileExp& e) {
      if (Str(e.message).compare(0, head.size(), head) != 0) {
        fprintf(stderr, "form %d: %s\n", form, Str(e.message).c_str());
        return -1;
      }
      code = e.code;
    } catch (...) {
      return -1;
    }
  }
  return code;
}

// A FIFO at the name (another user's, in a shared directory), reached
// directly or through a link, or put in a regular file's place after it was
// looked at, and a device: each is refused with its reason before anything
// is written or waited for (a FIFO without a reader would keep the open
// waiting), and stays as it was. Each in a child with a time bound.
TEST_F(DirWholeFile, WritingRefusesWhatIsNoRegularFileWithoutWaiting) {
  const std::string fifo = tmp_ / "fifo";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0666));
  ASSERT_EQ(0, symlink("fifo", (tmp_ / "link").c_str()));
  const std::string swapped = kelu_test::FifoAtOpen::Path() = tmp_ / "swapped";
  ASSERT_TRUE(WriteText(swapped, "regular"));
  // A device of /dev/null's numbers; only root may make one.
  const std::string device = tmp_ / "null";
  const bool madeDevice = mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  const struct {
    std::string path;
    std::string shown;
    const char* type;
    bool swap;
  } kCases[] = {
      {fifo, fifo, "fifo", false},
      {tmp_ / "link", tmp_ / "link", "fifo", false},
      {swapped, swapped, "fifo", true},
      {madeDevice ? device : std::string(), device, "character device", false},
  };
  for (const auto& c : kCases) {
    if (c.path.empty()) continue;
    const std::string head = "CDir::WriteFile - not a regular file\n  file path = " + c.shown +
                             "\n  file type = " + c.type;
    EXPECT_EQ(Kelu::SYSFILE_ERR_WRITE,
              kelu_test::RunInForkedChild(
                  [&] {
                    ScopedSeam<int (*)(int, const char*, int, mode_t)> swap(
                        Kelu::GetFilePosixCalls().openat,
                        c.swap ? kelu_test::FifoAtOpen::OpenAt : Kelu::GetFilePosixCalls().openat);
                    return WriteRefusal(c.path, head);
                  },
                  20))
        << c.path;
    struct stat st;
    EXPECT_EQ(0, stat(c.path.c_str(), &st)) << c.path;
    EXPECT_FALSE(S_ISREG(st.st_mode)) << c.path;
  }
}

// A sparse file of 4 GiB read where the address space leaves 256 MiB: the
// declared exception, and the process goes on. (The sanitizers reserve
// address space that no such limit leaves room for.)
TEST_F(DirWholeFile, AFileLargerThanTheAddressSpaceAllowsIsRefused) {
  if (kelu_test::kSanitized) GTEST_SKIP() << "an address space limit stops the sanitizers";
  const std::string sparse = tmp_ / "sparse";
  const int fd = open(sparse.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_LE(0, fd);
  ASSERT_EQ(0, ftruncate(fd, off_t(4) << 30));
  close(fd);
  const int status = kelu_test::RunInForkedChild([&] {
    FILE* statm = fopen("/proc/self/statm", "r");
    long pages = 0;
    if (statm == nullptr || fscanf(statm, "%ld", &pages) != 1) return 2;
    fclose(statm);
    struct rlimit cap;
    cap.rlim_cur = cap.rlim_max =
        static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (256u << 20);
    if (setrlimit(RLIMIT_AS, &cap) != 0) return 3;
    return ReadRefusal(sparse, "CDir::ReadFile - the file is too large to hold\n");
  });
  EXPECT_EQ(Kelu::SYSFILE_ERR_READ, status);
}

// Files whose reported size is not their content (0 for most of /proc) are
// read to their end, in every buffer type.
TEST_F(DirWholeFile, ProcFilesAreReadToTheirEnd) {
  const std::string environ = ReadText("/proc/self/environ");
  ASSERT_FALSE(environ.empty());
  stringEx narrow;
  CDir::ReadFile(S("/proc/self/environ"), narrow);
  EXPECT_TRUE(Str(narrow) == environ) << narrow.size() << " of " << environ.size() << " bytes";
  byteEx bytes;
  CDir::ReadFile(S("/proc/self/cmdline"), bytes);
  EXPECT_EQ(ReadText("/proc/self/cmdline"),
            std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  wstringEx wide;
  CDir::ReadFile(S("/proc/self/environ"), wide);
  EXPECT_EQ(environ.size() / sizeof(wchar_t), wide.size());
  EXPECT_EQ(0, memcmp(environ.data(), wide.data(), wide.size() * sizeof(wchar_t)));
  // lseek to the end fails on this one.
  CDir::ReadFile(S("/proc/cpuinfo"), narrow);
  EXPECT_EQ(0u, Str(narrow).find("processor")) << Str(narrow).substr(0, 80);
}

// A regular file that reports no size and never ends: reading stops at the
// bound of endless sources with the declared exception.
TEST_F(DirWholeFile, AnEndlessFileStopsAtTheBound) {
  const std::string f = tmp_ / "endless";
  ASSERT_TRUE(WriteText(f, ""));
  ScopedSeam<ssize_t (*)(int, void*, size_t)> endless(
      Kelu::GetFilePosixCalls().read, [](int, void*, size_t n) -> ssize_t {
        return static_cast<ssize_t>(n < (1 << 20) ? n : 1 << 20);
      });
  byteEx bytes(reinterpret_cast<const unsigned char*>("previous"), 8);
  try {
    CDir::ReadFile(S(f), bytes);
    ADD_FAILURE() << "no exception";
  } catch (const Kelu::fileExp& e) {
    EXPECT_EQ(Kelu::SYSFILE_ERR_READ, e.code);
    EXPECT_EQ("CDir::ReadFile - the file is too large to hold\n  file path = " + f +
                  "\n  file size = 134217728",
              Str(e.message));
  }
  EXPECT_TRUE(bytes.empty());
}

TEST_F(DirWholeFile, TheQuietReaderAppendsOrEmpties) {
  const std::string f = tmp_ / "f";
  const std::string text(3000, 'm');
  ASSERT_TRUE(WriteText(f, text));
  byteEx scratch;
  stringEx out("head:");
  CDir::__ReadWholeFile(scratch, out, S(f));
  EXPECT_EQ("head:" + text, Str(out));
  CDir::__ReadWholeFile(scratch, out, S(tmp_ / "none"));
  EXPECT_TRUE(out.empty());
}

}  // namespace
