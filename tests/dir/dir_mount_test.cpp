// The mount table parser and the volumes of paths on this machine.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/fresh.h"
#include "common/seam.h"
#include "dir/dir.h"
#include "dir/posix_dir.h"
#include "dir_test_util.h"

namespace {

using Kelu::CDir;
using Kelu::MOUNT_ENTRY;
using Kelu::stringEx;
using kelu_test::CatchDirExp;
using kelu_test::S;
using kelu_test::ScopedCwd;
using kelu_test::Str;
using kelu_test::TempDir;

TEST(DirMount, ParserReadsTableFilesAndCommandOutput) {
  std::vector<MOUNT_ENTRY> out;
  EXPECT_EQ(1u, CDir::__ParseMountTable(out, S("/dev/ad0s1a on / (ufs, local)\n"), 2));
  EXPECT_EQ(2u, CDir::__ParseMountTable(
                    out, S("/dev/sda1\t /boot  ext4 rw 0 0\r\n\n   \nlonely\n"
                           "tmpfs /mnt/usb tmpfs rw 0 0"),
                    1));
  ASSERT_EQ(3u, out.size());
  const char* expected[][2] = {{"/", "/dev/ad0s1a"}, {"/boot/", "/dev/sda1"}, {"/mnt/usb/", "tmpfs"}};
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(expected[i][0], Str(out[i].mountPoint));
    EXPECT_EQ(expected[i][1], Str(out[i].device));
    EXPECT_TRUE(out[i].reserved.empty());
  }
}

TEST(DirMount, ThisMachinesTableAndVolumes) {
  std::vector<MOUNT_ENTRY> table;
  ASSERT_LT(0u, CDir::__ReadMountTable(table));
  bool root = false;
  for (const MOUNT_ENTRY& e : table) {
    EXPECT_EQ('/', e.mountPoint.c_str()[e.mountPoint.size() - 1]);
    root = root || Str(e.mountPoint) == "/";
  }
  EXPECT_TRUE(root);

  // /proc is its own volume on this machine; /proc/self/ lies on it.
  stringEx path("/proc/self/status");
  CDir::GetPathVolume(path);
  EXPECT_EQ("/proc/", Str(path));
  EXPECT_TRUE(CDir::IsSameVolume(S("/proc/self"), S("/proc/1")));
  EXPECT_FALSE(CDir::IsSameVolume(S("/proc/self"), S("/proc")));  // "/proc" lacks the final "/"

  TempDir tmp;
  ScopedCwd cwd(tmp.path());
  ASSERT_TRUE(cwd.ok());
  stringEx relative("x/y");
  stringEx absolute(S(tmp / "x/y"));
  CDir::GetPathVolume(relative);
  CDir::GetPathVolume(absolute);
  EXPECT_EQ(Str(absolute), Str(relative));

  stringEx empty;
  EXPECT_NE(-1, CatchDirExp([&] { CDir::GetPathVolume(empty); }).code);
}

// stat that finds none of the mount table files, so the table is read from
// the output of the command "mount".
int StatWithoutTableFiles(const char* path, struct stat* st) {
  for (const char* table : {"/etc/mtab", "/proc/mounts", "/etc/mnttab"}) {
    if (strcmp(path, table) == 0) {
      errno = ENOENT;
      return -1;
    }
  }
  return ::stat(path, st);
}

// Run in a process that starts with SIGXFSZ ignored and the other library
// signals at their default. A "mount" found first in the search path reports
// the signals it was started with ignored as its one mount point.
TEST(FreshProcess, DISABLED_TheMountCommandGetsTheLibrarysIgnoredSignalsAtTheirDefault) {
  TempDir bin;
  const std::string script = bin / "mount";
  FILE* file = fopen(script.c_str(), "w");
  ASSERT_NE(nullptr, file);
  fputs("#!/bin/sh\nexec /bin/sed -n 's|^SigIgn:[[:space:]]*|dev on /|p' /proc/self/status\n",
        file);
  fclose(file);
  ASSERT_EQ(0, chmod(script.c_str(), 0755));
  ASSERT_EQ(0, setenv("PATH", bin.path().c_str(), 1));

  std::vector<MOUNT_ENTRY> table;
  {
    kelu_test::ScopedSeam<int (*)(const char*, struct stat*)> seam(Kelu::GetDirPosixCalls().stat,
                                                                   StatWithoutTableFiles);
    ASSERT_EQ(1u, CDir::__ReadMountTable(table));
  }
  const unsigned long long ignored = strtoull(Str(table[0].mountPoint).c_str() + 1, nullptr, 16);
  for (int sig : kelu_test::kLibraryIgnored) {
    EXPECT_EQ(sig == SIGXFSZ ? kelu_test::SignalBit(sig) : 0u, ignored & kelu_test::SignalBit(sig))
        << "signal " << sig;
  }
}

TEST(DirMount, TheMountCommandGetsTheLibrarysIgnoredSignalsAtTheirDefault) {
  std::vector<int> defaulted;
  for (int sig : kelu_test::kLibraryIgnored) {
    if (sig != SIGXFSZ) defaulted.push_back(sig);
  }
  EXPECT_EQ(0, kelu_test::RunFreshTest("TheMountCommandGetsTheLibrarysIgnoredSignalsAtTheirDefault",
                                       defaulted, {SIGXFSZ}));
}

}  // namespace
