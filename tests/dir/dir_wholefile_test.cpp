// Whole-file read and write.
#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "common/seam.h"
#include "dir/dir.h"
#include "dir_test_util.h"
#include "dir_tree_util.h"
#include "file/posix_file.h"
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
