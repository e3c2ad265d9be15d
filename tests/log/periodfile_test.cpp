// Period file names, switching periods with fixed record times, the purge of
// old period files, the period-file logger, two processes appending to one log
// file, and periods across daylight-saving changes and a clock set back.
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "common/fresh.h"
#include "common/not_regular.h"
#include "common/sanitizer.h"
#include "common/seam.h"
#include "dir/dir.h"
#include "dir/posix_dir.h"
#include "file/posix_file.h"
#include "log/periodfile.h"
#include "time/posix_time.h"
#include "time/time.h"

namespace {

using namespace Kelu;

std::string Str(const stringEx& s) { return std::string(s.c_str(), s.size()); }
stringEx S(const std::string& s) { return stringEx(s.data(), s.size()); }

// The instant whose local wall clock reads the given UTC seconds' wall clock.
CTime LocalWall(int64_t utcSeconds, int64_t micros = 0) {
  return CTime((utcSeconds - static_cast<int64_t>(GetLocalTimeZone()) * 60) * 1000000 + micros);
}
const int64_t k0439 = 1796963981;  // 2026-12-11 04:39:41
const int64_t k0500 = 1796965200;  // 2026-12-11 05:00:00

class Scratch {
 public:
  Scratch() {
    char templ[] = "/tmp/kelu_period_XXXXXX";
    if (mkdtemp(templ) != nullptr) path_ = templ;
  }
  ~Scratch() {
    if (!path_.empty()) (void)system(("rm -rf '" + path_ + "'").c_str());
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  std::vector<std::string> Names(const std::string& sub = "") const {
    std::vector<std::string> names;
    DIR* d = opendir((path_ + "/" + sub).c_str());
    while (d != nullptr) {
      struct dirent* e = readdir(d);
      if (e == nullptr) break;
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    if (d != nullptr) closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string ReadAll(const std::string& path) {
  std::string text;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return "<missing>";
  char b[4096];
  size_t n;
  while ((n = fread(b, 1, sizeof(b), f)) > 0) text.append(b, n);
  fclose(f);
  return text;
}
void Put(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

CPeriodSysFile Daily(const std::string& dir, uint32_t keep, bool append, int32_t kind = PERIOD_DAY) {
  return CPeriodSysFile(S(dir), kind, keep, append, S("app-"), S(".log"), FILE_ACCESS_WRITE,
                        FILE_CREATE, FILE_SHARE_NONE, 0644, 0);
}

TEST(PeriodFile, NamesOfEachKind) {
  const CTime t = LocalWall(k0439);
  const struct {
    int32_t kind;
    const char* name;
  } cases[] = {{PERIOD_NONE, "app-.log"},       {PERIOD_HOUR, "app-2026-12-11_04.log"},
               {PERIOD_DAY, "app-2026-12-11.log"}, {PERIOD_WEEK, "app-2026-Week49.log"},
               {PERIOD_MONTH, "app-2026-12.log"},  {PERIOD_YEAR, "app-2026.log"},
               {PERIOD_CENTURY, "app-Century-2026.log"}, {7, "app-.log"},
               {-1, "app-.log"}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.name, Str(MakePeriodFileName(t, c.kind, S("app-"), S(".log")))) << c.kind;
    // A name is of its own kind only.
    for (int32_t kind = -1; kind <= 7; ++kind) {
      EXPECT_EQ(kind == c.kind && kind >= PERIOD_HOUR && kind <= PERIOD_CENTURY,
                IsPeriodFileName(S(c.name), kind, S("app-"), S(".log")))
          << c.name << " " << kind;
    }
  }
  EXPECT_EQ("Invalid_Period_File_Name", Str(MakePeriodFileName(t, PERIOD_NONE, S(""), S(""))));
  // Only names a period of the kind gives: real dates, hours and weeks, the
  // year as written (from 1, no leading zero).
  const struct {
    int32_t kind;
    const char* name;
    bool given;
  } names[] = {{PERIOD_HOUR, "app-2026-12-11_23.log", true},
               {PERIOD_HOUR, "app-2026-12-11_24.log", false},
               {PERIOD_HOUR, "app-2026-12-11_4.log", false},
               {PERIOD_DAY, "app-2024-02-29.log", true},
               {PERIOD_DAY, "app-2026-02-29.log", false},
               {PERIOD_DAY, "app-2026-04-31.log", false},
               {PERIOD_DAY, "app-2026-12-00.log", false},
               {PERIOD_DAY, "app-2026-13-45.log", false},
               {PERIOD_DAY, "app-9999-99-99.log", false},
               {PERIOD_DAY, "app-2026-1-11.log", false},
               {PERIOD_DAY, "app-2026-12-11.log.bak", false},
               {PERIOD_DAY, "app-02026-12-11.log", false},
               {PERIOD_DAY, "app-0-12-11.log", false},
               {PERIOD_DAY, "app--5-12-11.log", false},
               {PERIOD_WEEK, "app-2024-Week53.log", true},  // Tuesday 31 December
               {PERIOD_WEEK, "app-2026-Week53.log", false},
               {PERIOD_WEEK, "app-2026-Week00.log", false},
               {PERIOD_WEEK, "app-2026-Week7.log", false},
               {PERIOD_WEEK, "app-2026-Week.log", false},
               {PERIOD_MONTH, "app-2026-00.log", false},
               {PERIOD_MONTH, "app-2026-13.log", false},
               {PERIOD_YEAR, "app-1.log", true},
               {PERIOD_YEAR, "app-293640.log", true},
               {PERIOD_YEAR, "app-9999999.log", false},
               {PERIOD_YEAR, "app-notes.log", false},
               {PERIOD_YEAR, "xapp-2026.log", false},
               {PERIOD_CENTURY, "app-Century-0.log", false},
               {PERIOD_CENTURY, "app-Century-.log", false}};
  for (const auto& c : names) {
    EXPECT_EQ(c.given, IsPeriodFileName(S(c.name), c.kind, S("app-"), S(".log"))) << c.name;
  }
}

TEST(PeriodFile, RecordsAcrossAnHourGoToTwoFiles) {
  Scratch dir;
  const std::string logs = dir / "a/b/logs";  // made with its parents
  CPeriodFileLogger<CPeriodSysFile> logger(Daily(logs, 0, true, PERIOD_HOUR));
  logger.Write(LocalWall(k0500, -1), 1, S("m"), S("last of four"));
  logger.Write(LocalWall(k0500), 1, S("m"), S("first of five"));
  logger.Write(LocalWall(k0500, 1), 1, S("m"), S("second of five"));
  logger.Flush();
  EXPECT_EQ(std::vector<std::string>({"app-2026-12-11_04.log", "app-2026-12-11_05.log"}),
            dir.Names("a/b/logs"));
  const std::string four = ReadAll(logs + "/app-2026-12-11_04.log");
  const std::string five = ReadAll(logs + "/app-2026-12-11_05.log");
  EXPECT_NE(std::string::npos, four.find("(m) last of four\n"));
  EXPECT_EQ(std::string::npos, four.find("five"));
  EXPECT_NE(std::string::npos, five.find("first of five\n"));
  EXPECT_NE(std::string::npos, five.find("second of five\n"));
}

TEST(PeriodFile, SwitchesOnlyWhenThePeriodChanges) {
  Scratch dir;
  CPeriodSysFile file = Daily(dir.path(), 0, false, PERIOD_CENTURY);
  EXPECT_TRUE(file.IsNewPeriod(LocalWall(k0439)));
  file.SwitchPeriod(LocalWall(k0439), false);
  const int64_t fd = file.GetDescriptor();
  const int64_t year = 365LL * 86400;
  EXPECT_FALSE(file.IsNewPeriod(LocalWall(k0439 + 70 * year)));  // 2096
  file.SwitchPeriod(LocalWall(k0439 + 70 * year), false);
  EXPECT_EQ(fd, file.GetDescriptor());
  EXPECT_TRUE(file.IsNewPeriod(LocalWall(k0439 + 80 * year)));  // 2106
  // An earlier period switches back as well.
  CPeriodSysFile none = Daily(dir.path(), 0, false, PERIOD_NONE);
  none.SwitchPeriod(LocalWall(k0439), false);
  EXPECT_FALSE(none.IsNewPeriod(LocalWall(0)));
  EXPECT_EQ(std::vector<std::string>({"app-.log", "app-Century-2026.log"}), dir.Names());
}

TEST(PeriodFile, AppendOrWriteFromTheStart) {
  Scratch dir;
  Put(dir / "app-2026-12-11.log", "0123456789");
  for (bool append : {true, false}) {
    CPeriodSysFile file = Daily(dir.path(), 0, append);
    file.SwitchPeriod(LocalWall(k0439), false);
    file.Write("AB", 2);
  }
  EXPECT_EQ("AB23456789AB", ReadAll(dir / "app-2026-12-11.log"));
}

TEST(PeriodFile, PurgeKeepsTheNewestAndLeavesOtherFilesAlone) {
  Scratch dir;
  const char* old[] = {"app-2026-12-07.log", "app-2026-12-08.log", "app-2026-12-09.log",
                       "app-2026-12-10.log"};
  const char* others[] = {"app-notes.log", "app-2026-12-01.log.bak", "other.log", "app-.log",
                          "apX-2026-12-01.log"};
  for (const char* n : old) Put(dir / n, "");
  for (const char* n : others) Put(dir / n, "");
  for (uint32_t keep : {0u, 4294967295u}) {
    CPeriodSysFile file = Daily(dir.path(), keep, false);
    file.SwitchPeriod(LocalWall(k0439), false);
    EXPECT_EQ(10u, dir.Names().size()) << keep;
  }
  CPeriodSysFile file = Daily(dir.path(), 3, false);
  file.SwitchPeriod(LocalWall(k0439), false);
  std::vector<std::string> expected = {"app-2026-12-09.log", "app-2026-12-10.log",
                                       "app-2026-12-11.log"};
  for (const char* n : others) expected.push_back(n);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, dir.Names());

  // Wildcard characters in the prefix are literal.
  Put(dir / "a?-2026.log", "");
  Put(dir / "ab-2025.log", "");
  Put(dir / "a?-2025.log", "");
  CDir d;
  d.Open(S(dir.path()), false, false);
  PurgePeriodFiles(d, 1, S("a?-"), S(".log"));
  EXPECT_FALSE(std::ifstream(dir / "a?-2025.log").good());
  EXPECT_TRUE(std::ifstream(dir / "a?-2026.log").good());
  EXPECT_TRUE(std::ifstream(dir / "ab-2025.log").good());

  // A listed name is removed as listed: one that another process removed
  // after the listing is not read as b/2024.log, a file of a subdirectory.
  ASSERT_EQ(0, mkdir((dir / "b").c_str(), 0755));
  Put(dir / "b/2024.log", "kept");
  Put(dir / "b\\2024.log", "");
  Put(dir / "b\\2025.log", "");
  static std::string gone;
  gone = dir / "b\\2024.log";
  {
    kelu_test::ScopedSeam<int (*)(DIR*)> vanish(GetDirPosixCalls().closedir, [](DIR* d) {
      unlink(gone.c_str());
      return closedir(d);
    });
    PurgePeriodFiles(d, 1, S("b\\"), S(".log"));
  }
  EXPECT_EQ("kept", ReadAll(dir / "b/2024.log"));
  EXPECT_EQ("", ReadAll(dir / "b\\2025.log"));
}

// A switch whose open fails keeps the file open before: the record that
// asked for the switch goes there, as the ones of its period after it do.
TEST(PeriodFile, FailedOpenKeepsTheOpenFile) {
  Scratch dir;
  CPeriodFileLogger<CPeriodSysFile> logger(Daily(dir.path(), 0, true));
  logger.Write(LocalWall(k0439), 1, S("m"), S("one"));
  // The next day's name is taken by a directory: its open fails.
  ASSERT_EQ(0, mkdir((dir / "app-2026-12-12.log").c_str(), 0700));
  EXPECT_TRUE(logger.Write(LocalWall(k0439 + 86400), 1, S("m"), S("asked for the switch")));
  logger.Write(LocalWall(k0439 + 86400 + 1), 1, S("m"), S("two"));
  logger.Flush();
  const std::string text = ReadAll(dir / "app-2026-12-11.log");
  EXPECT_NE(std::string::npos, text.find("one\n"));
  EXPECT_NE(std::string::npos, text.find("asked for the switch\n"));
  EXPECT_NE(std::string::npos, text.find("two\n"));
}

// No descriptor left at any switch: every record reaches the file opened
// first; only with no file open at all is a record lost, and its failure
// thrown.
int g_opensLeft = 0;
int OpenUntilNoneLeft(const char* path, int flags, mode_t mode) {
  if (g_opensLeft-- <= 0) {
    errno = EMFILE;
    return -1;
  }
  return ::open(path, flags, mode);
}

TEST(PeriodFile, NoRecordIsLostAtAFailedSwitch) {
  Scratch dir;
  CPeriodFileLogger<CPeriodSysFile> logger(Daily(dir.path(), 0, true, PERIOD_HOUR));
  {
    g_opensLeft = 0;
    kelu_test::ScopedSeam<int (*)(const char*, int, mode_t)> open(GetFilePosixCalls().open,
                                                                  OpenUntilNoneLeft);
    EXPECT_THROW(logger.Write(LocalWall(k0439), 1, S("m"), S("no file yet")), sysfileExp);
    g_opensLeft = 1;
    // Ten records an hour, the first of each hour asking for a switch.
    for (int i = 0; i < 100; ++i) {
      logger.Write(LocalWall(k0500 + 3600 * (i / 10)), 1, S("m"), S("record " + std::to_string(i)));
    }
  }
  logger.Flush();
  EXPECT_EQ(std::vector<std::string>({"app-2026-12-11_05.log"}), dir.Names());
  const std::string text = ReadAll(dir / "app-2026-12-11_05.log");
  EXPECT_EQ(100, std::count(text.begin(), text.end(), '\n'));
  for (int i = 0; i < 100; ++i) {
    EXPECT_NE(std::string::npos, text.find("(m) record " + std::to_string(i) + "\n")) << i;
  }
}

// A link planted at the next period's name is never followed: the open
// fails as above, and the link's target is left as it was.
TEST(PeriodFile, ALinkAtThePeriodsNameIsNotFollowed) {
  Scratch dir;
  Put(dir / "victim", "precious");
  ASSERT_EQ(0, symlink((dir / "victim").c_str(), (dir / "app-2026-12-12.log").c_str()));
  CPeriodSysFile period = Daily(dir.path(), 0, true);
  try {
    period.SwitchPeriod(LocalWall(k0439 + 86400), false);
    ADD_FAILURE() << "the link was followed";
  } catch (const sysfileExp& e) {
    EXPECT_EQ(4, e.code);
    EXPECT_NE(std::string::npos,
              std::string(e.message.c_str()).find("error code = " + std::to_string(ELOOP)))
        << e.message.c_str();
  }
  // The logger's records go on into the file open before.
  CPeriodFileLogger<CPeriodSysFile> logger(Daily(dir.path(), 0, true));
  logger.Write(LocalWall(k0439), 1, S("m"), S("one"));
  logger.Write(LocalWall(k0439 + 86400), 1, S("m"), S("asked for the switch"));
  logger.Write(LocalWall(k0439 + 86400 + 1), 1, S("m"), S("two"));
  logger.Flush();
  EXPECT_NE(std::string::npos, ReadAll(dir / "app-2026-12-11.log").find("switch\n"));
  EXPECT_NE(std::string::npos, ReadAll(dir / "app-2026-12-11.log").find("two\n"));
  EXPECT_EQ("precious", ReadAll(dir / "victim"));

  // The standard-I/O form refuses it too, whatever its mode.
  for (const char* mode : {"ab", "w", "r+"}) {
    CPeriodCFile file(S(dir.path()), PERIOD_DAY, 0, S("app-"), S(".log"), S(mode));
    EXPECT_THROW(file.SwitchPeriod(LocalWall(k0439 + 86400), false), cfileExp) << mode;
  }
  EXPECT_EQ("precious", ReadAll(dir / "victim"));
  CPeriodCFile file(S(dir.path()), PERIOD_DAY, 0, S("app-"), S(".log"), S("a+"));
  file.SwitchPeriod(LocalWall(k0439), false);
  file.Write("z", 1);
  file.Flush();
  EXPECT_EQ('z', ReadAll(dir / "app-2026-12-11.log").back());
}

// A FIFO (another user's, in a shared log directory), also one put in a
// regular file's place after it was looked at, or a device at the next
// period's name: the switch refuses it at once, as a failed open with its
// reason (a FIFO without a peer would keep it waiting for ever, and with it
// every thread that logs), and leaves it as it was.
TEST(PeriodFile, WhatIsNoRegularFileAtThePeriodsNameIsRefusedWithoutWaiting) {
  Scratch dir;
  const std::string fifo = dir / "app-2026-12-12.log";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0666));
  const std::string swapped = kelu_test::SwappedAtOpen() = dir / "app-2026-12-14.log";
  // A device of /dev/null's numbers; only root may make one.
  const std::string device = dir / "app-2026-12-13.log";
  const bool madeDevice = mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  typedef int (*Refused)(const std::function<void()>&, bool, const std::string&);
  const struct {
    const char* where;
    Refused refused;  // with the exception class expected
    std::function<void(int64_t day)> open;
  } kSwitches[] = {
      {"CPeriodSysFile::SwitchPeriod", kelu_test::RefusedInChild<sysfileExp>,
       [&](int64_t day) { Daily(dir.path(), 0, true).SwitchPeriod(LocalWall(day), false); }},
      {"CPeriodSysFile::SwitchPeriod", kelu_test::RefusedInChild<sysfileExp>,
       [&](int64_t day) {
         CPeriodSysFile(S(dir.path()), PERIOD_DAY, 0, false, S("app-"), S(".log"), FILE_ACCESS_READ,
                        FILE_OPEN_EXISTING, FILE_SHARE_SHARED, 0644, 0)
             .SwitchPeriod(LocalWall(day), false);
       }},
      {"CPeriodCFile::SwitchPeriod", kelu_test::RefusedInChild<cfileExp>,
       [&](int64_t day) {
         CPeriodCFile(S(dir.path()), PERIOD_DAY, 0, S("app-"), S(".log"), S("ab"))
             .SwitchPeriod(LocalWall(day), false);
       }},
      {"CPeriodCFile::SwitchPeriod", kelu_test::RefusedInChild<cfileExp>,
       [&](int64_t day) {
         CPeriodCFile(S(dir.path()), PERIOD_DAY, 0, S("app-"), S(".log"), S("r"))
             .SwitchPeriod(LocalWall(day), false);
       }},
  };
  const struct {
    std::string path;
    int64_t day;
    const char* type;
    bool swap;
  } kNames[] = {
      {fifo, k0439 + 86400, "fifo", false},
      {madeDevice ? device : std::string(), k0439 + 2 * 86400, "character device", false},
      {swapped, k0439 + 3 * 86400, "fifo", true},
  };
  for (const auto& s : kSwitches) {
    for (const auto& n : kNames) {
      if (n.path.empty()) continue;
      if (n.swap) {
        unlink(n.path.c_str());
        Put(n.path, "regular");
      }
      const std::string expected = std::string(s.where) +
                                   " - not a regular file\n  file path = " + n.path +
                                   "\n  file type = " + n.type;
      EXPECT_EQ(0, s.refused([&] { s.open(n.day); }, n.swap, expected))
          << s.where << " " << n.path << " (1: opened, -1: still waiting)";
      struct stat st;
      EXPECT_EQ(0, lstat(n.path.c_str(), &st)) << n.path;
      EXPECT_FALSE(S_ISREG(st.st_mode)) << n.path;
    }
  }
}

TEST(PeriodFile, StandardIoVariant) {
  Scratch dir;
  CPeriodCFile file(S(dir.path()), PERIOD_MONTH, 1, S("c-"), S(".txt"), S("ab"));
  EXPECT_TRUE(file.IsNewPeriod(LocalWall(k0439)));
  file.SwitchPeriod(LocalWall(k0439), false);
  file.Write("x", 1);
  EXPECT_FALSE(file.IsNewPeriod(LocalWall(k0439 + 86400)));
  file.SwitchPeriod(LocalWall(k0439 + 40 * 86400), false);  // January
  file.Write("y", 1);
  file.Flush();
  EXPECT_EQ(std::vector<std::string>({"c-2027-01.txt"}), dir.Names());
  EXPECT_EQ("y", ReadAll(dir / "c-2027-01.txt"));
}

// ---------------------------------------------------------------------------
// Processes appending to one file
// ---------------------------------------------------------------------------

// The message of record i (from -1) of writer w: lengths differ from record to
// record.
std::string Message(int writer, int i) {
  return "w" + std::to_string(writer) + " " + std::to_string(i) + " " +
         std::string(static_cast<size_t>(((i + 1) * 37 + writer * 101) % 400),
                     writer == 0 ? 'a' : 'b');
}

// Two processes (two instances of a service, pre-forked workers) append
// records of different lengths to one log file, each through its own open of
// it, a period file opened with append or a file opened without truncation:
// every record of both survives whole, each process's in its order.
TEST(AppendingProcesses, EveryRecordOfTwoProcessesSurvivesWhole) {
  const int records = kelu_test::kSanitized ? 1500 : 5000;
  const CTime start = LocalWall(k0439);
  for (const bool period : {true, false}) {
    Scratch dir;
    const std::string path = dir / (period ? "app-2026-12-11.log" : "plain.log");
    if (!period) Put(path, "kept\n");
    int ready[2], gate[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(gate));
    pid_t pids[2];
    for (int writer = 0; writer < 2; ++writer) {
      fflush(nullptr);
      pids[writer] = fork();
      if (pids[writer] != 0) continue;
      close(ready[0]);
      close(gate[1]);
      int status = 0;
      try {
        CSysFile file;
        if (!period) {
          file.Open(S(path), FILE_ACCESS_WRITE, FILE_CREATE, FILE_SHARE_NONE, 0644, 0);
        }
        std::unique_ptr<ILogger> logger(
            period ? static_cast<ILogger*>(
                         new CPeriodFileLogger<CPeriodSysFile>(Daily(dir.path(), 0, true)))
                   : new CFileLogger<CSysFile>(file));
        logger->Write(start, 1, S("m"), S(Message(writer, -1)));  // the file is open
        char c = 'r';
        // Both have the file open before either writes on.
        if (write(ready[1], &c, 1) != 1 || read(gate[0], &c, 1) != 0) status = 2;
        for (int i = 0; i < records; ++i) {
          logger->Write(CTime(start.GetValue() + i), 1, S("m"), S(Message(writer, i)));
        }
      } catch (...) {
        status = 1;
      }
      _exit(status);
    }
    close(ready[1]);
    close(gate[0]);
    // (Bounded: a child that fails before it is ready must not stop the test.)
    for (int n = 0; n < 2; ++n) {
      struct pollfd wait = {ready[0], POLLIN, 0};
      char c;
      EXPECT_TRUE(poll(&wait, 1, static_cast<int>(1000 * kelu_test::HangBound(60))) == 1 &&
                  read(ready[0], &c, 1) == 1);
    }
    close(gate[1]);
    close(ready[0]);
    for (pid_t pid : pids) EXPECT_EQ(0, kelu_test::WaitBounded(pid, pid, 120)) << period;

    std::string text = ReadAll(path);
    if (!period) {
      if (text.compare(0, 5, "kept\n") == 0) {
        text.erase(0, 5);
      } else {
        ADD_FAILURE() << "what the file held was written over";
      }
    }
    int next[2] = {-1, -1};
    size_t bad = 0;
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size() - 1;
      const std::string line = text.substr(at, end + 1 - at);
      at = end + 1;
      // "[<stamp>][Info]    (m) w<writer> <i> <filler>"
      const size_t w = line.find(") w");
      const int writer = w == std::string::npos ? -1 : line[w + 3] - '0';
      const int i = writer == 0 || writer == 1 ? atoi(line.c_str() + w + 5) : -2;
      stringEx expected;
      if (i >= -1) {
        AppendLogRecordLine(expected, CTime(start.GetValue() + (i < 0 ? 0 : i)), 1, S("m"),
                            S(Message(writer, i)));
      }
      if (i < -1 || line != Str(expected) || i != next[writer]) {
        if (++bad <= 3) ADD_FAILURE() << period << ": line " << line.substr(0, 80);
        continue;
      }
      ++next[writer];
    }
    EXPECT_EQ(0u, bad) << period;
    EXPECT_EQ(records, next[0]) << period;
    EXPECT_EQ(records, next[1]) << period;
  }
}

// ---------------------------------------------------------------------------
// Daylight-saving changes, the zone refresh and a clock set back
// ---------------------------------------------------------------------------

// What the time seam's time() answers: the instant the local offset is read at.
time_t g_zoneNow = 0;
time_t ZoneNow(time_t* out) {
  if (out != nullptr) *out = g_zoneNow;
  return g_zoneNow;
}

// A named zone (TZ) for a scope, whose offset RefreshAt reads as the
// library's refresh does at a given instant; afterwards the process's own
// zone and cached offset again.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone)
      : seam_(GetTimePosixCalls().time, ZoneNow), offset_(GetLocalTimeZone()) {
    const char* tz = getenv("TZ");
    hadTz_ = tz != nullptr;
    if (hadTz_) tz_ = tz;
    setenv("TZ", zone, 1);
  }
  ~ScopedZone() {
    if (hadTz_) {
      setenv("TZ", tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    SetLocalTimeZone(offset_);
  }
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

  // RefreshLocalTimeZone at utc seconds; the offset it read.
  int16_t RefreshAt(int64_t utc) {
    g_zoneNow = static_cast<time_t>(utc);
    RefreshLocalTimeZone();
    return GetLocalTimeZone();
  }

 private:
  kelu_test::ScopedSeam<time_t (*)(time_t*)> seam_;
  int16_t offset_;
  bool hadTz_;
  std::string tz_;
};

int64_t Utc(int32_t year, int32_t month, uint16_t day, uint16_t hour, uint16_t minute,
            int16_t zone = 0) {
  CTime t;
  t.Set(year, month, day, hour, minute, 0, 0, zone);
  return t.GetValue() / 1000000;
}

// Records written through a period-file logger, each at its instant, some
// after a refresh of the local offset at that instant (as a program asks for
// after a change of daylight-saving time): every record lands once, whole,
// in the file of the period its own stamp names, in the order written; a
// file is left only for another name, and a period returned to (the repeated
// hour, a clock set back) keeps what it holds.
TEST(PeriodFile, EachRecordGoesToTheFileItsStampNames) {
  struct Step {
    int64_t utc;
    bool refresh;
  };
  struct Scenario {
    const char* what;
    const char* zone;
    int32_t kind;
    std::vector<Step> steps;
    std::vector<std::string> files;
  };
  const Scenario kScenarios[] = {
      {"Berlin spring, a nightly job",
       "Europe/Berlin",
       PERIOD_DAY,
       {{Utc(2026, 3, 28, 22, 30), true},   // Saturday 23:30 +0100
        {Utc(2026, 3, 29, 10, 30), true},   // Sunday 12:30 +0200
        {Utc(2026, 3, 29, 21, 0), true},    // Sunday 23:00
        {Utc(2026, 3, 29, 22, 30), true}},  // Monday 00:30
       {"app-2026-03-28.log", "app-2026-03-29.log", "app-2026-03-30.log"}},
      {"Berlin autumn, one day",
       "Europe/Berlin",
       PERIOD_DAY,
       {{Utc(2026, 10, 24, 21, 30), true},   // Saturday 23:30 +0200
        {Utc(2026, 10, 24, 22, 30), true},   // Sunday 00:30 +0200
        {Utc(2026, 10, 25, 10, 30), true},   // Sunday 11:30 +0100
        {Utc(2026, 10, 25, 22, 30), true}},  // Sunday 23:30
       {"app-2026-10-24.log", "app-2026-10-25.log"}},
      {"Berlin autumn, the hour that repeats",
       "Europe/Berlin",
       PERIOD_HOUR,
       {{Utc(2026, 10, 25, 0, 30), true},   // 02:30 +0200
        {Utc(2026, 10, 25, 0, 59), false},  // 02:59 +0200
        {Utc(2026, 10, 25, 1, 10), true},   // 02:10 +0100
        {Utc(2026, 10, 25, 2, 5), true}},   // 03:05 +0100
       {"app-2026-10-25_02.log", "app-2026-10-25_03.log"}},
      {"New York spring, a nightly job",
       "America/New_York",
       PERIOD_DAY,
       {{Utc(2026, 3, 8, 4, 30), true},   // Saturday 23:30 -0500
        {Utc(2026, 3, 8, 16, 30), true},  // Sunday 12:30 -0400
        {Utc(2026, 3, 9, 3, 0), true},    // Sunday 23:00
        {Utc(2026, 3, 9, 4, 30), true}},  // Monday 00:30
       {"app-2026-03-07.log", "app-2026-03-08.log", "app-2026-03-09.log"}},
      {"New York autumn, refreshed late",
       "America/New_York",
       PERIOD_HOUR,
       {{Utc(2026, 11, 1, 5, 30), true},   // 01:30 -0400
        {Utc(2026, 11, 1, 5, 59), true},   // 01:59 -0400
        {Utc(2026, 11, 1, 6, 30), false},  // 02:30 -0400, not refreshed yet
        {Utc(2026, 11, 1, 6, 40), true},   // 01:40 -0500: back to 01
        {Utc(2026, 11, 1, 7, 5), true}},   // 02:05 -0500: back to 02
       {"app-2026-11-01_01.log", "app-2026-11-01_02.log"}},
      {"Berlin, a clock set back",
       "Europe/Berlin",
       PERIOD_DAY,
       {{Utc(2026, 6, 10, 10, 0), true},
        {Utc(2026, 6, 11, 7, 0), true},
        {Utc(2026, 6, 10, 16, 0), true},
        {Utc(2026, 6, 11, 8, 0), true}},
       {"app-2026-06-10.log", "app-2026-06-11.log"}},
  };
  const std::regex line(
      "\\[([0-9]{4})-([0-9]{2})-([0-9]{2}) ([0-9]{2}):([0-9]{2}):00\\.000000 UTC([+-])([0-9]{2})"
      "([0-9]{2})\\]\\[Info\\]    \\(m\\) r([0-9]+)");
  for (const Scenario& sc : kScenarios) {
    for (const bool append : {false, true}) {
      const std::string what = std::string(sc.what) + (append ? ", append" : "");
      Scratch dir;
      ScopedZone zone(sc.zone);
      // The zone's summer offset: one or four hours from its winter one.
      const int16_t summer = zone.RefreshAt(Utc(2026, 7, 1, 12, 0));
      if (summer != 120 && summer != -240) {
        std::cout << "[  SKIPPED ] " << what << ": no zone data for " << sc.zone << "\n";
        continue;
      }
      CPeriodFileLogger<CPeriodSysFile> logger(Daily(dir.path(), 0, append, sc.kind));
      std::string lastName;
      int64_t lastFd = -1;
      for (size_t k = 0; k < sc.steps.size(); ++k) {
        if (sc.steps[k].refresh) zone.RefreshAt(sc.steps[k].utc);
        logger.Write(CTime(sc.steps[k].utc * 1000000), 1, S("m"), S("r" + std::to_string(k)));
        const std::string path = Str(logger.GetFile().GetFilePath());
        const std::string name = path.substr(path.rfind('/') + 1);
        if (name == lastName) {
          EXPECT_EQ(lastFd, logger.GetFile().GetDescriptor())
              << what << ": " << name << " reopened";
        }
        lastName = name;
        lastFd = logger.GetFile().GetDescriptor();
      }
      EXPECT_EQ(sc.files, dir.Names()) << what;
      std::vector<int> seen(sc.steps.size(), 0);
      for (const std::string& name : dir.Names()) {
        const std::string text = ReadAll(dir / name);
        size_t previous = 0;
        for (size_t at = 0; at < text.size();) {
          size_t end = text.find('\n', at);
          if (end == std::string::npos) end = text.size();
          const std::string record = text.substr(at, end - at);
          at = end + 1;
          std::smatch m;
          if (!std::regex_match(record, m, line)) {
            ADD_FAILURE() << what << ": " << name << " holds " << record;
            continue;
          }
          const size_t k = std::stoul(m[9]);
          ASSERT_LT(k, sc.steps.size()) << what;
          ++seen[k];
          EXPECT_LE(previous, k) << what << ": " << name << " out of order";
          previous = k;
          const int zoneMinutes = (m[6] == "-" ? -1 : 1) * (std::stoi(m[7]) * 60 + std::stoi(m[8]));
          EXPECT_EQ(sc.steps[k].utc,
                    Utc(std::stoi(m[1]), std::stoi(m[2]), static_cast<uint16_t>(std::stoi(m[3])),
                        static_cast<uint16_t>(std::stoi(m[4])),
                        static_cast<uint16_t>(std::stoi(m[5])), static_cast<int16_t>(zoneMinutes)))
              << what << ": " << record;
          std::string named = "app-" + m[1].str() + "-" + m[2].str() + "-" + m[3].str();
          if (sc.kind == PERIOD_HOUR) named += "_" + m[4].str();
          EXPECT_EQ(named + ".log", name) << what << ": " << record;
        }
      }
      EXPECT_EQ(std::vector<int>(sc.steps.size(), 1), seen) << what;
    }
  }
}

// A period's file opened again (a clock set back, or a forced switch) is
// written after what it holds, whatever the creation values or the mode ask
// of a first open.
TEST(PeriodFile, AReturningPeriodKeepsWhatItsFileHolds) {
  const CTime day = LocalWall(k0439);
  const CTime next = LocalWall(k0439 + 86400);
  const struct {
    CTime time;
    bool force;
    const char* text;
  } kWrites[] = {{day, false, "one\n"},
                 {next, false, "two\n"},
                 {day, false, "three\n"},
                 {day, true, "four\n"},
                 {next, false, "five\n"}};
  for (const int creation : {FILE_CREATE, FILE_CREATE_ALWAYS, FILE_CREATE_NEW}) {
    Scratch dir;
    CPeriodSysFile file(S(dir.path()), PERIOD_DAY, 0, false, S("app-"), S(".log"),
                        FILE_ACCESS_WRITE, creation, FILE_SHARE_NONE, 0644, 0);
    for (const auto& w : kWrites) {
      file.SwitchPeriod(w.time, w.force);
      file.Write(w.text, strlen(w.text));
    }
    EXPECT_EQ("one\nthree\nfour\n", ReadAll(dir / "app-2026-12-11.log")) << creation;
    EXPECT_EQ("two\nfive\n", ReadAll(dir / "app-2026-12-12.log")) << creation;
  }
  for (const char* mode : {"w", "wb+", "wx", "ax+"}) {
    Scratch dir;
    CPeriodCFile file(S(dir.path()), PERIOD_DAY, 0, S("app-"), S(".log"), S(mode));
    for (const auto& w : kWrites) {
      file.SwitchPeriod(w.time, w.force);
      file.Write(w.text, strlen(w.text));
    }
    file.Flush();
    EXPECT_EQ("one\nthree\nfour\n", ReadAll(dir / "app-2026-12-11.log")) << mode;
    EXPECT_EQ("two\nfive\n", ReadAll(dir / "app-2026-12-12.log")) << mode;
  }
}


// ---------------------------------------------------------------------------
// One run's periods: files kept, files continued, files counted
// ---------------------------------------------------------------------------

// The instant whose local wall clock reads the given date and time.
CTime LocalAt(int32_t year, int32_t month, uint16_t day, uint16_t hour, uint16_t minute) {
  return LocalWall(Utc(year, month, day, hour, minute));
}

// The texts a period file holds, in order: the message of each record line a
// logger wrote, or each line written by hand.
std::string Texts(const std::string& path) {
  const std::string text = ReadAll(path);
  std::string texts;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    const size_t module = line.find("(m) ");
    if (line[0] == '[' && module != std::string::npos) line.erase(0, module + 4);
    texts += (texts.empty() ? "" : " ") + line;
  }
  return texts;
}

// A way records reach a period file: the period-file logger over a
// CPeriodSysFile, or a CPeriodCFile switched and written by hand.
struct PeriodWriter {
  std::function<void(const CTime&, const std::string&)> put;
  std::function<void()> flush;
};
PeriodWriter LoggerWriter(const std::string& dir, int32_t kind, uint32_t keep, bool append,
                          int creation) {
  auto logger = std::make_shared<CPeriodFileLogger<CPeriodSysFile>>(
      CPeriodSysFile(S(dir), kind, keep, append, S("app-"), S(".log"), FILE_ACCESS_WRITE,
                     creation, FILE_SHARE_NONE, 0644, 0));
  return {[logger](const CTime& time, const std::string& text) {
            logger->Write(time, 1, S("m"), S(text));
          },
          [logger] { logger->Flush(); }};
}
PeriodWriter CFileWriter(const std::string& dir, int32_t kind, uint32_t keep, const char* mode) {
  auto file = std::make_shared<CPeriodCFile>(S(dir), kind, keep, S("app-"), S(".log"), S(mode));
  return {[file](const CTime& time, const std::string& text) {
            file->SwitchPeriod(time, false);
            file->Write((text + "\n").data(), text.size() + 1);
          },
          [file] { file->Flush(); }};
}

// Records of one run, each through every way of writing: a file is never
// removed as it opens (the purge keeps it and the newest others up to the
// count), a name that an earlier period of the run used goes on in that file,
// and the purge counts only names a period of the file's kind gives.
TEST(PeriodFile, ARunKeepsTheRecordsOfItsPeriods) {
  struct Scenario {
    const char* what;
    int32_t kind;
    uint32_t keep;
    std::vector<std::string> present;  // empty files there before
    std::vector<std::pair<CTime, std::string>> records;
    std::map<std::string, std::string> files;  // every file after, with its texts
  };
  const Scenario kScenarios[] = {
      {"the clock set back past the hours kept",
       PERIOD_HOUR,
       3,
       {},
       {{LocalAt(2026, 12, 11, 10, 30), "r0"},
        {LocalAt(2026, 12, 11, 11, 30), "r1"},
        {LocalAt(2026, 12, 11, 12, 30), "r2"},
        {LocalAt(2026, 12, 11, 13, 30), "r3"},
        {LocalAt(2026, 12, 11, 14, 30), "r4"},
        {LocalAt(2026, 12, 11, 9, 10), "r5"},
        {LocalAt(2026, 12, 11, 9, 20), "r6"},
        {LocalAt(2026, 12, 11, 9, 30), "r7"}},
       {{"app-2026-12-11_09.log", "r5 r6 r7"},
        {"app-2026-12-11_13.log", "r3"},
        {"app-2026-12-11_14.log", "r4"}}},
      {"keep 1, an hour returned to",
       PERIOD_HOUR,
       1,
       {},
       {{LocalAt(2026, 10, 25, 2, 30), "r0"},
        {LocalAt(2026, 10, 25, 3, 5), "r1"},
        {LocalAt(2026, 10, 25, 2, 40), "r2"}},
       {{"app-2026-10-25_02.log", "r2"}}},
      {"the clock set back past the days kept, older files there",
       PERIOD_DAY,
       2,
       {"app-2026-12-01.log"},
       {{LocalAt(2026, 12, 10, 8, 0), "r0"},
        {LocalAt(2026, 12, 11, 8, 0), "r1"},
        {LocalAt(2026, 12, 5, 8, 0), "r2"}},
       {{"app-2026-12-05.log", "r2"}, {"app-2026-12-11.log", "r1"}}},
      {"the first Monday's week under the name of the days before it",
       PERIOD_WEEK,
       0,
       {},
       {{LocalAt(2027, 1, 1, 9, 0), "r0"},  // Friday
        {LocalAt(2027, 1, 3, 9, 0), "r1"},  // Sunday
        {LocalAt(2027, 1, 4, 9, 0), "r2"},  // Monday
        {LocalAt(2027, 1, 5, 9, 0), "r3"},
        {LocalAt(2027, 1, 11, 9, 0), "r4"}},
       {{"app-2027-Week01.log", "r0 r1 r2 r3"}, {"app-2027-Week02.log", "r4"}}},
      {"a week name met again after the clock went back",
       PERIOD_WEEK,
       2,
       {},
       {{LocalAt(2027, 1, 1, 9, 0), "r0"},
        {LocalAt(2026, 12, 23, 9, 0), "r1"},
        {LocalAt(2027, 1, 4, 9, 0), "r2"}},
       {{"app-2026-Week51.log", "r1"}, {"app-2027-Week01.log", "r0 r2"}}},
      {"names no day gives are not counted",
       PERIOD_DAY,
       3,
       {"app-2026-12-08.log", "app-2026-12-09.log", "app-2026-12-10.log", "app-2026-13-45.log",
        "app-9999-99-99.log", "app-2026-02-29.log", "app-2026-12-00.log", "app-02026-12-10.log",
        "app-2026-12-10_04.log", "app-2026-12.log", "app-2026-Week50.log", "app-2026.log"},
       {{LocalAt(2026, 12, 11, 8, 0), "r0"}},
       {{"app-2026-12-09.log", ""},    {"app-2026-12-10.log", ""},    {"app-2026-12-11.log", "r0"},
        {"app-2026-13-45.log", ""},    {"app-9999-99-99.log", ""},    {"app-2026-02-29.log", ""},
        {"app-2026-12-00.log", ""},    {"app-02026-12-10.log", ""},   {"app-2026-12-10_04.log", ""},
        {"app-2026-12.log", ""},       {"app-2026-Week50.log", ""},   {"app-2026.log", ""}}},
      {"names no hour gives are not counted",
       PERIOD_HOUR,
       2,
       {"app-2026-12-11_01.log", "app-2026-12-11_02.log", "app-2026-12-11_24.log",
        "app-2026-12-11.log"},
       {{LocalAt(2026, 12, 11, 4, 39), "r0"}},
       {{"app-2026-12-11_02.log", ""},
        {"app-2026-12-11_04.log", "r0"},
        {"app-2026-12-11_24.log", ""},
        {"app-2026-12-11.log", ""}}},
      {"names no week gives are not counted",
       PERIOD_WEEK,
       2,
       {"app-2026-Week47.log", "app-2026-Week48.log", "app-2026-Week53.log", "app-2026-Week00.log", "app-2026-Week7.log",
        "app-2026-12-11.log", "app-2026-12.log"},
       {{LocalAt(2026, 12, 11, 4, 39), "r0"}},
       {{"app-2026-Week48.log", ""},
        {"app-2026-Week49.log", "r0"},
        {"app-2026-Week53.log", ""},
        {"app-2026-Week00.log", ""},
        {"app-2026-Week7.log", ""},
        {"app-2026-12-11.log", ""},
        {"app-2026-12.log", ""}}},
      {"names no month, year or century gives are not counted",
       PERIOD_MONTH,
       1,
       {"app-2026-11.log", "app-2026-13.log", "app-2026.log", "app-Century-2026.log"},
       {{LocalAt(2026, 12, 11, 4, 39), "r0"}},
       {{"app-2026-12.log", "r0"},
        {"app-2026-13.log", ""},
        {"app-2026.log", ""},
        {"app-Century-2026.log", ""}}},
  };
  struct Way {
    const char* what;
    std::function<PeriodWriter(const std::string&, int32_t, uint32_t)> make;
  };
  using std::placeholders::_1;
  using std::placeholders::_2;
  using std::placeholders::_3;
  const Way kWays[] = {
      {"logger, append", std::bind(LoggerWriter, _1, _2, _3, true, FILE_CREATE)},
      {"logger, written from the start", std::bind(LoggerWriter, _1, _2, _3, false, FILE_CREATE)},
      {"logger, truncating", std::bind(LoggerWriter, _1, _2, _3, false, FILE_CREATE_ALWAYS)},
      {"standard I/O \"a\"", std::bind(CFileWriter, _1, _2, _3, "a")},
      {"standard I/O \"w\"", std::bind(CFileWriter, _1, _2, _3, "w")},
      {"standard I/O \"wb+\"", std::bind(CFileWriter, _1, _2, _3, "wb+")},
  };
  for (const Scenario& sc : kScenarios) {
    for (const Way& way : kWays) {
      const std::string what = std::string(sc.what) + ", " + way.what;
      Scratch dir;
      for (const std::string& name : sc.present) Put(dir / name, "");
      {
        const PeriodWriter writer = way.make(dir.path(), sc.kind, sc.keep);
        for (const auto& r : sc.records) writer.put(r.first, r.second);
        writer.flush();
      }
      std::map<std::string, std::string> files;
      for (const std::string& name : dir.Names()) files[name] = Texts(dir / name);
      EXPECT_EQ(sc.files, files) << what;
    }
  }
}

}  // namespace
