#include "sync/procevent.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "common/seam.h"
#include "sync/named_util.h"
#include "sync/posix_named.h"
#include "sync/procmutex.h"

namespace {

using Kelu::CProcEvent;
using Kelu::CProcMutex;
using Kelu::eventExp;
using Kelu::GetNamedPosixCalls;
using kelu_test::Catch;
using kelu_test::Child;
using kelu_test::Failure;
using kelu_test::ScopedSeam;
using kelu_test::ScratchNames;
using kelu_test::ShmExists;
using Clock = std::chrono::steady_clock;

TEST(ProcEvent, TheCreatorsInitialStateIsSeenByOpenersAndKeptByLaterCreators) {
  ScratchNames names;
  const std::string name = names.New("event");
  CProcEvent* creator = new CProcEvent(true, name.c_str());
  EXPECT_TRUE(creator->IsCreator());
  EXPECT_TRUE(ShmExists(name));
  EXPECT_TRUE(ShmExists(name + ".lock"));  // the companion mutex
  EXPECT_TRUE(creator->TryWait());
  Child opener([&](Child&) {
    CProcEvent mine(name.c_str());
    return mine.TryWait() && mine.TimedWait(0u) && mine.Wait() ? 0 : 1;
  });
  EXPECT_EQ(0, opener.Wait());
  {
    // An existing event keeps its state whatever the second creator asks.
    CProcEvent second(false, ("/" + name).c_str());
    EXPECT_FALSE(second.IsCreator());
    EXPECT_TRUE(second.TryWait());
    second.Reset();
  }
  EXPECT_TRUE(ShmExists(name));
  EXPECT_TRUE(ShmExists(name + ".lock"));
  EXPECT_FALSE(creator->TimedWait(0u));
  delete creator;
  EXPECT_FALSE(ShmExists(name));
  EXPECT_FALSE(ShmExists(name + ".lock"));

  const Failure open = Catch<eventExp>([&] { CProcEvent late(name.c_str()); });
  EXPECT_EQ(1, open.code);
  EXPECT_EQ("CProcEvent::CProcEvent - failed open named event\n"
            "  name = " + name + "\n"
            "@ OpenSharedMemoryObject - failed create shared memory object\n"
            "  smo name    = /" + name + "\n"
            "  flag        = 0x2\n"
            "  access mode = 0666\n"
            "  error code  = 2\n"
            "  error desc  = the shared memory object does not exist",
            open.message);
}

TEST(ProcEvent, AWideNameHasAWideCompanion) {
  ScratchNames names;
  const std::string name = names.New("wide");
  const std::wstring wide(name.begin(), name.end());
  CProcEvent creator(false, wide.c_str());
  EXPECT_TRUE(ShmExists(name + ".lock"));
  CProcEvent opener(name.c_str());
  opener.Raise();
  EXPECT_TRUE(creator.TryWait());
}

TEST(ProcEvent, ARaiseInOneProcessWakesWaitersInAnotherAndResetIsSeenByBoth) {
  ScratchNames names;
  const std::string name = names.New("xproc");
  CProcEvent event(false, name.c_str());
  Child waiter([&](Child& self) {
    CProcEvent mine(name.c_str());
    self.Send('w');
    if (!mine.Wait()) return 1;
    self.Send('r');
    self.Receive();  // the parent has reset it
    return mine.TimedWait(0u) ? 2 : 0;
  });
  ASSERT_EQ('w', waiter.Receive());
  const Clock::time_point start = Clock::now();
  EXPECT_FALSE(event.TimedWait(30u));
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(),
            29);
  event.Raise();
  ASSERT_EQ('r', waiter.Receive());
  event.Reset();
  waiter.Send('x');
  EXPECT_EQ(0, waiter.Wait());
  EXPECT_FALSE(event.TryWait());

  Child raiser([&](Child& self) {
    CProcEvent mine(name.c_str());
    self.Receive();
    mine.Raise();
    return 0;
  });
  std::thread go([&] {
    usleep(20 * 1000);
    raiser.Send('g');
  });
  EXPECT_TRUE(event.TimedWait(0xFFFFFFFEu));
  go.join();
  EXPECT_EQ(0, raiser.Wait());
}

TEST(ProcEvent, AWaitGivesUpOneLevelOfItsOuterMutexWhileItSleeps) {
  ScratchNames names;
  const std::string name = names.New("outer");
  const std::string outerName = names.New("outer-mutex");
  CProcEvent event(false, name.c_str());
  CProcMutex outer(false, outerName.c_str());
  std::atomic<bool> otherTook(false);
  outer.Lock();
  std::thread other([&] {
    // Takes the outer mutex once the waiter has let it go.
    while (!outer.TryLock()) usleep(1000);
    otherTook = true;
    event.Raise();
    outer.Unlock();
  });
  EXPECT_FALSE(event.TimedWait(outer, 0u));  // no wait: the outer lock is untouched
  EXPECT_TRUE(event.Wait(outer));
  other.join();
  EXPECT_TRUE(otherTook);
  // The waiter holds the outer mutex again.
  std::thread check([&] { EXPECT_FALSE(outer.TryLock()); });
  check.join();
  outer.Unlock();
}

int injected = 0;
int FailSetPShared(pthread_condattr_t*, int) { return injected; }

TEST(ProcEvent, ASetUpFailureIsWrappedAndLeavesNoNamesBehind) {
  ScratchNames names;
  const std::string name = names.New("fail");
  injected = EINVAL;
  ScopedSeam<int (*)(pthread_condattr_t*, int)> seam(
      GetNamedPosixCalls().pthread_condattr_setpshared, FailSetPShared);
  const Failure create = Catch<eventExp>([&] { CProcEvent event(false, name.c_str()); });
  EXPECT_EQ(1, create.code);
  EXPECT_EQ("CProcEvent::CProcEvent - failed create named event\n"
            "  name = " + name + "\n"
            "@ CreateNamedEvent - failed create event (set shared)\n"
            "  error code = 22\n"
            "  error desc = the process-shared attribute is invalid",
            create.message);
  EXPECT_FALSE(ShmExists(name));
  EXPECT_FALSE(ShmExists(name + ".lock"));
}

}  // namespace
