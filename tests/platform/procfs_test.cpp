#include "platform/procfs.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Kelu::stringEx;

std::string S(const stringEx& s) { return std::string(s.c_str(), s.size()); }

TEST(ProcFs, MapsLinesTakeTheMapLayout) {
  const struct {
    const char* maps;
    const char* map;
  } kCases[] = {
      {"00400000-00452000 r-xp 00000000 08:02 173521      /usr/bin/dbus-daemon",
       "0x00400000 0x00452000 0x00000000 08:02 173521 r-x /usr/bin/dbus-daemon"},
      // Anonymous and special regions: no path, or one that is no file.
      {"7ffd1000-7ffd2000 rw-p 00000000 00:00 0 ", "0x7ffd1000 0x7ffd2000 0x00000000 00:00 0 rw- -"},
      {"7ffd1000-7ffd2000 rw-p 00000000 00:00 0", "0x7ffd1000 0x7ffd2000 0x00000000 00:00 0 rw- -"},
      {"01a2b000-01a4c000 rw-p 00000000 00:00 0          [heap]",
       "0x01a2b000 0x01a4c000 0x00000000 00:00 0 rw- [heap]"},
      // A removed file loses the mark; a path with a blank cannot be told
      // from its last piece and is left out.
      {"10000-20000 r--p 00001000 08:01 77 /tmp/lib.so (deleted)",
       "0x10000 0x20000 0x00001000 08:01 77 r-- /tmp/lib.so"},
      {"10000-20000 ---p 00000000 08:01 77 /tmp/a b/lib.so",
       "0x10000 0x20000 0x00000000 08:01 77 --- -"},
      // Lines that are no maps lines stay as they are.
      {"garbage", "garbage"},
      {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.map, S(Kelu::AdaptProcMaps(stringEx(c.maps)))) << c.maps;
  // Line feeds stay, the final one included.
  EXPECT_EQ("0x1 0x2 0x0 00:00 0 r-x /a\n0x3 0x4 0x0 00:00 0 rw- -\n",
            S(Kelu::AdaptProcMaps(stringEx("1-2 r-xp 0 00:00 0 /a\n3-4 rw-p 0 00:00 0\n"))));
}

TEST(ProcFs, StatusLineCarriesStartAndCpuTimes) {
  // pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt
  // cmajflt utime stime cutime cstime priority nice threads itreal starttime
  const stringEx stat(
      "4242 (my prog) S 1 4242 4242 34817 4242 4194304 100 0 0 0 250 125 0 0 20 0 1 0 12345 "
      "1000 200");
  stringEx line;
  ASSERT_TRUE(Kelu::SynthesizeProcStatus(stat, 1700000000, 100, line));
  // tty 34817 = major 136, minor 1; start 1700000000 + 123.45 s.
  EXPECT_EQ("my_prog 4242 1 4242 4242 136,1 - 1700000123,450000 2,500000 1,250000 -", S(line));

  EXPECT_FALSE(Kelu::SynthesizeProcStatus(stringEx("4242 (x) S 1 2"), 0, 100, line));
  EXPECT_FALSE(Kelu::SynthesizeProcStatus(stringEx(""), 0, 100, line));
}

TEST(ProcFs, BootTimeComesFromItsOwnLine) {
  int64_t boot = 0;
  EXPECT_TRUE(Kelu::ParseBootTime(stringEx("cpu  1 2 3\nbtime 1700000000\nprocesses 5\n"), boot));
  EXPECT_EQ(1700000000, boot);
  EXPECT_FALSE(Kelu::ParseBootTime(stringEx("cpu 1 2\nxbtime 5\n"), boot));
}

TEST(ProcFs, PathsFollowTheRoot) {
  EXPECT_EQ("/proc/12/exe", S(Kelu::ProcPidPath(12, Kelu::PROC_EXE)));
  EXPECT_EQ("/proc/-1/maps", S(Kelu::ProcPidPath(-1, Kelu::PROC_MAP)));
  EXPECT_EQ("/proc/self/cmdline", S(Kelu::ProcSelfPath(Kelu::PROC_CMDLINE)));
  EXPECT_EQ("/proc/stat", S(Kelu::ProcRootPath("stat")));
  stringEx target("/usr/bin/x (deleted)");
  Kelu::StripDeletedSuffix(target);
  EXPECT_EQ("/usr/bin/x", S(target));
}

TEST(ProcFs, SystemFiguresAreRead) {
  int64_t ticks[5];
  int64_t tick = 0;
  ASSERT_TRUE(Kelu::ReadSysCpuTicks(ticks, tick));
  EXPECT_GT(tick, 0);
  EXPECT_GT(ticks[0] + ticks[2] + ticks[4], 0);
  Kelu::SYS_MEM_FIGURES figures;
  Kelu::ReadSysMemFigures(figures);
  EXPECT_GT(figures.physical, 0);
  EXPECT_GE(figures.activeReal, 0);
  EXPECT_LE(figures.activeReal, figures.physical);
}

}  // namespace
