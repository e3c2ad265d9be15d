// Line breaks, system error texts and the small platform helpers.
#include "misc/sysutil.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include <stdexcept>
#include <string>

#include "common/text.h"

namespace {

using Kelu::DetectLineBreak;
using Kelu::DetectLineBreakW;
using Kelu::stringEx;
using Kelu::wstringEx;
using kelu_test::Str;

// A seekable source over a byte string; can be told to fail its reads.
class StringSource : public Kelu::TSeekableSource {
 public:
  // pos lets a test start the source part way through its bytes.
  explicit StringSource(std::string bytes, int64_t pos = 0) : bytes_(std::move(bytes)), pos_(pos) {}

  bool IsOk() override { return true; }
  bool IsEof() override { return pos_ >= static_cast<int64_t>(bytes_.size()); }
  size_t Read(void* buffer, size_t length) override {
    // A failing read throws rather than returning short, so callers must catch the exception to
    // keep going.
    if (fail_reads) throw std::runtime_error("read failed");
    // A read copies whatever remains from pos, up to length, and moves pos past it.
    size_t n = bytes_.size() - static_cast<size_t>(pos_);
    if (n > length) n = length;
    memcpy(buffer, bytes_.data() + pos_, n);
    pos_ += static_cast<int64_t>(n);
    return n;
  }
  void SeekBegin(const int64_t& offset) override { pos_ = offset; }
  void SeekCurrent(const int64_t& offset) override { pos_ += offset; }
  // The offset is taken from the size, so SeekEnd(0) puts pos at the end.
  void SeekEnd(const int64_t& offset) override {
    pos_ = static_cast<int64_t>(bytes_.size()) + offset;
  }
  int64_t GetCurrentPos() override { return pos_; }
  int64_t GetSize() override { return static_cast<int64_t>(bytes_.size()); }

  bool fail_reads = false;

 private:
  std::string bytes_;
  int64_t pos_;
};

// In the cases shown, the break seen most often wins, and no break gives "\n". Ties go to "\n"
// over "\r" and to either over "\r\n". For example, "a\r\nb\r" counts one "\r\n" and one "\r",
// giving "\r". "a\n\r" counts an LF and a CR, not a CRLF.
TEST(SysUtil, DetectLineBreakCountsTheProbe) {
  struct Case {
    const char* bytes;
    const char* expect;
  } const kCases[] = {
      {"", "\n"},          {"abc", "\n"},      {"a\r\nb\r\n", "\r\n"}, {"a\nb\r\n", "\n"},
      {"a\rb\rc\n", "\r"}, {"a\r\nb\r", "\r"}, {"a\n\r", "\n"},        {"a\r", "\r"},
  };
  for (const Case& c : kCases) {
    StringSource source(c.bytes);
    EXPECT_EQ(c.expect, Str(DetectLineBreak(source, 0))) << c.bytes;
  }
}

// After a probe, the source is left at 0, not at its starting position 1. A source already at its
// end is not probed, and it stays at 3.
TEST(SysUtil, DetectLineBreakRewindsAfterAProbeOnly) {
  StringSource moved("x\r\ny\r\n", 1);
  EXPECT_EQ("\r\n", Str(DetectLineBreak(moved, 0)));
  EXPECT_EQ(0, moved.GetCurrentPos());
  StringSource at_end("a\r\n", 3);
  EXPECT_EQ("\n", Str(DetectLineBreak(at_end, 0)));
  EXPECT_EQ(3, at_end.GetCurrentPos());
}

// With 0, the probe ends by byte 8192, so the three "\r" after it go unseen. With 4, only "ab\r\r"
// is read, giving "\r". The whole text would count two "\n" against one "\r" and one "\r\n".
TEST(SysUtil, DetectLineBreakSeesOnlyTheProbe) {
  std::string bytes(8192, 'a');
  bytes += "\r\r\r";
  StringSource source(bytes);
  EXPECT_EQ("\n", Str(DetectLineBreak(source, 0)));
  StringSource small("ab\r\r\n\n\n");
  EXPECT_EQ("\r", Str(DetectLineBreak(small, 4)));
}

// The exception from Read is caught and answered with "\n".
TEST(SysUtil, DetectLineBreakTurnsFailuresIntoLineFeed) {
  StringSource source("a\r\n");
  source.fail_reads = true;
  EXPECT_EQ("\n", Str(DetectLineBreak(source, 0)));
}

TEST(SysUtil, WideDetectionReadsFourByteCharacters) {
  const wchar_t text[] = L"a\r\nb\r\n";
  // The size drops the terminator. The bytes are four-byte wchar_t units, so the trailing "xy"
  // forms no whole unit.
  std::string bytes(reinterpret_cast<const char*>(text), sizeof(text) - sizeof(wchar_t));
  bytes += "xy";  // a partial character at the end is ignored
  StringSource source(bytes);
  const wstringEx result = DetectLineBreakW(source, 0);
  EXPECT_EQ(std::wstring(L"\r\n"), std::wstring(result.c_str(), result.size()));
  StringSource cr(std::string(reinterpret_cast<const char*>(L"a\r"), 2 * sizeof(wchar_t)));
  EXPECT_EQ(L'\r', DetectLineBreakW(cr, 0).c_str()[0]);
}

TEST(SysUtil, SysLineBreakIsOneLineFeed) {
  EXPECT_EQ("\n", Str(Kelu::GetSysLineBreak()));
  EXPECT_EQ(1u, Kelu::GetSysLineBreakW().size());
  EXPECT_EQ(L'\n', Kelu::GetSysLineBreakW().c_str()[0]);
}

// Even an unknown code gets a non-empty text.
TEST(SysUtil, SysErrorDescIsTheCLibraryText) {
  EXPECT_EQ(strerror(ENOENT), Str(Kelu::GetSysErrorDesc(ENOENT)));
  EXPECT_FALSE(Kelu::GetSysErrorDesc(123456).empty());
  errno = EACCES;
  EXPECT_EQ(EACCES, Kelu::GetLastSysError());
}

// Only the first flag is set, so SIGUSR1 is ignored and SIGUSR2 is not. raise succeeding shows
// that the process survives the signal. The disposition stays for the rest of the test run.
TEST(SysUtil, IgnoreUserSignalsSetsTheDispositions) {
  Kelu::IgnoreUserSignals(true, false);
  struct sigaction action;
  sigaction(SIGUSR1, nullptr, &action);
  EXPECT_EQ(SIG_IGN, action.sa_handler);
  sigaction(SIGUSR2, nullptr, &action);
  EXPECT_NE(SIG_IGN, action.sa_handler);
  EXPECT_EQ(0, raise(SIGUSR1));
}

TEST(SysUtil, ExecSysCmdReturnsTheStatus) {
  const int status = Kelu::ExecSysCmd("exit 3");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(3, WEXITSTATUS(status));
}

TEST(SysUtil, WideCommandAndThreadCaches) {
  const int status = Kelu::ExecSysCmd(wstringEx(L"exit 4"));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(4, WEXITSTATUS(status));
  // A second release right after the first must be harmless.
  Kelu::ReleaseThreadCaches();
  Kelu::ReleaseThreadCaches();
}

}  // namespace
