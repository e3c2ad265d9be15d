/*
 * Checks that the log entry points pass records and flushes to whichever writer set is installed,
 * and drop them when none is. The three writers append text to one shared vector and count
 * flushes, so the test clears both first. It then compares everything captured across the steps
 * before installing, while installed and after removal.
 */
#include "platform/loghook.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using Kelu::stringEx;

std::vector<std::string> records;
int flushes = 0;

void Log(int level, const stringEx& module, const stringEx& message) {
  records.push_back(std::to_string(level) + " " + module.c_str() + " " + message.c_str());
}

void LogV(int level, const char* module, const char* format, va_list args) {
  char text[128];
  // vsnprintf stops at 127 characters plus the terminator, which is far more than any message
  // here.
  vsnprintf(text, sizeof text, format, args);
  records.push_back(std::to_string(level) + " " + module + " " + text);
}

void Flush() { ++flushes; }

// The writers are listed in the order Log, LogV, Flush, and installed by the address of this
// constant.
const Kelu::LogHooks kHooks = {Log, LogV, Flush};

// Records and flushes reach the installed writers unchanged, and are dropped
// (as without a default log) before any are installed and after removal.
TEST(LogHook, RecordsReachTheInstalledWritersOnly) {
  records.clear();
  flushes = 0;
  Kelu::HookLog(Kelu::HOOK_LOG_FATAL, stringEx("m"), stringEx("dropped"));
  Kelu::HookLogF(Kelu::HOOK_LOG_FATAL, "m", "%s", "dropped");
  Kelu::HookFlushLog();
  EXPECT_TRUE(records.empty());
  EXPECT_EQ(0, flushes);

  Kelu::SetLogHooks(&kHooks);
  Kelu::HookLog(Kelu::HOOK_LOG_DEBUG, stringEx("util.a"), stringEx("plain"));
  Kelu::HookLogF(Kelu::HOOK_LOG_FATAL, "util.b", "n = %d, %s", 7, "x");
  Kelu::HookFlushLog();
  Kelu::SetLogHooks(nullptr);
  Kelu::HookLogF(Kelu::HOOK_LOG_FATAL, "m", "after");
  Kelu::HookFlushLog();

  // The debug constant prints as level 0 and fatal as 5; nothing logged before installing or after
  // removal appears.
  EXPECT_EQ((std::vector<std::string>{"0 util.a plain", "5 util.b n = 7, x"}), records);
  EXPECT_EQ(1, flushes);
}

}  // namespace
