/*
 * Checks the process-wide environment lock and the startup counter of CProcInit. A static
 * initialiser takes the lock's address before main, so the tests can show that later calls return
 * that same object. Constructing CProcInit again raises the counter without taking the lock or
 * replacing the platform info. The last test shows that the holder can reenter the lock and that
 * another thread waits for the final release.
 */
#include "platform/procinit.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <thread>

#include "platform/platforminfo.h"

namespace {

using Kelu::CFastLock;
using Kelu::CProcInit;
using Kelu::GetProcessEnvLock;

// Taken by a static initialiser, before main.
CFastLock* const lockSeenBeforeMain = &GetProcessEnvLock();

TEST(ProcInit, OneLockForTheWholeProcess) {
  EXPECT_EQ(lockSeenBeforeMain, &GetProcessEnvLock());
  EXPECT_EQ(&GetProcessEnvLock(), &GetProcessEnvLock());
}

TEST(ProcInit, StartupLeftTheLockFreeAndLaterConstructionsChangeNothing) {
  const int32_t before = *CProcInit::GetInitCounter();
  EXPECT_GE(before, 1);
  EXPECT_EQ(-1, GetProcessEnvLock().GetCount());
  const Kelu::PLATFORM_INFO* info = &Kelu::GetPlatformInfo();
  CProcInit again;
  EXPECT_EQ(before + 1, *CProcInit::GetInitCounter());
  EXPECT_EQ(-1, GetProcessEnvLock().GetCount());
  EXPECT_EQ(info, &Kelu::GetPlatformInfo());
}

TEST(ProcInit, HolderReentersAndAnotherThreadWaitsForTheLastRelease) {
  CFastLock& lock = GetProcessEnvLock();
  lock.Lock();
  lock.Lock();
  std::atomic<bool> taken(false);
  std::thread other([&] {
    Kelu::CFastLockGuard guard(lock);
    taken = true;
  });
  while (lock.GetCount() < 2) std::this_thread::yield();  // The other thread waits.
  lock.Unlock();
  EXPECT_FALSE(taken.load());
  lock.Unlock();
  other.join();
  EXPECT_TRUE(taken.load());
  EXPECT_EQ(-1, lock.GetCount());
}

}  // namespace
