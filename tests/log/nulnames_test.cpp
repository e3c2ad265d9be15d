// Period log files named with a NUL (in the directory, the prefix or the
// suffix) are refused by the directory and file services they open through,
// and the directory or file named by the part before the NUL is neither made
// nor written.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <functional>
#include <string>

#include "common/snapshot.h"
#include "log/periodfile.h"
#include "time/time.h"

namespace {

using namespace Kelu;

// Copies by size, so a NUL inside the message is kept instead of ending the string there.
std::string Str(const stringEx& s) { return std::string(s.c_str(), s.size()); }
// Built from data and size, so the NUL that WithNul puts in reaches the stringEx.
stringEx S(const std::string& s) { return stringEx(s.data(), s.size()); }

// Puts one NUL between the two parts; WithNul("caf", "x") gives "caf", a NUL, then "x", five
// characters in all.
std::string WithNul(const std::string& before, const std::string& after) {
  return before + std::string(1, '\0') + after;
}

TEST(PeriodFileNames, HoldingANulAreRefusedAndNameNoOtherFile) {
  char pattern[] = "/tmp/kelu_nulperiod_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(pattern));
  const std::string dir = pattern;
  // "caf" is the name before the NUL in the prefix cases, so a write through the cut-off name
  // would change this file and show in the snapshot.
  std::ofstream(dir + "/caf") << "keep";
  const CTime now = CTime::Now();

  struct Case {
    const char* what;
    const char* where;
    // Expected exception code: 3 where the directory open refuses, 4 where the file open does.
    int code;
    std::function<void()> open;
  };
  auto sysFile = [&](const std::string& directory, const std::string& prefix,
                     const std::string& suffix) {
    CPeriodSysFile file(S(directory), PERIOD_NONE, 0, false, S(prefix), S(suffix),
                        FILE_ACCESS_WRITE, FILE_CREATE_ALWAYS, FILE_SHARE_NONE, 0644, 0);
    // The open happens inside SwitchPeriod, so each case throws from this call.
    file.SwitchPeriod(now, true);
  };
  auto cFile = [&](const std::string& directory, const std::string& prefix) {
    CPeriodCFile file(S(directory), PERIOD_NONE, 0, S(prefix), stringEx(), stringEx("w"));
    file.SwitchPeriod(now, true);
  };
  const Case kCases[] = {
      {"system file, directory", "CDir::Open", 3,
       [&] { sysFile(WithNul(dir + "/logs", "x"), "app", ".log"); }},
      {"system file, prefix", "CSysFile::Open", 4,
       [&] { sysFile(dir, WithNul("caf", "x"), ""); }},
      {"system file, suffix", "CSysFile::Open", 4, [&] { sysFile(dir, "caf", WithNul("", "")); }},
      {"logger", "CSysFile::Open", 4,
       [&] {
         // Built by hand rather than through sysFile, so the refused open comes from the logger's
         // own Write.
         CPeriodSysFile file(S(dir), PERIOD_NONE, 0, false, S(WithNul("caf", "")), stringEx(),
                             FILE_ACCESS_WRITE, FILE_CREATE_ALWAYS, FILE_SHARE_NONE, 0644, 0);
         CPeriodFileLogger<CPeriodSysFile> logger(file);
         logger.Write(now, 1, stringEx("m"), stringEx("text"));
       }},
      {"standard-I/O file, directory", "CDir::Open", 3,
       [&] { cFile(WithNul(dir + "/logs", "x"), "app"); }},
      {"standard-I/O file, prefix", "CCFile::OpenNoFollow", 4,
       [&] { cFile(dir, WithNul("caf", "x")); }},
  };
  // Taken once before any case: every case must leave the tree exactly as this.
  const std::string before = kelu_test::TreeSnapshot(dir);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string message;
    int code = 0;
    try {
      c.open();
    } catch (const klExp& e) {
      message = Str(e.message);
      code = e.code;
    }
    EXPECT_EQ(c.code, code);
    // A find result of 0 means the message starts with the refusing service's name and " - ".
    EXPECT_EQ(0u, message.find(std::string(c.where) + " - ")) << message;
    EXPECT_NE(std::string::npos, message.find("the name holds a NUL character")) << message;
    EXPECT_EQ(before, kelu_test::TreeSnapshot(dir)) << "another file was touched";
  }
  (void)system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
