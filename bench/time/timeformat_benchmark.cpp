// The log stamp "%Y-%M-%d %H:%T:%S.%us UTC%Z" in the local zone: CTime::Format
// against the C library's strftime + snprintf making the same text, from the
// same microsecond count. The peer breaks the time down with localtime_r (what
// a C program writes) or, faster, with gmtime_r of the count moved by a cached
// offset (what CTime does). TZ is fixed to a zone one hour east of UTC.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "string/stringex.h"
#include "time/time.h"

namespace {

using Kelu::CTime;
using Kelu::stringEx;

const int64_t kStart = [] {
  setenv("TZ", "XST-1", 1);
  tzset();
  Kelu::RefreshLocalTimeZone();
  return 1796932949123456LL;  // 2026-12-10 20:42:29.123456 UTC
}();

// Distinct values, so neither side formats the same second again and again.
inline int64_t Value(int64_t i) { return kStart + i * 1000003; }

void BM_CTimeFormat(benchmark::State& state, const char* text, size_t length) {
  const stringEx format(text);
  stringEx out;
  int64_t i = 0;
  for (auto _ : state) {
    out.clear();
    CTime(Value(i++)).Format(out, format, CTime::LOCAL_TZ);
    benchmark::DoNotOptimize(out.data());
  }
  if (out.size() != length) state.SkipWithError("unexpected stamp length");
}
BENCHMARK_CAPTURE(BM_CTimeFormat, LogStamp, "%Y-%M-%d %H:%T:%S.%us UTC%Z", 35);
BENCHMARK_CAPTURE(BM_CTimeFormat, BackupStamp, "%Y%M%d_%H%T%S", 15);

// Appends ".uuuuuu UTC+hhmm" after strftime's part.
inline size_t Tail(char* p, size_t room, int64_t us, long gmtoff) {
  const long zone = gmtoff / 60;
  const long mag = zone < 0 ? -zone : zone;
  return static_cast<size_t>(snprintf(p, room, ".%06ld UTC%c%02ld%02ld", static_cast<long>(us),
                                      zone < 0 ? '-' : '+', mag / 60, mag % 60));
}

void BM_LogStamp_LocaltimeStrftime(benchmark::State& state) {
  char buf[64];
  int64_t i = 0;
  for (auto _ : state) {
    const int64_t v = Value(i++);
    const time_t seconds = static_cast<time_t>(v / 1000000);
    struct tm tm;
    localtime_r(&seconds, &tm);
    const size_t n = strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
    Tail(buf + n, sizeof(buf) - n, v % 1000000, tm.tm_gmtoff);
    benchmark::DoNotOptimize(buf);
  }
  if (strlen(buf) != 35) state.SkipWithError("unexpected stamp length");
}
BENCHMARK(BM_LogStamp_LocaltimeStrftime);

void BM_LogStamp_GmtimeStrftime(benchmark::State& state) {
  const long gmtoff = Kelu::GetLocalTimeZone() * 60L;
  char buf[64];
  int64_t i = 0;
  for (auto _ : state) {
    const int64_t v = Value(i++);
    const time_t seconds = static_cast<time_t>(v / 1000000 + gmtoff);
    struct tm tm;
    gmtime_r(&seconds, &tm);
    const size_t n = strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
    Tail(buf + n, sizeof(buf) - n, v % 1000000, gmtoff);
    benchmark::DoNotOptimize(buf);
  }
  if (strlen(buf) != 35) state.SkipWithError("unexpected stamp length");
}
BENCHMARK(BM_LogStamp_GmtimeStrftime);

}  // namespace
