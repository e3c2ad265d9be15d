// File status, attributes and storage information.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>

#include "common/seam.h"
#include "dir/dir.h"
#include "dir/posix_dir.h"
#include "dir_test_util.h"

namespace {

using Kelu::CDir;
using Kelu::GetDirPosixCalls;
using Kelu::stringEx;
using kelu_test::CatchDirExp;
using kelu_test::ScopedSeam;
using kelu_test::Str;
using kelu_test::TempDir;
using kelu_test::Thrown;

// Each test gets a fresh temporary directory, and SetUp stops the test if it could not be made.
// Touch makes an empty file through the shell and returns its full path. It uses EXPECT because
// gtest's ASSERT macros work only in functions that return void.
class DirStat : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(tmp_.path().empty()); }
  std::string Touch(const std::string& name) {
    const std::string p = tmp_ / name;
    EXPECT_EQ(0, system(("touch '" + p + "'").c_str()));
    return p;
  }
  TempDir tmp_;
};

TEST_F(DirStat, FileAndDirectoryExistence) {
  const std::string file = Touch("f");
  const std::string fifo = tmp_ / "pipe";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  const std::string dir = tmp_ / "d";
  ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
  ASSERT_EQ(0, symlink(file.c_str(), (tmp_ / "lf").c_str()));
  ASSERT_EQ(0, symlink(dir.c_str(), (tmp_ / "ld").c_str()));
  ASSERT_EQ(0, symlink((tmp_ / "none").c_str(), (tmp_ / "dangling").c_str()));
  std::string backslashed = dir;
  for (char& c : backslashed) c = c == '/' ? '\\' : c;

  // A fifo counts as a file, so anything that is not a directory does. Links are followed: "lf" is
  // a file, "ld" is a directory, and a dangling link is neither. A backslashed directory path
  // still names the directory.
  struct Case {
    std::string path;
    bool file;
    bool dir;
  } const kCases[] = {
      {file, true, false},
      {fifo, true, false},
      {dir, false, true},
      {dir + "//", false, true},
      {backslashed, false, true},
      {file + "/", false, false},  // stat fails with ENOTDIR
      {tmp_ / "lf", true, false},
      {tmp_ / "ld", false, true},
      {tmp_ / "dangling", false, false},
      {tmp_ / "missing", false, false},
      {"", false, false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.file, CDir::IsFileExist(c.path.c_str())) << c.path;
    EXPECT_EQ(c.dir, CDir::IsDirExist(c.path.c_str())) << c.path;
  }
}

// Makes every stat call fail with EACCES, to show that a path that cannot be searched reads as
// missing rather than throwing.
int StatDenied(const char*, struct stat*) {
  errno = EACCES;
  return -1;
}

TEST_F(DirStat, UnsearchablePathsDoNotExist) {
  const std::string file = Touch("f");
  ScopedSeam<int (*)(const char*, struct stat*)> seam(GetDirPosixCalls().stat, StatDenied);
  EXPECT_FALSE(CDir::IsFileExist(file.c_str()));
  EXPECT_FALSE(CDir::IsDirExist(tmp_.path().c_str()));
}

// The number of EINTR failures still to give. The wrapper fails while this is above zero and then
// calls the real stat.
int g_interrupts = 0;
int StatInterruptedTwice(const char* path, struct stat* st) {
  if (g_interrupts > 0) {
    --g_interrupts;
    errno = EINTR;
    return -1;
  }
  return ::stat(path, st);
}

TEST_F(DirStat, StatIsRetriedWhenInterrupted) {
  const std::string file = Touch("f");
  g_interrupts = 2;
  ScopedSeam<int (*)(const char*, struct stat*)> seam(GetDirPosixCalls().stat,
                                                      StatInterruptedTwice);
  EXPECT_TRUE(CDir::IsFileExist(file.c_str()));
  // Reaching zero shows that IsFileExist kept calling stat past both interruptions, three calls in
  // all.
  EXPECT_EQ(0, g_interrupts);
}

TEST_F(DirStat, GetAttributesGivesTheModeOrWrapsTheStatFailure) {
  const std::string file = Touch("f");
  ASSERT_EQ(0, chmod(file.c_str(), 0640));
  // The whole st_mode comes back, file-type bits included.
  EXPECT_EQ(S_IFREG | 0640, CDir::GetAttributes(file.c_str()));
  EXPECT_EQ(S_IFDIR, CDir::GetAttributes(tmp_.path().c_str()) & S_IFMT);

  const std::string missing = tmp_ / "missing";
  const Thrown t = CatchDirExp([&] { CDir::GetAttributes(missing.c_str()); });
  // A missing path throws code 4. The message wraps PosixStat's text, which gives the path, ENOENT
  // and its phrase.
  EXPECT_EQ(4, t.code);
  EXPECT_EQ(
      "CDir::GetAttributes - failed getting path attributes\n@ PosixStat - failed retrive "
      "the status of giving path\n  path       = " +
          missing + "\n  error code = " + std::to_string(ENOENT) +
          "\n  error desc = path does not exists",
      t.message);
}

TEST_F(DirStat, SetAttributesChangesTheMode) {
  const std::string file = Touch("f");
  CDir::SetAttributes(file.c_str(), 0600);
  struct stat st;
  ASSERT_EQ(0, stat(file.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
}

// What the chmod was asked to change (it is reached through a descriptor).
struct stat g_chmod_st;
// Records the status of the path that the chmod was given, zeroing st_ino if stat fails so the
// comparison cannot pass by accident, and then fails with EROFS.
int ChmodReadOnlyFs(const char* path, mode_t) {
  if (stat(path, &g_chmod_st) != 0) g_chmod_st.st_ino = 0;
  errno = EROFS;
  return -1;
}

TEST_F(DirStat, SetAttributesUsesTheUnifiedPathButReportsTheCallersText) {
  ASSERT_EQ(0, mkdir((tmp_ / "x").c_str(), 0755));
  ASSERT_EQ(0, mkdir((tmp_ / "x/d").c_str(), 0755));
  struct stat d;
  ASSERT_EQ(0, stat((tmp_ / "x/d").c_str(), &d));
  // "x\\d//" unifies to x/d. The inode check at 899 proves the chmod reached that directory, while
  // the message quotes the text as the caller typed it.
  const std::string typed = tmp_ / "x\\d//";
  ScopedSeam<int (*)(const char*, mode_t)> seam(GetDirPosixCalls().chmod, ChmodReadOnlyFs);
  const Thrown t = CatchDirExp([&] { CDir::SetAttributes(typed.c_str(), 0644); });
  EXPECT_EQ(d.st_ino, g_chmod_st.st_ino);
  EXPECT_EQ(5, t.code);
  EXPECT_EQ("CDir::SetAttributes - failed set path attributes\n  path       = " + typed +
                "\n"
                "  error code = " +
                std::to_string(EROFS) +
                "\n  error desc = the named file resides on a read-only file system",
            t.message);
}

TEST_F(DirStat, MissingPathFailsSetAttributesWithThePhrase) {
  const Thrown t = CatchDirExp([&] { CDir::SetAttributes(stringEx((tmp_ / "m").c_str()), 0644); });
  EXPECT_EQ(5, t.code);
  EXPECT_NE(std::string::npos, t.message.find("error desc = path does not exists")) << t.message;
}

// f_frsize (512) differs from f_bsize (4096), so the test can tell which size each result is taken
// from.
int StatVfsSplitSizes(const char*, struct statvfs* st) {
  memset(st, 0, sizeof(*st));
  st->f_frsize = 512;
  st->f_bsize = 4096;
  st->f_bavail = 10;
  st->f_blocks = 30;
  st->f_flag = ST_RDONLY;
  return 0;
}

TEST_F(DirStat, StorageTopologyAndSpaceUseTheFragmentSize) {
  CDir dir;
  dir.Open(tmp_.path().c_str(), false, false);
  ScopedSeam<int (*)(const char*, struct statvfs*)> seam(GetDirPosixCalls().statvfs,
                                                         StatVfsSplitSizes);
  uint32_t sector = 0;
  uint32_t cluster = 0;
  // The sector size comes from f_frsize and the cluster size from f_bsize. read_only is filled
  // only when a pointer is given, from the ST_RDONLY flag.
  dir.GetStorageTopology(sector, cluster, nullptr);
  EXPECT_EQ(512u, sector);
  EXPECT_EQ(4096u, cluster);
  bool read_only = false;
  dir.GetStorageTopology(sector, cluster, &read_only);
  EXPECT_TRUE(read_only);
  int64_t available = 0;
  int64_t total = 0;
  // Both counts are multiplied by the fragment size: 10 × 512 = 5120 available and 30 × 512 =
  // 15360 in total.
  dir.GetSpaceInfo(available, total);
  EXPECT_EQ(5120, available);
  EXPECT_EQ(15360, total);
}

TEST_F(DirStat, RealStorageTopologyIsPlausible) {
  CDir dir;
  dir.Open(tmp_.path().c_str(), false, false);
  uint32_t sector = 0;
  uint32_t cluster = 0;
  // read_only starts true, so the call must clear it for a writable temporary directory.
  bool read_only = true;
  dir.GetStorageTopology(sector, cluster, &read_only);
  EXPECT_GT(sector, 0u);
  EXPECT_GT(cluster, 0u);
  EXPECT_FALSE(read_only);
}

TEST_F(DirStat, StorageFailuresWrapThePosixStatText) {
  CDir dir;
  dir.Open(stringEx((tmp_ / "gone").c_str()), false, true);
  uint32_t sector = 7;
  uint32_t cluster = 9;
  Thrown t = CatchDirExp([&] { dir.GetStorageTopology(sector, cluster, nullptr); });
  EXPECT_EQ(21, t.code);
  // A find result of 0 means the message starts with GetStorageTopology's text, followed by
  // PosixStat's, and the failure leaves sector and cluster at 7 and 9.
  EXPECT_EQ(0u, t.message.find("CDir::GetStorageTopology - failed retrieve storage's topology "
                               "info\n@ PosixStat - failed retrive the status of giving path\n"))
      << t.message;
  EXPECT_EQ(7u, sector);
  EXPECT_EQ(9u, cluster);
  int64_t a = 0;
  int64_t b = 0;
  t = CatchDirExp([&] { dir.GetSpaceInfo(a, b); });
  EXPECT_EQ(21, t.code);
  EXPECT_EQ(0u, t.message.find("CDir::GetSpaceInfo - failed retrieve space info\n@ PosixStat"))
      << t.message;
}

}  // namespace
