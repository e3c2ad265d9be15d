// The mount table parser and the volumes of paths on this machine.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "dir/dir.h"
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

}  // namespace
