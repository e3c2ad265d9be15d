// Test helpers for time bounds: whether a sanitizer watches the test binary,
// a stopwatch, and a bounded poll. A sanitizer's builds run many times slower
// than an optimised one, so time bounds written for the latter are loosened
// there and heavy workloads run smaller. g++ defines the macros; clang answers
// __has_feature.
#ifndef KELU_TESTS_COMMON_SANITIZER_H_
#define KELU_TESTS_COMMON_SANITIZER_H_

#include <time.h>
#include <unistd.h>

#include <chrono>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KELU_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KELU_TEST_SANITIZED 1
#endif
#endif

// The race detector on its own, for checks it cannot follow (deliberate
// misuse it reports, a fork while other threads run inside its runtime).
#if defined(__SANITIZE_THREAD__)
#define KELU_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KELU_TEST_TSAN 1
#endif
#endif

namespace kelu_test {

#ifdef KELU_TEST_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

#ifdef KELU_TEST_TSAN
constexpr bool kTsan = true;
#else
constexpr bool kTsan = false;
#endif

// The address sanitizer keeps its own locks (its stack depot's) as they are
// across a fork: a child forked while other threads allocate may wait on one
// for good, whatever the code under test does.
constexpr bool kAsan = kSanitized && !kTsan;
const char kAsanForkReason[] =
    "the address sanitizer's own locks may be held across a fork beside threads that allocate";

// Why a test that starts no thread, and does minutes of work under the race
// detector, skips there: it has no race to find, and the other test builds
// run it. The tests of the suites that start threads run under it.
const char kTsanOneThreadReason[] =
    "one thread only: nothing for the race detector to watch, and its work takes minutes there";

// How many times a time bound for an optimised build is stretched here. The
// race detector watches every memory access, and code that walks large
// tables on one thread runs ten to fifteen times slower under it.
constexpr double kSlowdown = kTsan ? 20.0 : kSanitized ? 6.0 : 1.0;

// How many times more than kSlowdown a bound on the clock on the wall allows
// where it only keeps a hang from stopping the suite (a wait for a child, a
// poll for a state the test waits for). Beside thirty busy processes on two
// processors a test gets a sixteenth of one, and work that merely runs slow
// there must not meet the bound. Never for a time a test measures.
constexpr double kLoadSlack = 10.0;

// The seconds on the wall that a wait guarding against a hang allows for
// what takes up to seconds on a quiet machine.
constexpr double HangBound(double seconds) { return seconds * kSlowdown * kLoadSlack; }

// Measures the seconds since it was made.
class Stopwatch {
 public:
  double Seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Measures the processor time the calling thread has used since it was made:
// the cost of work done on this thread, which a loaded machine does not
// stretch as it stretches the clock on the wall. For bounds on computation;
// a bound on how long something waits needs Stopwatch.
class CpuStopwatch {
 public:
  double Seconds() const { return Now() - start_; }

 private:
  static double Now() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  }
  const double start_ = Now();
};

// Calls done every millisecond until it answers true (then true) or
// HangBound(seconds) have passed (then false).
template <class Done>
bool PollFor(double seconds, Done done) {
  const Stopwatch clock;
  while (!done()) {
    if (clock.Seconds() > HangBound(seconds)) return false;
    usleep(1000);
  }
  return true;
}

}  // namespace kelu_test

#endif  // KELU_TESTS_COMMON_SANITIZER_H_
