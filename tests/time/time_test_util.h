// Helpers shared by the time tests.
#ifndef KELU_TESTS_TIME_TIME_TEST_UTIL_H_
#define KELU_TESTS_TIME_TIME_TEST_UTIL_H_

#include <stdlib.h>
#include <time.h>

#include <string>

#include "common/text.h"
#include "string/stringex.h"
#include "time/posix_time.h"
#include "time/time.h"

namespace kelu_time_test {

using kelu_test::Str;
using kelu_test::WStr;

// Sets TZ for the scope and reads the local zone anew; restores both after.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    Kelu::RefreshLocalTimeZone();
  }
  ~ScopedTz() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    Kelu::RefreshLocalTimeZone();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// Restores the time component's system-call table at the end of the scope.
class ScopedTimeCalls {
 public:
  ScopedTimeCalls() : saved_(Kelu::GetTimePosixCalls()) {}
  ~ScopedTimeCalls() { Kelu::GetTimePosixCalls() = saved_; }
  Kelu::TimePosixCalls& calls() { return Kelu::GetTimePosixCalls(); }

 private:
  Kelu::TimePosixCalls saved_;
};

// The UTC value of a calendar date and time (zone 0).
inline Kelu::CTime Utc(int32_t year, int32_t month, uint16_t day, uint16_t hour = 0,
                       uint16_t minute = 0, uint16_t second = 0, uint32_t us = 0) {
  Kelu::CTime t;
  return t.Set(year, month, day, hour, minute, second, us, 0);
}

}  // namespace kelu_time_test

#endif  // KELU_TESTS_TIME_TIME_TEST_UTIL_H_
