#include "platform/tickcount.h"

#include <time.h>
#include <unistd.h>

#include <atomic>

#include "platform/errhnd.h"
#include "platform/posix_platform.h"

namespace Kelu {

namespace {

CErrHndInit errHndInit;

// The process's counter, constant-initialised: usable from any static
// initialiser. Advanced by compare-and-swap, with no lock that a forked child
// could find held by a thread it does not have.
std::atomic<uint64_t> tickCounter(0);

// Moves the counter's low word to the clock's current milliseconds; when the
// low word goes backwards it has wrapped, and the carry reaches the high word.
// A clock that cannot be read leaves the counter as it is.
uint64_t Advance(uint64_t& counter) {
  // The boot-time clock is monotonic and, unlike CLOCK_MONOTONIC, keeps
  // counting through suspend, so the counter reads as the machine's uptime.
  struct timespec now;
  if (PosixClockGetTime(CLOCK_BOOTTIME, &now) != 0) return counter;
  const uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  // The clock is 64 bits wide: the first reading takes it whole, so a machine
  // up for more than 2^32 ms reports its true uptime; later readings follow
  // the low word and carry its wraps.
  if (counter == 0) {
    counter = ms;
    return counter;
  }
  counter += static_cast<uint32_t>(static_cast<uint32_t>(ms) - static_cast<uint32_t>(counter));
  return counter;
}

}  // namespace

uint64_t GetTickCount() KL_NOTHROW {
  // The clock is read after the counter each time: a reading that lost the
  // race to another thread's is taken again, so it is no earlier than the
  // one that won, and the counter never goes back.
  uint64_t seen = tickCounter.load(std::memory_order_acquire);
  for (;;) {
    uint64_t next = seen;
    Advance(next);
    if (next == seen || tickCounter.compare_exchange_weak(seen, next, std::memory_order_acq_rel,
                                                          std::memory_order_acquire)) {
      return next;
    }
  }
}

uint64_t UpdateTickCounter(uint64_t& counter) KL_NOTHROW { return Advance(counter); }

int64_t GetClockTickRate() KL_NOTHROW {
  // Read once; threads that read it at once store the same value (no guard
  // of a local static, which a forked child could find taken).
  static std::atomic<int64_t> rate(0);
  int64_t value = rate.load(std::memory_order_relaxed);
  if (value == 0) {
    value = PosixSysconf(_SC_CLK_TCK);
    rate.store(value, std::memory_order_relaxed);
  }
  return value;
}

int64_t GetUptime() KL_NOTHROW { return static_cast<int64_t>(GetTickCount()) * 1000; }

}  // namespace Kelu
