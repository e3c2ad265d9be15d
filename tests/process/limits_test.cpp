/*
 * Tests CProcess limit, time, memory and user-name queries, and the program path and command-line
 * helpers. Values are checked against direct POSIX calls, and failures against exact procExp codes
 * and message text. Limits are read or set only on the calling process; for a child, each call is
 * expected to be refused with a message naming both pids. KeepFileLimits restores RLIMIT_NOFILE so
 * changes do not leak into later tests. ScopedSeam swaps entries of GetProcessPosixCalls to force
 * lookup failures.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdint.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "common/seam.h"
#include "process/child_util.h"
#include "process/posix_process.h"
#include "process/process.h"
#include "process/progpath.h"

namespace {

using Kelu::CProcess;
using Kelu::CTime;
using Kelu::CTimeSpan;
using Kelu::GetProcessPosixCalls;
using Kelu::procExp;
using Kelu::stringEx;
using kelu_test::ChildTest;
using kelu_test::ExpectProcExp;
using kelu_test::Lines;
using kelu_test::ScopedSeam;

// Copying by size keeps any embedded NUL, so messages are compared in full. N formats numbers for
// the expected message lines.
std::string S(const stringEx& s) { return std::string(s.c_str(), s.size()); }
std::string N(uint64_t v) { return std::to_string(v); }

// Puts the open-descriptor limits back at the end of a scope.
class KeepFileLimits {
 public:
  // The limits are saved on construction and restored by the destructor, which also runs when a
  // failed ASSERT returns early from the test.
  KeepFileLimits() { getrlimit(RLIMIT_NOFILE, &saved_); }
  ~KeepFileLimits() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  struct rlimit saved_;
};

using ProcessLimits = ChildTest;

TEST_F(ProcessLimits, FileLimitsAreSetAndReadBack) {
  KeepFileLimits keep;
  CProcess self;
  uint64_t soft = 0;
  uint64_t hard = 0;
  self.GetFileOpenLimits(soft, hard);
  // The test lowers the soft limit to 64, so the hard limit must allow at least that.
  ASSERT_GE(hard, 64u);
  self.SetFileOpenLimits(64, hard);
  uint64_t soft2 = 0;
  uint64_t hard2 = 0;
  self.GetFileOpenLimits(soft2, hard2);
  EXPECT_EQ(64u, soft2);
  // Only the soft limit moved; the hard limit reads back unchanged.
  EXPECT_EQ(hard, hard2);
}

TEST_F(ProcessLimits, MemoryLimitsWithoutALimitReadAsSizeMax) {
  struct rlimit limit;
  ASSERT_EQ(0, getrlimit(RLIMIT_AS, &limit));
  // SIZE_MAX is expected only when the address-space limit is RLIM_INFINITY, so any other limit
  // skips the test.
  if (limit.rlim_cur != RLIM_INFINITY || limit.rlim_max != RLIM_INFINITY) {
    GTEST_SKIP() << "an address-space limit is set";
  }
  CProcess self;
  uint64_t soft = 0;
  uint64_t hard = 0;
  self.GetMemSizeLimits(soft, hard);
  EXPECT_EQ(SIZE_MAX, soft);
  EXPECT_EQ(SIZE_MAX, hard);
  // Set and read back, then lifted again.
  self.SetMemSizeLimits(uint64_t(1) << 40, SIZE_MAX);
  self.GetMemSizeLimits(soft, hard);
  EXPECT_EQ(uint64_t(1) << 40, soft);
  // Lifting the limit again keeps the 1 TiB soft limit from affecting later tests.
  self.SetMemSizeLimits(SIZE_MAX, SIZE_MAX);
}

// Codes 20 and 29 belong to SetMemSizeLimits and SetFileOpenLimits. Errno 22 is EINVAL and errno 1
// is EPERM.
TEST_F(ProcessLimits, RefusedChangesNameTheirLimits) {
  KeepFileLimits keep;
  CProcess self;
  // A soft limit above the hard one.
  ExpectProcExp(20,
                Lines({"SetResLimit - failed set resource limit", "  res type   = " + N(RLIMIT_AS),
                       "  soft limit = 2000000", "  hard limit = 1000000", "  error code = 22",
                       "  error desc = invalid resource type, or current usage is already higher "
                       "than the limit"}),
                [&] { self.SetMemSizeLimits(2000000, 1000000); });
  // No limit on descriptors is more than the system allows anyone.
  ExpectProcExp(
      29,
      Lines({"SetResLimit - failed set resource limit", "  res type   = " + N(RLIMIT_NOFILE),
             "  soft limit = 18446744073709551615", "  hard limit = 18446744073709551615",
             "  error code = 1", "  error desc = permission denied"}),
      [&] { self.SetFileOpenLimits(SIZE_MAX, SIZE_MAX); });
}

TEST_F(ProcessLimits, AnotherProcessIsRefused) {
  CProcess child = Sleeper();
  // These two pid lines appear in all four expected messages, between the headline and the error
  // description.
  const std::string pids =
      Lines({"  calling pid  = " + N(getpid()), "  proc obj pid = " + N(child.GetPID())});
  uint64_t a = 0;
  uint64_t b = 0;
  const std::string get = "  error desc   = posix only support retrive the process' self info";
  const std::string set = "  error desc   = posix only support setup the process' self options";
  ExpectProcExp(
      28, Lines({"CProcess::GetFileOpenLimits - failed getting process' fd limits", pids, get}),
      [&] { child.GetFileOpenLimits(a, b); });
  ExpectProcExp(
      18, Lines({"CProcess::GetMemSizeLimits - failed getting process' working size", pids, get}),
      [&] { child.GetMemSizeLimits(a, b); });
  ExpectProcExp(
      20, Lines({"CProcess::SetMemSizeLimits - failed setting process' working size", pids, set}),
      [&] { child.SetMemSizeLimits(a, b); });
  ExpectProcExp(
      29, Lines({"CProcess::SetFileOpenLimits - failed setting process' fd limits", pids, set}),
      [&] { child.SetFileOpenLimits(a, b); });
}

TEST_F(ProcessLimits, TimesOfThisProcessAndAChild) {
  CProcess self;
  // Each output is preset to -1, so a field GetTimes writes can be told apart from one it leaves
  // alone.
  CTime start(-1);
  CTime exit(-1);
  CTimeSpan kernel(-1);
  CTimeSpan user(-1);
  // Burn a little CPU so that the times are not all zero.
  volatile uint64_t sink = 0;
  // The volatile sink keeps the loop from being optimized away.
  for (uint64_t i = 0; i < 50000000; ++i) sink = sink + i;
  EXPECT_NE(0u, static_cast<uint64_t>(sink));
  self.GetTimes(&start, &exit, &kernel, &user);
  // CTime values are compared in microseconds. The start must be no more than one second after now
  // and no earlier than 365 days before it, that is 31,536,000,000,000 microseconds.
  const int64_t now = static_cast<int64_t>(time(nullptr)) * 1000000;
  EXPECT_LE(start.GetValue(), now + 1000000);
  EXPECT_GT(start.GetValue(), now - int64_t(86400) * 1000000 * 365);
  // A running process reports an exit time of 0.
  EXPECT_EQ(0, exit.GetValue());
  EXPECT_GT(user.GetValue() + kernel.GetValue(), 0);

  // Only the pointers given are filled.
  CTimeSpan onlyUser(-1);
  self.GetTimes(nullptr, nullptr, nullptr, &onlyUser);
  // CPU time only grows, so a later read is at least the earlier one.
  EXPECT_GE(onlyUser.GetValue(), user.GetValue());

  CProcess child = Sleeper();
  CTime childStart(-1);
  child.GetTimes(&childStart, nullptr, nullptr, nullptr);
  // The child was started after this process, so its start time is not earlier.
  EXPECT_GE(childStart.GetValue(), start.GetValue());

  CProcess ended = Shell("exit 0");
  // Once Wait has reaped the child, its times can no longer be read, and code 26 is expected.
  ASSERT_TRUE(ended.Wait());
  try {
    ended.GetTimes(&childStart, nullptr, nullptr, nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const procExp& e) {
    EXPECT_EQ(26, e.code);
    // find returning 0 means the message begins with this headline followed by "\n@ ".
    EXPECT_EQ(0u, S(e.message).find("CProcess::GetTimes - failed retrive process times\n@ "));
  }
}

TEST_F(ProcessLimits, MemoryUseOfThisProcess) {
  CProcess self;
  uint64_t peak = 0;
  uint64_t size = 0;
  self.GetMemUsage(peak, size);
  EXPECT_GT(size, 0u);
  // Peak use is never below the current size.
  EXPECT_GE(peak, size);
  self.ShrinkMemUsage();
}

// NoLogin makes getlogin_r fail with ENXIO, and LookupIoError makes getpwuid_r report EIO with no
// result.
int NoLogin(char*, size_t) { return ENXIO; }
int LookupIoError(uid_t, struct passwd*, char*, size_t, struct passwd** found) {
  *found = nullptr;
  return EIO;
}

TEST(ProcessUserName, NamesTheUserOrSaysWhyNot) {
  struct passwd* pw = getpwuid(getuid());
  ASSERT_NE(nullptr, pw);
  {
    ScopedSeam<int (*)(char*, size_t)> login(GetProcessPosixCalls().getlogin_r, NoLogin);
    // With getlogin_r failing, the name still matches pw_name, so it comes from the uid lookup.
    EXPECT_EQ(pw->pw_name, S(CProcess::GetCurrentUserName()));
    ScopedSeam<int (*)(uid_t, struct passwd*, char*, size_t, struct passwd**)> lookup(
        GetProcessPosixCalls().getpwuid_r, LookupIoError);
    // EIO from the replaced getpwuid_r surfaces as error code 5 with code 25.
    ExpectProcExp(25,
                  Lines({"CProcess::GetCurrentUserName - failed retrive user infomation",
                         "  process id = " + N(getpid()), "  error code = 5",
                         "  error desc = an i/o error has occured"}),
                  [] { CProcess::GetCurrentUserName(); });
  }
  // The seams have gone out of scope, so the real calls are back and a name is found again.
  EXPECT_FALSE(S(CProcess::GetCurrentUserName()).empty());
}

// -- Program path and command line --------------------------------------------

TEST(ProgramPath, ThisProgramIsFoundThroughProc) {
  char path[4096];
  // readlink does not NUL-terminate, so n gives the length.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path));
  ASSERT_GT(n, 0);
  // An empty path and a null pointer both resolve to the /proc/self/exe target.
  EXPECT_EQ(std::string(path, static_cast<size_t>(n)), S(Kelu::GetProgramFilePath("", nullptr)));
  EXPECT_EQ(std::string(path, static_cast<size_t>(n)),
            S(Kelu::GetProgramFilePath(static_cast<const char*>(nullptr), nullptr)));
}

TEST(ProgramPath, CommandLineIsRebuilt) {
  // This process's own command line, as the test runner started it.
  const std::string line = S(Kelu::GetCmdLineArgs());
  EXPECT_FALSE(line.empty());
  Kelu::wstringEx wide;
  Kelu::GetCmdLineArgs(wide);
  // The wide form has the same number of characters as the narrow one.
  EXPECT_EQ(line.size(), wide.size());
  // A fresh copy of this program with the arguments "a b" and "" sees them
  // quoted and dropped.
  const int status = kelu_test::RunInFreshProcessWith("CommandLineOfFreshProcess", {"a b", ""});
  EXPECT_EQ(0, status);
}

// The DISABLED_ prefix keeps this test out of normal runs; it runs only in the fresh process
// launched with --gtest_also_run_disabled_tests.
TEST(FreshProcess, DISABLED_CommandLineOfFreshProcess) {
  const std::string line = S(Kelu::GetCmdLineArgs());
  // "a b" comes back quoted because it holds a space, and the empty argument is dropped.
  EXPECT_EQ(
      "/proc/self/exe --gtest_also_run_disabled_tests "
      "--gtest_filter=FreshProcess.DISABLED_CommandLineOfFreshProcess \"a b\"",
      line);
}

}  // namespace
