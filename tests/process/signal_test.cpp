/*
 * Tests opening processes by id, checking that they exist and sending them signals through the
 * library's CProcess and PosixKill. Children come from the ChildTest fixture's Sleeper and Shell.
 * Each expected failure is checked as a procExp whose code and multi-line message are compared
 * exactly, with the lines joined by Lines. HandleCount reads a pid's exit table entry, so the
 * opening tests can see how many handles hold it. A seam swaps the kill call to force a permission
 * error.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "common/seam.h"
#include "process/child_util.h"
#include "process/exittbl.h"
#include "process/posix_process.h"
#include "process/process.h"

namespace {

using Kelu::CExitTbl;
using Kelu::CProcess;
using Kelu::GetExitTbl;
using Kelu::GetProcessPosixCalls;
using Kelu::IsProcessExist;
using Kelu::PosixKill;
using Kelu::procExp;
using kelu_test::ChildTest;
using kelu_test::ExpectProcExp;
using kelu_test::kMissingPid;
using kelu_test::Lines;
using kelu_test::PollUntil;
using kelu_test::ProcessState;
using kelu_test::ScopedSeam;

// The ESRCH description PosixKill puts in its messages, compared word for word.
const char kNoSuchProcess[] =
    "no process or process group can be found corresponding to the specified pid";

std::string N(int value) { return std::to_string(value); }

// Number of handles the exit table records for pid, or -1 when it has no entry. A Sleeper child
// opened once more through another handle gives 2.
int HandleCount(int pid) {
  CExitTbl::ENTRY entry;
  return GetExitTbl().Find(pid, &entry) ? entry.handleCount : -1;
}

using ProcessOpen = ChildTest;

TEST_F(ProcessOpen, MissingProcessLeavesTheHandleEmpty) {
  CProcess child = Sleeper();
  const int pid = child.GetPID();
  CProcess handle;
  handle.Open(pid);
  ASSERT_EQ(2, HandleCount(pid));
  // The failed Open throws code 3 and must first let go of the process the handle held, so the
  // count drops from 2 to 1 and the handle is left without a process.
  ExpectProcExp(3,
                Lines({"CProcess::Open - failed opening process",
                       "  process id   = " + N(kMissingPid), "  system error = " + N(ESRCH),
                       "  error desc   = the specified process dose not exist"}),
                [&] { handle.Open(kMissingPid); });
  EXPECT_EQ(1, HandleCount(pid)) << "the process held before was released";
  ExpectProcExp(1, "CProcess::GetPID - invalid object", [&] { handle.GetPID(); });
}

// Opening the calling process neither adds an entry nor changes the table's size.
TEST(ProcessOpenSelf, OpeningTheCallingProcessMakesNoEntry) {
  const size_t before = GetExitTbl().GetSize();
  CProcess self;
  self.Open(getpid());
  EXPECT_EQ(getpid(), self.GetPID());
  EXPECT_EQ(-1, HandleCount(getpid()));
  EXPECT_EQ(before, GetExitTbl().GetSize());
}

// Stands in for kill through the seam, so every existence check fails with EPERM (system error 1).
int DeniedKill(pid_t, int) {
  errno = EPERM;
  return -1;
}

TEST(ProcessOpenSelf, AProcessWeMayNotSignalCountsAsMissing) {
  ScopedSeam<decltype(&::kill)> denied(GetProcessPosixCalls().kill, DeniedKill);
  EXPECT_FALSE(IsProcessExist(getpid()));
  CProcess self;
  try {
    self.Open(getpid());
    ADD_FAILURE() << "opened";
  } catch (const procExp& e) {
    EXPECT_EQ(3, e.code);
    EXPECT_NE(nullptr, strstr(e.message.c_str(), "  system error = 1\n"));
  }
}

TEST(PosixKill, ExistenceTestAndFailures) {
  // With signal 0 only existence is checked and a missing process gives false. A real signal to a
  // missing process throws, carrying the third argument as the exception code.
  EXPECT_TRUE(PosixKill(getpid(), 0, 0));
  EXPECT_TRUE(IsProcessExist(getpid()));
  EXPECT_FALSE(PosixKill(kMissingPid, 0, 0));
  EXPECT_FALSE(IsProcessExist(kMissingPid));
  ExpectProcExp(8,
                Lines({"PosixKill - failed send signal", "  process id = " + N(kMissingPid),
                       "  signal no  = " + N(SIGKILL), "  error code = " + N(ESRCH),
                       "  error desc = " + std::string(kNoSuchProcess)}),
                [] { PosixKill(kMissingPid, SIGKILL, 8); });
  ExpectProcExp(31,
                Lines({"PosixKill - failed send signal", "  process id = " + N(getpid()),
                       "  signal no  = 1000", "  error code = " + N(EINVAL),
                       "  error desc = unsupported signal number"}),
                [] { PosixKill(getpid(), 1000, 31); });
}

using ProcessSignal = ChildTest;

TEST_F(ProcessSignal, SuspendStopsAndResumeContinues) {
  CProcess child = Sleeper();
  const int pid = child.GetPID();
  // Waits until the child sleeps first, so the later 'T' can only come from SuspendMainThread.
  ASSERT_TRUE(PollUntil([&] { return ProcessState(pid) == 'S'; }));
  child.SuspendMainThread();
  EXPECT_TRUE(PollUntil([&] { return ProcessState(pid) == 'T'; }));
  // A stopped child is not reported as ended.
  EXPECT_FALSE(child.TryWait()) << "a stopped child has not ended";
  child.ResumeMainThread();
  EXPECT_TRUE(PollUntil([&] { return ProcessState(pid) == 'S'; }));
}

TEST_F(ProcessSignal, TerminateAndSignalsEndTheChild) {
  CProcess killed = Sleeper();
  killed.Terminate();
  EXPECT_TRUE(killed.Wait());
  // The exit code of a child ended by a signal is that signal's number.
  EXPECT_EQ(SIGKILL, killed.GetExitCode());
  // Once Wait has reaped the child, its pid no longer exists, so even signal 0 fails.
  EXPECT_FALSE(killed.SendSignal(0)) << "reaped: no such process any more";

  CProcess signalled = Sleeper();
  EXPECT_TRUE(signalled.SendSignal(0));
  EXPECT_TRUE(signalled.SendSignal(SIGUSR1));
  EXPECT_TRUE(signalled.Wait());
  EXPECT_EQ(SIGUSR1, signalled.GetExitCode());

  CProcess queued = Sleeper();
  sigval value;
  value.sival_int = 7;
  // The queued value has no effect on the outcome: SIGTERM ends the child as any send would.
  queued.QueueSignal(SIGTERM, value);
  EXPECT_TRUE(queued.Wait());
  EXPECT_EQ(SIGTERM, queued.GetExitCode());
}

TEST_F(ProcessSignal, QueueSignalFailures) {
  CProcess child = Sleeper();
  sigval value;
  value.sival_int = 0;
  ExpectProcExp(31,
                Lines({"CProcess::QueueSignal - failed queue signal to process",
                       "  target pid = " + N(child.GetPID()), "  error code = " + N(EINVAL),
                       "  error desc = invalid signal"}),
                [&] { child.QueueSignal(1000, value); });
  // Waited for, so its pid is gone. QueueSignal then fails with ESRCH, and ResumeMainThread fails
  // inside PosixKill with SIGCONT and code 7.
  CProcess gone = Shell("exit 0");
  ASSERT_TRUE(gone.Wait());
  ExpectProcExp(31,
                Lines({"CProcess::QueueSignal - failed queue signal to process",
                       "  target pid = " + N(gone.GetPID()), "  error code = " + N(ESRCH),
                       "  error desc = invalid process id"}),
                [&] { gone.QueueSignal(SIGTERM, value); });
  ExpectProcExp(7,
                Lines({"PosixKill - failed send signal", "  process id = " + N(gone.GetPID()),
                       "  signal no  = " + N(SIGCONT), "  error code = " + N(ESRCH),
                       "  error desc = " + std::string(kNoSuchProcess)}),
                [&] { gone.ResumeMainThread(); });
}

}  // namespace
