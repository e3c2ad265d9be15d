/*
 * Tests the 64-bit tick counter that UpdateTickCounter keeps from the boot-time clock, with
 * clock_gettime replaced by a double whose reading is set in milliseconds. The table cases show
 * the counter following the clock's low 32 bits and adding 2^32 at each wrap. The real-clock tests
 * check GetTickCount against CLOCK_BOOTTIME, that it never falls, and that threads share it.
 */
#include "platform/tickcount.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <time.h>

#include <thread>

#include "common/seam.h"
#include "platform/posix_platform.h"

namespace {

using Kelu::GetPlatformPosixCalls;
using Kelu::UpdateTickCounter;
using kelu_test::ScopedSeam;

// The boot-time clock the double reports, in milliseconds; failing when set.
uint64_t fakeMilliseconds = 0;
bool clockFails = false;
int FakeClock(clockid_t clock, struct timespec* now) {
  // Any clock other than CLOCK_BOOTTIME fails as well, so a reading taken from another clock would
  // leave the counter unchanged and fail the table.
  if (clockFails || clock != CLOCK_BOOTTIME) {
    errno = EINVAL;
    return -1;
  }
  now->tv_sec = static_cast<time_t>(fakeMilliseconds / 1000);
  // The extra 999999 ns checks that milliseconds are truncated, not rounded: 1234 ms reads as
  // 1.234999999 s.
  now->tv_nsec = static_cast<long>(fakeMilliseconds % 1000) * 1000000 + 999999;
  return 0;
}

class TickCounterTest : public ::testing::Test {
 protected:
  // Resets the flag that the failing-clock test sets, since it is shared by every test.
  TickCounterTest() { clockFails = false; }
  ScopedSeam<int (*)(clockid_t, struct timespec*)> clock_{GetPlatformPosixCalls().clock_gettime,
                                                          FakeClock};
};

TEST_F(TickCounterTest, FollowsTheLowWordAndCarriesItsWraps) {
  struct Case {
    uint64_t counter;
    uint64_t milliseconds;
    uint64_t expected;
  };
  // Wrap traced: the low word 0xFFFFFF00 becomes 0x100, which is smaller, so the counter advances
  // by (0x100 - 0xFFFFFF00) mod 2^32 = 0x200, to 0x100000100.
  const Case kCases[] = {
      {0, 1234, 1234},
      {1234, 1234, 1234},
      {1234, 5000, 5000},
      {0xFFFFFF00, 0x100, 0x100000100},           // Wrap: advance 0x200.
      {0x3FFFFFF00, 0x500000100, 0x400000100},    // Only the low word counts.
      {0x100000100, 0x2'0000'0200, 0x100000200},  // 2^32 or more: one step per wrap.
      // A first reading after more than 2^32 ms of uptime keeps its high word.
      {0, (uint64_t{1} << 32) + 5, (uint64_t{1} << 32) + 5},
  };
  for (const Case& c : kCases) {
    uint64_t counter = c.counter;
    fakeMilliseconds = c.milliseconds;
    EXPECT_EQ(c.expected, UpdateTickCounter(counter)) << std::hex << c.counter;
    EXPECT_EQ(c.expected, counter);
  }
}

TEST_F(TickCounterTest, UnreadableClockLeavesTheCounter) {
  clockFails = true;
  uint64_t counter = 77;
  // The stored value comes back when the clock cannot be read.
  EXPECT_EQ(77u, UpdateTickCounter(counter));
}

TEST(TickCounter, NeverDecreasesAndGivesTheUptime) {
  uint64_t previous = Kelu::GetTickCount();
  struct timespec boot;
  clock_gettime(CLOCK_BOOTTIME, &boot);
  EXPECT_NEAR(static_cast<double>(boot.tv_sec) * 1000 + boot.tv_nsec / 1e6,
              static_cast<double>(previous), 1000.0);
  for (int i = 0; i < 1000; ++i) {
    const uint64_t now = Kelu::GetTickCount();
    EXPECT_GE(now, previous);
    previous = now;
  }
  const int64_t uptime = Kelu::GetUptime();
  // GetUptime is expected to be a whole multiple of 1000 and no less than the last tick count
  // times 1000.
  EXPECT_GE(uptime, static_cast<int64_t>(previous) * 1000);
  EXPECT_EQ(0, uptime % 1000);
  EXPECT_GT(Kelu::GetClockTickRate(), 0);
}

TEST(TickCounter, ThreadsShareOneCounter) {
  std::thread threads[4];
  for (std::thread& t : threads) {
    t = std::thread([] {
      uint64_t previous = 0;
      for (int i = 0; i < 2000; ++i) {
        const uint64_t now = Kelu::GetTickCount();
        EXPECT_GE(now, previous);
        previous = now;
      }
    });
  }
  for (std::thread& t : threads) t.join();
}

}  // namespace
