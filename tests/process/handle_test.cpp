/*
 * Tests how CProcess handles share an exit-table registration. A default handle refers to the
 * calling process and adds no entry. An opened handle and its copies share one owner count, and
 * __SetPid holds a pid without registering it. A handle whose Open failed throws code 1 from each
 * listed member. HandleCount reads the entry's handleCount, so each test can watch the count move
 * as handles are opened, copied and released.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "process/child_util.h"
#include "process/exittbl.h"
#include "process/process.h"

namespace {

using Kelu::CCpuMask;
using Kelu::CExitTbl;
using Kelu::CProcess;
using Kelu::GetExitTbl;
using Kelu::procExp;
using kelu_test::ChildTest;
using kelu_test::kMissingPid;

// The handle count of pid's exit-table entry, -1 when it has none.
int HandleCount(int pid) {
  CExitTbl::ENTRY entry;
  // Find fills entry only when it succeeds; returning -1 lets a test tell a missing entry from a
  // count of zero.
  return GetExitTbl().Find(pid, &entry) ? entry.handleCount : -1;
}

// A handle whose Open failed, the one way to an empty handle.
CProcess EmptyHandle() {
  CProcess handle;
  try {
    // Open on kMissingPid is expected to throw procExp. Swallowing it leaves the handle in the
    // empty state the empty-handle tests start from.
    handle.Open(kMissingPid);
  } catch (const procExp&) {
  }
  return handle;
}

TEST(ProcessHandle, DefaultHandleHoldsTheCallingProcessWithoutAnEntry) {
  // The size is taken first so the scope below can show that a default handle neither adds an
  // entry nor leaves one behind.
  const size_t before = GetExitTbl().GetSize();
  {
    CProcess self;
    EXPECT_EQ(getpid(), self.GetPID());
    EXPECT_EQ(getpid(), self.ToSysHandle());
    EXPECT_EQ(-1, HandleCount(getpid()));
  }
  EXPECT_EQ(before, GetExitTbl().GetSize());
}

using ProcessHandleShared = ChildTest;

TEST_F(ProcessHandleShared, CopiesShareOneRegistration) {
  CProcess child = Sleeper();
  const int pid = child.GetPID();
  ASSERT_EQ(1, HandleCount(pid));  // the fixture's copy shares the same registration
  CProcess opened;
  opened.Open(pid);
  // Opening the same pid registers a second owner, so the count goes from 1 to 2.
  EXPECT_EQ(2, HandleCount(pid));
  {
    // Copy construction and assignment share opened's ownership rather than adding owners, so the
    // count stays at 2 inside and after this scope.
    CProcess copy(opened);
    CProcess assigned;
    assigned = opened;
    EXPECT_EQ(pid, copy.GetPID());
    EXPECT_EQ(pid, assigned.GetPID());
  }
  EXPECT_EQ(2, HandleCount(pid)) << "releasing copies only lowers the owner count";
  // Assigning a fresh default handle drops opened's share. As the last owner it lowers the count
  // once, from 2 to 1, leaving only the fixture's.
  opened = CProcess();
  EXPECT_EQ(1, HandleCount(pid)) << "the last owner releases the registration once";
}

TEST_F(ProcessHandleShared, SetPidHoldsWithoutRegistering) {
  CProcess child = Sleeper();
  const int pid = child.GetPID();
  CProcess held;
  held.__SetPid(pid);
  EXPECT_EQ(pid, held.GetPID());
  // The count stays at 1 because __SetPid only sets the pid and adds no owner.
  EXPECT_EQ(1, HandleCount(pid));
}

TEST(ProcessHandle, EmptyHandleMembersThrowCode1WithTheirName) {
  CProcess empty = EmptyHandle();
  CCpuMask a, b;
  sigval value;
  value.sival_int = 0;
  // Each case pairs the member name expected in the message with a call on the empty handle. Wait
  // appears twice to cover both overloads, and both expect the same name.
  const struct {
    const char* member;
    std::function<void()> call;
  } kCases[] = {
      {"GetPID", [&] { empty.GetPID(); }},
      {"ToSysHandle", [&] { empty.ToSysHandle(); }},
      {"SetPriority", [&] { empty.SetPriority(3); }},
      {"GetPriority", [&] { empty.GetPriority(); }},
      {"SetSchdPolicy", [&] { empty.SetSchdPolicy(0); }},
      {"GetSchdPolicy", [&] { empty.GetSchdPolicy(); }},
      {"SetDynamicBoost", [&] { empty.SetDynamicBoost(true); }},
      {"GetDynamicBoost", [&] { empty.GetDynamicBoost(); }},
      {"GetCpuAffinity", [&] { empty.GetCpuAffinity(a, b); }},
      {"SetCpuAffinity", [&] { empty.SetCpuAffinity(a, true); }},
      {"SendSignal", [&] { empty.SendSignal(0); }},
      {"QueueSignal", [&] { empty.QueueSignal(SIGCONT, value); }},
      {"Terminate", [&] { empty.Terminate(); }},
      {"SuspendMainThread", [&] { empty.SuspendMainThread(); }},
      {"ResumeMainThread", [&] { empty.ResumeMainThread(); }},
      {"TryWait", [&] { empty.TryWait(); }},
      {"Wait", [&] { empty.Wait(); }},
      {"Wait", [&] { empty.Wait(100); }},
      {"WaitForReady", [&] { empty.WaitForReady(); }},
      {"GetExitCode", [&] { empty.GetExitCode(); }},
  };
  for (const auto& c : kCases) {
    try {
      c.call();
      // Reached only if the call returned normally.
      ADD_FAILURE() << c.member << " did not throw";
    } catch (const procExp& e) {
      EXPECT_EQ(1, e.code) << c.member;
      // For GetPID, for example, the message must be exactly "CProcess::GetPID - invalid object".
      EXPECT_STREQ((std::string("CProcess::") + c.member + " - invalid object").c_str(),
                   e.message.c_str());
    }
  }
}

TEST(ProcessHandle, CopiesOfAnEmptyHandleStayEmpty) {
  CProcess empty = EmptyHandle();
  // Copying or assigning an empty handle yields empty handles, so GetPID throws on both.
  CProcess copy(empty);
  CProcess assigned;
  assigned = empty;
  EXPECT_THROW(copy.GetPID(), procExp);
  EXPECT_THROW(assigned.GetPID(), procExp);
}

}  // namespace
